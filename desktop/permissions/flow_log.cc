/*
 * Passes each line unchanged to BVLog, behind a header without crash-reporter types.
 */
#include "desktop/permissions/flow_log.h"

#include "desktop/crash/brevanto_sentry.h"

namespace brevanto::desktop {

void FlowLog(const std::string& line) { BVLog(line); }

}  // namespace brevanto::desktop
