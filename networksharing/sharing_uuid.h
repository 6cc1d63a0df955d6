#ifndef NETWORKSHARING_SHARING_UUID_H_
#define NETWORKSHARING_SHARING_UUID_H_

#include <string>

namespace networksharing {

// A new random identity for this device among sharing peers: a version-4 UUID in lower-case
// "8-4-4-4-12" form.
std::string generateUuid();

}  // namespace networksharing

#endif  // NETWORKSHARING_SHARING_UUID_H_
