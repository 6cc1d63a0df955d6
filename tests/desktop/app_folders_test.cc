// The application's own folders and defaults domains.

#include "desktop/app_folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>

#include "clientsdk/connection/client_process.h"
#include "foundation/defaults_store.h"
#include "support/temp_dir.h"

namespace brevanto::desktop {
namespace {

// Sets an environment variable for the scope.
class ScopedEnv {
 public:
  // Keeps the name as a bare pointer, so the argument must outlive the object; a string literal
  // does.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer from getenv. A
    // variable that was unset leaves old_ empty, and the destructor then unsets it again.
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(AppFoldersTest, TheDataFolderIsPrivateAndTheSuiteSitsBesideTheStandardDefaults) {
  brevanto_test::TempDir dir;
  ScopedEnv data("XDG_DATA_HOME", dir.File("data"));
  const std::string folder = appDataFolder();
  EXPECT_EQ(folder, dir.File("data/brevanto-app"));
  struct stat st;
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Set before openSettingsSuite, whose file is expected in this same config folder.
  client::setStandardDefaults(std::make_shared<foundation::DefaultsStore>(dir.File("config"), "defaults"));
  const std::shared_ptr<foundation::DefaultsStore> suite = openSettingsSuite();
  ASSERT_TRUE(suite);
  EXPECT_EQ(suite->path(), dir.File("config/group.com.quindlevar.Brevanto.json"));
  ASSERT_TRUE(suite->setString("dsnKey", "d"));
  EXPECT_FALSE(appStandardDefaults()->getString("dsnKey")) << "a domain of its own";
  // The standard defaults are shared by the whole process, so they are cleared before a later test
  // can pick up a store in this folder.
  client::setStandardDefaults(nullptr);
}

}  // namespace
}  // namespace brevanto::desktop
