#include "networksharing/sharing_uuid.h"

#include "rtc_base/helpers.h"

namespace networksharing {

std::string generateUuid() { return rtc::CreateRandomUuid(); }

}  // namespace networksharing
