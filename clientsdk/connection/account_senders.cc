/*
 * Maps the handler's connection and sign-in operations to engine commands. Each sender picks a
 * command constant and gives CommandSender::send the handler, that constant, the completion if
 * there is one, and then the arguments in the order the command carries them. Places travel as a
 * single string joined with "|". createULPData works in two stages: analytics_ builds a record
 * first, and its callback sends the command.
 */
#include <string>

#include "clientsdk/analytics/ulp_data.h"
#include "clientsdk/connection/brevanto_handler.h"
#include "clientsdk/connection/command_table.h"

// The senders that connect, disconnect, sign in and read the engine state.
namespace brevanto::client {
namespace {

using namespace commands;

// Parts joined without spaces: "US|Dallas|3".
std::string ServerPath(const std::string& country, const std::string& city, int64_t num) {
  // The parts are joined as given, without escaping, so the path is unambiguous only for names
  // that hold no "|".
  return country + "|" + city + "|" + std::to_string(num);
}

}  // namespace

void BrevantoHandler::connectAuto(AutoConnectMethod options, JsonCompletion completionHandler) {
  // The city and country forms below use this same command and differ only in the argument: a
  // method here, "US|Dallas" for a city, "US" for a country.
  CommandSender::send(*this, kConnectAutoWithCompletion, std::move(completionHandler), options);
}

void BrevantoHandler::connectAuto(const std::string& option) { CommandSender::send(*this, kConnectAuto, option); }

void BrevantoHandler::connectByCity(const std::string& country, const std::string& city,
                                    JsonCompletion completionHandler) {
  CommandSender::send(*this, kConnectAutoWithCompletion, std::move(completionHandler), country + "|" + city);
}

void BrevantoHandler::connectByCountry(const std::string& country, JsonCompletion completionHandler) {
  CommandSender::send(*this, kConnectAutoWithCompletion, std::move(completionHandler), country);
}

void BrevantoHandler::connectByServerExact(const std::string& country, const std::string& city, int64_t num) {
  // The leading "#" belongs to this command alone: it sends "#US|Dallas|3", while
  // setConnectMethodServerExact sends "US|Dallas|3" after a separate method argument.
  CommandSender::send(*this, kConnectByServerExact, "#" + ServerPath(country, city, num));
}

void BrevantoHandler::setConnectMethodServerExact(const std::string& country, const std::string& city, int64_t num) {
  CommandSender::send(*this, kSetConnectMethod, AutoConnectMethod::exact, ServerPath(country, city, num));
}

void BrevantoHandler::setConnectMethodAuto(AutoConnectMethod method) {
  // The empty path keeps the argument count equal to that of the exact-server form, which uses the
  // same command.
  CommandSender::send(*this, kSetConnectMethod, method, std::string());
}

void BrevantoHandler::disconnect(const std::optional<std::string>& extendedReason) {
  // An empty reason is treated like a missing one, so the command with a reason never carries an
  // empty string.
  if (extendedReason && !extendedReason->empty()) {
    CommandSender::send(*this, kDisconnectWithReason, *extendedReason);
  } else {
    CommandSender::send(*this, kDisconnect);
  }
}

void BrevantoHandler::getState(JsonCompletion completionHandler) {
  CommandSender::send(*this, kGetState, std::move(completionHandler));
}

void BrevantoHandler::login(const std::string& username, const std::string& password,
                            JsonCompletion completionHandler) {
  CommandSender::send(*this, kLogin, std::move(completionHandler), username, password);
}

void BrevantoHandler::loginAutoAccount() { CommandSender::send(*this, kLoginAutoAccount); }

void BrevantoHandler::loginAutoAccount(JsonCompletion completionHandler) {
  CommandSender::send(*this, kLoginAutoAccountWithCompletion, std::move(completionHandler));
}

void BrevantoHandler::loginOAuth(const std::string& oauthAccessToken, JsonCompletion completionHandler) {
  CommandSender::send(*this, kLoginOAuth, std::move(completionHandler), oauthAccessToken);
}

void BrevantoHandler::loginLocalOnly() { CommandSender::send(*this, kLoginLocalOnly); }

void BrevantoHandler::refreshOAuthToken(const std::string& newOAuthAccessToken) {
  CommandSender::send(*this, kRefreshOAuthToken, newOAuthAccessToken);
}

void BrevantoHandler::getActivationCode(ActivationCodeCompletion completionHandler) {
  CommandSender::send(*this, kGetActivationCode, std::move(completionHandler));
}

void BrevantoHandler::setAppName(const std::string& name) { CommandSender::send(*this, kSetAppName, name); }

// Returns before anything is sent; the command follows once the record is ready.
void BrevantoHandler::createULPData(const std::optional<std::string>& serviceName) {
  // The tunnel host never reports the user's environment.
  if (role_ == ProcessRole::tunnelHost) return;
  // The builder may hold the callback for long (it waits on the session bus); it keeps no
  // handler alive.
  analytics_->createULPData(serviceName, [weak = weak_from_this()](const Json::Value& record) {
    // If the handler has ended in the meantime, the record is dropped without a command.
    if (const std::shared_ptr<BrevantoHandler> handler = weak.lock()) {
      CommandSender::send(*handler, kSetBaseAnalytics, record);
    }
  });
}

}  // namespace brevanto::client
