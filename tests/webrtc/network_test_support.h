#ifndef TESTS_WEBRTC_NETWORK_TEST_SUPPORT_H_
#define TESTS_WEBRTC_NETWORK_TEST_SUPPORT_H_

// Helpers of the adapter manager's tests: fresh network lists from interface tables, the
// records of a JSON event log, and a record of the messages meant for the engine.

#include <json/reader.h>
#include <json/value.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/engine_message_data.h"
#include "support/temp_dir.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/fake_interface_source.h"

namespace brevanto_test {

// The networks one enumeration of `interfaces` would make (ignored ones included).
inline brevanto::BrevantoNetworkList Enumerate(const brevanto::BrevantoNetworkManager& manager,
                                               const std::vector<FakeInterface>& interfaces,
                                               const brevanto::NetEnumInputs& inputs = brevanto::NetEnumInputs()) {
  IfAddrsList list(interfaces);
  brevanto::BrevantoNetworkList networks;
  manager.ConvertIfAddrs(list.head(), true, &networks, inputs);
  return networks;
}

// Every record of a JSON-lines file, in order; a line that does not parse is a null record.
inline std::vector<Json::Value> EventRecords(const std::string& path) {
  std::vector<Json::Value> records;
  std::istringstream lines(ReadFileText(path));
  std::string line;
  Json::CharReaderBuilder builder;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    Json::Value record;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(line.data(), line.data() + line.size(), &record, &errors)) record = Json::Value();
    records.push_back(record);
  }
  return records;
}

// The records of `type` ("network", "network_transition").
inline std::vector<Json::Value> EventRecordsOfType(const std::string& path, const std::string& type) {
  std::vector<Json::Value> matching;
  for (const Json::Value& record : EventRecords(path)) {
    if (record.isObject() && record["type"].asString() == type) matching.push_back(record);
  }
  return matching;
}

// "connect eth0 10.0.0.5" for a "network" record.
inline std::string Brief(const Json::Value& record) {
  return record["event"].asString() + " " + record["ifname"].asString() + " " + record["ip"].asString();
}

// The new-adapter messages the manager meant for the engine: "guid had-type".
class EnginePosts {
 public:
  void AttachTo(brevanto::BrevantoNetworkManager& manager) {
    manager.SetEnginePosterForTesting([this](uint32_t id, std::unique_ptr<rtc::MessageData> data) {
      auto* adapter = dynamic_cast<brevanto::NewAdapterMessageData*>(data.get());
      posts_.push_back(std::to_string(id) + " " +
                       (adapter ? adapter->getGuid() + (adapter->force ? " true" : " false") : std::string("?")));
    });
  }
  // The posts since the last call.
  std::vector<std::string> Take() { return std::exchange(posts_, {}); }

 private:
  std::vector<std::string> posts_;
};

}  // namespace brevanto_test

#endif  // TESTS_WEBRTC_NETWORK_TEST_SUPPORT_H_
