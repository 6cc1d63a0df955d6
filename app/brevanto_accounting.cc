// Migration of the stored accounting record between its versions.

#include "app/brevanto.h"

namespace brevanto {

// No record version is migrated yet: every record is declined and kept as it is.
bool Brevanto::upgradeAccountingVersion(const Json::Value&, Json::Value&) { return false; }

}  // namespace brevanto
