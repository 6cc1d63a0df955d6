// SharedKeyFolder() of temp_dir.h, kept apart from temp_dir.cc, which benchmarks build
// without GoogleTest.

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace brevanto_test {

namespace {

TempDir* g_shared_key_folder = nullptr;

class SharedKeyFolderEnvironment : public testing::Environment {
 public:
  void TearDown() override {
    delete g_shared_key_folder;
    g_shared_key_folder = nullptr;
  }
};

}  // namespace

const std::string& SharedKeyFolder() {
  if (!g_shared_key_folder) {
    g_shared_key_folder = new TempDir();
    testing::AddGlobalTestEnvironment(new SharedKeyFolderEnvironment);
  }
  return g_shared_key_folder->path();
}

}  // namespace brevanto_test
