# Helpers shared by every folder of the project.

# Warnings are errors only where the project's option asks for it (./test
# and CI turn it on); a user's compiler may warn where ours does not.
option(ROOMSHELL_WERROR "Treat the project's warnings as errors" OFF)
set(ROOMSHELL_WARNINGS -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wcast-align -Wunused
    -Woverloaded-virtual -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough)
if(ROOMSHELL_WERROR)
  list(APPEND ROOMSHELL_WARNINGS -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND ROOMSHELL_WARNINGS -Wshadow=local)
else()
  list(APPEND ROOMSHELL_WARNINGS -Wshadow-uncaptured-local)
endif()
# GCC's path-based null check reports paths that only the sanitizers'
# instrumentation adds; the ordinary build keeps it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT ROOMSHELL_SANITIZE STREQUAL "")
  list(REMOVE_ITEM ROOMSHELL_WARNINGS -Wnull-dereference)
endif()

if(ROOMSHELL_SANITIZE STREQUAL "fuzzer")
  # Every library is instrumented for coverage; the fuzz targets link the
  # libFuzzer driver (roomshell_fuzzer below). clang 14 cannot assemble the
  # function-type check's prologue data of coroutines under coverage
  # ("Cannot represent a difference across sections"), so that one UBSan
  # check stays off here.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                      -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(ROOMSHELL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(ROOMSHELL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT ROOMSHELL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ROOMSHELL_SANITIZE must be empty, 'address', 'thread' or 'fuzzer'")
endif()

# Applies the project's warning set to one of its own
# targets. Library dependencies never get these flags.
function(roomshell_warnings target)
  target_compile_options(${target} PRIVATE ${ROOMSHELL_WARNINGS})
endfunction()

# roomshell_library(NAME [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...])
# Without SOURCES every .cpp file of the calling folder is compiled, so a new
# file needs no CMake change.
function(roomshell_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  roomshell_warnings(${name})
endfunction()

# roomshell_test(NAME [SOURCES ...] DEPS ... [LABELS ...])
# One GoogleTest executable per source folder; its cases are registered with
# CTest as "<NAME>.<Suite>.<Case>" so `ctest -R NAME` runs one subsystem.
function(roomshell_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(${name}_tests ${ARG_SOURCES})
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR})
  roomshell_warnings(${name}_tests)
  # GoogleTest's headers are the bulk of every test file's compile time.
  target_precompile_headers(${name}_tests PRIVATE <gtest/gtest.h> <functional> <map> <memory>
                            <string> <string_view> <vector>)
  # The ThreadSanitizer pass of ./test builds only the `threaded_tests`
  # target: the test programs of the subsystems that run threads of their own.
  foreach(label IN ITEMS ${name} ${ARG_LABELS})
    if(label MATCHES "^(net|engine|hostile|threaded)$" AND TARGET threaded_tests)
      add_dependencies(threaded_tests ${name}_tests)
    endif()
  endforeach()
  # Each case carries its folder's name as a label; further labels go on
  # the folder, since the discovery script passes only one value per property.
  set_property(DIRECTORY APPEND PROPERTY LABELS ${ARG_LABELS})
  gtest_discover_tests(${name}_tests TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${name}"
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# roomshell_bench(NAME [SOURCES ...] DEPS ...): a Google Benchmark program
# named NAME_bench. Benchmarks are run by hand (docs/performance.md), never
# by CTest.
function(roomshell_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(${name}_bench ${ARG_SOURCES})
  target_link_libraries(${name}_bench PRIVATE ${ARG_DEPS} benchmark::benchmark)
  target_include_directories(${name}_bench PRIVATE ${PROJECT_SOURCE_DIR})
  roomshell_warnings(${name}_bench)
endfunction()

# roomshell_fuzzer(NAME SOURCES ... DEPS ...): a libFuzzer target (clang only).
function(roomshell_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(fuzz_${name} ${ARG_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
  target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  roomshell_warnings(fuzz_${name})
endfunction()
