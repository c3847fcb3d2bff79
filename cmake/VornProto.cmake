# Module schemas of the zpb binding.
#
#   vorn_add_proto(<target> DESCRIPTION <xml> [IMPORTS <module>...])
#
# Writes <Module>.proto from the module's interface description (kivgen, output kind "proto")
# and compiles it with protoc into <build>/<module>/src/<Module>.pb.{h,cc}; the source joins
# <target>, whose users then see the header directory. IMPORTS names the modules whose schemas
# this one imports (their targets are linked separately and carry their own generated code).
#
# Every module schema is written into one directory, VORN_PROTO_DIR, which protoc searches
# together with the runtime's schema directory: the schemas import one another, "zpb.proto" and
# "kivTypes.proto" by bare file name, and the descriptor symbols are named after those bare names
# (descriptor_table_Vornif_2eproto).
set(VORN_PROTO_DIR ${CMAKE_BINARY_DIR}/proto CACHE INTERNAL "Directory of the generated module schemas")

function(vorn_add_proto target)
  cmake_parse_arguments(P "" "DESCRIPTION" "IMPORTS" ${ARGN})
  get_filename_component(module ${P_DESCRIPTION} NAME_WE)
  string(SUBSTRING ${module} 0 1 first)
  string(SUBSTRING ${module} 1 -1 rest)
  string(TOUPPER ${first} first)
  set(schema ${first}${rest})

  get_property(runtime_proto_dir GLOBAL PROPERTY KIV_PROTO_DIR)
  if(NOT runtime_proto_dir)
    message(FATAL_ERROR "vorn_add_proto: the zpb runtime's schema directory (KIV_PROTO_DIR) is not known")
  endif()

  kivgen_generate(generated DESCRIPTION ${P_DESCRIPTION} KIND proto OUTPUT_DIR ${VORN_PROTO_DIR})
  set(proto ${VORN_PROTO_DIR}/${schema}.proto)
  if(NOT proto IN_LIST generated)
    message(FATAL_ERROR "vorn_add_proto: kivgen does not write ${proto} (it writes: ${generated})")
  endif()

  set(imported)
  foreach(import ${P_IMPORTS})
    string(SUBSTRING ${import} 0 1 first)
    string(SUBSTRING ${import} 1 -1 rest)
    string(TOUPPER ${first} first)
    list(APPEND imported ${VORN_PROTO_DIR}/${first}${rest}.proto)
  endforeach()

  set(out_dir ${CMAKE_BINARY_DIR}/${module}/src)
  set(pb_cc ${out_dir}/${schema}.pb.cc)
  set(pb_h ${out_dir}/${schema}.pb.h)
  add_custom_command(
    OUTPUT ${pb_cc} ${pb_h}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND protobuf::protoc -I ${VORN_PROTO_DIR} -I ${runtime_proto_dir} --cpp_out=${out_dir} ${proto}
    DEPENDS ${proto} ${imported} ${runtime_proto_dir}/zpb.proto ${runtime_proto_dir}/kivTypes.proto
            protobuf::protoc
    COMMENT "Compiling ${schema}.proto"
    VERBATIM)

  target_sources(${target} PRIVATE ${pb_cc} ${pb_h})
  target_include_directories(${target} PUBLIC ${out_dir})
  # The generated code keeps the protobuf runtime's debug checks whatever the build type: text
  # fields that are not valid UTF-8 are reported under their full names when written and read,
  # and merging a message into itself stops the process instead of corrupting the message.
  set_source_files_properties(${pb_cc} PROPERTIES COMPILE_OPTIONS "-UNDEBUG")
endfunction()

# How many units of each per-type zpb kind one batch compiles (kivgen_target_sources); the
# command service of an interface is compiled alone.
set(VORN_ZPB_BATCH_zpb-entities 16)
set(VORN_ZPB_BATCH_zpb-publishers 12)
set(VORN_ZPB_BATCH_zpb-subscribers 4)

# Generates one kivgen output kind of a module's zpb binding into <binary dir>/src and compiles
# its sources into the binding library, with our warnings (the protobuf code beside it keeps
# the compiler's defaults). The entity kind also exports the generated include directory.
#   vorn_zpb_generate(<target> DESCRIPTION <xml> KINDS <kind>...)
function(vorn_zpb_generate target)
  cmake_parse_arguments(G "" "DESCRIPTION" "KINDS" ${ARGN})
  foreach(kind ${G_KINDS})
    kivgen_generate(files DESCRIPTION ${G_DESCRIPTION} KIND ${kind}
      OUTPUT_DIR ${CMAKE_CURRENT_BINARY_DIR}/src)
    kivgen_target_sources(${target} FILES ${files} BATCH "${VORN_ZPB_BATCH_${kind}}" UNITS units)
    set_property(SOURCE ${units} APPEND PROPERTY
      COMPILE_OPTIONS "$<TARGET_PROPERTY:vorn_warnings,INTERFACE_COMPILE_OPTIONS>")
  endforeach()
  if("zpb-entities" IN_LIST G_KINDS)
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_BINARY_DIR}/src/include)
    target_link_libraries(${target} PUBLIC kiv::zpb_entity)
  endif()
  if("zpb-publishers" IN_LIST G_KINDS OR "zpb-subscribers" IN_LIST G_KINDS)
    target_link_libraries(${target} PUBLIC kiv::zpb_ps kiv::queue)
  endif()
  if("zpb-service" IN_LIST G_KINDS)
    target_link_libraries(${target} PUBLIC vorn::boost_thread kiv-zpb-core)
  endif()
endfunction()
