// The engine's signal slots. Initialize wires every one of them; the flows that act on a
// signal fill its slot in. Until then the signal arrives and changes nothing.

#include "app/api/brevanto_api.h"
#include "app/engine/brevanto.h"
#include "app/service/server_request.h"
#include "networksharing/share_controller.h"

namespace brevanto {

void Brevanto::OnNetworkSharingClientTunnelOpened(const networksharing::ShareTunnelMessage&) {}
void Brevanto::OnNetworkSharingClientTunnelClosed(const networksharing::ShareTunnelMessage&) {}
void Brevanto::OnCompleteEventLogs(const JsonEventLogger::CompleteLogs&) {}
void Brevanto::OnLPDomainWatchlistHit(std::string domain) {
  if (api) api->ReportLPDomainWatchlistHit(domain);
}
void Brevanto::OnDirectoryLocation(Json::Value) {}
void Brevanto::OnUlpNetStatSuccess() {}
void Brevanto::OnGeoipComplete(Json::Value) {}
void Brevanto::OnDynamicConnectionDataComplete(Json::Value) {}
void Brevanto::OnCaptivityResults(Json::Value) {}
void Brevanto::OnForcedNag(std::string) {}
void Brevanto::OnServerRequestActive() {}
void Brevanto::OnLogReportResult(LoginErrorType, std::string, std::string) {}
void Brevanto::OnSpeedtestResult(Json::Value) {}
void Brevanto::OnSpeedtestError(std::string, Speedtest::TestType) {}
void Brevanto::OnUserLocation(Json::Value) {}
void Brevanto::OnGeoipLocationRequest() {}
void Brevanto::OnSavedSettings(Json::Value&) {}

}  // namespace brevanto
