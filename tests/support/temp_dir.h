#ifndef TESTS_SUPPORT_TEMP_DIR_H_
#define TESTS_SUPPORT_TEMP_DIR_H_

#include <filesystem>
#include <string>

namespace brevanto_test {

// The environment variables that name the folder a death test's child makes its temporary
// folders in, and the process that owns it.
inline constexpr char kChildRootVariable[] = "BREVANTO_TEST_CHILD_ROOT";
inline constexpr char kChildRootOwnerVariable[] = "BREVANTO_TEST_CHILD_ROOT_OWNER";

// A fresh folder under the system's temporary folder, removed with its content at the end
// of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};

// The folder of the device key that a test program's tests share (making a key is slow):
// made on first use, removed with the key when the program's tests end.
const std::string& SharedKeyFolder();

// Registers the clean-up of the folders above when the program's tests end (the test main
// does it).
void InstallTestFolders();

// Reads a whole file; empty when it cannot be read.
std::string ReadFileText(const std::string& path);
bool WriteFileText(const std::string& path, const std::string& text);

}  // namespace brevanto_test

#endif  // TESTS_SUPPORT_TEMP_DIR_H_
