#ifndef TESTS_WEBRTC_NETWORK_TEST_SUPPORT_H_
#define TESTS_WEBRTC_NETWORK_TEST_SUPPORT_H_

// Helpers of the adapter manager's tests: fresh network lists from interface tables, the
// records of a JSON event log, and a record of the messages meant for the engine.

#include <json/reader.h>
#include <json/value.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/engine/message_data.h"
#include "base/message_ids.h"
#include "base/secret_encryption.h"
#include "settings/settings.h"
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

// The value a JSON text holds; null when it does not parse.
inline Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return Json::Value();
  return value;
}

// Every record of a JSON-lines file, in order; a line that does not parse is a null record.
inline std::vector<Json::Value> EventRecords(const std::string& path) {
  std::vector<Json::Value> records;
  std::istringstream lines(ReadFileText(path));
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty()) records.push_back(ParseJson(line));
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

// The messages the manager meant for the engine. New-adapter messages (341) are recorded as
// "guid had-type" when posted; every other message is delivered to this recorder through
// `loop` after its delay, as the engine's loop would, and can be cleared before then.
class EnginePosts : public rtc::MessageHandler {
 public:
  ~EnginePosts() override {
    if (loop_) loop_->Clear(this);
  }
  void AttachTo(brevanto::BrevantoNetworkManager& manager, rtc::Thread* loop = nullptr) {
    loop_ = loop;
    manager.SetEnginePosterForTesting(
        [this](uint32_t id, std::unique_ptr<rtc::MessageData> data, int delay_ms) {
          auto* adapter = dynamic_cast<brevanto::NewAdapterMessageData*>(data.get());
          if (id == brevanto::MSG_NEW_ADAPTER) {
            posts_.push_back(std::to_string(id) + " " +
                             (adapter ? adapter->getGuid() + (adapter->force ? " true" : " false") : std::string("?")));
          } else if (loop_) {
            loop_->PostDelayed(RTC_FROM_HERE, delay_ms, this, id, data.release());
          }
        },
        [this](uint32_t id) {
          if (loop_) loop_->Clear(this, id);
        });
  }
  // The new-adapter posts since the last call.
  std::vector<std::string> Take() { return std::exchange(posts_, {}); }
  // How many messages `id` have been delivered so far.
  int Delivered(uint32_t id) const {
    auto found = delivered_.find(id);
    return found == delivered_.end() ? 0 : found->second;
  }

  void OnMessage(rtc::Message* msg) override {
    ++delivered_[msg->message_id];
    delete msg->pdata;
  }

 private:
  rtc::Thread* loop_ = nullptr;
  std::vector<std::string> posts_;
  std::map<uint32_t, int> delivered_;
};

// The process-wide settings store the manager reads at construction and writes its
// settings members to, on a file in a fresh folder; gone with the object.
class ManagerSettings {
 public:
  ManagerSettings() {
    // A store another test left behind would hold on to its own file.
    brevanto::settings::Deinit();
    brevanto::settings::Instance(dir_.File("settings.txt"));
  }
  ~ManagerSettings() { brevanto::settings::Deinit(); }
  ManagerSettings(const ManagerSettings&) = delete;
  ManagerSettings& operator=(const ManagerSettings&) = delete;

  const std::string& file() const { return file_; }
  // Closes the store (which writes its file) and opens the file again, as a restart would.
  // The file is sealed with a device key, made once per test program on first use.
  void Reopen() {
    brevanto::setCryptoKeyFolder(brevanto_test::SharedKeyFolder());
    brevanto::settings::Deinit();
    brevanto::settings::Instance(file_);
  }
  // A copy of the top-level member `key` (null when absent).
  Json::Value Get(const char* key) const {
    brevanto::settings* store = brevanto::settings::Instance();
    rtc::CritScope lock(&store->_lock);
    if (!store->isMember(Json::StaticString(key))) return Json::Value();
    return (*store)[Json::StaticString(key)];
  }
  void Set(const char* key, const Json::Value& value) {
    brevanto::settings* store = brevanto::settings::Instance();
    rtc::CritScope lock(&store->_lock);
    (*store)[Json::StaticString(key)] = value;
  }

 private:
  TempDir dir_;
  std::string file_ = dir_.File("settings.txt");
};

}  // namespace brevanto_test

#endif  // TESTS_WEBRTC_NETWORK_TEST_SUPPORT_H_
