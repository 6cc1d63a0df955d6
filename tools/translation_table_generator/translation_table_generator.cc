// Turns a translation data file into the C++ source of a translation table, after checking
// that the table is sound. The build runs it for every table and fails when it refuses one.
//
//   translation_table_generator --name NAME --header INCLUDE --languages ar,de,en,...
//                               [--require-text] INPUT.tsv OUTPUT.cc
//
// INPUT holds one text per line: language code, key and text separated by tabs; lines
// that are empty or begin with '#' are skipped. The table is refused (exit status 1, one
// line on standard error per fault, no output written) when:
// - a line is malformed, a language is not one of --languages, a key is not printable
//   ASCII without braces, or a language repeats a key;
// - a text is not valid UTF-8 or holds a control character;
// - a brace in a text is not part of a placeholder "{name}" (name: letters, digits, '_');
// - a listed language is missing, or the languages' key sets differ from that of "en";
// - a text's set of placeholder names differs from that of the "en" text of its key;
// - a text is empty where the "en" text is not, or the other way round;
// - with --require-text: a text is empty or begins or ends with a blank.
//
// OUTPUT defines `const TranslationTable& brevanto::localization::NAME()` and
// `void load_NAME()`, both declared in the header INCLUDE.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr char kBaseLanguage[] = "en";

struct Options {
  std::string name;
  std::string header;
  std::vector<std::string> languages;
  bool requireText = false;
  std::string input;
  std::string output;
};

struct Entry {
  std::string key;
  std::string text;
  int line = 0;
  std::set<std::string> placeholders;  // names of the text's "{name}" placeholders
};

// Collects the faults of one table; each is printed as "file:line: message".
class Faults {
 public:
  explicit Faults(std::string file) : file_(std::move(file)) {}
  void Add(int line, const std::string& message) {
    std::cerr << file_ << ':' << line << ": " << message << '\n';
    ++count_;
  }
  int count() const { return count_; }

 private:
  std::string file_;
  int count_ = 0;
};

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream stream(text);
  while (std::getline(stream, part, separator)) parts.push_back(part);
  if (!text.empty() && text.back() == separator) parts.emplace_back();
  return parts;
}

bool ParseOptions(int argc, char** argv, Options& options) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string languages;
    if (arg == "--name") {
      if (!value(options.name)) return false;
    } else if (arg == "--header") {
      if (!value(options.header)) return false;
    } else if (arg == "--languages") {
      if (!value(languages)) return false;
      options.languages = Split(languages, ',');
    } else if (arg == "--require-text") {
      options.requireText = true;
    } else if (arg.starts_with("--")) {
      return false;
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2 || options.name.empty() || options.header.empty() || options.languages.empty()) {
    return false;
  }
  options.input = positional[0];
  options.output = positional[1];
  return true;
}

// Checks that `text` is well-formed UTF-8 (no overlong forms, surrogates or code points
// above U+10FFFF) without control characters.
bool IsCleanUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7f) return false;
      ++i;
      continue;
    }
    int length;
    char32_t codePoint;
    if (byte >= 0xc2 && byte <= 0xdf) {
      length = 2;
      codePoint = byte & 0x1f;
    } else if (byte >= 0xe0 && byte <= 0xef) {
      length = 3;
      codePoint = byte & 0x0f;
    } else if (byte >= 0xf0 && byte <= 0xf4) {
      length = 4;
      codePoint = byte & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (int k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      codePoint = (codePoint << 6) | (next & 0x3f);
    }
    const char32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (codePoint < minimum || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff) ||
        (codePoint >= 0x80 && codePoint < 0xa0)) {
      return false;
    }
    i += length;
  }
  return true;
}

bool IsValidKey(const std::string& key) {
  if (key.empty() || key.front() == ' ' || key.back() == ' ') return false;
  for (char c : key) {
    if (c < 0x20 || c > 0x7e || c == '{' || c == '}') return false;
  }
  return true;
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The placeholder names of `text`; false when a brace belongs to no placeholder.
bool Placeholders(const std::string& text, std::set<std::string>& names) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '}') return false;
    if (text[i] != '{') continue;
    size_t end = i + 1;
    while (end < text.size() && IsNameChar(text[end])) ++end;
    if (end == i + 1 || end == text.size() || text[end] != '}') return false;
    names.insert(text.substr(i + 1, end - i - 1));
    i = end;
  }
  return true;
}

std::string Join(const std::set<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) joined += (joined.empty() ? "{" : ", {") + name + "}";
  return joined.empty() ? "none" : joined;
}

// A C++ string literal holding exactly the bytes of `text`; every byte outside printable
// ASCII is written as a three-digit octal escape, so the compiler's source character set
// cannot change it.
std::string Literal(const std::string& text) {
  std::string literal = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || c == '?') {
      literal += '\\';
      literal += c;
    } else if (byte >= 0x20 && byte < 0x7f) {
      literal += c;
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", byte);
      literal += escape;
    }
  }
  return literal + "\"";
}

// language -> entries in file order.
using Table = std::map<std::string, std::vector<Entry>>;

Table ReadTable(const Options& options, Faults& faults) {
  Table table;
  std::ifstream in(options.input, std::ios::binary);
  if (!in) {
    faults.Add(0, "cannot read the file");
    return table;
  }
  const std::set<std::string> languages(options.languages.begin(), options.languages.end());
  std::map<std::string, std::set<std::string>> seen;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line.front() == '#') continue;
    const std::vector<std::string> fields = Split(line, '\t');
    if (fields.size() != 3) {
      faults.Add(number, "expected language, key and text separated by two tabs");
      continue;
    }
    const std::string& language = fields[0];
    Entry entry{fields[1], fields[2], number, {}};
    if (!languages.contains(language)) {
      faults.Add(number, "unknown language \"" + language + "\"");
      continue;
    }
    if (!IsValidKey(entry.key)) {
      faults.Add(number, "key \"" + entry.key + "\" is not printable ASCII without braces");
      continue;
    }
    if (!seen[language].insert(entry.key).second) {
      faults.Add(number, "key " + entry.key + " repeated in \"" + language + "\"");
      continue;
    }
    if (!IsCleanUtf8(entry.text)) {
      faults.Add(number, "text of " + entry.key + " is not valid UTF-8 or holds a control character");
    } else if (!Placeholders(entry.text, entry.placeholders)) {
      faults.Add(number, "text of " + entry.key + " holds a brace outside a {name} placeholder");
    } else if (options.requireText && entry.text.empty()) {
      faults.Add(number, "text of " + entry.key + " in \"" + language + "\" is empty");
    } else if (options.requireText && (entry.text.front() == ' ' || entry.text.back() == ' ')) {
      faults.Add(number, "text of " + entry.key + " begins or ends with a blank");
    }
    table[language].push_back(std::move(entry));
  }
  return table;
}

// Compares every language with "en": the same keys, the same placeholder names, and empty
// texts in the same places. Runs only on a table that ReadTable found free of faults.
void CheckAgainstBase(const Options& options, const Table& table, Faults& faults) {
  auto base = table.find(kBaseLanguage);
  if (base == table.end()) {
    faults.Add(0, std::string("no texts for the base language \"") + kBaseLanguage + "\"");
    return;
  }
  std::map<std::string, const Entry*> baseEntries;
  for (const Entry& entry : base->second) baseEntries[entry.key] = &entry;

  for (const std::string& language : options.languages) {
    auto texts = table.find(language);
    if (texts == table.end()) {
      faults.Add(0, "no texts for the language \"" + language + "\"");
      continue;
    }
    std::set<std::string> keys;
    for (const Entry& entry : texts->second) {
      keys.insert(entry.key);
      auto baseEntry = baseEntries.find(entry.key);
      if (baseEntry == baseEntries.end()) {
        faults.Add(entry.line, "key " + entry.key + " of \"" + language + "\" is missing in \"en\"");
        continue;
      }
      const std::set<std::string>& baseNames = baseEntry->second->placeholders;
      if (entry.placeholders != baseNames) {
        faults.Add(entry.line, "placeholders of " + entry.key + " in \"" + language + "\" are " +
                                   Join(entry.placeholders) + ", in \"en\" " + Join(baseNames));
      }
      if (entry.text.empty() != baseEntry->second->text.empty()) {
        faults.Add(entry.line, "text of " + entry.key + " in \"" + language +
                                   "\" must be empty exactly when the \"en\" text is");
      }
    }
    for (const auto& [key, entry] : baseEntries) {
      if (!keys.contains(key)) faults.Add(entry->line, "key " + key + " is missing in \"" + language + "\"");
    }
  }
}

std::string GenerateSource(const Options& options, const Table& table) {
  std::ostringstream out;
  out << "// Generated by translation_table_generator from "
      << std::filesystem::path(options.input).filename().string() << ". Do not edit.\n"
      << "#include \"" << options.header << "\"\n\n"
      << "namespace brevanto::localization {\n"
      << "namespace {\n\n"
      << "struct Row {\n"
      << "  const char* language;\n"
      << "  const char* key;\n"
      << "  const char* text;\n"
      << "};\n\n"
      << "constexpr Row kRows[] = {\n";
  for (const std::string& language : options.languages) {
    for (const Entry& entry : table.at(language)) {
      out << "    {" << Literal(language) << ", " << Literal(entry.key) << ", " << Literal(entry.text)
          << "},\n";
    }
  }
  out << "};\n\n"
      << "}  // namespace\n\n"
      << "const TranslationTable& " << options.name << "() {\n"
      << "  // Built once, on first use, and never destroyed: no static-initialisation order to\n"
      << "  // get wrong, and lookups on other threads during process exit still find it.\n"
      << "  static const TranslationTable* const table = [] {\n"
      << "    auto* built = new TranslationTable;\n"
      << "    for (const Row& row : kRows) (*built)[row.language].emplace(row.key, row.text);\n"
      << "    return built;\n"
      << "  }();\n"
      << "  return *table;\n"
      << "}\n\n"
      << "}  // namespace brevanto::localization\n\n"
      << "void load_" << options.name << "() {\n"
      << "  brevanto::localization::registerTranslationTable(&brevanto::localization::" << options.name
      << "());\n"
      << "}\n";
  return out.str();
}

// Writes through a temporary file, so a failed run never leaves half a source behind.
bool WriteFile(const std::string& path, const std::string& content) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::cerr << "usage: translation_table_generator --name NAME --header INCLUDE "
                 "--languages ar,de,en,... [--require-text] INPUT.tsv OUTPUT.cc\n";
    return 2;
  }
  Faults faults(options.input);
  const Table table = ReadTable(options, faults);
  if (faults.count() == 0) CheckAgainstBase(options, table, faults);
  if (faults.count() > 0) {
    std::cerr << options.input << ": translation table refused (" << faults.count() << " faults)\n";
    return 1;
  }
  if (!WriteFile(options.output, GenerateSource(options, table))) {
    std::cerr << options.output << ": cannot write the generated source\n";
    return 1;
  }
  return 0;
}
