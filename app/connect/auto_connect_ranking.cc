// The two-stage ranking of automatic server selection on "web-req-0": the data-centre stage
// (nearest cities, a latency test of a few servers per data centre, data-centre ranks) and
// the metric stage (each kept server's own load figure).

#include <algorithm>
#include <map>
#include <set>

#include "app/connect/auto_connect.h"
#include "app/connect/auto_connect_ranking.h"
#include "app/connect/location.h"
#include "app/engine/message_data.h"
#include "base/message_ids.h"
#include "rtc_base/logging.h"

namespace brevanto {

namespace {

constexpr size_t kMaxRanked = 25;
constexpr double kNoResult = 99999.0;
constexpr const char kNoResponse[] = "{{SERVERREQ.AUTOCONNECT.NO_RESPONSE}}";
constexpr const char kTimeout[] = "{{SERVERREQ.CONNECT.TIMEOUT}}";

using Keys = AutoConnect::Keys;

std::string Text(const Json::Value& server, const Json::StaticString& key) {
  const Json::Value& value = server[key];
  return value.isString() ? value.asString() : std::string();
}

double Real(const Json::Value& server, const Json::StaticString& key) {
  const Json::Value& value = server[key];
  return value.isNumeric() ? value.asDouble() : 0.0;
}

int64_t Signed(const Json::Value& server, const Json::StaticString& key) {
  const Json::Value& value = server[key];
  if (value.isInt64()) return value.asInt64();
  if (value.isNumeric()) return static_cast<int64_t>(value.asDouble());
  return 0;
}

uint64_t Unsigned(const Json::Value& server, const Json::StaticString& key) {
  const Json::Value& value = server[key];
  if (value.isUInt64()) return value.asUInt64();
  if (value.isNumeric() && value.asDouble() > 0) return static_cast<uint64_t>(value.asDouble());
  return 0;
}

}  // namespace

bool compare_dcTest_closest(const Json::Value* a, const Json::Value* b) {
  return Unsigned(*a, Keys::DISTANCE) < Unsigned(*b, Keys::DISTANCE);
}

bool compare_dcTest_testSort(const Json::Value& a, const Json::Value& b) {
  return Real(a, Keys::TESTAVE) < Real(b, Keys::TESTAVE);
}

bool compare_dcTest_byDcWeight(Json::Value a, Json::Value b) {
  const int64_t wa = Signed(a, Keys::WEIGHT);
  const int64_t wb = Signed(b, Keys::WEIGHT);
  if (wa != wb) return wa > wb;
  const int64_t da = Signed(a, Keys::DC_WEIGHT);
  const int64_t db = Signed(b, Keys::DC_WEIGHT);
  if (da != db) return da > db;
  return Real(a, Keys::UNIFIEDMETRIC) < Real(b, Keys::UNIFIEDMETRIC);
}

bool compare_standard_testSort(const Json::Value& a, const Json::Value& b) {
  const double ta = Real(a, Keys::TESTAVE);
  const double tb = Real(b, Keys::TESTAVE);
  const bool ra = ta != kNoResult;
  const bool rb = tb != kNoResult;
  if (ra != rb) return ra;
  const bool la = ta <= 0.99;
  const bool lb = tb <= 0.99;
  if (la != lb) return la;
  const int64_t wa = Signed(a, Keys::WEIGHT);
  const int64_t wb = Signed(b, Keys::WEIGHT);
  if (wa != wb) return wa > wb;
  const int64_t da = Signed(a, Keys::DC_WEIGHT);
  const int64_t db = Signed(b, Keys::DC_WEIGHT);
  if (da != db) return da > db;
  const int64_t fa = Signed(a, Keys::FEATURE_PREFERENCE);
  const int64_t fb = Signed(b, Keys::FEATURE_PREFERENCE);
  if (fa != fb) return fa > fb;
  return ta + Real(a, Keys::LATENCY_ADJUSTMENT) < tb + Real(b, Keys::LATENCY_ADJUSTMENT);
}

void AutoConnect::OnMessage(rtc::Message* msg) {
  if (msg == nullptr || msg->message_id != MSG_RUN_AUTO_CONNECT_TESTS) return;
  std::unique_ptr<rtc::MessageData> owned(msg->pdata);
  msg->pdata = nullptr;
  auto* test = dynamic_cast<ServerTestData*>(owned.get());
  if (test == nullptr) return;
  // The record keeps this object alive; it goes last.
  std::shared_ptr<rtc::MessageHandler> keep = std::move(test->handler);
  if (!test->servers) test->servers = std::make_unique<ServerList>();

  const Json::Value location = Location::Instance ? Location::Instance->getUsedLocation() : Json::Value();
  if (!splitTestByCityDC(test, location, 3, 2, 10)) return;
  if (isShortCircuited()) {
    sendSignalFailure(NETWORK_ERROR, kTimeout);
    return;
  }
  std::unique_ptr<ServerList> ranked(
      testServers(test->servers.get(), TEST_METRIC, &test->interfaces, &compare_standard_testSort));
  if (isCancelled()) {
    sendSignalFailure(OK_NO_ERROR, std::string());
    return;
  }
  if (ranked->empty()) {
    sendSignalFailure(NETWORK_ERROR, kNoResponse);
    return;
  }
  if (ranked->size() > kMaxRanked) ranked->resize(kMaxRanked);
  sendSignalSuccess(ranked.release());
}

bool AutoConnect::splitTestByCityDC(ServerTestData* test, const Json::Value& location, size_t minimum_cities,
                                    size_t per_data_centre, size_t target) {
  ServerList& servers = *test->servers;
  // city -> data centre -> its servers in list order.
  std::map<std::string, std::map<std::string, std::vector<Json::Value*>>> cities;
  std::vector<Json::Value*> nearest;
  for (Json::Value& server : servers) {
    const std::string city = Text(server, Keys::CITY);
    const std::string dc = Text(server, Keys::DC);
    auto& data_centres = cities[city];
    if (!data_centres.empty()) {
      server[Keys::DISTANCE] = (*data_centres.begin()->second.front())[Keys::DISTANCE];
    } else {
      server[Keys::DISTANCE] = Json::UInt64(Location::distanceBetween(location, server));
      nearest.push_back(&server);
    }
    data_centres[dc].push_back(&server);
  }
  std::stable_sort(nearest.begin(), nearest.end(), &compare_dcTest_closest);

  size_t remaining = servers.size();
  while (nearest.size() > minimum_cities) {
    size_t farthest = 0;
    for (const auto& [dc, members] : cities[Text(*nearest.back(), Keys::CITY)]) farthest += members.size();
    if (remaining - farthest < target) break;
    nearest.pop_back();
    remaining -= farthest;
  }

  ServerList chosen;
  for (const Json::Value* first : nearest) {
    for (const auto& [dc, members] : cities[Text(*first, Keys::CITY)]) {
      const size_t n = members.size();
      const size_t r = static_cast<size_t>(draw_() % n);
      const size_t count = std::min(per_data_centre > 0 ? per_data_centre - 1 : 0, n - 1);
      for (size_t i = 0; i <= count; ++i) chosen.push_back(*members[(r + i) % n]);
    }
  }

  RTC_LOG(LS_INFO) << "test splits by dc-city";
  std::unique_ptr<ServerList> latency(testServers(&chosen, TEST_LATENCY, &test->interfaces, &compare_dcTest_testSort));
  bool answer = false;
  if (latency->empty()) {
    sendSignalFailure(NETWORK_ERROR, kNoResponse);
  } else {
    int64_t w = static_cast<int64_t>(chosen.size());
    std::set<std::string> seen;
    auto kept = std::make_unique<ServerList>();
    for (const Json::Value& result : *latency) {
      const std::string city = Text(result, Keys::CITY);
      const std::string dc = Text(result, Keys::DC);
      if (!seen.insert(city + dc).second) continue;
      --w;
      for (Json::Value* member : cities[city][dc]) {
        (*member)[Keys::DC_WEIGHT] = Json::Int64(w);
        kept->push_back(*member);
      }
    }
    std::stable_sort(kept->begin(), kept->end(), &compare_dcTest_byDcWeight);
    while (kept->size() > target && Signed(kept->front(), Keys::DC_WEIGHT) != Signed(kept->back(), Keys::DC_WEIGHT)) {
      kept->pop_back();
    }
    test->servers = std::move(kept);
    answer = true;
  }
  if (isCancelled()) {
    sendSignalFailure(OK_NO_ERROR, std::string());
    return false;
  }
  return answer;
}

}  // namespace brevanto
