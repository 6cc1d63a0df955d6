#ifndef TESTS_FUZZ_REPLAY_FUZZ_REPLAY_H_
#define TESTS_FUZZ_REPLAY_FUZZ_REPLAY_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace brevanto_test {

using FuzzInputFunction = int (*)(const uint8_t* data, size_t size);
using FuzzInitializeFunction = int (*)(int* argc, char*** argv);

// Runs one fuzz target over every committed input of fuzz/corpus/<target>/ (the folder named
// by BREVANTO_FUZZ_CORPUS), as the fuzzer's replay does: its start-up function once when it
// has one, then each input in a buffer of exactly the input's size, so that a read past the
// end trips the address sanitizer. Records a test failure when the folder is missing or empty.
void ReplayCorpus(const std::string& target, FuzzInputFunction input, FuzzInitializeFunction initialize);

}  // namespace brevanto_test

#endif  // TESTS_FUZZ_REPLAY_FUZZ_REPLAY_H_
