# The zpb publishers of the vorntypes topic types: the type hashes every zpb message carries and
# one publisher entry point per topic type, generated into src/ (the header into src/include/).
kivgen_generate(vorntypes_zpb_publishers DESCRIPTION ${PROJECT_SOURCE_DIR}/vorntypes/vorntypes.xml
  KIND zpb-publishers OUTPUT_DIR ${CMAKE_CURRENT_BINARY_DIR}/src)
target_sources(kiv-zpb-vorntypes PRIVATE ${vorntypes_zpb_publishers})
target_link_libraries(kiv-zpb-vorntypes PUBLIC kiv::zpb_ps)
list(FILTER vorntypes_zpb_publishers INCLUDE REGEX "\\.cpp$")
set_source_files_properties(${vorntypes_zpb_publishers} PROPERTIES
  COMPILE_OPTIONS "$<TARGET_PROPERTY:vorn_warnings,INTERFACE_COMPILE_OPTIONS>")
