// The sharing identity handed to the sharing controller.

#include "app/engine/brevanto.h"

namespace brevanto {

// The identity (user id, teams) is built from the account data, which the account flow
// provides; until it does, the controller keeps the identity it has.
void Brevanto::updateNetworkSharingUserData() {}

}  // namespace brevanto
