# brevanto_unity_groups(<target>)
# With BREVANTO_UNITY_LIBS, compiles the target's files in groups of eight (a unity build),
# but for the files listed in cmake/UnitySolo.cmake, which compile alone.
function(brevanto_unity_groups target)
  if(NOT BREVANTO_UNITY_LIBS)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  foreach(source ${BREVANTO_UNITY_SOLO})
    set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# brevanto_folder_library(<folder> [DEPS <libs>...])
# Builds every .cc/.c under <folder>/ (tests/ excluded) into the static library
# brevanto_<folder>. New files are picked up without editing CMake. A folder without
# sources yet defines nothing.
function(brevanto_folder_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  string(REPLACE "/" "_" name "brevanto_${folder}")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.c)
  list(FILTER sources EXCLUDE REGEX "/tests/|_test\\.cc$|_unittest\\.cc$")
  if(NOT sources)
    return()
  endif()
  add_library(${name} STATIC ${sources})
  # The folder's files compile in groups of eight (a unity build): they include the same
  # headers, and each translation unit would parse them and generate its own copy of every
  # inline function and template it uses; a group takes about a third of the processor time
  # of its files apart. Files listed in cmake/UnitySolo.cmake compile alone.
  brevanto_unity_groups(${name})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/platform)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# brevanto_folder_tests(<folder> [EXCLUDE <regex>] [FILES_PER_ENTRY <n>] LIBS <libs>...)
# Builds the GoogleTest programs of tests/<folder>/ (sub-folders included, but for paths
# matching EXCLUDE, which a program of their own builds) and registers
# them with CTest. New files join without a CMake edit:
#   - a *_smoke_test.cc file (slow end-to-end or network-namespace tests) opts into
#     <folder>_smoke_tests, labelled "smoke", which CTest starts first so that it runs
#     next to the unit tests (`ctest -L smoke` or `-LE smoke` picks one kind);
#   - every other *_test.cc goes into <folder>_tests, labelled "unit";
#   - any other .cc in the folder is a helper that both programs build.
# Each program is registered as one CTest entry per few test files (8, or FILES_PER_ENTRY for
# a folder whose tests mostly wait on the programs they start), each running a share of its
# tests (GoogleTest sharding) in a process of its own, so `ctest -j` keeps every core busy; a
# smoke program gets one entry per file. Every entry has its own time-out.
function(brevanto_folder_tests folder)
  cmake_parse_arguments(ARG "" "EXCLUDE;FILES_PER_ENTRY" "LIBS" ${ARGN})
  if(NOT ARG_FILES_PER_ENTRY)
    set(ARG_FILES_PER_ENTRY 8)
  endif()
  string(REPLACE "/" "_" name "${folder}_tests")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${folder}/*.cc)
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  set(smoke_sources ${sources})
  list(FILTER smoke_sources INCLUDE REGEX "_smoke_test\\.cc$")
  list(FILTER sources EXCLUDE REGEX "_smoke_test\\.cc$")
  set(helpers ${sources})
  list(FILTER helpers EXCLUDE REGEX "_test\\.cc$")
  brevanto_test_program(${name} unit ${ARG_FILES_PER_ENTRY} "${ARG_LIBS}" ${sources})
  if(smoke_sources)
    string(REPLACE "/" "_" smoke_name "${folder}_smoke_tests")
    brevanto_test_program(${smoke_name} smoke 1 "${ARG_LIBS}" ${smoke_sources} ${helpers})
  endif()
endfunction()

# What the test programs' precompiled header holds: headers of the system and of Debian
# packages only, which change with the machine, not with the tree.
set(BREVANTO_TEST_PRECOMPILED_HEADERS
    <gtest/gtest.h> <json/json.h> <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring>
    <filesystem> <fstream> <functional> <future> <map> <memory> <mutex> <optional> <set> <sstream> <string>
    <thread> <utility> <vector>)

# brevanto_test_program(<name> <label> <test files per CTest entry> <libs> <sources>...)
# With 0 test files per entry, each test of the program has an entry of its own. Entries
# labelled "e2e" (whole set-ups of namespaces, programs and traffic, minutes each) start
# first and count as two of `ctest -j`'s jobs; then those labelled "smoke".
function(brevanto_test_program name label files_per_entry libs)
  set(sources ${ARGN})
  set(test_files ${sources})
  list(FILTER test_files INCLUDE REGEX "_test\\.cc$")
  if(NOT test_files)
    return()
  endif()
  # Programs that link the engine run with private engine folders, never the machine's
  # (tests/support/engine/private_host_folders.h).
  if(libs MATCHES "brevanto_engine_libs|brevanto_PacketTunnel|brevanto_peer_kit|brevanto_desktop")
    list(APPEND sources ${PROJECT_SOURCE_DIR}/tests/support/engine/private_host_folders.cc)
  endif()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${libs} GTest::gtest GTest::gmock brevanto_test_main)
  # Test code is compiled without optimisation in debug builds: it compiles in about half
  # the time, and the sanitizers check it just as fully. The code under test keeps its flags.
  target_compile_options(${name} PRIVATE $<$<CONFIG:Debug>:-O0> ${BREVANTO_HARNESS_WARNING_OPTIONS})
  # With the sanitizers, test code is checked by AddressSanitizer alone: the undefined-behaviour
  # checks of every arithmetic step and member access took a third of a test file's compile
  # time, and they guard the engine's code, which keeps them, not the tests' own.
  if(BREVANTO_SANITIZE)
    target_compile_options(${name} PRIVATE -fno-sanitize=undefined)
  endif()
  # Test files compile in groups of twelve (a unity build): the files of a folder parse the
  # same headers and, at -O0, each translation unit generates its own copy of every inline
  # function and template it uses, so a group compiles in a fraction of the time of its files
  # apart (twelve channel test files: 75 s of processor time, against 131 s in two groups of
  # six). Helpers local to a test file therefore need names that no other test file of the
  # folder uses.
  if(BREVANTO_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 12)
  endif()
  # One precompiled header, built by the first test program, serves them all: GoogleTest,
  # jsoncpp and the standard headers that test files use most, which every test file would
  # otherwise parse again. GCC uses it only where the macros it depends on are the same, and
  # some libraries' flags define _REENTRANT (avahi's -D_REENTRANT, GTK's -pthread), which
  # changes nothing with glibc and g++: every test program defines it, so that the header
  # fits them all. A program it does not fit fails the build (-Winvalid-pch, an error).
  target_compile_definitions(${name} PRIVATE _REENTRANT)
  get_property(pch_owner GLOBAL PROPERTY BREVANTO_TEST_PCH_OWNER)
  if(pch_owner)
    target_precompile_headers(${name} REUSE_FROM ${pch_owner})
  else()
    target_precompile_headers(${name} PRIVATE ${BREVANTO_TEST_PRECOMPILED_HEADERS})
    set_property(GLOBAL PROPERTY BREVANTO_TEST_PCH_OWNER ${name})
  endif()

  if(files_per_entry EQUAL 0)
    set(count 0)
    foreach(file ${test_files})
      file(STRINGS ${file} tests REGEX "^TEST(_F)?\\(")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
      list(LENGTH tests file_tests)
      math(EXPR count "${count} + ${file_tests}")
    endforeach()
    set(files_per_entry 1)
  else()
    list(LENGTH test_files count)
  endif()
  math(EXPR shards "(${count} + ${files_per_entry} - 1) / ${files_per_entry}")
  set(cost 0)
  set(processors 1)
  if(label STREQUAL "smoke")
    set(cost 1000)
  elseif(label STREQUAL "e2e")
    set(cost 2000)
    set(processors 2)
  endif()
  foreach(index RANGE 1 ${shards})
    if(shards EQUAL 1)
      set(test ${name})
      add_test(NAME ${test} COMMAND ${name})
    else()
      set(test ${name}-${index}of${shards})
      add_test(NAME ${test} COMMAND ${name})
      math(EXPR shard "${index} - 1")
      set_tests_properties(${test} PROPERTIES
                           ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${shard}")
    endif()
    # The test main prints this line only when every test ran and passed.
    set_tests_properties(${test} PROPERTIES LABELS ${label} TIMEOUT 600 COST ${cost} PROCESSORS ${processors}
                         PASS_REGULAR_EXPRESSION "brevanto-tests: all ran")
  endforeach()
endfunction()
