#include "support/temp_dir.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>

#include <fstream>
#include <sstream>
#include <system_error>

namespace brevanto_test {

namespace {

// Where a program's temporary folders go. A death test's child (the test program that
// GoogleTest runs again) ends without any clean-up, so it makes its folders in one that its
// parent named in the environment and removes at its end (shared_key_folder.cc).
std::filesystem::path BaseFolder() {
  const char* root = std::getenv(kChildRootVariable);
  const char* owner = std::getenv(kChildRootOwnerVariable);
  if (root && owner && std::to_string(getpid()) != owner) return root;
  return std::filesystem::temp_directory_path();
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (BaseFolder() / "brevanto_test_XXXXXX").string();
  if (mkdtemp(pattern.data())) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string TempDir::File(const std::string& name) const { return path_ + "/" + name; }

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool WriteFileText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace brevanto_test
