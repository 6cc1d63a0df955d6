#ifndef TESTS_APP_HOSTBRIDGE_HOST_BRIDGE_ENGINE_H_
#define TESTS_APP_HOSTBRIDGE_HOST_BRIDGE_ENGINE_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "app/engine/brevanto.h"
#include "app/engine/engine_test_support.h"
#include "rtc_base/thread.h"

namespace brevanto_test {

// An initialised engine on the test's thread whose loop the test does not run, so that the
// messages the bridge posts stay queued for the test to take.
class BridgeEngine {
 public:
  BridgeEngine() {
    engine_ = std::make_unique<brevanto::Brevanto>("127.0.0.1", 9330, 9440, &factory_);
    brevanto::Brevanto::pInstance_ = engine_.get();
    engine_->Initialize(false);
    engine_->remote_config()->SetEnabled(false);  // no fetch from network changes
  }
  ~BridgeEngine() { engine_.reset(); }
  BridgeEngine(const BridgeEngine&) = delete;
  BridgeEngine& operator=(const BridgeEngine&) = delete;

  brevanto::Brevanto* engine() { return engine_.get(); }
  const EngineTestFolders& folders() const { return folders_; }

  // Removes the engine's queued messages with the given ids and returns them in queue order;
  // the caller owns their records (TakenMessages deletes them).
  struct TakenMessages {
    rtc::MessageList messages;
    ~TakenMessages() {
      for (rtc::Message& message : messages) delete message.pdata;
    }
    std::vector<uint32_t> ids() const {
      std::vector<uint32_t> result;
      for (const rtc::Message& message : messages) result.push_back(message.message_id);
      return result;
    }
  };
  std::unique_ptr<TakenMessages> Take(const std::vector<uint32_t>& ids) {
    rtc::MessageList all;
    main_.Clear(engine_.get(), rtc::MQID_ANY, &all);
    auto taken = std::make_unique<TakenMessages>();
    for (rtc::Message& message : all) {
      bool wanted = false;
      for (uint32_t id : ids) wanted |= message.message_id == id;
      if (wanted) {
        taken->messages.push_back(message);
      } else {
        delete message.pdata;
      }
    }
    return taken;
  }

 private:
  EngineTestFolders folders_;
  QuietEngineFactory factory_;
  rtc::AutoThread main_;
  std::unique_ptr<brevanto::Brevanto> engine_;
};

}  // namespace brevanto_test

#endif  // TESTS_APP_HOSTBRIDGE_HOST_BRIDGE_ENGINE_H_
