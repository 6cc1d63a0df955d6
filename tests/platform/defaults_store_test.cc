#include "foundation/defaults_store.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "rtc_base/logging.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace foundation {
namespace {

using brevanto_test::ReadFileText;
using brevanto_test::TempDir;
using brevanto_test::WriteFileText;

constexpr char kDomain[] = "group.com.brevanto.test";

bool ParsesAsObject(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  return reader->parse(text.data(), text.data() + text.size(), &value, nullptr) && value.isObject();
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Waits (bounded) for a child and gives its exit status, or -1.
int WaitForChild(pid_t pid) {
  for (int i = 0; i < 3000; ++i) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

TEST(DefaultsStoreTest, EveryTypeRoundTripsThroughTheFile) {
  TempDir dir;
  const std::string text = "Grüße, 日本語, emoji 🚀, quote \" and line\nbreak";
  const Json::Value array = [] {
    Json::Value a(Json::arrayValue);
    a.append(1);
    a.append("zwei");
    a.append(Json::Value(Json::objectValue))["drei"] = Json::Value();
    return a;
  }();
  const Json::Value object = [] {
    Json::Value o(Json::objectValue);
    o["nested"]["list"].append(true);
    o["nested"]["ünïcode"] = "värde";
    return o;
  }();
  struct Case {
    const char* key;
    std::function<bool(DefaultsStore&)> write;
    std::function<void(const DefaultsStore&)> check;
  };
  const std::vector<Case> cases = {
      {"bool", [](DefaultsStore& s) { return s.setBool("bool", true) && s.setBool("false", false); },
       [](const DefaultsStore& s) {
         EXPECT_EQ(s.getBool("bool"), true);
         EXPECT_EQ(s.getBool("false"), false);
       }},
      {"int64 extremes",
       [](DefaultsStore& s) {
         return s.setInt64("min", std::numeric_limits<int64_t>::min()) &&
                s.setInt64("max", std::numeric_limits<int64_t>::max()) && s.setInt64("minus one", -1);
       },
       [](const DefaultsStore& s) {
         EXPECT_EQ(s.getInt64("min"), std::numeric_limits<int64_t>::min());
         EXPECT_EQ(s.getInt64("max"), std::numeric_limits<int64_t>::max());
         EXPECT_EQ(s.getInt64("minus one"), -1);
       }},
      {"double",
       [](DefaultsStore& s) {
         return s.setDouble("tenth", 0.1) && s.setDouble("tiny", std::numeric_limits<double>::denorm_min()) &&
                s.setDouble("huge", -1.7976931348623157e308);
       },
       [](const DefaultsStore& s) {
         EXPECT_EQ(s.getDouble("tenth"), 0.1);
         EXPECT_EQ(s.getDouble("tiny"), std::numeric_limits<double>::denorm_min());
         EXPECT_EQ(s.getDouble("huge"), -1.7976931348623157e308);
       }},
      {"text", [&text](DefaultsStore& s) { return s.setString("text", text) && s.setString("empty", ""); },
       [&text](const DefaultsStore& s) {
         EXPECT_EQ(s.getString("text"), text);
         EXPECT_EQ(s.getString("empty"), "");
       }},
      {"date with a fraction", [](DefaultsStore& s) { return s.setDate("date", 1767225600.123456); },
       [](const DefaultsStore& s) { EXPECT_EQ(s.getDate("date"), 1767225600.123456); }},
      {"array", [&array](DefaultsStore& s) { return s.set("array", array); },
       [&array](const DefaultsStore& s) { EXPECT_EQ(s.getArray("array"), array); }},
      {"object", [&object](DefaultsStore& s) { return s.set("object", object); },
       [&object](const DefaultsStore& s) { EXPECT_EQ(s.getObject("object"), object); }},
      {"removal",
       [](DefaultsStore& s) { return s.setInt64("gone", 5) && s.remove("gone") && s.set("null", Json::Value()); },
       [](const DefaultsStore& s) {
         EXPECT_TRUE(s.get("gone").isNull());
         EXPECT_EQ(s.getInt64("gone"), std::nullopt);
         EXPECT_TRUE(s.get("null").isNull());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    {
      DefaultsStore writer(dir.path(), kDomain);
      ASSERT_TRUE(c.write(writer));
      c.check(writer);
    }
    // A store opened afresh reads it back from the file.
    DefaultsStore reader(dir.path(), kDomain);
    c.check(reader);
  }
  EXPECT_TRUE(ParsesAsObject(ReadFileText(dir.File(std::string(kDomain) + ".json"))));
}

TEST(DefaultsStoreTest, TypedReadsOfAnotherTypeGiveNothing) {
  TempDir dir;
  DefaultsStore store(dir.path(), kDomain);
  ASSERT_TRUE(store.setInt64("int", 3) && store.setDouble("real", 1.5) && store.setString("text", "3") &&
              store.setBool("bool", true) && store.setDouble("integral real", 4.0));
  EXPECT_EQ(store.getString("int"), std::nullopt);
  EXPECT_EQ(store.getBool("int"), std::nullopt);
  EXPECT_EQ(store.getInt64("real"), std::nullopt);
  EXPECT_EQ(store.getInt64("text"), std::nullopt);
  EXPECT_EQ(store.getInt64("bool"), std::nullopt);
  EXPECT_EQ(store.getDouble("bool"), std::nullopt);
  EXPECT_EQ(store.getArray("text"), std::nullopt);
  EXPECT_EQ(store.getObject("missing"), std::nullopt);
  EXPECT_EQ(store.getDouble("int"), 3.0) << "a whole number is also a double";
  EXPECT_EQ(store.getInt64("integral real"), 4);
}

TEST(DefaultsStoreTest, NumbersJsonCannotHoldAreRefusedAndTheFileStaysGood) {
  TempDir dir;
  DefaultsStore store(dir.path(), kDomain);
  ASSERT_TRUE(store.setInt64("kept", 1));
  Json::Value nested(Json::arrayValue);
  nested.append(std::nan(""));
  EXPECT_FALSE(store.setDouble("nan", std::nan("")));
  EXPECT_FALSE(store.setDate("inf", INFINITY));
  EXPECT_FALSE(store.set("nested", nested));
  EXPECT_FALSE(store.update("kept", [](Json::Value& value) { value = -INFINITY; }));
  EXPECT_TRUE(ParsesAsObject(ReadFileText(store.path())));
  EXPECT_EQ(DefaultsStore(dir.path(), kDomain).getInt64("kept"), 1);
}

TEST(DefaultsStoreTest, ReadsSeeAnotherWritersChanges) {
  TempDir dir;
  DefaultsStore a(dir.path(), kDomain);
  DefaultsStore b(dir.path(), kDomain);
  EXPECT_EQ(a.getString("lastSessionUUID"), std::nullopt);
  ASSERT_TRUE(b.setString("lastSessionUUID", "one"));
  EXPECT_EQ(a.getString("lastSessionUUID"), "one");
  ASSERT_TRUE(b.setString("lastSessionUUID", "two"));
  EXPECT_EQ(a.getString("lastSessionUUID"), "two");
  ASSERT_TRUE(b.remove("lastSessionUUID"));
  EXPECT_EQ(a.getString("lastSessionUUID"), std::nullopt);
}

TEST(DefaultsStoreTest, ThreadsWritingDistinctKeysLoseNothing) {
  TempDir dir;
  // Two stores of one domain, so that both the mutex and the file lock are at work.
  DefaultsStore first(dir.path(), kDomain);
  DefaultsStore second(dir.path(), kDomain);
  constexpr int kThreads = 4;
  constexpr int kWrites = 25;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      DefaultsStore& store = t % 2 ? second : first;
      for (int i = 0; i < kWrites; ++i)
        EXPECT_TRUE(store.setInt64("k" + std::to_string(t) + "-" + std::to_string(i), i));
    });
  }
  for (std::thread& writer : writers) writer.join();
  DefaultsStore check(dir.path(), kDomain);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kWrites; ++i)
      EXPECT_EQ(check.getInt64("k" + std::to_string(t) + "-" + std::to_string(i)), i) << t << "-" << i;
  }
}

TEST(DefaultsStoreTest, TwoProcessesUpdatingOneCounterGetTheSum) {
  TempDir dir;
  constexpr int kUpdates = 40;
  std::vector<pid_t> children;
  for (int c = 0; c < 2; ++c) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child touches only its own store and leaves without running exit handlers.
      DefaultsStore store(dir.path(), kDomain);
      bool ok = true;
      for (int i = 0; i < kUpdates; ++i) {
        ok = ok && store.update("counter", [](Json::Value& value) { value = value.asInt64() + 1; });
        // The queue case: read the list and put back what is left, in one step.
        ok = ok && store.update("queue", [](Json::Value& value) {
          if (!value.isArray()) value = Json::Value(Json::arrayValue);
          value.append(1);
        });
      }
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) EXPECT_EQ(WaitForChild(pid), 0);
  DefaultsStore store(dir.path(), kDomain);
  EXPECT_EQ(store.getInt64("counter"), 2 * kUpdates);
  ASSERT_TRUE(store.getArray("queue"));
  EXPECT_EQ(store.getArray("queue")->size(), 2u * kUpdates);
}

TEST(DefaultsStoreTest, AWriterKilledWithSigkillLeavesAGoodFileWithEveryReturnedWrite) {
  TempDir dir;
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(report[0]);
    DefaultsStore store(dir.path(), kDomain);
    // A longer file makes a kill in the middle of a write likelier.
    if (!store.setString("padding", std::string(64 * 1024, 'p'))) _exit(1);
    for (uint32_t i = 0; i < 100000; ++i) {
      if (!store.setInt64("k" + std::to_string(i), i)) _exit(1);
      if (write(report[1], &i, sizeof(i)) != sizeof(i)) _exit(1);
    }
    _exit(0);
  }
  close(report[1]);
  // Let it write a while, then kill it wherever it is.
  int64_t confirmed = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (confirmed < 30 && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd = {report[0], POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) continue;
    uint32_t i = 0;
    if (read(report[0], &i, sizeof(i)) != sizeof(i)) break;
    confirmed = i;
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  // Writes that returned before the kill but were not read from the pipe yet count too.
  uint32_t i = 0;
  while (read(report[0], &i, sizeof(i)) == sizeof(i)) confirmed = i;
  close(report[0]);
  ASSERT_GE(confirmed, 30) << "the child did not get far enough";

  EXPECT_TRUE(ParsesAsObject(ReadFileText(dir.File(std::string(kDomain) + ".json"))));
  EXPECT_FALSE(std::filesystem::exists(dir.File(std::string(kDomain) + ".json.corrupt")));
  DefaultsStore store(dir.path(), kDomain);
  for (int64_t k = 0; k <= confirmed; ++k) ASSERT_EQ(store.getInt64("k" + std::to_string(k)), k) << k;
}

TEST(DefaultsStoreTest, ACorruptFileIsSetAsideOnceAndTheDomainStartsEmpty) {
  struct Case {
    const char* name;
    std::string content;
    bool write_first;  // the first use is a write rather than a read
  };
  const std::vector<Case> cases = {
      {"broken JSON", "{\"disconnectEventQueue\": [1, 2", false},
      {"not an object", "[1, 2, 3]", false},
      {"empty file", "", false},
      {"trailing text", "{\"a\": 1} {\"b\": 2}", false},
      {"broken JSON, then a write", "{\"a\": ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File(std::string(kDomain) + ".json");
    ASSERT_TRUE(WriteFileText(path, c.content));
    brevanto_test::LogCapture log(rtc::LS_ERROR);
    DefaultsStore store(dir.path(), kDomain);
    if (c.write_first) {
      ASSERT_TRUE(store.setBool("fresh", true));
    } else {
      EXPECT_TRUE(store.get("a").isNull());
      EXPECT_TRUE(store.get("disconnectEventQueue").isNull());
      ASSERT_TRUE(store.setBool("fresh", true));
    }
    EXPECT_EQ(store.getBool("fresh"), true);
    EXPECT_EQ(log.Lines().size(), 1u) << log.Text();
    EXPECT_EQ(log.Count("moved aside"), 1u);
    EXPECT_EQ(ReadFileText(path + ".corrupt"), c.content) << "the bad file is kept as it was";
    EXPECT_TRUE(ParsesAsObject(ReadFileText(path)));
  }
}

TEST(DefaultsStoreTest, FilesGetTheModeOfTheirDomain) {
  struct Case {
    std::optional<gid_t> group;
    mode_t file_mode;
    mode_t folder_mode;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, 0600, 0700}, {getgid(), 0660, 0770}}) {
    SCOPED_TRACE(c.group ? "group" : "private");
    TempDir dir;
    // A strict umask would take the group bits away if the modes were left to it.
    const mode_t old_umask = umask(077);
    const std::string folder = dir.File("made/here");
    DefaultsStore store(folder, kDomain, c.group);
    const bool stored = store.setBool("x", true);
    umask(old_umask);
    ASSERT_TRUE(stored);
    EXPECT_EQ(ModeOf(store.path()), c.file_mode);
    EXPECT_EQ(ModeOf(store.path() + ".lock"), c.file_mode);
    EXPECT_EQ(ModeOf(folder), c.folder_mode);
    if (c.group) {
      struct stat st;
      ASSERT_EQ(stat(store.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_gid, *c.group);
    }
  }
}

TEST(DefaultsStoreTest, ANameThatIsNoPlainFileNameIsRefused) {
  TempDir dir;
  for (const std::string& name : {std::string(), std::string("."), std::string(".."), std::string("../outside"),
                                  std::string("a/b")}) {
    DefaultsStore store(dir.path(), name);
    EXPECT_FALSE(store.usable()) << name;
    EXPECT_FALSE(store.setBool("x", true)) << name;
    EXPECT_TRUE(store.get("x").isNull()) << name;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// In a folder shared with a group another member may plant links where the store's files go:
// the store neither reads through them nor writes through them.
TEST(DefaultsStoreTest, LinksPlantedInTheFolderAreNeitherReadNorWrittenThrough) {
  TempDir dir;
  ASSERT_TRUE(WriteFileText(dir.File("secret"), "{\"planted\": true}"));
  struct Case {
    const char* suffix;
  };
  for (const Case& c : std::vector<Case>{{".json"}, {".json.tmp"}}) {
    SCOPED_TRACE(c.suffix);
    TempDir folder;
    ASSERT_EQ(symlink(dir.File("secret").c_str(), folder.File(std::string(kDomain) + c.suffix).c_str()), 0);
    DefaultsStore store(folder.path(), kDomain);
    EXPECT_TRUE(store.get("planted").isNull());
    EXPECT_TRUE(store.setBool("x", true));
    EXPECT_EQ(ReadFileText(dir.File("secret")), "{\"planted\": true}");
    DefaultsStore again(folder.path(), kDomain);
    EXPECT_EQ(again.getBool("x"), true);
    EXPECT_TRUE(again.get("planted").isNull());
  }
}

}  // namespace
}  // namespace foundation
