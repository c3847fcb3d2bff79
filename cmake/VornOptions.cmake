# Warnings for our own code (not for what protoc generates).
add_library(vorn_warnings INTERFACE)
target_compile_options(vorn_warnings INTERFACE -Wall -Wextra -Wpedantic -Wno-unused-parameter)
add_library(vorn::warnings ALIAS vorn_warnings)

# Symbols of our shared libraries are hidden unless exported on purpose.
set(CMAKE_CXX_VISIBILITY_PRESET default)

# Environment of every test: the sanitizer's options where it has any.
set(VORN_TEST_ENVIRONMENT "")
# What a sanitizer writes when it finds a fault. Such a report in a test's output fails the
# test whatever else decides its pass: a pass expression takes the place of the exit code, and
# with it of the sanitizer's own.
set(VORN_SANITIZER_REPORT
  "ERROR: AddressSanitizer|ERROR: LeakSanitizer|ERROR: ThreadSanitizer|WARNING: ThreadSanitizer|runtime error:")
# How many times longer a test may wait for what only a hang would keep from coming: a
# sanitizer build runs several times slower, more so on a loaded machine (tests/support/Patience.hpp).
set(VORN_TEST_SLOWDOWN 1)
if(VORN_SANITIZE)
  set(VORN_TEST_SLOWDOWN 10)
endif()
# The waits of the tests that use it (tests/support), which know the slowdown.
add_library(vorn_test_support INTERFACE)
target_include_directories(vorn_test_support INTERFACE ${PROJECT_SOURCE_DIR}/tests/support)
target_compile_definitions(vorn_test_support INTERFACE VORN_TEST_SLOWDOWN=${VORN_TEST_SLOWDOWN})
add_library(vorn::test_support ALIAS vorn_test_support)
if(VORN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VORN_FUZZ needs clang and its libFuzzer: configure with CC=clang CXX=clang++")
  endif()
  if(VORN_SANITIZE STREQUAL "thread")
    message(FATAL_ERROR "VORN_FUZZ runs under ASan and UBSan, not TSan")
  endif()
  set(VORN_SANITIZE address)
  # Everything the fuzzers reach records its coverage; the fuzz programs link libFuzzer itself.
  add_compile_options(-fsanitize=fuzzer-no-link)
  # Boost.Thread's future.hpp (1.83) has a move assignment that names a member wrongly; GCC
  # and clang compile it only when it is used, which it never is, but clang checks the member
  # names of a template's own type as soon as it reads them.
  add_compile_options(-fdelayed-template-parsing)
endif()
if(VORN_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VORN_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # The C++ library's inline code (the reference counts of shared_ptr and weak_ptr among it)
  # is compiled into every library that calls it out of line, and the dynamic linker binds
  # each call to the first library loaded that exports a copy: often one built without the
  # sanitizer (liblog4cplus), whose atomic counts the sanitizer does not see, so that it
  # reports the release of the last reference as a race with the reference released before.
  # Each of our libraries calls its own instrumented copy instead.
  add_link_options(LINKER:-Bsymbolic-functions)
  # The libraries built without the sanitizer (libfastdds among them) come stripped: their
  # frames are named from their exported symbols, through addr2line where the sanitizer's own
  # reader cannot. A child forked from a process with threads that makes middleware entities of
  # its own starts threads of its own, which the sanitizer ends the child for unless told
  # otherwise; it then watches that child no more.
  set(VORN_TEST_ENVIRONMENT
    "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp:allow_addr2line=1:die_after_fork=0")
elseif(NOT VORN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VORN_SANITIZE must be empty, 'address' or 'thread'")
endif()

# A delivered library records every library it names as a dependency (DT_NEEDED), whether
# or not its own code calls into it, so that the runtime can load it alone and its users see
# what it is built against. The toolchain links with --as-needed by default, which would drop
# the libraries whose symbols are only reached through headers.
function(vorn_deliverable target)
  target_link_options(${target} PRIVATE LINKER:--no-as-needed)
endfunction()

# A library or a test executable of many units over the same heavy headers (the middleware's,
# the runtime's, pybind11's, GoogleTest's): compiled a batch of sources per unit, it parses
# those headers and generates their inline code once per batch rather than once per file. Its
# sources keep no file-local names that another of them uses for something else; a source that
# cannot share a unit says why beside its SKIP_UNITY_BUILD_INCLUSION.
function(vorn_unity_build target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH UNITY_BUILD_BATCH_SIZE 8)
endfunction()

# Gives a test executable the labels and discovery that every test of the project uses.
#   vorn_add_gtest(NAME name SOURCES ... LIBS ... [LABELS ...])
function(vorn_add_gtest)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main vorn::warnings)
  vorn_unity_build(${T_NAME})
  # The properties reach the discovered tests through one flat list of names and values: the
  # separators of a value that is itself a list (several labels) stay escaped on the way.
  string(REPLACE ";" "\\;" labels "${T_LABELS}")
  set(environment)
  if(VORN_TEST_ENVIRONMENT)
    set(environment ENVIRONMENT "${VORN_TEST_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES LABELS "${labels}" TIMEOUT 300 ${environment}
      FAIL_REGULAR_EXPRESSION "${VORN_SANITIZER_REPORT}")
endfunction()

# Every test that add_test defines in <dir> and the directories below it gets the sanitizer's
# environment, and fails on a sanitizer's report in its output. Called once, after the last
# test is defined; the tests that GoogleTest discovers at test time get the same from
# vorn_add_gtest.
function(vorn_check_sanitizer_reports dir)
  get_property(tests DIRECTORY ${dir} PROPERTY TESTS)
  foreach(test IN LISTS tests)
    set_property(TEST ${test} DIRECTORY ${dir} APPEND PROPERTY FAIL_REGULAR_EXPRESSION "${VORN_SANITIZER_REPORT}")
    if(VORN_TEST_ENVIRONMENT)
      set_property(TEST ${test} DIRECTORY ${dir} APPEND PROPERTY ENVIRONMENT "${VORN_TEST_ENVIRONMENT}")
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    vorn_check_sanitizer_reports(${subdirectory})
  endforeach()
endfunction()
