#ifndef BASE_ENV_FILE_H_
#define BASE_ENV_FILE_H_

#include <optional>
#include <string>
#include <string_view>

namespace brevanto {

// The value of `key` in a file of shell-style KEY=VALUE lines, as the system keeps
// /etc/os-release and /etc/machine-info: "#" starts a comment line, values may be quoted
// with "..." (backslash escapes) or '...'. The last assignment wins. Nothing when the file
// cannot be read or has no such key.
std::optional<std::string> ReadEnvFileValue(const std::string& path, std::string_view key);

// The same for the file's text.
std::optional<std::string> ParseEnvFileValue(std::string_view text, std::string_view key);

}  // namespace brevanto

#endif  // BASE_ENV_FILE_H_
