#ifndef CLIENTSDK_FACADE_SHARING_STANDINS_H_
#define CLIENTSDK_FACADE_SHARING_STANDINS_H_

#include <functional>
#include <string>

// Placeholders for the client layer's network-sharing coordinator and peer discovery, which
// the facade holds until the real ones take their place. Each only says that it was asked.
// Main loop only.
namespace brevanto::client::standin {

class PairAndShareManager {
 public:
  static constexpr char kSubscribeLine[] = "MDNS PairAndShareManager subscribe called";
  // `log` takes the line; the system log when empty.
  explicit PairAndShareManager(std::function<void(const std::string&)> log = nullptr) : log_(std::move(log)) {}
  void subscribe();

 private:
  std::function<void(const std::string&)> log_;
};

class BonjourManager {
 public:
  static constexpr char kStartObserverLine[] = "MDNS BonjourManager startObserver called";
  explicit BonjourManager(std::function<void(const std::string&)> log = nullptr) : log_(std::move(log)) {}
  void startObserver();

 private:
  std::function<void(const std::string&)> log_;
};

}  // namespace brevanto::client::standin

#endif  // CLIENTSDK_FACADE_SHARING_STANDINS_H_
