/*
 * Reads one value out of KEY=VALUE text. The file is loaded whole, then scanned line by line; each
 * matching line is trimmed and unquoted.
 */
#include "base/env_file.h"

#include <fstream>
#include <sstream>

namespace brevanto {
namespace {

// Carriage returns count as blanks, so lines ending in CR LF parse alike.
std::string_view Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// Quotes may open and close within a value, as in a shell: "a\"b"'c' gives a"bc. Inside single
// quotes a backslash is plain text. A backslash at the very end is kept, and an unclosed quote
// runs to the end.
std::string Unquote(std::string_view value) {
  std::string result;
  char quote = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    const char ch = value[i];
    if (quote == '\'') {
      if (ch == '\'') {
        quote = 0;
      } else {
        result.push_back(ch);
      }
    } else if (ch == '\\' && i + 1 < value.size()) {
      result.push_back(value[++i]);
    } else if (quote == '"' && ch == '"') {
      quote = 0;
    } else if (!quote && (ch == '"' || ch == '\'')) {
      quote = ch;
    } else {
      result.push_back(ch);
    }
  }
  return result;
}

}  // namespace

std::optional<std::string> ParseEnvFileValue(std::string_view text, std::string_view key) {
  std::optional<std::string> value;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = Trim(text.substr(0, end));
    // The last line may lack a newline; the empty view then ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line[0] == '#') continue;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos || Trim(line.substr(0, equals)) != key) continue;
    // The scan goes on so that a later assignment can replace this one. "KEY=" gives an empty
    // string, which differs from no value.
    value = Unquote(Trim(line.substr(equals + 1)));
  }
  return value;
}

std::optional<std::string> ReadEnvFileValue(const std::string& path, std::string_view key) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return ParseEnvFileValue(text.str(), key);
}

}  // namespace brevanto
