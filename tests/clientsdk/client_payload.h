#ifndef TESTS_CLIENTSDK_CLIENT_PAYLOAD_H_
#define TESTS_CLIENTSDK_CLIENT_PAYLOAD_H_

#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>  // Json::Value in failure messages

#include <string_view>

#include "clientsdk/WireFormat/daemon_json_coding.h"

namespace brevanto_test {

// A payload the test wrote as JSON text, read by the client's own reader; text that does not
// parse fails the test and gives null.
inline Json::Value ClientPayload(std::string_view text) {
  const std::optional<Json::Value> value = brevanto::client::DaemonJSON::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(Json::Value());
}

}  // namespace brevanto_test

#endif  // TESTS_CLIENTSDK_CLIENT_PAYLOAD_H_
