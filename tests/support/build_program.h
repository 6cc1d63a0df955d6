#ifndef TESTS_SUPPORT_BUILD_PROGRAM_H_
#define TESTS_SUPPORT_BUILD_PROGRAM_H_

#include <string>

namespace brevanto_test {

// Path of a program that the build puts next to the running test program. Found at run
// time, so that no build-folder path is compiled into a test and a clone of the checkout
// in another folder can reuse the compiler cache. Empty when the test program's own path
// cannot be read.
std::string BuildProgramPath(const std::string& name);

}  // namespace brevanto_test

#endif  // TESTS_SUPPORT_BUILD_PROGRAM_H_
