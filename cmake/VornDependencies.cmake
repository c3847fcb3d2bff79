# Platform packages (Debian 13). Each is found once here and used through its imported target.
find_package(Threads REQUIRED)
find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter Development.Module Development.Embed)
find_package(Protobuf REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZMQ REQUIRED IMPORTED_TARGET libzmq)
find_package(cppzmq REQUIRED)
cmake_policy(SET CMP0167 NEW)
find_package(Boost 1.83 REQUIRED COMPONENTS thread chrono url)
pkg_check_modules(LOG4CPLUS REQUIRED IMPORTED_TARGET log4cplus)
# The packaged OpenTelemetry configuration drags in every exporter's dependencies (gRPC and
# more); we use the API, the trace SDK and the in-memory exporter only, so name them directly.
find_package(absl CONFIG REQUIRED)
find_path(OTEL_INCLUDE_DIR opentelemetry/trace/provider.h REQUIRED)
add_library(otel_api INTERFACE)
target_include_directories(otel_api SYSTEM INTERFACE ${OTEL_INCLUDE_DIR})
target_compile_definitions(otel_api INTERFACE HAVE_ABSEIL OPENTELEMETRY_ABI_VERSION_NO=1)
target_link_libraries(otel_api INTERFACE absl::base absl::any absl::bad_variant_access absl::bits absl::city)
add_library(otel::api ALIAS otel_api)
foreach(lib common resources trace exporter_in_memory)
  find_library(OTEL_${lib}_LIBRARY opentelemetry_${lib} REQUIRED)
endforeach()
add_library(otel_sdk INTERFACE)
target_link_libraries(otel_sdk INTERFACE otel_api ${OTEL_trace_LIBRARY} ${OTEL_resources_LIBRARY} ${OTEL_common_LIBRARY})
add_library(otel::sdk ALIAS otel_sdk)
add_library(otel_in_memory INTERFACE)
target_link_libraries(otel_in_memory INTERFACE otel_sdk ${OTEL_exporter_in_memory_LIBRARY})
add_library(otel::in_memory ALIAS otel_in_memory)
find_package(fastcdr 2 REQUIRED)
find_package(fastdds 3 REQUIRED)
find_package(pybind11 CONFIG REQUIRED)
if(VORN_BUILD_TESTS)
  find_package(GTest REQUIRED)
  # The independent DDS implementation the interop tests talk to, with its IDL compiler.
  find_package(CycloneDDS REQUIRED)
endif()
if(VORN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# boost::future and its continuations are part of the interfaces: every target that sees them
# must agree on the Boost.Thread configuration. Its timed waits use Boost.Chrono's clocks, which
# Boost.Thread does not link by itself.
add_library(vorn_boost_thread INTERFACE)
target_compile_definitions(vorn_boost_thread INTERFACE
  BOOST_THREAD_VERSION=4
  BOOST_THREAD_PROVIDES_EXECUTORS
  BOOST_THREAD_USES_MOVE)
target_link_libraries(vorn_boost_thread INTERFACE Boost::thread Boost::chrono)
add_library(vorn::boost_thread ALIAS vorn_boost_thread)

# The middleware's public headers (runtime/core/include: dov/kiv/...) and the template tree
# (kiv/...), seen by every library of the project.
add_library(kiv-api INTERFACE)
target_include_directories(kiv-api INTERFACE
  ${PROJECT_SOURCE_DIR}/runtime/core/include
  ${PROJECT_SOURCE_DIR})
target_link_libraries(kiv-api INTERFACE vorn::boost_thread)
add_library(kiv::api ALIAS kiv-api)
