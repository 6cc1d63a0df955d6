#ifndef PLATFORM_FOUNDATION_LOCAL_STACK_DEVICE_H_
#define PLATFORM_FOUNDATION_LOCAL_STACK_DEVICE_H_

#include <string>

namespace foundation {

// The addresses of one family on a device whose packets the kernel's own stack ends: the
// device's address, whose prefix is routed to the device, and a range made local on the device
// (a "local" route in table local), so that the kernel takes packets for any address in it as
// its own.
struct LocalStackFamily {
  std::string address;     // "198.18.0.1/30"
  std::string localRange;  // "198.19.0.0/16"
};

// Brings the existing device `device` up over rtnetlink with `mtu` and the family's address
// (IPv6 without duplicate detection) and local route. Everything it adds belongs to the device
// and goes with it. False, with the reason in `error`, when the text does not parse or the
// kernel refuses a step, also when the range is already local on another device (which keeps
// it); what was done so far stays until the device goes.
bool AddLocalStackFamily(const std::string& device, int mtu, const LocalStackFamily& family, std::string* error);

// Sets the MTU of `device`. False, with the reason in `error`, when the kernel refuses.
bool SetDeviceMtu(const std::string& device, int mtu, std::string* error);

}  // namespace foundation

#endif  // PLATFORM_FOUNDATION_LOCAL_STACK_DEVICE_H_
