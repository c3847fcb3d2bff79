# The zpb data entities of the vorntypes structures and their data-entity entry points,
# generated into src/ (classes) and src/include/ (headers, with the umbrella header
# VorntypesZpbImpl.hpp). The vornif and pelkif command services take their vorntypes
# arguments as these entities.
kivgen_generate(vorntypes_zpb_entities DESCRIPTION ${PROJECT_SOURCE_DIR}/vorntypes/vorntypes.xml
  KIND zpb-entities OUTPUT_DIR ${CMAKE_CURRENT_BINARY_DIR}/src)
target_sources(kiv-zpb-vorntypes PRIVATE ${vorntypes_zpb_entities})
target_include_directories(kiv-zpb-vorntypes PUBLIC ${CMAKE_CURRENT_BINARY_DIR}/src/include)
target_link_libraries(kiv-zpb-vorntypes PUBLIC kiv-icd-vorntypes kiv::zpb_entity)
# Our warnings for the entity code only; the protobuf code beside it is the compiler's.
list(FILTER vorntypes_zpb_entities INCLUDE REGEX "\\.cpp$")
set_source_files_properties(${vorntypes_zpb_entities} PROPERTIES
  COMPILE_OPTIONS "$<TARGET_PROPERTY:vorn_warnings,INTERFACE_COMPILE_OPTIONS>")
