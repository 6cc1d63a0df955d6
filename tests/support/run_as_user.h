#ifndef TESTS_SUPPORT_RUN_AS_USER_H_
#define TESTS_SUPPORT_RUN_AS_USER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace brevanto_test {

// A user and group that no system account is expected to have, for clients that must not be
// root nor the test's own user.
constexpr uint32_t kUnprivilegedUid = 54321;
constexpr uint32_t kUnprivilegedGid = 54321;

// True when the test may act as another user (it runs as root).
bool CanRunAsOtherUser();

// Runs `body` in a forked child whose real, effective and saved user and group are `uid`
// and `gid`, without supplementary groups, and returns what `body` returned. nullopt when
// the child could not change its user, ended without an answer, or took longer than
// `timeout` (it is killed then). The child only runs `body`, which should keep to plain
// system calls: the test's other threads do not exist in it.
std::optional<int> RunAsUser(uint32_t uid, uint32_t gid, const std::function<int()>& body,
                             std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace brevanto_test

#endif  // TESTS_SUPPORT_RUN_AS_USER_H_
