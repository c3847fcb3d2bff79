# How many units of each per-type DDS kind one batch compiles (kivgen_target_sources); the
# type layer's units, one per module, are compiled alone.
set(VORN_DDS_BATCH_dds-entities 16)
set(VORN_DDS_BATCH_dds-publishers 12)
set(VORN_DDS_BATCH_dds-subscribers 3)

# DDS types of the modules.
#
#   vorn_dds_generate(<target> DESCRIPTION <xml> KINDS <kind>...)
#
# Generates the kivgen DDS kinds of a module (dds-types: sample types, CDR functions, type
# supports and type objects; dds-enums: the enumerations and their type objects) into
# <build>/<module>/src and compiles them into <target>, the per-type units in batches, with our
# warnings. The directory is the target's public include directory: the module's headers include
# those of the modules they use by bare file name ("Vorntypes_Dds.hpp"). The target is a
# delivered library: it records every library it links as a dependency.
function(vorn_dds_generate target)
  cmake_parse_arguments(G "" "DESCRIPTION" "KINDS" ${ARGN})
  get_filename_component(module ${G_DESCRIPTION} NAME_WE)
  set(out_dir ${CMAKE_BINARY_DIR}/${module}/src)
  foreach(kind ${G_KINDS})
    kivgen_generate(files DESCRIPTION ${G_DESCRIPTION} KIND ${kind} OUTPUT_DIR ${out_dir})
    kivgen_target_sources(${target} FILES ${files} BATCH "${VORN_DDS_BATCH_${kind}}" UNITS units)
    set_property(SOURCE ${units} APPEND PROPERTY
      COMPILE_OPTIONS "$<TARGET_PROPERTY:vorn_warnings,INTERFACE_COMPILE_OPTIONS>")
  endforeach()
  target_include_directories(${target} PUBLIC ${out_dir})
  target_link_libraries(${target} PUBLIC kiv::dds_types)
  vorn_deliverable(${target})
endfunction()

# Test support of the modules' DDS bindings.
#
#   vorn_dds_test_cases(<var> OUTPUT_DIR <dir> MODULES <module>...)
#
# Generates, for each module, the data-entity cases (dds-entity-cases) and the type cases with
# the member walk and the seeded fill (dds-cases) into <dir>, and sets <var> to the generated
# files of all of them, for a test's sources.
function(vorn_dds_test_cases var)
  cmake_parse_arguments(C "" "OUTPUT_DIR" "MODULES" ${ARGN})
  set(all)
  foreach(module ${C_MODULES})
    foreach(kind dds-entity-cases dds-cases)
      kivgen_generate(files DESCRIPTION ${PROJECT_SOURCE_DIR}/${module}/${module}.xml
        KIND ${kind} OUTPUT_DIR ${C_OUTPUT_DIR})
      list(APPEND all ${files})
    endforeach()
  endforeach()
  set(${var} ${all} PARENT_SCOPE)
endfunction()

# A test over every topic type of vornif, pelkif and wxsimif through what QemFactory hands out.
#
#   vorn_dds_module_types_test(NAME <name> SOURCES <source>... LABELS <label>...)
#
# Builds the three modules' cases (vorn_dds_test_cases, into generated/ of the current binary
# directory) into the test with <source>, against the modules' DDS bindings; the test sees the
# case lists of tests/dds_types and tests/dds_modules. The binding libraries the runtime loads
# by name are built before the test.
function(vorn_dds_module_types_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LABELS" ${ARGN})
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/generated)
  vorn_dds_test_cases(cases OUTPUT_DIR ${generated} MODULES vornif pelkif wxsimif)
  vorn_add_gtest(NAME ${T_NAME}
    SOURCES ${T_SOURCES} ${cases}
    LIBS kiv-dds-vornif kiv-dds-pelkif kiv-dds-wxsimif kiv-dds-testsupport kiv ${CMAKE_DL_LIBS}
    LABELS ${T_LABELS})
  target_include_directories(${T_NAME} PRIVATE ${generated}
    ${PROJECT_SOURCE_DIR}/tests/dds_types ${PROJECT_SOURCE_DIR}/tests/dds_modules)
  add_dependencies(${T_NAME} kiv-dds kiv-dds-vornif kiv-dds-pelkif kiv-dds-wxsimif)
endfunction()
