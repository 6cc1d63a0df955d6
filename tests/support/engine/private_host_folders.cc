#include "support/engine/private_host_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "app/hostbridge/paths.h"
#include "support/temp_dir.h"

namespace brevanto_test {
namespace {

// The program's folders; made by the first use, removed when the tests end.
TempDir* g_private_root = nullptr;

class PrivateHostFoldersEnvironment : public testing::Environment {
 public:
  void SetUp() override { UsePrivateHostFolders(); }
  // The engine's folders keep pointing here: what still runs after the tests finds no folder
  // and writes nothing, rather than writing the machine's.
  void TearDown() override {
    delete g_private_root;
    g_private_root = nullptr;
  }
};

testing::Environment* const g_private_host_folders_environment =
    testing::AddGlobalTestEnvironment(new PrivateHostFoldersEnvironment);

}  // namespace

void UsePrivateHostFolders() {
  if (!g_private_root) {
    g_private_root = new TempDir();
    for (const char* name : {"data", "logs", "group"}) mkdir(g_private_root->File(name).c_str(), 0700);
  }
  brevanto::setHostFolders({"", g_private_root->File("data"), g_private_root->File("logs"),
                            g_private_root->File("group"), std::nullopt});
}

}  // namespace brevanto_test
