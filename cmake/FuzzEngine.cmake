# The libFuzzer targets of fuzz/engine/ (BREVANTO_FUZZ_ENGINE=ON, with BREVANTO_FUZZ): entry
# points that only a constructed engine reaches. They link every engine folder, built with the
# flags of cmake/Fuzz.cmake, so this build takes several times as long as the one of fuzz/ and
# stays out of CI; scripts/fuzz.sh builds it when FUZZ_ENGINE=1.
# The engine's translation table is generated into brevanto_localization.
include(cmake/Translations.cmake)

# The tests' loopback channel pair is header-only but for its scratch folder.
add_library(brevanto_fuzz_test_support STATIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/temp_dir.cc)
target_include_directories(brevanto_fuzz_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests)
target_link_libraries(brevanto_fuzz_test_support PUBLIC brevanto_engine_libs)

file(GLOB fuzz_engine_targets CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/engine/*_fuzzer.cc)
foreach(source ${fuzz_engine_targets})
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/platform
                             ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
  target_link_libraries(${name} PRIVATE brevanto_fuzz_test_support brevanto_engine_libs)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endforeach()
