// The interface is a pure view: connections are owned elsewhere (as their implementation)
// and never deleted through it.
#include "webrtc/connection_interface.h"

#include <iterator>
#include <type_traits>

namespace brevanto {

static_assert(std::is_abstract_v<ConnectionInterface>);
static_assert(!std::has_virtual_destructor_v<ConnectionInterface>);
static_assert(!std::is_destructible_v<ConnectionInterface>, "no delete through the interface");
static_assert(std::size(CONN_USAGE_STEPS) == 5 && CONN_USAGE_STEPS[4] == 1.0, "index 4 is full usage");

}  // namespace brevanto
