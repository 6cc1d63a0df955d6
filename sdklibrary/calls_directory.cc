// Directory, connected-server, accounting and directory-settings calls.

#include "sdklibrary/brevantosdk.h"
#include "sdklibrary/events.h"
#include "sdklibrary/plain_call.h"
#include "sdklibrary/readers.h"

namespace brevantosdk {
namespace {

constexpr char kDirectoryRequest[] = "request_directory";
constexpr char kDirectorySettingsRequest[] = "request_directory_url";

}  // namespace

BrevantoSDK_DirectoryResult BrevantoSDK::getDirectory(
    ResultCallback<BrevantoSDK_DirectoryResult> callback, void* context) {
  return runPlainCall<BrevantoSDK_DirectoryResult>(
      websocket.get(), subscriptionCall(kDirectoryRequest, Json::Value(), events::kDirectory),
      callback, context, setDirectoryListResult);
}

BrevantoSDK_DirectoryResult BrevantoSDK::updateDirectory(
    ResultCallback<BrevantoSDK_DirectoryResult> callback, void* context) {
  Json::Value payload;
  payload["ignore_cache"] = true;
  return runPlainCall<BrevantoSDK_DirectoryResult>(
      websocket.get(), subscriptionCall(kDirectoryRequest, payload, events::kDirectory), callback,
      context, setDirectoryListResult);
}

BrevantoSDK_ConnectResult BrevantoSDK::getConnectedServer(
    ResultCallback<BrevantoSDK_ConnectResult> callback, void* context) {
  return runPlainCall<BrevantoSDK_ConnectResult>(
      websocket.get(),
      subscriptionCall("request_connected_server", Json::Value(), events::kConnectedServer),
      callback, context, [](BrevantoSDK_ConnectResult& r, const Json::Value& payload) {
        setServerDetailedData(r.server, payload);
      });
}

BrevantoSDK_AccountingResult BrevantoSDK::getAccountingData(
    ResultCallback<BrevantoSDK_AccountingResult> callback, void* context) {
  return runPlainCall<BrevantoSDK_AccountingResult>(
      websocket.get(),
      subscriptionCall("request_accounting_data", Json::Value(), events::kAccountingData), callback,
      context, setAccountingData);
}

BrevantoSDK_DirectorySettingsResult BrevantoSDK::getDirectorySettings(
    ResultCallback<BrevantoSDK_DirectorySettingsResult> callback, void* context) {
  return runPlainCall<BrevantoSDK_DirectorySettingsResult>(
      websocket.get(),
      subscriptionCall(kDirectorySettingsRequest, Json::Value(), events::kDirectorySettings),
      callback, context, setDirectoryResult);
}

BrevantoSDK_DirectorySettingsResult BrevantoSDK::setDirectoryDomain(
    const char* domain, ResultCallback<BrevantoSDK_DirectorySettingsResult> callback,
    void* context) {
  Json::Value payload;
  if (domain != nullptr) payload["domain"] = domain;
  return runPlainCall<BrevantoSDK_DirectorySettingsResult>(
      websocket.get(), oneShotCall("set_directory_domain", payload, events::kDirectorySettings),
      callback, context, setDirectoryResult);
}

BrevantoSDK_DirectorySettingsResult BrevantoSDK::resetDirectoryDomain(
    ResultCallback<BrevantoSDK_DirectorySettingsResult> callback, void* context) {
  return setDirectoryDomain(nullptr, callback, context);
}

BrevantoSDK_DirectorySettingsResult BrevantoSDK::setDirectoryGatewayURI(
    const char* uri, ResultCallback<BrevantoSDK_DirectorySettingsResult> callback, void* context) {
  Json::Value payload;
  if (uri != nullptr) payload["url"] = uri;
  return runPlainCall<BrevantoSDK_DirectorySettingsResult>(
      websocket.get(),
      oneShotCall("set_directory_gateway_uri", payload, events::kDirectorySettings), callback,
      context, setDirectoryResult);
}

BrevantoSDK_DirectorySettingsResult BrevantoSDK::resetDirectoryGatewayURI(
    ResultCallback<BrevantoSDK_DirectorySettingsResult> callback, void* context) {
  return setDirectoryGatewayURI(nullptr, callback, context);
}

BrevantoSDK_DirectorySettingsResult BrevantoSDK::setESNIEnabled(
    bool enable, ResultCallback<BrevantoSDK_DirectorySettingsResult> callback, void* context) {
  // The engine has no ESNI and always reports it off, so turning it on cannot be honoured.
  if (enable) return refusedCall<BrevantoSDK_DirectorySettingsResult>(platformNotSupported);
  return getDirectorySettings(callback, context);
}

}  // namespace brevantosdk
