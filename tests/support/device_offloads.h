#ifndef TESTS_SUPPORT_DEVICE_OFFLOADS_H_
#define TESTS_SUPPORT_DEVICE_OFFLOADS_H_

#include <string>

namespace brevanto_test {

// Switches off segmentation, receive coalescing and checksum offloads on `device` of the
// calling thread's namespace, so that frames crossing a user-space bridge are whole and
// carry real checksums. False, with `*error` naming the step, when one cannot be changed.
bool DisableOffloads(const std::string& device, std::string* error);

}  // namespace brevanto_test

#endif  // TESTS_SUPPORT_DEVICE_OFFLOADS_H_
