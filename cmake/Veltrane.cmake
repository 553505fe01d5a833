# Headers that nearly every file of a target parses again (the standard library's heavier parts,
# and per target the third-party headers it lives on). Precompiled once per target, they take most
# of the compile time out of each file. VELTRANE_PCH=OFF turns it off (e.g. under ccache).
option(VELTRANE_PCH "Precompile each target's heaviest headers" ON)
set(VELTRANE_PCH_STD <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <deque>
  <filesystem> <functional> <map> <memory> <mutex> <optional> <span> <string> <string_view>
  <thread> <vector>)

# veltrane_precompile(<target> [headers ...]): the standard set plus the given headers, for a
# target that compiles more than one file (or batch): for a single one, precompiling is only an
# extra step before it.
function(veltrane_precompile target)
  if(NOT VELTRANE_PCH)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  list(LENGTH sources count)
  set(per_unit 1)
  if(VELTRANE_UNITY)
    set(per_unit ${VELTRANE_UNITY_BATCH})
  endif()
  if(count GREATER per_unit)
    target_precompile_headers(${target} PRIVATE ${VELTRANE_PCH_STD} ${ARGN})
  endif()
endfunction()

# Each folder compiles as a few large files instead of one per source file: the gtest, json and
# asio templates every file instantiates are then compiled once per batch, not once per file.
# Batches of eight took a fifth less compile time than batches of four on a 2-core machine and
# still keep both cores busy. VELTRANE_UNITY=OFF compiles file by file.
option(VELTRANE_UNITY "Compile each folder in batches of files" ON)
set(VELTRANE_UNITY_BATCH 8 CACHE STRING "Source files per batch when VELTRANE_UNITY is on")

# Line tables (backtraces with file and line, gdb's "where") are kept everywhere; full debug
# information (variables and types) costs about a third of each library's compile time, so it is
# built only on request: -DVELTRANE_FULL_DEBUG_INFO=ON when stepping through the libraries.
option(VELTRANE_FULL_DEBUG_INFO "Full debug information in the libraries and programs (line tables only when OFF)" OFF)
if(NOT VELTRANE_FULL_DEBUG_INFO AND (CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
  # After the build type's -g, so it wins.
  add_compile_options(-g1)
endif()
# GNU gold links the test and benchmark programs in half the time of the default linker, and it
# comes with binutils, like the default one.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT VELTRANE_FUZZ)
  add_link_options(-fuse-ld=gold)
endif()

# Tests, benchmarks and the test host keep line tables but never full debug information, which
# costs compile and link time nobody uses there.
function(veltrane_light_debug_info target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -g1)
  endif()
endfunction()

# veltrane_library(<area> [LIBS ...] [PCH ...]): one static library per source folder, from every
# .cpp in it, with the given headers precompiled.
function(veltrane_library area)
  cmake_parse_arguments(ARG "" "" "LIBS;PCH" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    # A folder whose sources have not landed yet still gives a (empty) library to link.
    set(sources ${CMAKE_CURRENT_BINARY_DIR}/empty_${area}.cpp)
    file(WRITE ${sources} "")
  endif()
  add_library(veltrane_${area} STATIC ${sources})
  target_include_directories(veltrane_${area} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(veltrane_${area} PUBLIC ${ARG_LIBS})
  veltrane_precompile(veltrane_${area} ${ARG_PCH})
  if(VELTRANE_UNITY)
    set_target_properties(veltrane_${area} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELTRANE_UNITY_BATCH})
  endif()
endfunction()

# veltrane_tests(<area> [LIBS ...] [PCH ...]): one test executable per folder, test_<area>, from
# every *_test.cpp in it. Each file used to link its own executable; most of a test file's cost is
# the headers it parses, so a folder shares one precompiled header and links once.
function(veltrane_tests area)
  cmake_parse_arguments(ARG "" "" "LIBS;LABELS;PCH" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(target test_${area})
  add_executable(${target} ${sources})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  veltrane_light_debug_info(${target})
  # The code under test is in the libraries, built as they ship; the test files themselves need
  # no more than -O1, which compiles them about a fifth faster.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -O1)
  endif()
  veltrane_precompile(${target} <gtest/gtest.h> ${ARG_PCH})
  if(VELTRANE_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELTRANE_UNITY_BATCH})
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
    PROPERTIES LABELS "${area};${ARG_LABELS}" TIMEOUT 300)
endfunction()

# veltrane_fuzz(<name> <source> [LIBS ...]): a libFuzzer target in fuzz builds. Ordinary builds
# compile the same target with a small driver instead and replay fuzz/seeds/<name> (the seeds and
# every crash the fuzzer found) as the test fuzz_seeds.<name>.
function(veltrane_fuzz name source)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(VELTRANE_FUZZ)
    add_executable(fuzz_${name} ${source})
    set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    target_link_libraries(fuzz_${name} PRIVATE ${ARG_LIBS})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzz_all fuzz_${name})
  else()
    add_executable(replay_${name} ${source} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    set_target_properties(replay_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_link_libraries(replay_${name} PRIVATE ${ARG_LIBS})
    veltrane_light_debug_info(replay_${name})
    add_test(NAME fuzz_seeds.${name} COMMAND replay_${name} ${PROJECT_SOURCE_DIR}/fuzz/seeds/${name})
    set_tests_properties(fuzz_seeds.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  endif()
endfunction()

# veltrane_bench(<name> <source> [LIBS ...]): a Google Benchmark executable in build/bench.
function(veltrane_bench name source)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(bench_${name} ${source})
  set_target_properties(bench_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_link_libraries(bench_${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  veltrane_light_debug_info(bench_${name})
  # Most benchmarks drive the test host: they reuse its precompiled server and JSON headers.
  if(VELTRANE_PCH AND "veltrane_testhost" IN_LIST ARG_LIBS)
    target_precompile_headers(bench_${name} REUSE_FROM veltrane_testhost)
  endif()
endfunction()

# Subfolders that exist get added; each area owns its own folder and CMakeLists.txt.
function(veltrane_add_existing_subdirs)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
