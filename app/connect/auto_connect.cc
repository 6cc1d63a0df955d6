#include "app/connect/auto_connect.h"

#include <cctype>
#include <ctime>

#include "app/connect/location.h"
#include "app/engine/message_data.h"
#include "app/engine/service_engine.h"
#include "base/message_ids.h"
#include "base/system_data.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"

namespace brevanto {

const Json::StaticString AutoConnect::Keys::PRIVATE("private");
const Json::StaticString AutoConnect::Keys::PREMIUM("premiumOnly");
const Json::StaticString AutoConnect::Keys::SELF_HOSTED("selfHosted");
const Json::StaticString AutoConnect::Keys::RESIDENTIAL_PROXY("residentialProxy");
const Json::StaticString AutoConnect::Keys::ROUTER_ONLY("routerOnly");
const Json::StaticString AutoConnect::Keys::TORRENT("torrent");
const Json::StaticString AutoConnect::Keys::COUNTRY("country");
const Json::StaticString AutoConnect::Keys::CITY("city");
const Json::StaticString AutoConnect::Keys::NUM("num");
const Json::StaticString AutoConnect::Keys::LONGNAME("longName");
const Json::StaticString AutoConnect::Keys::DC("dc");
const Json::StaticString AutoConnect::Keys::HOSTNAME("hostName");
const Json::StaticString AutoConnect::Keys::PUBLICIP("publicIP");
const Json::StaticString AutoConnect::Keys::API_PORT("apiPort");
const Json::StaticString AutoConnect::Keys::WEIGHT("weight");
const Json::StaticString AutoConnect::Keys::FEATURE_PREFERENCE("feature_preference");
const Json::StaticString AutoConnect::Keys::LATENCY_ADJUSTMENT("latency_adjustment");
const Json::StaticString AutoConnect::Keys::DISTANCE("distance");
const Json::StaticString AutoConnect::Keys::DC_WEIGHT("dc_weight");
const Json::StaticString AutoConnect::Keys::TESTAVE("testAve");
const Json::StaticString AutoConnect::Keys::LASTUSEDIP("lastUsedIp");
const Json::StaticString AutoConnect::Keys::UNIFIEDMETRIC("unifiedMetric");

namespace {

constexpr const char kLocationNotAvailable[] = "{{SERVERREQ.AUTOCONNECT.LOCATION_NOT_AVAILABLE}}";
constexpr const char kUnknown[] = "{{SERVERREQ.AUTOCONNECT.UNKNOWN}}";
constexpr const char kInvalidCountry[] = "{{SERVERREQ.AUTOCONNECT.INVALID_COUNTRY}}";
constexpr const char kNoServersInExact[] = "{{SERVERREQ.AUTOCONNECT.NO_SERVERS_IN_EXACT}}";
constexpr const char kNoServersInCity[] = "{{SERVERREQ.AUTOCONNECT.NO_SERVERS_IN_CITY}}";
constexpr const char kNoServersInCountry[] = "{{SERVERREQ.AUTOCONNECT.NO_SERVERS_IN_COUNTRY}}";
constexpr size_t kPrivatePrefixLength = 7;  // "PRIVATE"

bool FlagSet(const Json::Value& entry, const Json::StaticString& key) {
  const Json::Value& value = entry.isObject() ? entry[key] : Json::Value::nullSingleton();
  return value.isString() && value.asString() == "yes";
}

std::string StringMember(const Json::Value& entry, const Json::StaticString& key) {
  if (!entry.isObject()) return std::string();
  const Json::Value& value = entry[key];
  return value.isString() ? value.asString() : std::string();
}

// "num" as text; null is the empty text.
std::string NumberText(const Json::Value& entry) {
  if (!entry.isObject()) return std::string();
  const Json::Value& value = entry[AutoConnect::Keys::NUM];
  if (value.isNull()) return std::string();
  if (value.isString()) return value.asString();
  if (value.isIntegral()) return value.isInt64() ? std::to_string(value.asInt64()) : std::to_string(value.asUInt64());
  if (value.isConvertibleTo(Json::stringValue)) return value.asString();
  return std::string();
}

int UserLocationState() {
  Location* location = Location::Instance;
  return location ? location->hasUserLocation() : 2;
}

bool ResidentialProxiesEnabled() {
  settings* store = settings::Instance();
  const Json::Value value = store->groupMember(brevantosettings::PRIVACY_SETTINGS, brevantosettings::RESIDENTIAL_PROXY_ENABLED);
  return value.isBool() && value.asBool();
}

}  // namespace

AutoConnect::AutoConnect(ServiceEngine* engine)
    : engine_(engine), draw_(static_cast<uint32_t>(std::time(nullptr))) {}

AutoConnect::~AutoConnect() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  running_ = false;
  cancelled_ = true;
  shortCircuited_ = false;
}

void AutoConnect::SeedForTesting(uint32_t seed) { draw_.seed(seed); }

// ---- Directory entries.

bool AutoConnect::isPrivate(const std::string& selection) {
  return standardizeServerInformation(selection, false).rfind("PRIVATE", 0) == 0;
}

bool AutoConnect::isPrivateServer(const Json::Value& entry) { return FlagSet(entry, Keys::PRIVATE); }
bool AutoConnect::isPremiumServer(const Json::Value& entry) { return FlagSet(entry, Keys::PREMIUM); }
bool AutoConnect::isSelfHostedServer(const Json::Value& entry) { return FlagSet(entry, Keys::SELF_HOSTED); }
bool AutoConnect::isResidentialProxyServer(const Json::Value& entry) {
  return FlagSet(entry, Keys::RESIDENTIAL_PROXY);
}
bool AutoConnect::isRouterOnlyServer(const Json::Value& entry) { return FlagSet(entry, Keys::ROUTER_ONLY); }

bool AutoConnect::matchesPPSFilter(const Json::Value& entry, PublicPrivateSelection choice) {
  if (choice == PPS_PUBLIC) return !isPrivateServer(entry);
  if (choice == PPS_PRIVATE) return isPrivateServer(entry);
  return true;
}

bool AutoConnect::matchesIgnoredServerFilter(const Json::Value& entry, const std::string& id) {
  if (id.empty() || !entry.isObject()) return false;
  if (entry["id"] != Json::Value(id)) return false;
  RTC_LOG(LS_INFO) << "Ignoring last server " << StringMember(entry, Keys::LONGNAME);
  return true;
}

int AutoConnect::getWeightForServer(const Json::Value& entry) {
  if (isSelfHostedServer(entry)) return 75;
  if (isPrivateServer(entry)) return 50;
  return 0;
}

int AutoConnect::getFeaturePreferenceForServer(const Json::Value& entry, bool residential_proxies_enabled) {
  int preference = isPremiumServer(entry) ? 10 : 0;
  if (residential_proxies_enabled && isResidentialProxyServer(entry)) preference = isPremiumServer(entry) ? 15 : 5;
  if (isRouterOnlyServer(entry) && systemdata_role_is_router()) preference += 20;
  return preference;
}

std::string AutoConnect::standardizeServerInformation(const std::string& text, bool strip_private) {
  std::string out = text;
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (strip_private && out.rfind("PRIVATE", 0) == 0) out.erase(0, kPrivatePrefixLength);
  return out;
}

// ---- Selection.

void AutoConnect::run(const std::string& selection, bool exact, bool restart, const std::string& ignored_server_id) {
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (running_ && !restart) return;
    running_ = true;
    cancelled_ = false;
    waitingForLocation_ = false;
    shortCircuited_ = false;
    ignoredServerId_ = ignored_server_id;
    RTC_LOG(LS_INFO) << "called AutoConnect.Run(" << selection << ")";
    selection_ = selection;
    exact_ = exact;
  }

  enum class Kind { kKeyword, kNumber, kCity, kCountry, kUnknown };
  Kind kind = Kind::kUnknown;
  PublicPrivateSelection choice = PPS_ANY;
  bool torrent = false;
  if (selection == METHOD_FASTEST) {
    kind = Kind::kKeyword;
  } else if (selection == METHOD_PUBLIC) {
    kind = Kind::kKeyword;
    choice = PPS_PUBLIC;
  } else if (selection == METHOD_PRIVATE) {
    kind = Kind::kKeyword;
    choice = PPS_PRIVATE;
  } else if (selection == METHOD_P2P) {
    kind = Kind::kKeyword;
    choice = PPS_PUBLIC;
    torrent = true;
  } else {
    const size_t first = selection.find('|');
    const size_t last = selection.rfind('|');
    const size_t n = selection.size();
    if (n > 5 && first != std::string::npos && first < last) {
      kind = Kind::kNumber;
    } else if (n > 2 && first != std::string::npos) {
      kind = Kind::kCity;
    } else if (first == std::string::npos && n >= 2) {
      kind = Kind::kCountry;
    }
    if (kind != Kind::kUnknown) choice = isPrivate(selection) ? PPS_PRIVATE : PPS_ANY;
  }

  switch (UserLocationState()) {
    case 0:
      break;
    case 1: {
      RTC_LOG(LS_INFO) << "waiting on location";
      std::lock_guard<std::recursive_mutex> lock(lock_);
      waitingForLocation_ = true;
      return;
    }
    default:
      if (kind != Kind::kNumber && kind != Kind::kCity) {
        sendSignalFailure(NETWORK_ERROR, kLocationNotAvailable);
        return;
      }
      break;
  }

  const std::string standardized = standardizeServerInformation(selection, true);
  switch (kind) {
    case Kind::kKeyword:
      RTC_LOG(LS_INFO) << "picking best servers based on user location, ppsSelect=" << choice
                       << ", torrent=" << (torrent ? 1 : 0);
      connectToBestByAll(choice, torrent);
      break;
    case Kind::kNumber:
      RTC_LOG(LS_INFO) << "picking best servers by number";
      connectToBestByNumber(standardized, choice, exact);
      break;
    case Kind::kCity:
      RTC_LOG(LS_INFO) << "picking best servers by city";
      connectToBestByCity(standardized, choice, exact);
      break;
    case Kind::kCountry:
      RTC_LOG(LS_INFO) << "picking best servers by country";
      connectToBestByCountry(standardized, choice);
      break;
    case Kind::kUnknown:
      RTC_LOG(LS_INFO) << "unknown argument " << selection;
      sendSignalFailure(DIRECTORY_ERROR, kUnknown);
      break;
  }
}

void AutoConnect::locationUpdated() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!running_ || !waitingForLocation_) return;
  RTC_LOG(LS_INFO) << "geoip completed, restarting autoconnect";
  const std::string selection = selection_;
  run(selection, exact_, true, std::string());
}

bool AutoConnect::cancel(bool force) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  cancelled_ = true;
  shortCircuited_ = false;
  const bool result = running_ && !waitingForLocation_;
  if (running_ && waitingForLocation_) {
    running_ = false;
    waitingForLocation_ = false;
  }
  if (force) {
    running_ = false;
    waitingForLocation_ = false;
    return false;
  }
  return result;
}

void AutoConnect::shortCircuit() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (running_) shortCircuited_ = true;
}

void AutoConnect::UpdateDirectoryList(const std::shared_ptr<Json::Value>& directory) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  directory_ = directory;
}

bool AutoConnect::isCancelled() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return cancelled_;
}

bool AutoConnect::isShortCircuited() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return shortCircuited_;
}

// ---- Candidate builders.

void AutoConnect::addCandidate(Json::Value& entry, bool residential, std::vector<Json::Value>& candidates) {
  entry[Keys::WEIGHT] = getWeightForServer(entry);
  entry[Keys::FEATURE_PREFERENCE] = getFeaturePreferenceForServer(entry, residential);
  candidates.push_back(entry);
}

void AutoConnect::postCandidates(std::vector<Json::Value> candidates) {
  if (!engine_) {
    RTC_LOG(LS_ERROR) << "AutoConnect has no engine to hand its candidates to";
    return;
  }
  auto test = std::make_unique<ServerTestData>(std::make_unique<ServerList>(std::move(candidates)));
  engine_->PostToMainThread(RTC_FROM_HERE, nullptr, MSG_RUN_AUTO_CONNECT_TESTS, std::move(test), 0);
}

void AutoConnect::connectToBestByAll(PublicPrivateSelection choice, bool torrent) {
  if (UserLocationState() != 0) {
    RTC_LOG(LS_ERROR) << "got to connectToBestByAll without location";
    sendSignalFailure(NETWORK_ERROR, kLocationNotAvailable);
    return;
  }
  const std::string country = Location::Instance->getUsedCountry();
  const bool residential = ResidentialProxiesEnabled();
  std::vector<Json::Value> candidates;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (directory_ && directory_->isArray()) {
      for (Json::Value& entry : *directory_) {
        if (!matchesPPSFilter(entry, choice)) continue;
        if (matchesIgnoredServerFilter(entry, ignoredServerId_)) continue;
        if (torrent && !FlagSet(entry, Keys::TORRENT)) continue;
        entry[Keys::WEIGHT] = getWeightForServer(entry);
        entry[Keys::FEATURE_PREFERENCE] = getFeaturePreferenceForServer(entry, residential);
        if (standardizeServerInformation(StringMember(entry, Keys::COUNTRY), true) == country) {
          entry[Keys::LATENCY_ADJUSTMENT] = -10.0;
        }
        candidates.push_back(entry);
      }
    }
  }
  postCandidates(std::move(candidates));
}

void AutoConnect::connectToBestByNumber(const std::string& text, PublicPrivateSelection choice, bool exact) {
  const size_t first = text.find('|');
  const size_t last = text.rfind('|');
  if (first == std::string::npos || first == last || text.size() <= 5) {
    RTC_LOG(LS_ERROR) << "got to connectToBestByNumber with invalid string " << text;
    sendSignalFailure(DIRECTORY_ERROR, kInvalidCountry);
    return;
  }
  const std::string country = text.substr(0, first);
  const std::string city = text.substr(first + 1, last - first - 1);
  const std::string number = text.substr(last + 1);
  const bool residential = ResidentialProxiesEnabled();
  std::vector<Json::Value> candidates;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (directory_ && directory_->isArray()) {
      for (Json::Value& entry : *directory_) {
        if (!matchesPPSFilter(entry, choice)) continue;
        if (standardizeServerInformation(StringMember(entry, Keys::COUNTRY), true) != country ||
            standardizeServerInformation(StringMember(entry, Keys::CITY), true) != city) {
          continue;
        }
        if (NumberText(entry) == number) {
          entry[Keys::WEIGHT] = 99;
          entry[Keys::FEATURE_PREFERENCE] = getFeaturePreferenceForServer(entry, residential);
          candidates.push_back(entry);
        } else if (!exact) {
          addCandidate(entry, residential, candidates);
        }
      }
    }
  }
  if (!candidates.empty()) {
    postCandidates(std::move(candidates));
    return;
  }
  if (exact) {
    RTC_LOG(LS_ERROR) << "no servers for " << country << "|" << city << "|" << number
                      << " were found, and fallback is not allowed";
    sendSignalFailure(DIRECTORY_ERROR, kNoServersInExact);
    return;
  }
  RTC_LOG(LS_INFO) << "no servers for " << country << "|" << city << "|" << number << " were found, falling back to  "
                   << country << "|" << city;
  connectToBestByCity(country + "|" + city, choice, false);
}

void AutoConnect::connectToBestByCity(const std::string& text, PublicPrivateSelection choice, bool exact) {
  const size_t first = text.find('|');
  if (first == std::string::npos || text.size() < 4) {
    RTC_LOG(LS_ERROR) << "got to connectToBestByCity with invalid string " << text;
    sendSignalFailure(DIRECTORY_ERROR, kInvalidCountry);
    return;
  }
  const std::string country = text.substr(0, first);
  const std::string city = text.substr(first + 1);
  const bool residential = ResidentialProxiesEnabled();
  std::vector<Json::Value> candidates;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (directory_ && directory_->isArray()) {
      for (Json::Value& entry : *directory_) {
        if (!matchesPPSFilter(entry, choice)) continue;
        if (matchesIgnoredServerFilter(entry, ignoredServerId_)) continue;
        if (standardizeServerInformation(StringMember(entry, Keys::COUNTRY), true) != country ||
            standardizeServerInformation(StringMember(entry, Keys::CITY), true) != city) {
          continue;
        }
        addCandidate(entry, residential, candidates);
      }
    }
  }
  if (!candidates.empty()) {
    postCandidates(std::move(candidates));
    return;
  }
  if (exact) {
    RTC_LOG(LS_ERROR) << "no servers for " << country << "|" << city << " were found, and fallback is not allowed";
    sendSignalFailure(DIRECTORY_ERROR, kNoServersInCity);
    return;
  }
  RTC_LOG(LS_INFO) << "no servers for " << country << "|" << city << " were found, falling back to " << country;
  connectToBestByCountry(country, choice);
}

void AutoConnect::connectToBestByCountry(const std::string& text, PublicPrivateSelection choice) {
  if (UserLocationState() != 0) {
    RTC_LOG(LS_ERROR) << "got to connectToBestByCountry without location";
    sendSignalFailure(NETWORK_ERROR, kLocationNotAvailable);
    return;
  }
  const std::string country = standardizeServerInformation(text, true);
  const bool residential = ResidentialProxiesEnabled();
  std::vector<Json::Value> candidates;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (directory_ && directory_->isArray()) {
      for (Json::Value& entry : *directory_) {
        if (!matchesPPSFilter(entry, choice)) continue;
        if (matchesIgnoredServerFilter(entry, ignoredServerId_)) continue;
        if (standardizeServerInformation(StringMember(entry, Keys::COUNTRY), true) != country) continue;
        addCandidate(entry, residential, candidates);
      }
    }
  }
  if (candidates.empty()) {
    sendSignalFailure(DIRECTORY_ERROR, kNoServersInCountry);
    return;
  }
  postCandidates(std::move(candidates));
}

// ---- Results.

void AutoConnect::sendSignalSuccess(std::vector<Json::Value>* ranked) {
  std::unique_ptr<ServerList> list(ranked);
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (running_) {
    running_ = false;
    if (engine_) {
      engine_->PostToMainThread(RTC_FROM_HERE, nullptr, MSG_AUTO_CONNECT_SUCCESS,
                                std::make_unique<ServerTestData>(std::move(list)), 0);
    }
  }
  cancelled_ = false;
  shortCircuited_ = false;
}

void AutoConnect::sendSignalFailure(LoginErrorType code, const std::string& message) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (running_) {
    running_ = false;
    if (engine_) {
      engine_->PostToMainThread(RTC_FROM_HERE, nullptr, MSG_AUTO_CONNECT_FAILURE,
                                std::make_unique<LoginConnectErrorData>(code, message), 0);
    }
  }
  cancelled_ = false;
  shortCircuited_ = false;
}

}  // namespace brevanto
