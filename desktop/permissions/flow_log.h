#ifndef DESKTOP_PERMISSIONS_FLOW_LOG_H_
#define DESKTOP_PERMISSIONS_FLOW_LOG_H_

#include <string>

namespace brevanto::desktop {

// BVLog, for sources that also see the web view host's interfaces (whose CrashReporter
// shares its name with the crash wrapper's base).
void FlowLog(const std::string& line);

}  // namespace brevanto::desktop

#endif  // DESKTOP_PERMISSIONS_FLOW_LOG_H_
