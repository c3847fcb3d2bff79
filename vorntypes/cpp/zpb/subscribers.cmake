# The zpb subscribers of the vorntypes topic types: a queued and a most-recent-value subscriber
# entry point per topic type, generated into src/. They read the type hashes that the
# publishers' generation provides.
kivgen_generate(vorntypes_zpb_subscribers DESCRIPTION ${PROJECT_SOURCE_DIR}/vorntypes/vorntypes.xml
  KIND zpb-subscribers OUTPUT_DIR ${CMAKE_CURRENT_BINARY_DIR}/src)
target_sources(kiv-zpb-vorntypes PRIVATE ${vorntypes_zpb_subscribers})
target_link_libraries(kiv-zpb-vorntypes PUBLIC kiv::zpb_ps kiv::queue)
set_source_files_properties(${vorntypes_zpb_subscribers} PROPERTIES
  COMPILE_OPTIONS "$<TARGET_PROPERTY:vorn_warnings,INTERFACE_COMPILE_OPTIONS>")
