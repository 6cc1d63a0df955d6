#ifndef TESTS_WEBRTC_DTLS_TEST_SUPPORT_H_
#define TESTS_WEBRTC_DTLS_TEST_SUPPORT_H_

#include <json/value.h>

#include <optional>
#include <string>
#include <vector>

#include "p2p/connection.h"
#include "rtc_base/thread.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "support/pump_for.h"
#include "support/temp_dir.h"
#include "webrtc/dtls_session_wrapper.h"

namespace brevanto_test {

// A key of the shape the tunnel uses, easy to spot in a log.
inline constexpr char kTestKey[] = "qZ7!xK9#pW2$vB5%tR8&mL4^";

// Records what a session hands up and when it opens or closes.
class SessionSpy : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  struct Received {
    std::string bytes;
    bool decrypted;
  };

  explicit SessionSpy(brevanto::EncryptedSessionWrapper& session) {
    session.SignalReadPacket.connect(this, &SessionSpy::OnPacket);
    session.SignalOpen.connect(this, &SessionSpy::OnOpen);
    session.SignalClosed.connect(this, &SessionSpy::OnClosed);
  }
  void OnPacket(cricket::Connection*, const char* data, size_t size, bool decrypted) {
    packets.push_back({std::string(data, size), decrypted});
  }
  void OnOpen(cricket::Connection*) { ++opened; }
  void OnClosed(cricket::Connection*) { ++closed; }

  std::vector<Received> packets;
  int opened = 0;
  int closed = 0;
};

// The process-wide settings a session reads (the ChaCha choice), in a fresh folder; the AES
// answer and the key are put back when it goes.
class SessionEnvironment {
 public:
  SessionEnvironment() {
    brevanto::settings::Instance(dir_.File("settings.txt"));
    brevanto::SetAesHardwareForTesting(true);
    brevanto::SSLPSKStreamAdapter::SetPSK(kTestKey);
  }
  ~SessionEnvironment() {
    brevanto::SSLPSKStreamAdapter::SetPSK("");
    brevanto::SetAesHardwareForTesting(std::nullopt);
    brevanto::settings::Deinit();
  }
  SessionEnvironment(const SessionEnvironment&) = delete;
  SessionEnvironment& operator=(const SessionEnvironment&) = delete;

  // "connection_settings"."allow_chacha_encryption"; null removes it.
  void SetAllowChaCha(const Json::Value& value) {
    brevanto::settings* store = brevanto::settings::Instance();
    rtc::CritScope lock(&store->_lock);
    Json::Value& section = (*store)[brevanto::brevantosettings::CONNECTION_SETTINGS];
    if (!section.isObject()) section = Json::Value(Json::objectValue);
    if (value.isNull()) {
      section.removeMember(brevanto::brevantosettings::ALLOW_CHACHA_ENCRYPTION.c_str());
    } else {
      section[brevanto::brevantosettings::ALLOW_CHACHA_ENCRYPTION] = value;
    }
  }

 private:
  TempDir dir_;
};

// A packet whose bytes differ from position to position.
inline std::string Pattern(size_t size, char seed = 'a') {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7 % 251);
  return bytes;
}

}  // namespace brevanto_test

#endif  // TESTS_WEBRTC_DTLS_TEST_SUPPORT_H_
