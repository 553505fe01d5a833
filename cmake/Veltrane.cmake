# veltrane_library(<area> [LIBS ...]): one static library per source folder, from every .cpp in it.
function(veltrane_library area)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    # A folder whose sources have not landed yet still gives a (empty) library to link.
    set(sources ${CMAKE_CURRENT_BINARY_DIR}/empty_${area}.cpp)
    file(WRITE ${sources} "")
  endif()
  add_library(veltrane_${area} STATIC ${sources})
  target_include_directories(veltrane_${area} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(veltrane_${area} PUBLIC ${ARG_LIBS})
endfunction()

# veltrane_tests(<area> [LIBS ...]): one test executable per *_test.cpp in the folder, so a broken
# file only breaks its own executable.
function(veltrane_tests area)
  cmake_parse_arguments(ARG "" "" "LIBS;LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src ${sources})
    get_filename_component(stem ${src} NAME_WE)
    set(target test_${area}_${stem})
    add_executable(${target} ${src})
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
      PROPERTIES LABELS "${area};${ARG_LABELS}" TIMEOUT 300)
  endforeach()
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
