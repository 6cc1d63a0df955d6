#include "app/stats/session_stats.h"

namespace brevanto {

void SessionStats::RecordStats(const std::string&) {}

}  // namespace brevanto
