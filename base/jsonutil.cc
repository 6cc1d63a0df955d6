#include "base/jsonutil.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cstdio>
#include <exception>
#include <memory>

namespace Json {

void merge(Value& dst, const Value& src) {
  if (!src.isObject()) return;
  if (dst.isNull()) dst = Value(objectValue);
  if (!dst.isObject()) return;
  for (auto it = src.begin(); it != src.end(); ++it) {
    const std::string key = it.name();
    if (it->isObject()) {
      Value& member = dst[key];
      if (!member.isObject()) member = Value(objectValue);
      merge(member, *it);
    } else {
      dst[key] = *it;
    }
  }
}

void array_merge(Value& dst, const Value& src) {
  if (!dst.isArray() || !src.isArray()) return;
  for (const Value& element : src) {
    bool present = false;
    for (const Value& existing : dst) {
      if (existing == element) {
        present = true;
        break;
      }
    }
    if (!present) dst.append(element);
  }
}

void array_remove_matches(Value& dst, const Value& src) {
  if (!dst.isArray() || !src.isArray()) return;
  Value kept(arrayValue);
  for (const Value& element : dst) {
    bool matched = false;
    for (const Value& removed : src) {
      if (element == removed) {
        matched = true;
        break;
      }
    }
    if (!matched) kept.append(element);
  }
  dst.swap(kept);
}

bool has_nonempty_array_at_key(const char* key, const Value& value) {
  if (!value.isObject()) return false;
  const Value* member = value.find(key, key + std::char_traits<char>::length(key));
  return member != nullptr && member->isArray() && !member->empty();
}

bool has_nonempty_array_at_key(const std::string& key, const Value& value) {
  if (!value.isObject()) return false;
  const Value* member = value.find(key.data(), key.data() + key.size());
  return member != nullptr && member->isArray() && !member->empty();
}

}  // namespace Json

namespace brevanto {
namespace {

// Ends a scalar token: what the reader takes as the start of the next token or a gap.
bool EndsToken(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case ',':
    case ':':
    case '[':
    case ']':
    case '{':
    case '}':
    case '"':
    case '/':
      return true;
    default:
      return false;
  }
}

// Walks `text` the way the reader tokenises it (strings with their escapes, both comment
// forms) and measures nesting and values without building anything; stops at the first
// limit passed.
JsonParseResult ScanJson(std::string_view text, const JsonParseLimits& limits) {
  const size_t n = text.size();
  int depth = 0;
  size_t values = 0;
  size_t i = 0;
  while (i < n) {
    const char c = text[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
      case ',':
      case ':':
        ++i;
        continue;
      case '[':
      case '{':
        ++values;
        if (++depth > limits.max_depth) return JsonParseResult::kTooDeep;
        ++i;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        ++i;
        continue;
      case '"':
        ++values;
        for (++i; i < n && text[i] != '"'; ++i) {
          if (text[i] == '\\') ++i;
        }
        ++i;
        break;
      case '/':
        if (i + 1 < n && text[i + 1] == '*') {
          const size_t end = text.find("*/", i + 2);
          i = end == std::string_view::npos ? n : end + 2;
        } else if (i + 1 < n && text[i + 1] == '/') {
          i += 2;
          while (i < n && text[i] != '\n' && text[i] != '\r') ++i;
        } else {
          ++i;
        }
        continue;
      default:
        ++values;
        while (i < n && !EndsToken(text[i])) ++i;
        break;
    }
    if (limits.max_values != 0 && values > limits.max_values) return JsonParseResult::kTooManyValues;
  }
  return JsonParseResult::kOk;
}

// The reader's first error as "line L, column C: message", without the piece of input
// that some of its messages quote ('<token>' is not a number).
std::string FirstError(const std::string& formatted) {
  // The reader writes "* Line L, Column C\n  <message>\n" per error.
  const size_t first_end = formatted.find('\n');
  std::string where = formatted.substr(0, first_end);
  if (where.rfind("* ", 0) == 0) where.erase(0, 2);
  std::string message;
  if (first_end != std::string::npos) {
    const size_t start = formatted.find_first_not_of(' ', first_end + 1);
    const size_t end = formatted.find('\n', first_end + 1);
    if (start != std::string::npos && start < end) message = formatted.substr(start, end - start);
  }
  if (!message.empty() && message[0] == '\'') {
    const size_t close = message.rfind('\'');
    message = "a token" + (close == 0 ? std::string() : message.substr(close + 1));
  }
  constexpr size_t kMaxErrorLength = 160;
  return LogSafePrefix(where.empty() ? message : where + ": " + message, kMaxErrorLength);
}

}  // namespace

JsonParseResult ParseJsonBounded(std::string_view text, const JsonParseLimits& limits, Json::Value* out,
                                 std::string* error) {
  *out = Json::Value();
  const JsonParseResult scanned = ScanJson(text, limits);
  if (scanned == JsonParseResult::kTooDeep) {
    if (error) *error = "nesting deeper than " + std::to_string(limits.max_depth);
    return scanned;
  }
  if (scanned == JsonParseResult::kTooManyValues) {
    if (error) *error = "more than " + std::to_string(limits.max_values) + " values";
    return scanned;
  }

  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  // A second bound, should the scan and the reader ever disagree: the reader throws past it.
  builder["stackLimit"] = limits.max_depth + 2;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  bool parsed = false;
  try {
    parsed = reader->parse(text.data(), text.data() + text.size(), out, &errors);
  } catch (const std::exception&) {
    parsed = false;
    errors = "* nesting too deep for the reader\n";
  }
  if (parsed) return JsonParseResult::kOk;
  *out = Json::Value();
  if (error) *error = FirstError(errors);
  return JsonParseResult::kSyntaxError;
}

std::string LogSafePrefix(std::string_view text, size_t max_bytes) {
  const std::string_view shown = text.substr(0, max_bytes);
  std::string out;
  out.reserve(shown.size() + 8);
  for (const char c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (byte >= 0x20 && byte < 0x7f) {
      out += c;
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
      out += escaped;
    }
  }
  if (text.size() > max_bytes) out += "...";
  return out;
}

std::string CompactJsonText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

}  // namespace brevanto
