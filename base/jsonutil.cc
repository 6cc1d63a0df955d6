#include "base/jsonutil.h"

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
