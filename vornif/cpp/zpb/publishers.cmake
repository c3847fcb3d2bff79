# The zpb publishers of the vornif topic types: the type hashes every zpb message carries and
# one publisher entry point per topic type, generated into src/ (the header into src/include/).
kivgen_generate(vornif_zpb_publishers DESCRIPTION ${PROJECT_SOURCE_DIR}/vornif/vornif.xml
  KIND zpb-publishers OUTPUT_DIR ${CMAKE_CURRENT_BINARY_DIR}/src)
target_sources(kiv-zpb-vornif PRIVATE ${vornif_zpb_publishers})
target_link_libraries(kiv-zpb-vornif PUBLIC kiv::zpb_ps)
list(FILTER vornif_zpb_publishers INCLUDE REGEX "\\.cpp$")
set_source_files_properties(${vornif_zpb_publishers} PROPERTIES
  COMPILE_OPTIONS "$<TARGET_PROPERTY:vorn_warnings,INTERFACE_COMPILE_OPTIONS>")
