#ifndef BASE_PRIVATE_FILE_H_
#define BASE_PRIVATE_FILE_H_

#include <fstream>
#include <string>

namespace brevanto {

// Opens `stream` on `path` with `mode`; a file that does not exist yet is created readable
// and writable by its owner only (0600), since engine logs carry addresses and account data.
void OpenPrivateFile(std::ofstream& stream, const std::string& path, std::ios::openmode mode);

}  // namespace brevanto

#endif  // BASE_PRIVATE_FILE_H_
