#ifndef NETWORKSHARING_SHARING_UUID_H_
#define NETWORKSHARING_SHARING_UUID_H_

#include <string>
#include <string_view>

namespace networksharing {

// A new random identity for this device among sharing peers: a version-4 UUID in lower-case
// "8-4-4-4-12" form.
std::string generateUuid();

// True for 36 characters of UUID text: hexadecimal digits of either case with dashes at the
// 8-4-4-4-12 places, nothing else. Peer identities from outside are taken only in this form:
// they become record names, setting keys and prefixes of database lookups.
bool isCanonicalUuid(std::string_view text);

// True when `a` and `b` are the same uuid, whatever the case of their letters.
bool sameUuid(std::string_view a, std::string_view b);

}  // namespace networksharing

#endif  // NETWORKSHARING_SHARING_UUID_H_
