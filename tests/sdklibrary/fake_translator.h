#ifndef TESTS_SDKLIBRARY_FAKE_TRANSLATOR_H_
#define TESTS_SDKLIBRARY_FAKE_TRANSLATOR_H_

#include <string>

// The test program's stand-in for the translator and the client's translation table (the real
// ones are built into the command-line program). Knows a few English names and otherwise
// follows the translator's fallback rules.
namespace brevanto_test {

// The last product name given to the translator.
std::string FakeTranslatorProductName();

}  // namespace brevanto_test

#endif  // TESTS_SDKLIBRARY_FAKE_TRANSLATOR_H_
