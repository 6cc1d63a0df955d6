#ifndef APP_API_LOCAL_USER_ADMISSION_H_
#define APP_API_LOCAL_USER_ADMISSION_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace brevanto {

struct PeerSocketOwner;

// Decides which local users may use the local API. The engine may run privileged (the tunnel
// host runs as root), and the Host and Origin checks keep web pages out but not local
// programs; so every accepted connection is traced to the user that owns the connecting
// socket, and only root, the engine's own user and members of one group are served. The
// others get 403 to every request, before any WebSocket upgrade.
//
// Process-wide: all members are static. The policy may be set from any thread and applies
// to connections accepted afterwards; the per-connection calls run on "ws-srv".
class LocalUserAdmission {
 public:
  struct Policy {
    // False admits every local user (development only).
    bool checkUsers = true;
    // The engine's own user, admitted besides root.
    uint32_t ownUid = 0;
    // Members of this group are admitted; none when the group does not exist.
    std::optional<uint32_t> group;
    // The group's name, for log lines.
    std::string groupName;
  };

  // Whether `uid` belongs to `gid`, as primary or supplementary group.
  using GroupMembership = std::function<bool(uint32_t uid, uint32_t gid)>;
  // Finds the owner of the far end of connection `fd`; false with a reason when it cannot.
  using PeerLookup = std::function<bool(int fd, PeerSocketOwner* owner, std::string* error)>;

  // The policy in force until setPolicy: users checked, this process's effective user, no
  // group.
  static Policy DefaultPolicy();
  // Logs a warning when it turns the check off.
  static void setPolicy(const Policy& policy);
  static Policy policy();

  // Whether `uid` may use the API under `policy`; `is_member` is asked only for users that
  // are neither root nor the engine's own.
  static bool UserPermitted(uint32_t uid, const Policy& policy, const GroupMembership& is_member);
  // Group membership from the user database: the user's primary group, or a supplementary
  // group listed for the user's name. False for a uid the database does not know.
  static bool IsGroupMember(uint32_t uid, uint32_t gid);

  // Decides a connection the server has just accepted, `connection` being its library
  // handle and `fd` its socket. Refusals are logged with the uid (or why none was found)
  // and remembered until the connection goes. True when admitted.
  static bool OnConnectionAccepted(const void* connection, int fd);
  // True for a connection that OnConnectionAccepted refused.
  static bool IsRefused(const void* connection);
  static void OnConnectionDestroyed(const void* connection);
  // Forgets every connection (a new library context starts without any).
  static void ForgetConnections();

  // Tests: replace the kernel lookup and the user database; empty functions restore them.
  static void setPeerLookupForTesting(PeerLookup lookup);
  static void setGroupMembershipForTesting(GroupMembership membership);
};

}  // namespace brevanto

#endif  // APP_API_LOCAL_USER_ADMISSION_H_
