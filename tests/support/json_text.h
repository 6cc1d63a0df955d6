#pragma once

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <string>

namespace brevanto_test {

// The JSON value of a text the test wrote itself; a text that does not parse fails the test
// and gives null.
inline Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(Json::Reader().parse(text, value)) << text;
  return value;
}

}  // namespace brevanto_test
