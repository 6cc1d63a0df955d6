// The shared namespace harness removes what it made, and only that.
#include "support/netns_harness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace brevanto_test {
namespace {

bool NamespaceExists(const std::string& name) { return std::filesystem::exists("/run/netns/" + name); }

ino_t CurrentNamespace() {
  struct stat st {};
  if (stat("/proc/thread-self/ns/net", &st) != 0) return 0;
  return st.st_ino;
}

TEST(NetnsHarnessTest, RemovesItsNamespacesAndLeavesAnotherRunsAlone) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  std::string first_name;
  std::string second_name;
  {
    NetnsHarness first;
    TwoPathNetwork network;
    ASSERT_TRUE(BuildTwoPathNetwork(first, &network)) << first.error();
    first_name = network.client;
    {
      // A second harness of the same, live process keeps its hands off the first one's.
      NetnsHarness second;
      EXPECT_NE(second.prefix(), first.prefix());
      second_name = second.AddNamespace("other");
      ASSERT_FALSE(second_name.empty()) << second.error();
      EXPECT_TRUE(NamespaceExists(network.client));
      EXPECT_TRUE(NamespaceExists(network.server));
    }
    EXPECT_FALSE(NamespaceExists(second_name));
    EXPECT_TRUE(NamespaceExists(first_name));
  }
  EXPECT_FALSE(NamespaceExists(first_name));
}

TEST(NetnsHarnessTest, RemovesWhatADeadRunLeftBehind) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  // A child builds a namespace and dies without running any destructor, as a crash would.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    auto* leaked = new NetnsHarness();
    const std::string name = leaked->AddNamespace("left");
    (void)!write(pipe_fds[1], name.data(), name.size());
    _exit(name.empty() ? 1 : 0);
  }
  close(pipe_fds[1]);
  char buffer[128] = {};
  const ssize_t n = read(pipe_fds[0], buffer, sizeof(buffer) - 1);
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_GT(n, 0);
  const std::string leftover(buffer, static_cast<size_t>(n));
  ASSERT_TRUE(NamespaceExists(leftover));

  NetnsHarness next;
  EXPECT_FALSE(NamespaceExists(leftover)) << leftover << " outlived its dead run";
}

TEST(NetnsHarnessTest, ScopedNetnsReturnsToTheNamespaceItCameFrom) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  NetnsHarness harness;
  const std::string ns = harness.AddNamespace("scoped");
  ASSERT_FALSE(ns.empty()) << harness.error();
  const ino_t before = CurrentNamespace();
  {
    ScopedNetns scope(ns);
    ASSERT_TRUE(scope.entered());
    EXPECT_NE(CurrentNamespace(), before);
  }
  EXPECT_EQ(CurrentNamespace(), before);

  ScopedNetns missing(harness.prefix() + "absent");
  EXPECT_FALSE(missing.entered());
  EXPECT_EQ(CurrentNamespace(), before);
}

TEST(NetnsHarnessTest, AMountedSysfsShowsTheNamespacesDevicesAndGoesWithTheHarness) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  std::string mount;
  {
    NetnsHarness harness;
    const std::string ns = harness.AddNamespace("sysfs");
    ASSERT_FALSE(ns.empty()) << harness.error();
    ASSERT_TRUE(harness.Ip(ns, "link add d7 type veth peer name d8")) << harness.error();
    mount = harness.MountSysfs(ns);
    ASSERT_FALSE(mount.empty()) << harness.error();
    EXPECT_TRUE(std::filesystem::exists(mount + "/class/net/d7"));
    EXPECT_TRUE(std::filesystem::exists(mount + "/class/net/lo"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(mount + "/class/net"),
                            std::filesystem::directory_iterator()),
              3)
        << "only the namespace's own devices";
  }
  EXPECT_FALSE(std::filesystem::exists(mount));
}

TEST(NetnsHarnessTest, RemovesAMountADeadRunLeftBehind) {
  BREVANTO_SKIP_WITHOUT_NET_ADMIN();
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    auto* leaked = new NetnsHarness();
    const std::string ns = leaked->AddNamespace("mounted");
    const std::string mount = ns.empty() ? std::string() : leaked->MountSysfs(ns);
    (void)!write(pipe_fds[1], mount.data(), mount.size());
    _exit(mount.empty() ? 1 : 0);
  }
  close(pipe_fds[1]);
  char buffer[256] = {};
  const ssize_t n = read(pipe_fds[0], buffer, sizeof(buffer) - 1);
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_GT(n, 0);
  const std::string leftover(buffer, static_cast<size_t>(n));
  // The mount may already be gone here: a harness of another test program that started in
  // the meantime removes it just as this one does.
  NetnsHarness next;
  EXPECT_FALSE(std::filesystem::exists(leftover)) << leftover << " outlived its dead run";
}

}  // namespace
}  // namespace brevanto_test
