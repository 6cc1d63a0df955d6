#ifndef BASE_WS_API_SENDER_H_
#define BASE_WS_API_SENDER_H_

#include <string>

#include <json/value.h>

namespace brevanto {

// How engine parts other than the API module (the local flow proxy, the network-sharing
// controller) frame events and send them to every local API client. Implemented by
// BrevantoAPI; callable from any thread.
class IWsApiSender {
 public:
  // Sends one finished event text.
  virtual void send(const std::string& text) = 0;
  // The event text [name, {}].
  virtual std::string buildApiString(const std::string& name) = 0;
  // The event text [name, payload parsed as JSON], or [name, payload as a JSON string]
  // when it does not parse.
  virtual std::string buildApiString(const std::string& name, const std::string& payload) = 0;
  // The event text [name, payload].
  virtual std::string buildApiString(const std::string& name, const Json::Value& payload) = 0;
  virtual ~IWsApiSender() = default;
};

}  // namespace brevanto

#endif  // BASE_WS_API_SENDER_H_
