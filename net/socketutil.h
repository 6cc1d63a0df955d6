#ifndef NET_SOCKETUTIL_H_
#define NET_SOCKETUTIL_H_

namespace brevanto {

// Pins socket `fd` to the interface `interface_name`, so that its traffic leaves through that
// adapter whatever the routing table prefers. `family` is the socket's address family and
// must be AF_INET or AF_INET6. Returns false, with an error log line, for another family,
// an unknown interface or a refused socket option.
bool BindSocketToNetwork(int fd, const char* interface_name, int family);

}  // namespace brevanto

#endif  // NET_SOCKETUTIL_H_
