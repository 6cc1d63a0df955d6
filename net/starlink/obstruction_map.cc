// Obstruction maps: the fetch with its checks and normalisation, the store, and the JSON form
// handed to the adapter manager.

#include <cmath>
#include <cstdint>
#include <utility>

#include "net/starlink/dish_api.pb.h"
#include "net/starlink/starlink_stats.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"

namespace brevanto {
namespace {

namespace dish = SpaceX::API::Device;

// Bounds a map to 1,048,576 cells before anything is allocated for it.
constexpr uint32_t kMaxMapSide = 1024;

// The parameter is a plain int, so a frame number outside the two named ones falls to the default
// instead of failing. The returned text is a literal and stays valid after the answer it came from
// is gone.
const char* FrameName(int frame) {
  switch (frame) {
    case dish::FRAME_EARTH:
      return "earth";
    case dish::FRAME_UT:
      return "ut";
    default:
      return "unknown";
  }
}

// A cell as stored: no data (not a number, infinite, negative) is -1, above 1 is 1.
float NormalisedCell(float value) {
  // NaN compares false with everything, so without the isfinite test it would slip past both range
  // checks and be stored as it is. Examples: -0.2 gives -1, 1.3 gives 1, and 0.4 stays 0.4.
  if (!std::isfinite(value) || value < 0.0f) return -1.0f;
  return value > 1.0f ? 1.0f : value;
}

}  // namespace

// Writes to `map` only after every check has passed, so a refused answer leaves the caller's map
// as it was.
bool StarlinkStats::fetchObstructionMapFromNetwork(const NetworkData& adapter, ObstructionMapCache& map) {
  dish::Response response;
  const int result = dispatchDishRpc(
      adapter, "obstruction-map",
      [](dish::Request& request) {
        // Calling the mutable accessor is enough to select this request kind; the message itself
        // needs no fields.
        if (request.request_case() != dish::Request::kDishGetObstructionMap) request.mutable_dish_get_obstruction_map();
      },
      response);
  // An old-API result counts as failure here: unlike a status poll, there is no short form of a
  // map.
  if (result != kRpcAnswered) return false;
  if (response.response_case() != dish::Response::kDishGetObstructionMap) {
    RTC_LOG(LS_WARNING) << "Response has no dish_get_obstruction_map field";
    return false;
  }
  const dish::DishGetObstructionMapResponse& answer = response.dish_get_obstruction_map();
  const uint32_t rows = answer.num_rows();
  const uint32_t cols = answer.num_cols();
  // Must be refused on its own: 0x5 with an empty cell list would pass the length check below,
  // since 0 equals 0.
  if (rows == 0 || cols == 0) {
    RTC_LOG(LS_WARNING) << "Obstruction map has zero dimensions on " << adapter.guid;
    return false;
  }
  // Each side is capped separately, so 1024x1024 passes while 1025x1 is refused despite its few
  // cells.
  if (rows > kMaxMapSide || cols > kMaxMapSide) {
    RTC_LOG(LS_ERROR) << "Obstruction map dimensions " << rows << "x" << cols << " exceed sanity cap on "
                      << adapter.guid;
    return false;
  }
  const uint64_t cells = static_cast<uint64_t>(rows) * cols;
  // Rows are not delimited in the list, so only an exact length makes row * cols + col a valid
  // index. A 60x60 map needs 3600 cells.
  if (static_cast<uint64_t>(answer.snr_size()) != cells) {
    RTC_LOG(LS_WARNING) << "Obstruction map snr length " << answer.snr_size() << " != " << rows << "*" << cols
                        << " on " << adapter.guid;
    return false;
  }
  map.snr.clear();
  map.snr.reserve(static_cast<size_t>(cells));
  for (const float value : answer.snr()) map.snr.push_back(NormalisedCell(value));
  map.num_rows = rows;
  map.num_cols = cols;
  map.max_theta_deg = answer.max_theta_deg();
  map.reference_frame = FrameName(answer.reference_frame());
  return true;
}

void StarlinkStats::StoreObstructionMap(const std::string& guid, ObstructionMapCache map) {
  rtc::CritScope lock(&lock_);
  obstruction_maps_[guid] = std::move(map);
}

// The lock is held for the whole build because `map` refers into the store, where a new map could
// replace it.
Json::Value StarlinkStats::getObstructionMapForNetwork(const std::string& guid) {
  rtc::CritScope lock(&lock_);
  auto found = obstruction_maps_.find(guid);
  if (found == obstruction_maps_.end()) return Json::Value();
  const ObstructionMapCache& map = found->second;
  // One append per cell: an array is a tree of its indexes, so sizing it first and assigning
  // would look every index up twice.
  Json::Value snr(Json::arrayValue);
  for (const float cell : map.snr) snr.append(Json::Value(static_cast<double>(cell)));
  Json::Value json(Json::objectValue);
  json["snr"] = std::move(snr);
  json["num_rows"] = Json::UInt(map.num_rows);
  json["num_cols"] = Json::UInt(map.num_cols);
  json["captured_az_deg"] = static_cast<double>(map.captured_az_deg);
  json["captured_el_deg"] = static_cast<double>(map.captured_el_deg);
  json["captured_at_ms"] = Json::Int64(map.captured_at_ms);
  json["reference_frame"] = map.reference_frame;
  json["max_theta_deg"] = static_cast<double>(map.max_theta_deg);
  // Both times must come from the same monotonic clock. Captured at 5000 and read at 7500 gives
  // 2500; a negative difference is reported as 0.
  const int64_t age = rtc::TimeMillis() - map.captured_at_ms;
  json["age_ms"] = Json::Int64(age > 0 ? age : 0);
  return json;
}

// On false the output is left untouched, so the caller must test the result before reading it. The
// pointer must not be null.
bool StarlinkStats::getObstructionMapCaptureTime(const std::string& guid, int64_t* captured_at_ms) {
  rtc::CritScope lock(&lock_);
  auto found = obstruction_maps_.find(guid);
  if (found == obstruction_maps_.end()) return false;
  *captured_at_ms = found->second.captured_at_ms;
  return true;
}

// Touches the map store only; the guid's status record and back-off counts stay.
void StarlinkStats::clearObstructionMapForNetwork(const std::string& guid) {
  rtc::CritScope lock(&lock_);
  auto found = obstruction_maps_.find(guid);
  if (found == obstruction_maps_.end()) return;
  RTC_LOG(LS_INFO) << "Clearing cached obstruction map for network " << guid;
  obstruction_maps_.erase(found);
}

}  // namespace brevanto
