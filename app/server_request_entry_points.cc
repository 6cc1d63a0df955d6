// Entry points whose workers are built elsewhere. Until then they accept their call and post
// nothing; the ones that own a record release it.

#include "app/server_request.h"
#include "rtc_base/logging.h"

namespace brevanto {

void ServerRequest::completeUserReports(bool) {}
void ServerRequest::SendDisconnectEventReports() {}
void ServerRequest::NotifyNetStats() {}
void ServerRequest::RequestFeatureFlags() {}
// These account calls neither store their arguments nor raise a result signal, so the credentials
// held by the object stay as they were.
void ServerRequest::AccountCheck(const std::string&, bool) {}
void ServerRequest::AccountCreate(const std::string&, const std::string&, bool) {}
void ServerRequest::AccountLink(const std::string&, const std::string&, bool) {}
void ServerRequest::AccountDelete() {}
void ServerRequest::RequestActivationCode(const std::string&) {}

// Both arguments are unnamed and stay out of the log line, and no SignalActivationCodeResult
// follows.
void ServerRequest::RequestActivationCodeCheck(const std::string&, const std::string&) {
  RTC_LOG(LS_INFO) << "Received activation code check request but no code is currently being monitored";
}

void ServerRequest::EndActivationCodeRequest() {}
void ServerRequest::SendUserMessageHandled(const Json::Value&) {}
void ServerRequest::SendShareFacebookLike() {}
void ServerRequest::ReportAcceptedPolicy(const std::string&) {}
// The call owns `test`, so it is released although no test runs; deleting null has no effect.
// ServerTestData has to be a complete type here for its destructor to run. The shared handler only
// loses this call's reference.
void ServerRequest::RunAutoConnect(std::shared_ptr<AutoConnect>, ServerTestData* test) { delete test; }
void ServerRequest::RequestGeoipLocation(const Json::Value&) {}
void ServerRequest::CheckForCaptivePortal(BrevantoTransportChannel*, const std::string&) {}
void ServerRequest::ReportNoCaptiveNetworksResult() {}
void ServerRequest::SendLogReport(const std::string&, const std::string&, const std::string&, const std::string&,
                                  const std::string&) {}

// Joins the two parts as they are: base "host" gives "host/api/v3/applications", and "host/" gives
// a double slash.
std::string ServerRequest::GetBypassRemoteUrl(const std::string& base) { return base + "/api/v3/applications"; }

void ServerRequest::DownloadBypassRemoteList(const std::string&) {}

}  // namespace brevanto
