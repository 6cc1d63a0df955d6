#ifndef APP_CONNECT_AUTO_CONNECT_RANKING_H_
#define APP_CONNECT_AUTO_CONNECT_RANKING_H_

#include <json/value.h>

namespace brevanto {

// The orders of automatic server selection. Each is true when `a` ranks before `b`; numeric
// keys that are absent read as 0.

// Nearer ("distance") first.
bool compare_dcTest_closest(const Json::Value* a, const Json::Value* b);
// Faster ("testAve") first.
bool compare_dcTest_testSort(const Json::Value& a, const Json::Value& b);
// Larger "weight", then larger "dc_weight", then smaller "unifiedMetric" first.
bool compare_dcTest_byDcWeight(Json::Value a, Json::Value b);
// The final order: a result before none, a figure at most 0.99 before a larger one, then larger
// "weight", "dc_weight" and "feature_preference", then smaller "testAve" plus
// "latency_adjustment".
bool compare_standard_testSort(const Json::Value& a, const Json::Value& b);

}  // namespace brevanto

#endif  // APP_CONNECT_AUTO_CONNECT_RANKING_H_
