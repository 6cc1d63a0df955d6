#ifndef APP_AUTO_CONNECT_H_
#define APP_AUTO_CONNECT_H_

#include <json/value.h>

#include <memory>
#include <mutex>
#include <string>

#include "rtc_base/thread.h"

namespace brevanto {

// Automatic server selection: ranks the directory's servers for a selection ("user",
// "userpublic", "userprivate", "p2p", or a country, city or server) and reports the ranked
// list or the failure to the engine as engine messages. Until server selection is built it
// keeps the directory and starts no selection. Called on "main"; its server tests come to it
// as message 440 on "web-req-0" (ServerRequest::RunAutoConnect).
class AutoConnect : public rtc::MessageHandler {
 public:
  static constexpr const char* METHOD_STARTUP = "startup";

  AutoConnect() = default;
  AutoConnect(const AutoConnect&) = delete;
  AutoConnect& operator=(const AutoConnect&) = delete;

  void run(const std::string& selection, bool exact, bool restart, const std::string& ignored_server_id);
  void shortCircuit();
  // True when a running selection was marked cancelled.
  bool cancel(bool force);
  void UpdateDirectoryList(const std::shared_ptr<Json::Value>& directory);
  void locationUpdated();

  // Message 440 with its ServerTestData; until the server tests are built it only releases
  // the record.
  void OnMessage(rtc::Message* msg) override;

 private:
  std::mutex lock_;  // guards directory_
  std::shared_ptr<Json::Value> directory_;
};

}  // namespace brevanto

#endif  // APP_AUTO_CONNECT_H_
