/*
 * Decides by operating-system user whether an accepted local connection may use the API, and
 * remembers the ones it turned away. OnConnectionAccepted finds the uid at the other end of the
 * socket and tests it with UserPermitted, which falls back on IsGroupMember for users other than
 * root and the engine's own. A refused handle stays in a set that IsRefused reads, until
 * OnConnectionDestroyed or ForgetConnections removes it. All of this shares one process-wide state
 * under one mutex that is not recursive, so a lookup or membership function must not call back
 * into the methods that lock it.
 */
#include "app/api/local_user_admission.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/api/peer_credentials.h"
#include "procinfo/sock_diag.h"
#include "rtc_base/logging.h"

namespace brevanto {

namespace {

constexpr uint32_t kRootUid = 0;
// The user database's answers are small; a buffer that does not fit is grown up to this.
constexpr size_t kMaxUserRecordBytes = 1 << 20;
constexpr size_t kUserRecordBytes = 16384;
// Users in more groups than this are checked against this many.
constexpr int kMaxGroupsChecked = 65536;

struct AdmissionState {
  std::mutex mutex;
  LocalUserAdmission::Policy policy = LocalUserAdmission::DefaultPolicy();  // guarded by mutex
  LocalUserAdmission::PeerLookup lookup;                                    // guarded by mutex
  LocalUserAdmission::GroupMembership membership;                           // guarded by mutex
  rtc::SockDiag diag;                                                       // guarded by mutex
  // Handles are compared as addresses and never dereferenced. Only refusals are stored, so a
  // connection that was never seen here counts as not refused.
  std::unordered_set<const void*> refused;                                  // guarded by mutex
};

AdmissionState& State() {
  // Allocated once and never destroyed, so connections that close while the process exits still
  // find a valid mutex.
  static auto* state = new AdmissionState();
  return *state;
}

// Who may connect, for the refusal line.
std::string PermittedUsers(const LocalUserAdmission::Policy& policy) {
  std::string text = "only root";
  if (policy.ownUid != kRootUid) text += ", uid " + std::to_string(policy.ownUid);
  if (policy.group) return text + " and members of group \"" + policy.groupName + "\" may use it";
  text += " may use it";
  if (!policy.groupName.empty()) text += " (there is no group \"" + policy.groupName + "\")";
  return text;
}

}  // namespace

LocalUserAdmission::Policy LocalUserAdmission::DefaultPolicy() {
  Policy policy;
  policy.ownUid = geteuid();
  return policy;
}

void LocalUserAdmission::setPolicy(const Policy& policy) {
  if (!policy.checkUsers) {
    RTC_LOG(LS_WARNING) << "The local API admits every local user: any program on this machine may control the "
                           "engine. Use this for development only.";
  }
  AdmissionState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Applies to connections accepted from now on; earlier decisions are not revisited.
  state.policy = policy;
}

LocalUserAdmission::Policy LocalUserAdmission::policy() {
  AdmissionState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.policy;
}

bool LocalUserAdmission::UserPermitted(uint32_t uid, const Policy& policy, const GroupMembership& is_member) {
  // Root and the engine's own uid pass without a group lookup, so a failing user database cannot
  // lock them out. Anyone else needs a policy with a group and must belong to it.
  if (!policy.checkUsers || uid == kRootUid || uid == policy.ownUid) return true;
  return policy.group && is_member && is_member(uid, *policy.group);
}

bool LocalUserAdmission::IsGroupMember(uint32_t uid, uint32_t gid) {
  std::vector<char> buffer(kUserRecordBytes);
  struct passwd entry;
  struct passwd* found = nullptr;
  int result;
  while ((result = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < kMaxUserRecordBytes) {
    // Doubles from 16384 bytes to 1 MiB at most, in six steps. The strings in `entry` point into
    // this buffer, so it must stay alive and unchanged until the group lookups below are done.
    buffer.resize(buffer.size() * 2);
  }
  // An unknown uid and a failed lookup both count as not a member, so errors lead to refusal.
  if (result != 0 || !found) return false;
  if (entry.pw_gid == gid) return true;

  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // A user in 100 groups overflows the 64 slots; the call then fails and sets `count` to 100 for
  // the second try.
  if (getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
    // `count` now holds the number the user has.
    count = std::min(count, kMaxGroupsChecked);
    groups.resize(static_cast<size_t>(count));
    if (getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) return false;
  }
  // Cuts off the unused slots. They hold zeros, which would otherwise match a search for group 0.
  groups.resize(static_cast<size_t>(std::max(count, 0)));
  return std::find(groups.begin(), groups.end(), static_cast<gid_t>(gid)) != groups.end();
}

bool LocalUserAdmission::OnConnectionAccepted(const void* connection, int fd) {
  AdmissionState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  // A handle may be reused once its connection has gone.
  state.refused.erase(connection);
  if (!state.policy.checkUsers) return true;

  PeerSocketOwner owner;
  std::string error;
  // The lock stays held during the lookup because `diag` is shared by all connections.
  const bool found =
      state.lookup ? state.lookup(fd, &owner, &error) : LookupPeerSocketOwner(&state.diag, fd, &owner, &error);
  if (!found) {
    RTC_LOG(LS_WARNING) << "Local API: refused a connection whose user cannot be told: " << error;
    // The refusal is recorded as well as returned, so that later IsRefused calls for this handle
    // agree with it.
    state.refused.insert(connection);
    return false;
  }
  const GroupMembership& membership = state.membership ? state.membership : GroupMembership(IsGroupMember);
  if (UserPermitted(owner.uid, state.policy, membership)) return true;
  RTC_LOG(LS_WARNING) << "Local API: refused uid " << owner.uid << ": " << PermittedUsers(state.policy);
  state.refused.insert(connection);
  return false;
}

bool LocalUserAdmission::IsRefused(const void* connection) {
  AdmissionState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.refused.count(connection) != 0;
}

void LocalUserAdmission::OnConnectionDestroyed(const void* connection) {
  AdmissionState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.refused.erase(connection);
}

void LocalUserAdmission::ForgetConnections() {
  AdmissionState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.refused.clear();
}

void LocalUserAdmission::setPeerLookupForTesting(PeerLookup lookup) {
  AdmissionState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.lookup = std::move(lookup);
}

void LocalUserAdmission::setGroupMembershipForTesting(GroupMembership membership) {
  AdmissionState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.membership = std::move(membership);
}

}  // namespace brevanto
