# Build-time code generation from the interface descriptions.
#
#   kivgen_generate(<out-var> DESCRIPTION <xml> KIND <kind> OUTPUT_DIR <dir>)
#     Generates every file of <kind> for the module described by <xml> under <dir> and
#     returns their paths. The file names are known at configure time (a description
#     change that adds a type reconfigures); the files are rewritten at build time whenever
#     a description, a data file, a template or the generator changes.
#
#   kivgen_target_sources(<target> FILES <file>... [BATCH <n>] [UNITS <out-var>])
#     Adds generated files of one directory to <target>, their units compiled <n> at a time
#     (see below), and returns in <out-var> the units that are compiled.
#
#   kivgen_interface_library(<module> DESCRIPTION <xml> [LINKS <targets>...])
#     The module's interface library kiv-icd-<module> (libkiv-icd-<module>.so): the
#     generated abstract headers, exported as PUBLIC include directory, and the compiled
#     traits and service description.

function(_kivgen_command out_var description)
  set(${out_var}
    ${CMAKE_COMMAND} -E env PYTHONPATH=${_KIVGEN_ROOT}
    ${Python3_EXECUTABLE} -m kivgen --description ${description}
    PARENT_SCOPE)
endfunction()

set(_KIVGEN_ROOT ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "kivgen's Python package root")

function(kivgen_generate out_var)
  cmake_parse_arguments(G "" "DESCRIPTION;KIND;OUTPUT_DIR" "" ${ARGN})
  if(NOT G_DESCRIPTION OR NOT G_KIND OR NOT G_OUTPUT_DIR)
    message(FATAL_ERROR "kivgen_generate needs DESCRIPTION, KIND and OUTPUT_DIR")
  endif()
  get_filename_component(description ${G_DESCRIPTION} ABSOLUTE)
  _kivgen_command(kivgen ${description})

  execute_process(COMMAND ${kivgen} --kind ${G_KIND} --list
    OUTPUT_VARIABLE listing ERROR_VARIABLE error RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "kivgen could not read ${description}:\n${error}")
  endif()
  execute_process(COMMAND ${kivgen} --depends
    OUTPUT_VARIABLE inputs ERROR_VARIABLE error RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "kivgen could not read ${description}:\n${error}")
  endif()
  string(STRIP "${listing}" listing)
  string(REPLACE "\n" ";" listing "${listing}")
  string(STRIP "${inputs}" inputs)
  string(REPLACE "\n" ";" inputs "${inputs}")

  set(outputs "")
  foreach(file ${listing})
    list(APPEND outputs ${G_OUTPUT_DIR}/${file})
  endforeach()

  # The file list follows from the descriptions and the output table.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${inputs})

  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${kivgen} --kind ${G_KIND} --out ${G_OUTPUT_DIR}
    DEPENDS ${inputs}
    COMMENT "kivgen ${G_KIND}: ${G_DESCRIPTION}"
    VERBATIM)
  set(${out_var} ${outputs} PARENT_SCOPE)
endfunction()

# The per-type units of one kind differ only in the type they instantiate the templates of kiv/
# with; most of what the compiler makes of each is the same untyped code, emitted again in every
# unit. A batch is one unit that includes <n> of them by file name, so that code is compiled once
# per batch; the batch sits beside its sources, so that the same build in another directory
# shares it in the compiler cache. The sources stay in <target>, not compiled by themselves, so
# that they are generated before the batches. <n> is chosen per kind: the larger the batch, the
# less processor time the kind costs in all, and the fewer of its units a build runs at once.
#
# The units carry line tables only in a RelWithDebInfo build, as the tests do, enough for the
# frames of a backtrace or a sanitizer's report: the full debug information of the templates they
# instantiate costs a quarter of their compile time. A Debug build keeps it all.
function(_kivgen_line_tables)
  if(ARGN)
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS "$<$<CONFIG:RelWithDebInfo>:-g1>")
  endif()
endfunction()

function(kivgen_target_sources target)
  cmake_parse_arguments(S "" "BATCH;UNITS" "FILES" ${ARGN})
  if(S_UNITS)
    set(${S_UNITS} "" PARENT_SCOPE)
  endif()
  if(NOT S_FILES)
    return()
  endif()
  target_sources(${target} PRIVATE ${S_FILES})
  set(sources ${S_FILES})
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  if(NOT S_BATCH OR S_BATCH LESS 2 OR NOT sources)
    _kivgen_line_tables(${sources})
    if(S_UNITS)
      set(${S_UNITS} ${sources} PARENT_SCOPE)
    endif()
    return()
  endif()
  list(GET sources 0 first)
  get_filename_component(dir ${first} DIRECTORY)
  get_filename_component(stem ${first} NAME_WE)
  list(LENGTH sources count)
  set(index 0)
  set(batch "")
  set(units "")
  foreach(source IN LISTS sources)
    get_filename_component(source_dir ${source} DIRECTORY)
    if(NOT source_dir STREQUAL dir)
      message(FATAL_ERROR "kivgen_target_sources: ${source} is not in ${dir}")
    endif()
    get_filename_component(name ${source} NAME)
    string(APPEND batch "#include \"${name}\"\n")
    math(EXPR index "${index} + 1")
    math(EXPR rest "${index} % ${S_BATCH}")
    if(rest EQUAL 0 OR index EQUAL count)
      # Named after its first unit, so that a type added to the description moves few batches.
      set(unit ${dir}/${stem}Batch.cpp)
      set(content "// Written by the build: these generated units compiled as one; do not edit by hand.\n\n${batch}")
      set(old "")
      if(EXISTS ${unit})
        file(READ ${unit} old)
      endif()
      if(NOT old STREQUAL content)
        file(WRITE ${unit} "${content}")
      endif()
      list(APPEND units ${unit})
      set(batch "")
      if(NOT index EQUAL count)
        list(GET sources ${index} following)
        get_filename_component(stem ${following} NAME_WE)
      endif()
    endif()
  endforeach()
  set_source_files_properties(${sources} PROPERTIES HEADER_FILE_ONLY ON)
  target_sources(${target} PRIVATE ${units})
  _kivgen_line_tables(${units})
  if(S_UNITS)
    set(${S_UNITS} ${units} PARENT_SCOPE)
  endif()
endfunction()

function(kivgen_interface_library module)
  cmake_parse_arguments(L "" "DESCRIPTION" "LINKS" ${ARGN})
  set(include_dir ${CMAKE_CURRENT_BINARY_DIR}/include)
  kivgen_generate(headers DESCRIPTION ${L_DESCRIPTION} KIND cpp-api OUTPUT_DIR ${include_dir})
  kivgen_generate(sources DESCRIPTION ${L_DESCRIPTION} KIND cpp-lib
    OUTPUT_DIR ${CMAKE_CURRENT_BINARY_DIR}/src)

  set(target kiv-icd-${module})
  add_library(${target} SHARED ${sources} ${headers})
  _kivgen_line_tables(${sources})
  target_include_directories(${target} PUBLIC ${include_dir})
  target_link_libraries(${target} PUBLIC kiv::api kiv kiv-common ${L_LINKS} PRIVATE vorn::warnings)
  vorn_deliverable(${target})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME kiv-icd-${module})
endfunction()
