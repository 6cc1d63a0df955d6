#include "app/location.h"

namespace brevanto {

Location* Location::Instance = nullptr;

}  // namespace brevanto
