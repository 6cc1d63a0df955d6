#ifndef CLIENTSDK_FACADE_STATIC_VERSION_H_
#define CLIENTSDK_FACADE_STATIC_VERSION_H_

#include <functional>
#include <string>

#include "clientsdk/records/state.h"

// The client library's own build version, read from "version.txt" in the client's resource
// folder, which the build writes and installs with the library. Any thread.
namespace brevanto::client {

inline constexpr char kStaticVersionFile[] = "version.txt";
inline constexpr char kDefaultClientResourceFolder[] = "/usr/share/brevanto";

// The folder the program named, else kDefaultClientResourceFolder.
std::string clientResourceFolder();
void setClientResourceFolder(const std::string& folder);

// Up to four dot-separated decimal numbers (maj, min, bug, build); a part that is not a
// number reads as 0. A missing or unreadable file gives zeros. Logs one line through `log`
// (the system log when empty).
Version getStaticVersion(const std::string& resourceFolder,
                         const std::function<void(const std::string&)>& log = nullptr);
// The same, parsed from the file's text.
Version parseStaticVersion(const std::string& text);

}  // namespace brevanto::client

#endif  // CLIENTSDK_FACADE_STATIC_VERSION_H_
