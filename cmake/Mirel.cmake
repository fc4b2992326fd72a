# Sources are picked up from folder trees so that adding a file needs no edit
# here. A folder without sources yet gives no target.

# _mirel_collect(DIR OUT_SRCS OUT_DEPS DEPS...): the .cpp files under DIR and
# those of the listed dependencies that exist as targets.
function(_mirel_collect dir out_srcs out_deps)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  # A program's entry point (main.cpp) belongs to its executable, not the library.
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  set(deps)
  foreach(d IN LISTS ARGN)
    if(TARGET ${d})
      list(APPEND deps ${d})
    endif()
  endforeach()
  set(${out_srcs} "${srcs}" PARENT_SCOPE)
  set(${out_deps} "${deps}" PARENT_SCOPE)
endfunction()

# mirel_module(NAME [DEPS ...]): one library per module folder src/NAME.
function(mirel_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  _mirel_collect(${PROJECT_SOURCE_DIR}/src/${name} srcs deps ${M_DEPS})
  if(NOT srcs)
    return()
  endif()
  add_library(mirel_${name} STATIC ${srcs})
  target_include_directories(mirel_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(mirel_${name} PUBLIC ${deps})
endfunction()

# mirel_test_executable(TARGET): what every test executable shares. CTest
# starts one process per test case, and a position-independent executable
# relocates its whole (under the sanitizers, very large) data at each start:
# linked position-dependent, a test starts in about half the time.
#
# Test sources compile as unity builds: the files of one test folder share
# most of their headers, and the inline code those headers bring (which the
# sanitizer build instruments again in every translation unit), so compiling
# them as one unit takes a fraction of the time. Each folder of a test
# executable is one unit; a file whose names clash with another file of its
# folder goes in another lane of that folder (MIREL_UNITY_LANES, in
# tests/CMakeLists.txt, where the rules for new test files are).
option(MIREL_UNITY "Compile the test sources of each folder as one translation unit" ON)
function(mirel_test_executable target)
  target_link_options(${target} PRIVATE -no-pie)
  # Under the sanitizers the test sources themselves (fixtures, tables,
  # expectations) compile unoptimised: the code they drive keeps -O1, and
  # optimising the test bodies costs far more compile time than it saves.
  if(MIREL_SANITIZE)
    target_compile_options(${target} PRIVATE -O0)
  endif()
  if(NOT MIREL_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  get_target_property(srcs ${target} SOURCES)
  foreach(src IN LISTS srcs)
    get_filename_component(abs ${src} ABSOLUTE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${abs})
    get_filename_component(folder ${rel} DIRECTORY)
    set(lane "")
    foreach(entry IN LISTS MIREL_UNITY_LANES)
      if(entry MATCHES "^(.+)=(.+)$" AND CMAKE_MATCH_1 STREQUAL rel)
        set(lane ".${CMAKE_MATCH_2}")
      endif()
    endforeach()
    string(MAKE_C_IDENTIFIER "${target}/${folder}${lane}" group)
    set_source_files_properties(${src} PROPERTIES UNITY_GROUP ${group})
  endforeach()
endfunction()

# mirel_test_dir(NAME [DEPS ...]): one GoogleTest executable per folder
# tests/NAME, registered with CTest test by test.
function(mirel_test_dir name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  _mirel_collect(${CMAKE_CURRENT_SOURCE_DIR}/${name} srcs deps ${M_DEPS})
  if(NOT srcs)
    return()
  endif()
  string(REPLACE "/" "_" tname "test_${name}")
  add_executable(${tname} ${srcs})
  mirel_test_executable(${tname})
  target_link_libraries(${tname} PRIVATE mirel_testsupport ${deps} GTest::gtest GTest::gtest_main GTest::gmock)
  # Where a test finds the files it compares with (golden texts, fixtures).
  target_compile_definitions(${tname} PRIVATE MIREL_TESTS_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  gtest_discover_tests(${tname} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()

# mirel_bench_dir(NAME [DEPS ...]): one Google Benchmark executable per folder
# bench/NAME.
function(mirel_bench_dir name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  _mirel_collect(${CMAKE_CURRENT_SOURCE_DIR}/${name} srcs deps ${M_DEPS})
  if(NOT srcs)
    return()
  endif()
  string(REPLACE "/" "_" bname "bench_${name}")
  add_executable(${bname} ${srcs})
  target_link_libraries(${bname} PRIVATE ${deps} benchmark::benchmark benchmark::benchmark_main)
endfunction()
