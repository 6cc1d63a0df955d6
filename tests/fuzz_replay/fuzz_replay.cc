#include "fuzz_replay/fuzz_replay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "support/temp_dir.h"

namespace brevanto_test {

void ReplayCorpus(const std::string& target, FuzzInputFunction input, FuzzInitializeFunction initialize) {
  const char* corpus = std::getenv("BREVANTO_FUZZ_CORPUS");
  ASSERT_NE(corpus, nullptr) << "BREVANTO_FUZZ_CORPUS names the folder of the committed inputs (fuzz/corpus)";
  const std::filesystem::path folder = std::filesystem::path(corpus) / target;
  std::error_code error;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  ASSERT_FALSE(error) << folder << ": " << error.message();
  ASSERT_FALSE(files.empty()) << folder << " holds no input";
  std::sort(files.begin(), files.end());

  // Targets keep what they set up for the process's life (a fuzzer runs one target per
  // process), folders under the temporary folder among them: here those go into a folder of
  // this test's own, removed when the replay ends.
  const TempDir scratch;
  const char* system_temp = std::getenv("TMPDIR");
  const std::string previous_temp = system_temp ? system_temp : "";
  setenv("TMPDIR", scratch.path().c_str(), 1);
  struct RestoreTemp {
    const std::string& previous;
    ~RestoreTemp() {
      if (previous.empty()) {
        unsetenv("TMPDIR");
      } else {
        setenv("TMPDIR", previous.c_str(), 1);
      }
    }
  } restore_temp{previous_temp};

  if (initialize) {
    int argc = 1;
    char name[] = "fuzz_replay_tests";
    char* args[] = {name, nullptr};
    char** argv = args;
    ASSERT_EQ(initialize(&argc, &argv), 0);
  }
  for (const std::filesystem::path& file : files) {
    const size_t size = std::filesystem::file_size(file);
    // A buffer of exactly the input's size: the sanitizer reports a read one byte past it.
    const std::unique_ptr<uint8_t[]> data(new uint8_t[size]);
    std::ifstream stream(file, std::ios::binary);
    ASSERT_TRUE(stream.read(reinterpret_cast<char*>(data.get()), static_cast<std::streamsize>(size)))
        << file << " could not be read";
    // A target reports what it finds by aborting, which ends this process: the input's name
    // goes to standard error first.
    std::fprintf(stderr, "fuzz replay: %s\n", file.c_str());
    input(data.get(), size);
  }
  std::printf("fuzz replay: %s replayed %zu inputs\n", target.c_str(), files.size());
}

}  // namespace brevanto_test
