// What a usage database file looks like after its process is killed at any moment: while it
// writes batches in transactions, while it upgrades an older file, and while it copies its
// working copy back. The writing is done by a child program that the test kills.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "app/usage/brevanto_db.h"
#include "app/usage/usage_db_test_support.h"
#include "support/build_program.h"
#include "support/temp_dir.h"

extern char** environ;

namespace brevanto {
namespace {

using brevanto_test::FixtureRows;
using brevanto_test::IntegrityCheck;
using brevanto_test::RawDb;
using brevanto_test::StoredVersion;
using brevanto_test::TempDir;

// The writer program, run with its standard output read by the test.
class WriterChild {
 public:
  explicit WriterChild(const std::vector<std::string>& args) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    const std::string program = brevanto_test::BuildProgramPath("brevanto_test_usage_writer");
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    out_fd_ = pipe_fds[0];
  }
  ~WriterChild() {
    Kill();
    if (out_fd_ >= 0) close(out_fd_);
  }

  bool started() const { return pid_ > 0; }
  const std::string& out() const { return out_; }

  // Reads the child's output until it holds `text` `count` times; false when the child ends
  // first or 30 s pass.
  bool WaitFor(const std::string& text, int count = 1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Occurrences(text) < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd = {out_fd_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      const ssize_t n = read(out_fd_, chunk, sizeof(chunk));
      if (n <= 0) return Occurrences(text) >= count;
      out_.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }
  // Kills the child at once and reaps it.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Waits for the child's end; its exit status, or -1 after a signal or 30 s.
  int Wait() {
    WaitFor("\x01never");
    int status = 0;
    const pid_t pid = std::exchange(pid_, -1);
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

 private:
  int Occurrences(const std::string& text) const {
    int n = 0;
    for (size_t at = out_.find(text); at != std::string::npos; at = out_.find(text, at + 1)) ++n;
    return n;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string out_;
};

// The batches in `path` that are not whole, as "run/batch: rows of size", and the batches of
// `run` up to `committed` that are missing.
std::vector<std::string> BrokenBatches(const std::string& path, int run, int committed) {
  RawDb db(path, SQLITE_OPEN_READONLY);
  const std::string batch = "json_extract(result, '$.run') || '/' || json_extract(result, '$.batch')";
  std::vector<std::string> broken = db.Column(
      "SELECT " + batch + " || ': ' || count(*) || ' of ' || max(json_extract(result, '$.size'))"
      " FROM speedtest_results WHERE json_extract(result, '$.kind') = 'batch'"
      " GROUP BY " + batch + " HAVING count(*) != max(json_extract(result, '$.size'))");
  for (int number = 1; number <= committed; ++number) {
    const std::string name = std::to_string(run) + "/" + std::to_string(number);
    if (db.Int("SELECT count(*) FROM speedtest_results WHERE json_extract(result, '$.kind') = 'batch' AND " + batch +
               " = '" + name + "'") <= 0) {
      broken.push_back(name + ": committed but missing");
    }
  }
  return broken;
}

// Opens `path` as the engine would after the kill: it comes up at the current version.
void ExpectReopens(const std::string& path) {
  BrevantoDb::Init(rtc::Pathname(path), rtc::Pathname());
  EXPECT_NE(BrevantoDb::_instance.load()->db(), nullptr);
  BrevantoDb::Deinit();
  EXPECT_EQ(StoredVersion(path), 25);
  EXPECT_EQ(IntegrityCheck(path), "ok");
}

class UsageDbCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const unsigned seed = std::random_device()();
    random_.seed(seed);
    RecordProperty("seed", std::to_string(seed));
    std::printf("seed %u\n", seed);
  }
  int Between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  TempDir dir_;
  std::mt19937 random_;
};

TEST_F(UsageDbCrashTest, AKillWhileWritingLosesNoCommittedBatchAndSplitsNone) {
  const std::string file = dir_.File("sql.db");
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int committed = Between(1, 12);
    {
      WriterChild child({"--db", file, "--run", std::to_string(round), "--batch-size", "40"});
      ASSERT_TRUE(child.started());
      ASSERT_TRUE(child.WaitFor("committed ", committed)) << child.out();
      child.Kill();
    }
    ASSERT_EQ(IntegrityCheck(file), "ok");
    EXPECT_EQ(BrokenBatches(file, round, committed), std::vector<std::string>());
    ExpectReopens(file);
  }
}

TEST_F(UsageDbCrashTest, AKillDuringAnUpgradeKeepsTheOldVersionAndTheNextStartUpgrades) {
  const std::vector<std::string> pauses = {
      "upgrading brevanto db from version 1 to version 2",
      "upgrading brevanto db from version 18 to version 19",
      "upgrading brevanto db from version 24 to version 25",
      "set version to 25",
  };
  for (const std::string& pause : pauses) {
    SCOPED_TRACE(pause);
    TempDir folder;
    const std::string file = folder.File("sql.db");
    ASSERT_NO_FATAL_FAILURE(brevanto_test::WriteVersionOneFixture(file));
    const std::vector<std::string> rows = FixtureRows(file);
    {
      WriterChild child({"--db", file, "--mode", "open", "--pause-at", pause});
      ASSERT_TRUE(child.started());
      ASSERT_TRUE(child.WaitFor("paused")) << child.out();
      child.Kill();
    }
    EXPECT_EQ(IntegrityCheck(file), "ok");
    EXPECT_EQ(StoredVersion(file), 1);
    EXPECT_EQ(FixtureRows(file), rows);

    WriterChild again({"--db", file, "--mode", "open"});
    ASSERT_TRUE(again.started());
    EXPECT_EQ(again.Wait(), 0) << again.out();
    EXPECT_EQ(StoredVersion(file), 25);
    EXPECT_EQ(FixtureRows(file), rows);
    EXPECT_EQ(IntegrityCheck(file), "ok");
  }
}

TEST_F(UsageDbCrashTest, AKillWhileCopyingLeavesBothFilesWhole) {
  const std::string persistent = dir_.File("sql.db");
  const std::string temp = dir_.File("work.db");
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Every other start makes the working copy afresh from the persistent file.
    if (round % 2 == 1) {
      for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(temp + suffix);
    }
    const int committed = Between(1, 8);
    {
      WriterChild child({"--db", persistent, "--temp", temp, "--mode", "copy", "--run", std::to_string(round),
                         "--batch-size", "20"});
      ASSERT_TRUE(child.started());
      ASSERT_TRUE(child.WaitFor("committed ", committed)) << child.out();
      child.Kill();
    }
    for (const std::string& file : {persistent, temp}) {
      SCOPED_TRACE(file);
      ASSERT_EQ(IntegrityCheck(file), "ok");
      EXPECT_EQ(StoredVersion(file), 25);
      EXPECT_EQ(BrokenBatches(file, round, committed), std::vector<std::string>());
    }
  }
  ExpectReopens(persistent);
}

}  // namespace
}  // namespace brevanto
