#ifndef BASE_DEVICE_NAME_H_
#define BASE_DEVICE_NAME_H_

#include <string>

namespace brevanto {

// The computer's own name as UTF-8: the pretty host name of /etc/machine-info, else the
// host name. When neither can be had, sets `*error` to 1 (when given) and returns "".
std::string getAppleDeviceName(int* error = nullptr);

}  // namespace brevanto

#endif  // BASE_DEVICE_NAME_H_
