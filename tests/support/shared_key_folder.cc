// SharedKeyFolder() of temp_dir.h, and the folder death tests' children make their
// temporary folders in, kept apart from temp_dir.cc, which benchmarks build without
// GoogleTest.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"

namespace brevanto_test {
namespace {

TempDir* g_shared_key_folder = nullptr;
TempDir* g_child_root = nullptr;

class TestFoldersEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    // A death test's child finds its parent's folder named already.
    if (std::getenv(kChildRootVariable)) return;
    g_child_root = new TempDir();
    setenv(kChildRootVariable, g_child_root->path().c_str(), 1);
    setenv(kChildRootOwnerVariable, std::to_string(getpid()).c_str(), 1);
  }
  void TearDown() override {
    delete g_shared_key_folder;
    g_shared_key_folder = nullptr;
    delete g_child_root;
    g_child_root = nullptr;
  }
};

}  // namespace

void InstallTestFolders() { testing::AddGlobalTestEnvironment(new TestFoldersEnvironment); }

const std::string& SharedKeyFolder() {
  if (!g_shared_key_folder) g_shared_key_folder = new TempDir();
  return g_shared_key_folder->path();
}

}  // namespace brevanto_test
