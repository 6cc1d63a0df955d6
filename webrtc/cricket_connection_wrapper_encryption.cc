// The socket group's encryption: the mode chosen from the settings, and the DTLS session of
// every socket from creation through handshake, restart and release.
#include <cstring>
#include <utility>

#include "base/log_helpers.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "webrtc/cricket_connection_wrapper.h"
#include "webrtc/dtls_session_wrapper.h"

namespace brevanto {
namespace {

const Json::Value* FindMember(const Json::Value& object, const char* key) {
  return object.isObject() ? object.find(key, key + std::strlen(key)) : nullptr;
}

// A settings value read as a flag: a bool, or a number other than 0.
bool IsTrue(const Json::Value& value) {
  if (value.isBool()) return value.asBool();
  if (value.isIntegral()) return value.asLargestInt() != 0;
  return false;
}

}  // namespace

void CricketConnectionWrapper::InitializeEncryptionMode(const std::string& network_name) {
  encryption_mode_ = ENCRYPTED;
  remote_encryption_mode_ = ENCRYPTED;
  if (IsNetworkShareAdapter()) {
    RTC_LOG(LS_INFO) << "Forcing encryption mode " << encryption_mode_ << " by type";
  } else {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    if (store->isMember(brevantosettings::CONNECTION_SETTINGS)) {
      const Json::Value& section = (*store)[brevantosettings::CONNECTION_SETTINGS];
      const Json::Value* per_conn = FindMember(section, brevantosettings::PER_CONNECTION_ENCRYPTION.c_str());
      const Json::Value* encrypted = FindMember(section, brevantosettings::CONNECTION_ENCRYPTED.c_str());
      if (per_conn && IsTrue(*per_conn)) {
        const Json::Value* per_network =
            FindMember(section, brevantosettings::PER_CONNECTION_ENCRYPTION_SETTINGS.c_str());
        const Json::Value* mode = per_network ? FindMember(*per_network, network_name.c_str()) : nullptr;
        if (mode) encryption_mode_ = IsTrue(*mode) ? ENCRYPTED : UNENCRYPTED;
        RTC_LOG(LS_INFO) << "Using per connection encryption, mode = " << encryption_mode_;
      } else if (encrypted) {
        encryption_mode_ = IsTrue(*encrypted) ? ENCRYPTED : UNENCRYPTED;
      }
    }
  }
  configured_encryption_mode_ = encryption_mode_;
}

void CricketConnectionWrapper::SetEncryptionMode(EncryptionMode mode) {
  if (mode == encryption_mode_) return;
  encryption_mode_ = mode;
  RTC_LOG(LS_INFO) << "Set encryption mode to " << mode << " for " << ToString();
  OnEncryptionModeChange();
}

DtlsSessionWrapper* CricketConnectionWrapper::GetDtlsSession(const cricket::Connection* conn) const {
  auto it = dtls_sessions_.find(conn);
  return it != dtls_sessions_.end() ? it->second.get() : nullptr;
}

void CricketConnectionWrapper::ReleaseSession(std::unique_ptr<DtlsSessionWrapper> session) {
  session->SignalReadPacket.disconnect(this);
  session->SignalClosed.disconnect(this);
  session->SignalOpen.disconnect(this);
  session->Cleanup();
  --dtls_session_count_;
  // The session may be the one whose signal led here: it goes once the current event ended.
  if (rtc::Thread* thread = rtc::Thread::Current()) {
    thread->PostTask([doomed = std::move(session)]() mutable { doomed.reset(); });
  }
}

void CricketConnectionWrapper::CreateDtlsSessionForConnection(cricket::Connection* conn) {
  if (!dtls_enabled_) return;
  CleanupDtlsForConnection(conn);
  auto session = std::make_unique<DtlsSessionWrapper>(conn, dtls_server_role_ ? SSL_SERVER : SSL_CLIENT);
  ++dtls_session_count_;
  session->SignalReadPacket.connect(this, &CricketConnectionWrapper::OnDataReceived);
  session->SignalClosed.connect(this, &CricketConnectionWrapper::OnEncryptionSessionError);
  session->SignalOpen.connect(this, &CricketConnectionWrapper::OnDtlsOpen);
  DtlsSessionWrapper* raw = session.get();
  dtls_sessions_[conn] = std::move(session);
  raw->Initialize();
}

void CricketConnectionWrapper::StartDtlsForConnection(cricket::Connection* conn) {
  DtlsSessionWrapper* session = GetDtlsSession(conn);
  if (session && ConnIsUsable(conn) && !session->started()) session->Connect();
}

bool CricketConnectionWrapper::ConnIsReady(const cricket::Connection* conn) const {
  if (!ConnIsUsable(conn)) return false;
  const DtlsSessionWrapper* session = GetDtlsSession(conn);
  return session != nullptr && session->GetEncryptedStreamState() == rtc::SS_OPEN;
}

void CricketConnectionWrapper::RestartEncryptionForConnection(cricket::Connection* conn) {
  if (!conn->connected()) return;
  if (DtlsSessionWrapper* session = GetDtlsSession(conn)) {
    RTC_LOG(LS_INFO) << "Restarting DTLS session for " << conn->ToString();
    session->Restart();
  } else {
    RTC_LOG(LS_WARNING) << "Not able to find DTLS session for conn " << toHexString(conn);
  }
}

void CricketConnectionWrapper::RestartAllEncryptionSessions() {
  RTC_LOG(LS_INFO) << "Restarting all DTLS sessions, count = " << dtls_sessions_.size();
  std::vector<const cricket::Connection*> conns;
  conns.reserve(dtls_sessions_.size());
  for (const auto& [conn, session] : dtls_sessions_) conns.push_back(conn);
  for (const cricket::Connection* conn : conns) {
    DtlsSessionWrapper* session = GetDtlsSession(conn);
    const cricket::Connection* live = session ? session->registered_conn() : nullptr;
    if (live == conn && live->connected()) session->Restart();
  }
}

void CricketConnectionWrapper::CleanupDtlsForConnection(cricket::Connection* conn) {
  auto it = dtls_sessions_.find(conn);
  if (it == dtls_sessions_.end()) return;
  std::unique_ptr<DtlsSessionWrapper> session = std::move(it->second);
  dtls_sessions_.erase(it);
  ReleaseSession(std::move(session));
}

void CricketConnectionWrapper::CleanupAllDtlsSessions() {
  auto sessions = std::move(dtls_sessions_);
  dtls_sessions_.clear();
  for (auto& [conn, session] : sessions) ReleaseSession(std::move(session));
}

void CricketConnectionWrapper::OnReadyToSend(cricket::Connection* conn) {
  if (DtlsSessionWrapper* session = GetDtlsSession(conn)) session->SendBufferedEncryptedData();
  if (auto it = send_error_counts_.find(conn); it != send_error_counts_.end()) {
    it->second.blocked = false;
    it->second.blocked_since_ms = 0;
  }
  ++state_generation_;
  SignalConnectionReadyToSend(this);
}

void CricketConnectionWrapper::ReprocessEncryptedData(cricket::Connection* conn, const char* data, size_t length) {
  if (DtlsSessionWrapper* session = GetDtlsSession(conn)) session->OnReadEncryptedData(data, length, false);
}

bool CricketConnectionWrapper::EncryptionConnected() const {
  for (const auto& weak : write_conns_) {
    const DtlsSessionWrapper* session = weak ? GetDtlsSession(weak.get()) : nullptr;
    if (session && session->GetEncryptedStreamState() == rtc::SS_OPEN) return true;
  }
  return false;
}

std::string CricketConnectionWrapper::GetEncryptionCipher() const {
  const cricket::Connection* primary = PrimaryConnection();
  const DtlsSessionWrapper* session = primary ? GetDtlsSession(primary) : nullptr;
  if (encryption_mode_ == UNENCRYPTED || !session) return "NONE";
  return session->GetCipherName();
}

uint64_t CricketConnectionWrapper::encrypted_bytes_sent() const {
  uint64_t total = 0;
  for (const auto& [conn, session] : dtls_sessions_) total += session->bytes_sent();
  return total;
}

uint64_t CricketConnectionWrapper::encrypted_bytes_recv() const {
  uint64_t total = 0;
  for (const auto& [conn, session] : dtls_sessions_) total += session->bytes_recv();
  return total;
}

uint64_t CricketConnectionWrapper::encrypted_write_failures() const {
  uint64_t total = 0;
  for (const auto& [conn, session] : dtls_sessions_) total += session->failed_writes();
  return total;
}

void CricketConnectionWrapper::OnEncryptionSessionError(cricket::Connection* conn) {
  RTC_LOG(LS_WARNING) << "Closing connection from encryption session error: " << conn->ToString();
  SetConnectionClosing(conn, true, false);
}

}  // namespace brevanto
