// The login helper: started from the user's autostart entry at log-in, it starts the
// application installed beside it and quits. Installed as
// <prefix>/libexec/brevanto/brevanto_login_helper, it starts <prefix>/bin/brevanto_app. The
// path is worked out from the helper's own path as text only; the application is started
// detached, in a session of its own, and not waited for. The helper logs nothing and always
// exits 0.
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <string>

extern char** environ;

namespace {

constexpr int kComponentsToRemove = 3;  // brevanto_login_helper, brevanto, libexec
constexpr char kApplication[] = "/bin/brevanto_app";

std::string OwnPath() {
  std::string buffer(4096, '\0');
  const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (length <= 0 || static_cast<size_t>(length) >= buffer.size()) return std::string();
  buffer.resize(static_cast<size_t>(length));
  return buffer;
}

// The path without its last component ("/a/b" gives "/a", "/a" gives "").
std::string RemoveLastComponent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

int main() {
  std::string prefix = OwnPath();
  if (prefix.empty()) return 0;
  for (int i = 0; i < kComponentsToRemove; ++i) prefix = RemoveLastComponent(prefix);
  const std::string application = prefix + kApplication;

  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) return 0;
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  char* const argv[] = {const_cast<char*>(application.c_str()), nullptr};
  pid_t child = 0;
  posix_spawn(&child, application.c_str(), nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  return 0;
}
