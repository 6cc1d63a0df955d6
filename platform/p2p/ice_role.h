#ifndef PLATFORM_P2P_ICE_ROLE_H_
#define PLATFORM_P2P_ICE_ROLE_H_

namespace cricket {

// Which end of a connectivity check decides the pair that carries the traffic: the client
// lets the server decide, so it takes the controlled role.
enum IceRole { ICEROLE_CONTROLLING = 0, ICEROLE_CONTROLLED, ICEROLE_UNKNOWN };

}  // namespace cricket

#endif  // PLATFORM_P2P_ICE_ROLE_H_
