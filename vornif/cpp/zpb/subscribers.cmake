# The zpb subscribers of the vornif topic types: a queued and a most-recent-value subscriber
# entry point per topic type, generated into src/. They read the type hashes that the
# publishers' generation provides.
kivgen_generate(vornif_zpb_subscribers DESCRIPTION ${PROJECT_SOURCE_DIR}/vornif/vornif.xml
  KIND zpb-subscribers OUTPUT_DIR ${CMAKE_CURRENT_BINARY_DIR}/src)
target_sources(kiv-zpb-vornif PRIVATE ${vornif_zpb_subscribers})
target_link_libraries(kiv-zpb-vornif PUBLIC kiv::zpb_ps kiv::queue)
set_source_files_properties(${vornif_zpb_subscribers} PROPERTIES
  COMPILE_OPTIONS "$<TARGET_PROPERTY:vorn_warnings,INTERFACE_COMPILE_OPTIONS>")
