// The facade's commands and queries: connect and disconnect, sign-in, the directory, state
// and version queries, refresh requests, tests, log generation and the settings wipe. Each
// forwards to the command handler; an operation with a completion parks a wrapper in the
// handler's slot of its kind that turns the answering payload into the promised value.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/hostbridge/host_bridge.h"
#include "clientsdk/connection/brevanto_handler.h"
#include "clientsdk/facade/brevanto.h"
#include "clientsdk/records/raw_value.h"
#include "clientsdk/records/websocket_message_handler.h"
#include "foundation/main_loop.h"

namespace brevanto::client {
namespace {

constexpr char kRequestCurrentState[] = "request_current_state";
constexpr char kRequestDirectory[] = "request_directory";
// This text and the next one travel to the tunnel extension through tunnelHelper_, not through
// SendCommand as the two names above do, so without a tunnel helper neither is sent.
constexpr char kClearSettingsMessage[] = "clear_settings";
constexpr char kExtensionVersionMessage[] = "request_extension_version";
// The server members of a connect report; an error report carries none of them.
constexpr std::array<const char*, 7> kServerMembers = {"city", "country", "num",      "longName",
                                                       "displayName", "dc", "publicIP"};

// The wrappers below are free functions with no facade to ask, so they decode through the shared
// instance, at the moment the answer arrives.
const WebsocketMessageHandler& Decoders() { return WebsocketMessageHandler::sharedInstance(); }

// A payload of {}. A default-built Json::Value would be null instead, and some commands pass
// std::nullopt for no payload, so the three forms are not interchangeable.
Json::Value Empty() { return Json::Value(Json::objectValue); }

// Recognises a server by presence alone: one of the listed names is enough, even with a null
// value. {"city": "Oslo"} is decoded, while {} or {"message": "busy"} gives nullopt.
std::optional<ServerInformation> ServerOf(const Json::Value& payload) {
  // JsonCpp allows isMember on an object or null only; on a text, number or array it is a logic
  // error, so other payloads must leave here.
  if (!payload.isObject()) return std::nullopt;
  for (const char* member : kServerMembers) {
    if (payload.isMember(member)) return ServerInformation::fromJson(payload);
  }
  return std::nullopt;
}

std::string DomainOf(const Json::Value& payload) {
  if (!payload.isObject()) return std::string();
  // On a const value, operator[] yields a shared null for an absent member instead of adding one,
  // so a missing domain and a domain that is no text both end as "".
  const Json::Value& domain = payload["domain"];
  return domain.isString() ? domain.asString() : std::string();
}

// Fills `slot` with `completion` on the loop, in order with the handler's sends that follow.
template <class Arg>
void Park(foundation::MainLoop& loop, const std::shared_ptr<BrevantoHandler>& handler,
          CompletionSlot<Arg> BrevantoHandler::*slot, typename CompletionSlot<Arg>::Completion completion) {
  // The task holds the handler weakly: if the handler is gone when the loop gets here, the
  // completion is dropped without being called. Callers must park first and send second; otherwise
  // the answer could come while the slot is still without this completion. Arg is deduced from the
  // slot alone, so JSON, flag and text completions can all be passed.
  loop.post([weak = std::weak_ptr<BrevantoHandler>(handler), slot, completion = std::move(completion)] {
    if (const std::shared_ptr<BrevantoHandler> alive = weak.lock()) ((*alive).*slot).store(completion);
  });
}

// Holds the facade weakly because the facade keeps the handler and the handler keeps this wrapper;
// a strong pointer would close an ownership cycle for as long as the wrapper is parked.
BrevantoHandler::JsonCompletion ServerWrapper(std::weak_ptr<Brevanto> weak, Brevanto::ServerCompletion completion) {
  return [weak = std::move(weak), completion = std::move(completion)](const Json::Value& payload) {
    const std::optional<ServerInformation> server = ServerOf(payload);
    // The facade gets the result before the completion runs, so a completion that asks the facade
    // finds this answer there. A payload without a server passes nullopt on, and the step happens
    // even when the caller gave no completion.
    if (const std::shared_ptr<Brevanto> facade = weak.lock()) facade->setServerInformation(server);
    const std::optional<ErrorType> error = Decoders().parseError(payload);
    // Runs even if the facade has been destroyed. Server and error are decoded independently from
    // one payload, so the caller has to look at both.
    if (completion) completion(server, error);
  };
}

BrevantoHandler::JsonCompletion LoginWrapper(Brevanto::LoginCompletion completion) {
  return [completion = std::move(completion)](const Json::Value& payload) {
    // State and error come from the same payload and are delivered in one call. An empty
    // completion is allowed and merely skips the decoding.
    if (completion) completion(Decoders().parseState(payload), Decoders().parseError(payload));
  };
}

BrevantoHandler::JsonCompletion ErrorWrapper(Brevanto::ErrorCompletion completion) {
  return [completion = std::move(completion)](const Json::Value& payload) {
    if (completion) completion(Decoders().parseError(payload));
  };
}

// Shared by getState and logout: both answers are read as a state, and whatever error the payload
// may carry is not passed on.
BrevantoHandler::JsonCompletion StateWrapper(Brevanto::StateCompletion completion) {
  return [completion = std::move(completion)](const Json::Value& payload) {
    if (completion) completion(Decoders().parseState(payload));
  };
}

BrevantoHandler::JsonCompletion DomainWrapper(Brevanto::TextCompletion completion) {
  return [completion = std::move(completion)](const Json::Value& payload) {
    if (completion) completion(DomainOf(payload));
  };
}

// Hands over the payload undecoded, so its type is unchecked here and the receiver must be ready
// for a value that is not an object.
BrevantoHandler::JsonCompletion PayloadWrapper(Brevanto::DictionaryCompletion completion) {
  return [completion = std::move(completion)](const Json::Value& payload) {
    if (completion) completion(payload);
  };
}

}  // namespace

// ---- Connect and disconnect.

void Brevanto::connectAuto(AutoConnectMethod connectOption, ServerCompletion completionHandler) {
  // weak_from_this() yields an empty pointer unless a shared_ptr owns the facade; the completion
  // would still run then, but the facade would not receive the server.
  handler_->connectAuto(connectOption, ServerWrapper(weak_from_this(), std::move(completionHandler)));
}

// The text form takes no completion, so no ServerWrapper is involved and the caller gets no direct
// answer.
void Brevanto::connectAuto(const std::string& connectOption) { handler_->connectAuto(connectOption); }

void Brevanto::connectByCountry(const std::string& country, ServerCompletion completionHandler) {
  handler_->connectByCountry(country, ServerWrapper(weak_from_this(), std::move(completionHandler)));
}

void Brevanto::connectByCity(const std::string& country, const std::string& city,
                             ServerCompletion completionHandler) {
  handler_->connectByCity(country, city, ServerWrapper(weak_from_this(), std::move(completionHandler)));
}

// For "US", "Miami" and 12 the text sent is "US|Miami|12". The order of the parts and the
// separator are part of the command.
void Brevanto::connectByServer(const std::string& country, const std::string& city, int64_t num,
                               ServerCompletion completionHandler) {
  // The same command as a country alone, with the whole target as its text.
  handler_->connectByCountry(country + "|" + city + "|" + std::to_string(num),
                             ServerWrapper(weak_from_this(), std::move(completionHandler)));
}

// Unlike connectByServer, this keeps country, city and number as separate arguments and reports
// nothing back to the caller.
void Brevanto::connectByServerExact(const std::string& country, const std::string& city, int64_t num) {
  handler_->connectByServerExact(country, city, num);
}

void Brevanto::setConnectMethodServerExact(const std::string& country, const std::string& city, int64_t num) {
  handler_->setConnectMethodServerExact(country, city, num);
}

void Brevanto::setConnectMethodAuto(AutoConnectMethod method) { handler_->setConnectMethodAuto(method); }

void Brevanto::cancelAutoConnect() { SendCommand("cancel_auto_connect", Empty()); }

// Same handler call as the overload below, with nullopt for the reason; an empty string there
// would be a reason that is present but blank.
void Brevanto::disconnect() { handler_->disconnect(std::nullopt); }

void Brevanto::disconnect(const std::optional<std::string>& extendedReason) { handler_->disconnect(extendedReason); }

// ---- Sign-in and account.

void Brevanto::login(const std::string& username, const std::string& password, LoginCompletion completionHandler) {
  handler_->login(username, password, LoginWrapper(std::move(completionHandler)));
}

void Brevanto::loginAutoAccount() { handler_->loginAutoAccount(); }

void Brevanto::loginAutoAccount(LoginCompletion completionHandler) {
  handler_->loginAutoAccount(LoginWrapper(std::move(completionHandler)));
}

void Brevanto::loginAuto() { SendCommand("login_auto", Empty()); }

void Brevanto::loginLocalOnly() { handler_->loginLocalOnly(); }

// The caller gets only the error parsed from the answer, not a state as with the other sign-in
// completions.
void Brevanto::loginOAuth(const std::string& oauthAccessToken, ErrorCompletion completionHandler) {
  handler_->loginOAuth(oauthAccessToken, ErrorWrapper(std::move(completionHandler)));
}

void Brevanto::loginOAuth(const std::string& oauthAccessToken, const std::string& /*serviceAccount*/,
                          ErrorCompletion completionHandler) {
  loginOAuth(oauthAccessToken, std::move(completionHandler));
}

void Brevanto::refreshOAuthToken(const std::string& newOAuthAccessToken) {
  handler_->refreshOAuthToken(newOAuthAccessToken);
}

void Brevanto::logout() { SendCommand("logout", Empty()); }

void Brevanto::logout(StateCompletion completionHandler) {
  // The slot has to be filled before the command leaves, because the answering payload is matched
  // to the caller through the slot and not through the command itself.
  Park(loop_, handler_, &BrevantoHandler::pendingCompletionHandler, StateWrapper(std::move(completionHandler)));
  SendCommand("logout", Empty());
}

// Accounts are managed elsewhere: the arguments are taken and nothing answers.
void Brevanto::accountCheck(const std::string& /*email*/, AccountCompletion /*completionHandler*/) {}

void Brevanto::accountCreate(const std::string& /*email*/, const std::string& /*password*/,
                             AccountCompletion /*completionHandler*/) {}

void Brevanto::accountPasswordChange(const std::string& /*email*/, const std::string& /*originalPassword*/,
                                     const std::string& /*newPassword*/, AccountCompletion /*completionHandler*/) {}

// ---- Directory.

void Brevanto::getDirectory(DictionaryCompletion completionHandler) {
  // Parks the completion itself and then sends; updateDirectory instead hands its wrapper to the
  // handler, which takes care of both. The caller receives the raw payload either way.
  Park(loop_, handler_, &BrevantoHandler::directoryCompletionHandler, PayloadWrapper(std::move(completionHandler)));
  SendCommand(kRequestDirectory, std::nullopt);
}

void Brevanto::updateDirectory(DictionaryCompletion completionHandler) {
  handler_->updateDirectory(PayloadWrapper(std::move(completionHandler)));
}

void Brevanto::setDirectoryDomain(const std::string& domain, TextCompletion completionHandler) {
  handler_->setDirectoryDomain(domain, DomainWrapper(std::move(completionHandler)));
}

void Brevanto::setDirectoryWithDomain(const std::string& domain,
                                      std::function<void(const DirectorySettings&)> completionHandler) {
  // The same handler call as setDirectoryDomain, but the whole payload is decoded into
  // DirectorySettings, where DomainWrapper would keep only its domain text.
  handler_->setDirectoryDomain(domain, [completion = std::move(completionHandler)](const Json::Value& payload) {
    if (completion) completion(DirectorySettings::fromJson(payload));
  });
}

void Brevanto::resetDirectoryDomain(TextCompletion completionHandler) {
  handler_->resetDirectoryDomain(DomainWrapper(std::move(completionHandler)));
}

void Brevanto::changeDirectoryURL(const std::string& url) { handler_->setDirectoryURL(url); }

void Brevanto::setDirectoryGatewayURI(const std::string& gatewayUri) { handler_->setDirectoryGatewayURI(gatewayUri); }

void Brevanto::resetDirectoryURI() { handler_->resetDirectoryURI(); }

void Brevanto::setESNIEnabled(bool /*enable*/) { SendCommand(kRequestDirectory, std::nullopt); }

// ---- Queries.

void Brevanto::getState(StateCompletion completionHandler) {
  handler_->getState(StateWrapper(std::move(completionHandler)));
}

// Reads the cache without asking the engine, and gives 0 while no state is cached. Use getState
// when the answer must come from the engine.
int64_t Brevanto::currentBrevantoState() const { return state_ ? rawValue(*state_) : 0; }

void Brevanto::getVersion(std::function<void(const Version&)> completionHandler) {
  // Only this one caller's completion is served by the slot; the cached version_ is written
  // separately, in versionDidUpdate.
  Park(loop_, handler_, &BrevantoHandler::versionCompletionHandler,
       BrevantoHandler::JsonCompletion([completion = std::move(completionHandler)](const Json::Value& payload) {
         if (completion) completion(Decoders().parseVersion(payload));
       }));
  SendCommand("request_version_data", std::nullopt);
}

void Brevanto::getActivationCode(std::function<void(const ActivationCode&)> completionHandler) {
  handler_->getActivationCode(std::move(completionHandler));
}

void Brevanto::getConnections(
    std::function<void(const std::optional<std::vector<AdapterData>>&)> completionHandler) {
  // The decoded list is optional: the completion must tell nullopt, where the payload gave no
  // list, from a list that is present but empty.
  handler_->refreshConnections([completion = std::move(completionHandler)](const Json::Value& payload) {
    if (completion) completion(Decoders().parseAdapterData(payload));
  });
}

void Brevanto::refreshHistoricalConnectionStats(
    std::function<void(const std::optional<std::vector<ConnectionStatsGroup>>&)> completionHandler) {
  // The completion is the way to these results: the matching event,
  // historicalConnectionStatsReported, passes nothing on to a delegate.
  handler_->refreshHistoricalConnectionStats(
      [completion = std::move(completionHandler)](const Json::Value& payload) {
        if (completion) completion(Decoders().parseConnectionStatsGroup(payload));
      });
}

void Brevanto::refreshVendorLocalSettings() {
  // The delegate is looked up when the answer arrives, not when the request is made, so one that
  // was set or replaced in between receives the settings. A facade that has gone by then ends the
  // callback quietly.
  handler_->refreshVendorLocalSettings([weak = weak_from_this()](const Json::Value& payload) {
    const std::shared_ptr<Brevanto> facade = weak.lock();
    if (!facade) return;
    if (const std::shared_ptr<BrevantoVendorLocalSettingsDelegate> target =
            facade->vendorLocalSettingsDelegate.lock()) {
      target->localSettingsDidUpdate(payload);
    }
  });
}

void Brevanto::refreshRemoteVendorSettings() {
  handler_->refreshVendorRemoteSettings([weak = weak_from_this(), loop = &loop_](const Json::Value& payload) {
    // The answer is carried over to the main loop before the delegate is touched. The payload is
    // captured by value because the reference is good only during the callback. The loop is
    // reached through a raw pointer before the facade is checked, so it must still exist when the
    // answer arrives.
    loop->post([weak, payload] {
      const std::shared_ptr<Brevanto> facade = weak.lock();
      if (!facade) return;
      if (const std::shared_ptr<BrevantoVendorRemoteSettingsDelegate> target =
              facade->vendorRemoteSettingsDelegate.lock()) {
        target->remoteSettingsDidUpdate(payload);
      }
    });
  });
}

void Brevanto::generateLogs(FlagCompletion completionHandler) { handler_->generateLogs(std::move(completionHandler)); }

void Brevanto::clearSettings(FlagCompletion completionHandler) {
  // The flag completion is stored as it is, with no wrapper, since the slot already delivers the
  // type the caller expects. Storing comes first so that the slot is ready for the reply.
  Park(loop_, handler_, &BrevantoHandler::clearSettingsCompletionHandler, std::move(completionHandler));
  // Polling is switched on before the message goes out and regardless of whether a tunnel helper
  // exists.
  handler_->setShouldPoll(true);
  if (tunnelHelper_) tunnelHelper_->sendMessageToExtension(kClearSettingsMessage);
}

// The engine host inside the tunnel answers this text on the provider channel; the local API
// has no such command.
void Brevanto::getExtensionVerison(TextCompletion completionHandler) {
  // Filled before the text is sent, as the reply finds the caller only through this slot.
  Park(loop_, handler_, &BrevantoHandler::extensionVersionCompletionHandler, std::move(completionHandler));
  if (tunnelHelper_) tunnelHelper_->sendMessageToExtension(kExtensionVersionMessage);
}

bool Brevanto::isOnDemandEnabled() const {
  // The profile is fetched on each call and nothing is cached, so the answer follows the current
  // profile. No tunnel helper and no profile both count as not enabled.
  const TunnelHelper::Profile profile = tunnelHelper_ ? tunnelHelper_->targetManager() : nullptr;
  return profile && profile->onDemandEnabled;
}

// ---- Refresh requests.

void Brevanto::refreshState() { SendCommand(kRequestCurrentState, Empty()); }
// In this group some commands carry {} and others std::nullopt; keep the form each command has
// when adding or changing one. None takes a completion, so results do not come back through the
// call.
void Brevanto::refreshAccounting() { SendCommand("request_accounting_data", Empty()); }
void Brevanto::refreshSettings() { SendCommand("request_connection_settings", Empty()); }
void Brevanto::refreshPrivacySettings() { SendCommand("request_privacy_settings", std::nullopt); }
void Brevanto::refreshConnectedServer() { SendCommand("request_connected_server", Empty()); }
void Brevanto::refreshVendorUserData() { SendCommand("request_vendor_user_data", Empty()); }
void Brevanto::refreshStreamingStats() { SendCommand("request_streaming_stats", Empty()); }
// Where a line calls handler_ directly, the command and its payload are built by the handler and
// not here.
void Brevanto::refreshStreamingSettings() { handler_->refreshStreamingSettings(); }
void Brevanto::refreshFirewall() { SendCommand("request_firewall_settings", std::nullopt); }
void Brevanto::refreshLocalProxy() { handler_->refreshLocalProxy(); }
void Brevanto::refreshLogSettings() { handler_->refreshLogSettings(); }
void Brevanto::refreshLastDisconnectEvent() { handler_->refreshLastDisconnectEvent(); }
void Brevanto::requestServerSettings() { handler_->requestServerSettings(); }
void Brevanto::requestSessionStats() { SendCommand("request_session_stats", std::nullopt); }
void Brevanto::requestSpeedTestResults() { handler_->requestSpeedTestResults(); }
void Brevanto::refreshCaptivePortals() { handler_->refreshCaptivePortal(); }
void Brevanto::refreshNetworkSharingSettings() { handler_->refreshNetworkSharingSettings(); }
void Brevanto::startNetworkSharingDiscovery() { SendCommand("start_networksharing_discovery", Empty()); }
void Brevanto::refreshNetworkSharingDiscovery() { SendCommand("get_networksharing_discovery", Empty()); }
void Brevanto::refreshNetworkSharesAvailable() { SendCommand("request_networksharing_sharesavailable", Empty()); }
void Brevanto::getIspActions(const std::string& adapterID) { handler_->getIspActions(adapterID); }

// ---- Tests, statistics subscriptions and logs.

void Brevanto::startSpeedTest(const std::optional<std::string>& guid) { handler_->startSpeedTest(guid); }

void Brevanto::startStreamTest(const std::optional<std::string>& guid) { handler_->startStreamTest(guid); }

void Brevanto::stopSpeedTest() { stopSpeedTestInstance(); }

void Brevanto::enableStatUpdates(bool enabled, const std::vector<double>& periods) {
  handler_->enableStatUpdates(enabled, periods);
}

void Brevanto::enableConnectionStatUpdates(bool enabled) {
  // The same single period, the total, is passed when switching off as when switching on. The cast
  // is needed because the period list holds doubles and narrowing inside braces is not allowed.
  enableStatUpdates(enabled, {static_cast<double>(rawValue(PERIODS::PERIOD_TOTAL))});
}

void Brevanto::enableEventUpdates(bool enabled) { handler_->enableEventUpdates(enabled); }

void Brevanto::eraseAllLogFiles() { handler_->eraseAllLogFiles(); }

}  // namespace brevanto::client
