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
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/platform)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# brevanto_folder_tests(<folder> LIBS <libs>...)
# One GoogleTest program <folder>_tests from tests/<folder>/**/*.cc, registered with CTest.
function(brevanto_folder_tests folder)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  string(REPLACE "/" "_" name "${folder}_tests")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${folder}/*.cc)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock brevanto_test_main)
  add_test(NAME ${name} COMMAND ${name})
  # The test main prints this line only when every test ran and passed.
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 PASS_REGULAR_EXPRESSION "brevanto-tests: all ran")
endfunction()
