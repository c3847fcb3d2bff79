# The zpb data entities of the vornif structures and their data-entity entry points, generated
# into src/ (classes) and src/include/ (headers, with the umbrella header VornifZpbImpl.hpp).
kivgen_generate(vornif_zpb_entities DESCRIPTION ${PROJECT_SOURCE_DIR}/vornif/vornif.xml
  KIND zpb-entities OUTPUT_DIR ${CMAKE_CURRENT_BINARY_DIR}/src)
target_sources(kiv-zpb-vornif PRIVATE ${vornif_zpb_entities})
target_include_directories(kiv-zpb-vornif PUBLIC ${CMAKE_CURRENT_BINARY_DIR}/src/include)
target_link_libraries(kiv-zpb-vornif PUBLIC kiv-icd-vornif kiv::zpb_entity)
# Our warnings for the entity code only; the protobuf code beside it is the compiler's.
list(FILTER vornif_zpb_entities INCLUDE REGEX "\\.cpp$")
set_source_files_properties(${vornif_zpb_entities} PROPERTIES
  COMPILE_OPTIONS "$<TARGET_PROPERTY:vorn_warnings,INTERFACE_COMPILE_OPTIONS>")
