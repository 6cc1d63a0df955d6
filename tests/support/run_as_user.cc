/*
 * Forks a child that gives up root, runs the body and sends its int result back through a pipe,
 * while the parent waits against a deadline. Only a complete int counts as an answer; the child is
 * reaped in either case.
 */
#include "support/run_as_user.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace brevanto_test {

bool CanRunAsOtherUser() { return geteuid() == 0; }

std::optional<int> RunAsUser(uint32_t uid, uint32_t gid, const std::function<int()>& body,
                             std::chrono::milliseconds timeout) {
  int answer[2];
  if (pipe2(answer, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t child = fork();
  if (child < 0) {
    close(answer[0]);
    close(answer[1]);
    return std::nullopt;
  }
  if (child == 0) {
    close(answer[0]);
    // The user id goes last, since without root the process could no longer change its groups.
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) _exit(125);
    const int result = body();
    const ssize_t written = write(answer[1], &result, sizeof(result));
    // _exit skips the exit handlers and stdio buffers copied from the test program.
    _exit(written == static_cast<ssize_t>(sizeof(result)) ? 0 : 124);
  }
  // With the parent's write end closed, a child that dies unanswered shows up as end of file.
  close(answer[1]);

  std::optional<int> result;
  int value = 0;
  size_t have = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (have < sizeof(value)) {
    // Recomputed every round, so interrupted polls and partial reads do not extend the timeout.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd p = {answer[0], POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = read(answer[0], reinterpret_cast<char*>(&value) + have, sizeof(value) - have);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  if (have == sizeof(value)) result = value;
  close(answer[0]);
  // Without an answer the body may still be running, and waitpid would block on it.
  if (!result) kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

}  // namespace brevanto_test
