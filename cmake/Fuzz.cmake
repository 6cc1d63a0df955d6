# The libFuzzer targets under fuzz/ (BREVANTO_FUZZ=ON, clang only). This build compiles
# nothing but the targets and the engine folders they link, every object instrumented for
# coverage and checked by AddressSanitizer and UndefinedBehaviorSanitizer.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "BREVANTO_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang)")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)

# Only the folders that some target reaches; static libraries, so each target links only the
# objects it calls into.
set(fuzz_folders base net packetfiltering dnsparser)
brevanto_folder_library(platform DEPS Threads::Threads OpenSSL::Crypto PkgConfig::JSONCPP PkgConfig::LIBNL
                        PkgConfig::LIBSYSTEMD)
set(fuzz_libs brevanto_platform)
foreach(folder ${fuzz_folders})
  brevanto_folder_library(${folder} DEPS brevanto_external)
  list(APPEND fuzz_libs brevanto_${folder})
endforeach()
# The few files of app/ that the targets reach, rather than the whole folder.
set(fuzz_app_sources app/dnscache.cc app/settings.cc app/brevantosettings.cc app/brevanto_api_field_readers.cc)
list(TRANSFORM fuzz_app_sources PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
add_library(brevanto_fuzz_app STATIC ${fuzz_app_sources})
target_include_directories(brevanto_fuzz_app PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/platform)
target_link_libraries(brevanto_fuzz_app PUBLIC brevanto_external)
list(APPEND fuzz_libs brevanto_fuzz_app)
# The command-line client's WebSocket client, alone.
add_library(brevanto_fuzz_client STATIC ${CMAKE_CURRENT_SOURCE_DIR}/sdklibrary/easywsclient.cc)
target_include_directories(brevanto_fuzz_client PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/platform)
list(APPEND fuzz_libs brevanto_fuzz_client)
add_library(brevanto_fuzz_libs INTERFACE)
target_link_libraries(brevanto_fuzz_libs INTERFACE "$<LINK_GROUP:RESCAN,${fuzz_libs}>" brevanto_external)

# fuzz/<name>_fuzzer.cc builds the program <name>_fuzzer; fuzz/corpus/<name>/ holds its seeds
# and fuzz/dict/<name>.dict its dictionary, where the format has keywords.
file(GLOB fuzz_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzzer.cc)
foreach(source ${fuzz_sources})
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
  target_link_libraries(${name} PRIVATE brevanto_fuzz_libs)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endforeach()
