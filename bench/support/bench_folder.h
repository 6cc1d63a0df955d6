#ifndef BENCH_SUPPORT_BENCH_FOLDER_H_
#define BENCH_SUPPORT_BENCH_FOLDER_H_

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace brevanto_bench {

// A fresh folder under the system's temporary folder, removed with what it holds.
class BenchFolder {
 public:
  explicit BenchFolder(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
    path_ = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~BenchFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace brevanto_bench

#endif  // BENCH_SUPPORT_BENCH_FOLDER_H_
