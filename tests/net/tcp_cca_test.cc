#include "net/tcp_cca.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "rtc_base/critical_section.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace brevanto {
namespace {

std::string SocketAlgorithm(int fd) {
  char name[32] = {};
  socklen_t length = sizeof(name);
  if (getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &length) != 0) return "";
  return name;
}

TEST(TcpCcaTest, NamesMapBothWaysExactly) {
  const std::vector<std::string> names = {"auto",  "system", "bbr",      "bbr1", "bbr2",  "bbr3",    "cubic",
                                          "htcp",  "hybla",  "illinois", "reno", "vegas", "westwood"};
  for (size_t i = 0; i < names.size(); ++i) {
    const std::optional<TcpCcaValue> value = ToTcpCcaValue(names[i]);
    ASSERT_TRUE(value.has_value()) << names[i];
    EXPECT_EQ(static_cast<int>(*value), static_cast<int>(i));
    EXPECT_EQ(ToString(*value), names[i]);
  }
  for (const char* text : {"BBR", "Auto", "", " cubic", "bbr4", "dctcp"})
    EXPECT_FALSE(ToTcpCcaValue(text).has_value()) << text;
  EXPECT_STREQ(ToString(static_cast<TcpCcaValue>(13)), "auto");
  EXPECT_STREQ(ToString(static_cast<TcpCcaValue>(-1)), "auto");
}

// What "auto" gives a socket here: the tunnel's choice where the kernel lets this process
// set it, else nothing.
TcpCcaResult ExpectedAuto() {
  TcpCcaResult expected;
  if (TcpCcaAvailable().count(kTcpCcaAutoChoice)) {
    expected.status = TcpCcaResult::kApplied;
    expected.algorithm = ToString(kTcpCcaAutoChoice);
  }
  return expected;
}

TEST(TcpCcaTest, SystemAndNegativeSocketsDoNothing) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const std::string before = SocketAlgorithm(fd);
  const TcpCcaResult result = TcpCcaApply(fd, TcpCcaContext::kReapply, TcpCcaValue::kSystem);
  EXPECT_EQ(result.status, TcpCcaResult::kNothingDone);
  EXPECT_EQ(result.error, 0);
  EXPECT_EQ(result.algorithm, "");
  EXPECT_EQ(SocketAlgorithm(fd), before);
  EXPECT_EQ(TcpCcaApply(-1, TcpCcaContext::kReapply, TcpCcaValue::kReno).status, TcpCcaResult::kNothingDone);
  EXPECT_EQ(TcpCcaApply(-1, TcpCcaContext::kReapply, TcpCcaValue::kAuto).status, TcpCcaResult::kNothingDone);
  EXPECT_EQ(TcpCcaApplyFromSettings(-1).status, TcpCcaResult::kNothingDone);
  close(fd);
}

// "auto" does not leave the tunnel's sockets to the kernel's default (bbr on many machines,
// which fills the link's buffer under the tunnel's pacing): it puts an algorithm without
// pacing of its own, quietly, and on a socket that takes none it does nothing.
TEST(TcpCcaTest, AutoPutsTheTunnelsChoiceQuietly) {
  const TcpCcaResult expected = ExpectedAuto();
  for (TcpCcaValue value : {TcpCcaValue::kAuto, static_cast<TcpCcaValue>(40)}) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const std::string before = SocketAlgorithm(fd);
    brevanto_test::LogCapture log;
    const TcpCcaResult result = TcpCcaApply(fd, TcpCcaContext::kSocketRegistered, value);
    EXPECT_EQ(result.status, expected.status);
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(result.algorithm, expected.algorithm);
    EXPECT_EQ(SocketAlgorithm(fd), expected.algorithm.empty() ? before : expected.algorithm);
    EXPECT_EQ(log.Text().find("not available"), std::string::npos) << log.Text();
    close(fd);
  }
  const int udp = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(udp, 0);
  brevanto_test::LogCapture log;
  const TcpCcaResult result = TcpCcaApply(udp, TcpCcaContext::kReapply, TcpCcaValue::kAuto);
  EXPECT_EQ(result.status, TcpCcaResult::kNothingDone);
  EXPECT_EQ(result.error, 0);
  EXPECT_EQ(log.Text().find("not available"), std::string::npos) << log.Text();
  close(udp);
}

TEST(TcpCcaTest, AvailableAlgorithmsApplyToASocket) {
  const std::set<TcpCcaValue> available = TcpCcaAvailable();
  EXPECT_EQ(available.count(TcpCcaValue::kAuto), 0u);
  EXPECT_EQ(available.count(TcpCcaValue::kSystem), 0u);
  // Every kernel has reno built in and allows it to every process.
  EXPECT_EQ(available.count(TcpCcaValue::kReno), 1u);
  for (TcpCcaValue value : available) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const TcpCcaResult result = TcpCcaApply(fd, TcpCcaContext::kSocketRegistered, value);
    EXPECT_EQ(result.status, TcpCcaResult::kApplied) << ToString(value) << " err " << result.error;
    EXPECT_EQ(result.algorithm, ToString(value));
    EXPECT_EQ(SocketAlgorithm(fd), ToString(value));
    close(fd);
  }
}

TEST(TcpCcaTest, RefusedAlgorithmIsReportedWithItsError) {
  // "bbr3" names no kernel module, so the kernel refuses it.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const std::string before = SocketAlgorithm(fd);
  struct Case {
    TcpCcaContext context;
    const char* text;
  };
  for (const Case& c :
       {Case{TcpCcaContext::kSocketRegistered,
             "bbr3 congestion control algorithm is not available, continuing anyway (err "},
        Case{TcpCcaContext::kReapply, "bbr3 congestion control algorithm is not available (err "}}) {
    brevanto_test::LogCapture log;
    const TcpCcaResult result = TcpCcaApply(fd, c.context, TcpCcaValue::kBbr3);
    EXPECT_EQ(result.status, TcpCcaResult::kFailed);
    EXPECT_EQ(result.error, ENOENT);
    EXPECT_EQ(result.algorithm, "bbr3");
    EXPECT_NE(log.Text().find(std::string(c.text) + std::to_string(ENOENT) + ", "), std::string::npos)
        << log.Text();
  }
  EXPECT_EQ(SocketAlgorithm(fd), before) << "a refused choice leaves the socket unchanged";
  close(fd);

  // Not a TCP socket.
  const int udp = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(udp, 0);
  EXPECT_EQ(TcpCcaApply(udp, TcpCcaContext::kReapply, TcpCcaValue::kReno).status, TcpCcaResult::kFailed);
  close(udp);
}

// The choice comes from "connection_settings"."tcp_cca" of a settings store in a fresh folder.
class TcpCcaFromSettingsTest : public testing::Test {
 protected:
  TcpCcaFromSettingsTest() { settings::Instance(dir_.File("settings.txt")); }
  ~TcpCcaFromSettingsTest() override { settings::Deinit(); }

  void SetSection(const Json::Value& section) {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    if (section.isNull()) {
      store->removeMember(brevantosettings::CONNECTION_SETTINGS);
    } else {
      (*store)[brevantosettings::CONNECTION_SETTINGS] = section;
    }
  }

  brevanto_test::TempDir dir_;
};

Json::Value Section(const Json::Value& tcp_cca) {
  Json::Value section(Json::objectValue);
  section["tcp_cca"] = tcp_cca;
  return section;
}

TEST_F(TcpCcaFromSettingsTest, AppliesTheStoredChoice) {
  struct Case {
    Json::Value section;
    int status;
    const char* algorithm;
  };
  const TcpCcaResult automatic = ExpectedAuto();
  const std::vector<Case> cases = {
      {Json::Value(), automatic.status, automatic.algorithm.c_str()},
      {Section("auto"), automatic.status, automatic.algorithm.c_str()},
      {Section("system"), TcpCcaResult::kNothingDone, ""},
      {Section(5), automatic.status, automatic.algorithm.c_str()},  // not a string: "auto"
      {Json::Value("reno"), automatic.status, automatic.algorithm.c_str()},
      {Section("reno"), TcpCcaResult::kApplied, "reno"},
      {Section("bbr3"), TcpCcaResult::kFailed, "bbr3"},
  };
  for (const Case& c : cases) {
    SetSection(c.section);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const TcpCcaResult result = TcpCcaApplyFromSettings(fd);
    EXPECT_EQ(result.status, c.status) << c.section.toStyledString();
    EXPECT_EQ(result.algorithm, c.algorithm) << c.section.toStyledString();
    if (c.status == TcpCcaResult::kApplied) {
      EXPECT_EQ(SocketAlgorithm(fd), c.algorithm);
    }
    close(fd);
  }

  // Reading leaves the document as it was.
  SetSection(Json::Value());
  EXPECT_EQ(TcpCcaApplyFromSettings(0).status, TcpCcaResult::kNothingDone);
  EXPECT_FALSE(settings::Instance()->isMember(brevantosettings::CONNECTION_SETTINGS));
}

TEST_F(TcpCcaFromSettingsTest, UnknownNameIsWarnedAboutOnce) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const std::string before = SocketAlgorithm(fd);
  brevanto_test::LogCapture log;
  SetSection(Section("BBR"));
  EXPECT_EQ(TcpCcaApplyFromSettings(fd).status, TcpCcaResult::kNothingDone);
  SetSection(Section("fastest"));
  EXPECT_EQ(TcpCcaApplyFromSettings(fd).status, TcpCcaResult::kNothingDone);
  EXPECT_EQ(SocketAlgorithm(fd), before);
  close(fd);
  const std::string warning =
      "Unknown tcp_cca value \"BBR\" \xE2\x80\x94 treating as no-op (further unknown values this process "
      "will be silently ignored)";
  EXPECT_NE(log.Text().find(warning), std::string::npos) << log.Text();
  EXPECT_EQ(log.Text().find("fastest"), std::string::npos) << "only the first unknown name is logged";
}

}  // namespace
}  // namespace brevanto
