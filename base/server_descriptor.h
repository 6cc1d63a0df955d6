#ifndef BASE_SERVER_DESCRIPTOR_H_
#define BASE_SERVER_DESCRIPTOR_H_

#include <json/value.h>

#include <string>

namespace brevanto {

// A tunnel server as the engine names it, parsed from a server's record in the directory or
// an allocation answer. Passed around as std::optional<ServerDescriptor> (absent when no
// server is known).
struct ServerDescriptor {
  // Fills `out` from `record` ("private", "country", "city", "num"): the name is the country
  // (without the "private" prefix of a private server), then "-" and the city, then, only
  // after a city, "-" and the number. Returns false only when `out` is null.
  static bool parse(const Json::Value& record, ServerDescriptor* out);

  bool isPrivate = false;
  std::string name;
  Json::Value record;
};

}  // namespace brevanto

#endif  // BASE_SERVER_DESCRIPTOR_H_
