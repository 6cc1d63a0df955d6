// A child process saves the settings in a loop and is killed at a random moment; the next
// start must find the document of the last completed save, or of the one in flight, and
// never lose or corrupt it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/secret_encryption.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "support/temp_dir.h"

namespace brevanto {
namespace {

constexpr char kCounter[] = "save_counter";
constexpr int kRounds = 10;

int64_t Counter(settings* store) {
  rtc::CritScope cs(&store->_lock);
  return (*store)[brevantosettings::DEV_SETTINGS][kCounter].asInt64();
}

// The child's side: saves a growing counter until it is killed, and reports each save that
// completed (a failed one as a negative counter).
[[noreturn]] void SaveUntilKilled(const std::string& path, int report_fd) {
  settings* store = settings::Instance(path);
  int64_t counter = Counter(store);
  {
    // Large enough that a kill often lands inside a write.
    rtc::CritScope cs(&store->_lock);
    (*store)[brevantosettings::DEV_SETTINGS]["payload"] = std::string(32 * 1024, 'p');
  }
  for (;;) {
    {
      rtc::CritScope cs(&store->_lock);
      (*store)[brevantosettings::DEV_SETTINGS][kCounter] = ++counter;
    }
    int64_t report = store->savePersistent() ? counter : -counter;
    if (write(report_fd, &report, sizeof(report)) != sizeof(report)) _exit(1);
  }
}

// Collects the child's reports until `timeout` passes, `enough` reports are in (0: no
// limit) or the child's end of the pipe closes; true when it closed.
bool ReadReports(int fd, std::chrono::milliseconds timeout, size_t enough, std::vector<int64_t>* reports) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string pending;
  while (enough == 0 || reports->size() < enough) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) return true;
    pending.append(buffer, static_cast<size_t>(n));
    for (; pending.size() >= sizeof(int64_t); pending.erase(0, sizeof(int64_t))) {
      int64_t value;
      memcpy(&value, pending.data(), sizeof(value));
      reports->push_back(value);
    }
  }
  return false;
}

TEST(SettingsCrashSafetyTest, KilledWhileSavingReopensTheLastOrTheNextDocument) {
  brevanto_test::TempDir dir;
  const std::string path = dir.File("settings.txt");
  setCryptoKeyFolder(dir.File("keys"));
  ASSERT_TRUE(secureEncryptString("make the key once").isObject());
  {
    settings* store = settings::Instance(path);
    rtc::CritScope cs(&store->_lock);
    (*store)[brevantosettings::DEV_SETTINGS][kCounter] = 0;
  }
  ASSERT_TRUE(settings::Instance()->savePersistent());
  settings::Deinit();

  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  int64_t on_disk = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // The test program is single-threaded here, so the child may go on without exec.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      SaveUntilKilled(path, fds[1]);
    }
    close(fds[1]);

    // After the first completed save, let the child go on for a random moment.
    std::vector<int64_t> reports;
    if (!ReadReports(fds[0], std::chrono::seconds(20), 1, &reports)) {
      ReadReports(fds[0], std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 30)(random)), 0, &reports);
    }
    kill(child, SIGKILL);
    while (!ReadReports(fds[0], std::chrono::seconds(20), 0, &reports)) {
    }
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_FALSE(reports.empty()) << "the child saved nothing";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself";
    for (int64_t report : reports) ASSERT_GT(report, 0) << "a save failed in the child";
    const int64_t last_saved = reports.back();
    EXPECT_EQ(reports.front(), on_disk + 1) << "the child started from the document on disk";

    settings* store = settings::Instance(path);
    on_disk = Counter(store);
    EXPECT_TRUE(on_disk == last_saved || on_disk == last_saved + 1)
        << "reopened " << on_disk << " after the save of " << last_saved << " completed";
    settings::Deinit();
  }
}

}  // namespace
}  // namespace brevanto
