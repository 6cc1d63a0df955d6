# Translation tables. Each is a checked-in data file (language, key, text per line) that
# translation_table_generator checks and turns into C++ at build time; a table with
# missing keys, empty engine texts or broken placeholders fails the build.
#   - the engine's table goes into brevanto_localization, next to the translator;
#   - the command-line client's table goes, with its own copy of the translator (which
#     keeps "en" as its only language), into brevanto_cli_l10n for brevanto_cli to link.

add_executable(translation_table_generator
               tools/translation_table_generator/translation_table_generator.cc)

set(BREVANTO_LANGUAGES ar de en es fr it ja ko nb pl pt ro ru sv tr uk zh)
set(BREVANTO_GENERATED_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${BREVANTO_GENERATED_DIR}/localization ${BREVANTO_GENERATED_DIR}/sdklibrary)

# brevanto_translation_table(<name> <output .cc> <header> [REQUIRE_TEXT])
# Generates <output> from localization/<name>.tsv; the source defines
# brevanto::localization::<name>() and load_<name>(), declared in <header>.
function(brevanto_translation_table name output header)
  cmake_parse_arguments(ARG "REQUIRE_TEXT" "" "" ${ARGN})
  set(data ${CMAKE_CURRENT_SOURCE_DIR}/localization/${name}.tsv)
  list(JOIN BREVANTO_LANGUAGES "," languages)
  set(require_text "")
  if(ARG_REQUIRE_TEXT)
    set(require_text --require-text)
  endif()
  add_custom_command(
    OUTPUT ${output}
    COMMAND translation_table_generator --name ${name} --header ${header} --languages ${languages}
            ${require_text} ${data} ${output}
    DEPENDS translation_table_generator ${data}
    COMMENT "Checking and generating the translation table ${name}"
    VERBATIM)
endfunction()

set(daemon_table_source ${BREVANTO_GENERATED_DIR}/localization/daemonTranslationTable.cc)
brevanto_translation_table(daemonTranslationTable ${daemon_table_source}
                           localization/daemonTranslationTable.h REQUIRE_TEXT)
target_sources(brevanto_localization PRIVATE ${daemon_table_source})

set(cli_table_source ${BREVANTO_GENERATED_DIR}/sdklibrary/sdklibraryTranslationTable.cc)
brevanto_translation_table(sdklibraryTranslationTable ${cli_table_source}
                           localization/sdklibraryTranslationTable.h)
add_library(brevanto_cli_l10n_table OBJECT ${cli_table_source})
target_include_directories(brevanto_cli_l10n_table PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})

add_library(brevanto_cli_l10n STATIC localization/translator.cc
            $<TARGET_OBJECTS:brevanto_cli_l10n_table>)
target_include_directories(brevanto_cli_l10n PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(brevanto_cli_l10n PUBLIC BREVANTO_TRANSLATOR_FIXED_LANGUAGE)
target_link_libraries(brevanto_cli_l10n PUBLIC PkgConfig::JSONCPP)

# The engine's tests also read the client's table (through the engine's translator) and
# run the generator on faulty tables.
if(TARGET localization_tests)
  target_link_libraries(localization_tests PRIVATE brevanto_cli_l10n_table)
  target_compile_definitions(localization_tests PRIVATE
    BREVANTO_TABLE_GENERATOR_NAME="$<TARGET_FILE_NAME:translation_table_generator>")
  add_dependencies(localization_tests translation_table_generator)
endif()
