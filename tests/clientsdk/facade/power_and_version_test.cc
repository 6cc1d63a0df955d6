// The power-supply rule on a fake sysfs tree, its watch on a pipe standing in for the udev
// monitor, and the library's static version.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/build_version.h"
#include "clientsdk/client_loop_fixture.h"
#include "clientsdk/facade/facade_fixture.h"
#include "clientsdk/facade/power_helpers.h"
#include "clientsdk/facade/static_version.h"
#include "support/build_program.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace brevanto_test {
namespace {

using brevanto::client::PowerHelpers;
using brevanto::client::Version;

// One supply folder with its attributes.
void WriteSupply(const std::string& root, const std::string& name, const std::string& type, const std::string& online,
                 const std::string& scope = "") {
  // Can be called again for the same supply: the folder may already exist, and each stream
  // truncates its file, so a second call with online "0" replaces an earlier "1". An empty online
  // or scope leaves that file unwritten, and does not remove one written before.
  const std::filesystem::path folder = std::filesystem::path(root) / name;
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "type") << type << "\n";
  if (!online.empty()) std::ofstream(folder / "online") << online << "\n";
  if (!scope.empty()) std::ofstream(folder / "scope") << scope << "\n";
}

TEST(PowerSourceTypeTest, TheSupplyThatFeedsTheComputer) {
  // An empty field means the attribute file is absent, not that it is an empty file.
  struct Supply {
    std::string name, type, online, scope;
  };
  struct Case {
    std::string label;
    std::vector<Supply> supplies;
    std::optional<std::string> type;
  };
  const std::vector<Case> cases = {
      {"no supplies", {}, std::nullopt},
      {"mains online", {{"AC", "Mains", "1", ""}, {"BAT0", "Battery", "", ""}}, "AC Power"},
      {"mains offline, battery", {{"AC", "Mains", "0", ""}, {"BAT0", "Battery", "", ""}}, "Battery Power"},
      {"mains offline alone", {{"AC", "Mains", "0", ""}}, "Battery Power"},
      {"batteries only", {{"BAT0", "Battery", "", ""}, {"BAT1", "Battery", "", ""}}, "Battery Power"},
      {"USB supply online", {{"ucsi", "USB", "1", ""}, {"BAT0", "Battery", "", ""}}, "AC Power"},
      {"a mouse battery is no supply of the computer", {{"hid-mouse", "Battery", "", "Device"}}, std::nullopt},
      {"a folder without a type is skipped", {{"odd", "", "1", ""}}, std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh root for each case, so that no supply left by one case can change the answer of the
    // next.
    TempDir root;
    for (const Supply& s : c.supplies) {
      // WriteSupply would still create a type file for an empty type, so the folder is made here
      // by hand. The row's online "1" is not written then.
      if (s.type.empty()) {
        std::filesystem::create_directories(std::filesystem::path(root.path()) / s.name);
      } else {
        WriteSupply(root.path(), s.name, s.type, s.online, s.scope);
      }
    }
    EXPECT_EQ(PowerHelpers::providingPowerSourceType(root.path()), c.type) << c.label;
  }
  // A root that does not exist gives the same answer as an empty one.
  EXPECT_EQ(PowerHelpers::providingPowerSourceType("/nonexistent/power_supply"), std::nullopt);
}


class PowerWatchTest : public ClientLoopFixture {
 protected:
  void SetUp() override {
    ClientLoopFixture::SetUp();
    ASSERT_EQ(pipe(fds_), 0);
  }
  // The order matters: the watcher goes first, on the loop, while the pipe is still open, because
  // closing the write end would show up as end of file on the end being watched. Only the write
  // end is closed here, the read end having been handed to the PipePowerMonitor in Make.
  void TearDown() override {
    OnLoop([this] { return power_.reset(), 0; });
    close(fds_[1]);
    ClientLoopFixture::TearDown();
  }
  void Make() {
    PowerHelpers::Environment env;
    env.loop = &loop_;
    env.sysfsRoot = root_.path();
    const int read_end = fds_[0];
    // Captures the descriptor by value, so the factory does not depend on the fixture.
    env.openMonitor = [read_end] { return std::make_unique<PipePowerMonitor>(read_end); };
    env.signal = [this](bool plugged) { sent_.Add(plugged); };
    power_ = PowerHelpers::create(std::move(env));
    Flush();
  }
  void Change() {
    // One byte on the pipe stands for one monitor event.
    ASSERT_EQ(write(fds_[1], "x", 1), 1);
    Flush();
  }

  int fds_[2] = {-1, -1};
  TempDir root_;
  std::shared_ptr<PowerHelpers> power_;
  Inbox<bool> sent_;
};

TEST_F(PowerWatchTest, EachChangeSendsWhetherMainsIsOnline) {
  // The supply is on disk before Make, so the later check that nothing was sent shows that an
  // online supply alone causes no signal.
  WriteSupply(root_.path(), "AC", "Mains", "1");
  Make();
  ASSERT_TRUE(power_->hasMonitor());
  // Nothing is sent at construction.
  EXPECT_EQ(sent_.Size(), 0u);
  Change();
  // The first answer has to arrive before the file is rewritten, or the first change could already
  // read "0" and send false.
  ASSERT_TRUE(sent_.WaitFor(1));
  WriteSupply(root_.path(), "AC", "Mains", "0");
  Change();
  ASSERT_TRUE(sent_.WaitFor(2));
  // A change that leaves the answer as it was sends it again.
  Change();
  ASSERT_TRUE(sent_.WaitFor(3));
  // Both false entries are expected: the third change reads the same "0" as the second and is
  // still reported.
  EXPECT_EQ(sent_.Items(), (std::vector<bool>{true, false, false}));
}

// The root stays empty, so there is neither a yes nor a no to send. An unknown state must not be
// reported as unplugged.
TEST_F(PowerWatchTest, NoSuppliesSendNothing) {
  Make();
  Change();
  Change();
  Flush();
  EXPECT_EQ(sent_.Size(), 0u);
  EXPECT_EQ(power_->pluggedIn(), std::nullopt);
}

TEST(StaticVersionTest, ReadsUpToFourNumbers) {
  struct Case {
    std::string text;
    Version version;
  };
  // A part counts only when the whole of it is a number, apart from blanks around it. Parts such
  // as "x", a lone "+", "1e3" and "1 2" become 0 but keep their place, so "12.x.3.4.5" gives 12,
  // 0, 3, 4 and the fifth part is dropped. A number too large for 64 bits also becomes 0, while
  // the smallest 64-bit value is still read.
  for (const Case& c : std::vector<Case>{{"12.3", {12, 3, 0, 0}},
                                         {" 12 . 3 .4\n", {12, 3, 4, 0}},
                                         {"12.x.3.4.5", {12, 0, 3, 4}},
                                         {"+7.-1", {7, -1, 0, 0}},
                                         {"17.2.1.4121\n", {17, 2, 1, 4121}},
                                         {"", {0, 0, 0, 0}},
                                         {"99999999999999999999.1", {0, 1, 0, 0}},
                                         {"-9223372036854775808.+", {INT64_MIN, 0, 0, 0}},
                                         {"1e3.0x10.1 2", {0, 0, 0, 0}}}) {
    EXPECT_EQ(brevanto::client::parseStaticVersion(c.text), c.version) << c.text;
  }
}

// Takes one folder through three states: no version file, a directory in its place, and a readable
// file. The first two both give the zero version, so only the log lines tell them apart.
TEST(StaticVersionTest, TheFileAndItsLogLines) {
  TempDir folder;
  std::vector<std::string> lines;
  auto log = [&lines](const std::string& line) { lines.push_back(line); };
  EXPECT_EQ(brevanto::client::getStaticVersion(folder.path(), log), Version{});
  EXPECT_EQ(lines, std::vector<std::string>{"Version file does not exist"});
  // A directory of that name exists but cannot be read as text, which gets past the existence
  // check and into the read error.
  std::filesystem::create_directory(folder.File("version.txt"));
  lines.clear();
  EXPECT_EQ(brevanto::client::getStaticVersion(folder.path(), log), Version{});
  ASSERT_EQ(lines.size(), 1u);
  // Compares the prefix only, since the rest of the line is the error's own text.
  EXPECT_EQ(lines[0].rfind("Could not read version from file error: ", 0), 0u) << lines[0];
  // The directory has to go before a file of the same name can be created.
  std::filesystem::remove(folder.File("version.txt"));
  std::ofstream(folder.File("version.txt")) << "12.3";
  lines.clear();
  EXPECT_EQ(brevanto::client::getStaticVersion(folder.path(), log), (Version{12, 3, 0, 0}));
  EXPECT_EQ(lines, std::vector<std::string>{"Set BV Version maj 12 min 3 bug 0 build 0"});
}

// The build writes the resource from the engine's version and build number.
TEST(StaticVersionTest, TheBuiltResourceCarriesTheBuildVersion) {
  const std::string program = BuildProgramPath("clientsdk_tests");
  ASSERT_FALSE(program.empty());
  const std::string folder = std::filesystem::path(program).parent_path() / "share" / "brevanto";
  const Version built = brevanto::client::getStaticVersion(folder, [](const std::string&) {});
  // Joins the two with a dot so that the build number becomes the last part: 17.2.1 and 4121 would
  // be parsed as 17, 2, 1, 4121.
  const Version wanted = brevanto::client::parseStaticVersion(std::string(brevanto::BUILD_VERSION) + "." +
                                                              brevanto::BUILD_NUMBER);
  EXPECT_EQ(built, wanted);
  // A resource that is absent or unreadable reads as all zeros, so this keeps the comparison above
  // from passing on two zero versions.
  EXPECT_NE(built, Version{});
}

}  // namespace
}  // namespace brevanto_test
