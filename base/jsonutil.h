#ifndef BASE_JSONUTIL_H_
#define BASE_JSONUTIL_H_

#include <json/value.h>

#include <string>

namespace Json {

// Deep-merges the object `src` into `dst`. Nothing happens unless `src` is an object; a null
// `dst` first becomes an empty object, any other non-object `dst` is left alone. Object
// members merge recursively; every other member (arrays included) replaces the old one.
void merge(Value& dst, const Value& src);

// Appends each element of `src` that `dst` does not hold yet. Nothing unless both are
// arrays; an element repeated in `src` is added once.
void array_merge(Value& dst, const Value& src);

// Removes from `dst` every element equal to an element of `src`, keeping the order of the
// rest. Nothing unless both are arrays.
void array_remove_matches(Value& dst, const Value& src);

// True when `value` is an object whose member `key` is a non-empty array.
bool has_nonempty_array_at_key(const char* key, const Value& value);
bool has_nonempty_array_at_key(const std::string& key, const Value& value);

}  // namespace Json

#endif  // BASE_JSONUTIL_H_
