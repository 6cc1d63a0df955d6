#include "net/tcp_cca.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "rtc_base/logging.h"

namespace brevanto {
namespace {

class CollectingSink : public rtc::LogSink {
 public:
  CollectingSink() { rtc::LogMessage::AddLogToStream(this, rtc::LS_VERBOSE); }
  ~CollectingSink() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& message) override { text += message; }
  std::string text;
};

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

TEST(TcpCcaTest, AutoAndSystemAndNegativeSocketsDoNothing) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const std::string before = SocketAlgorithm(fd);
  for (TcpCcaValue value : {TcpCcaValue::kAuto, TcpCcaValue::kSystem, static_cast<TcpCcaValue>(40)}) {
    const TcpCcaResult result = TcpCcaApply(fd, TcpCcaContext::kReapply, value);
    EXPECT_EQ(result.status, TcpCcaResult::kNothingDone);
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(result.algorithm, "");
  }
  EXPECT_EQ(SocketAlgorithm(fd), before);
  EXPECT_EQ(TcpCcaApply(-1, TcpCcaContext::kReapply, TcpCcaValue::kReno).status, TcpCcaResult::kNothingDone);
  EXPECT_EQ(TcpCcaApplyFromSettings(-1).status, TcpCcaResult::kNothingDone);
  close(fd);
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
    CollectingSink log;
    const TcpCcaResult result = TcpCcaApply(fd, c.context, TcpCcaValue::kBbr3);
    EXPECT_EQ(result.status, TcpCcaResult::kFailed);
    EXPECT_EQ(result.error, ENOENT);
    EXPECT_EQ(result.algorithm, "bbr3");
    EXPECT_NE(log.text.find(std::string(c.text) + std::to_string(ENOENT) + ", "), std::string::npos)
        << log.text;
  }
  EXPECT_EQ(SocketAlgorithm(fd), before) << "a refused choice leaves the socket unchanged";
  close(fd);

  // Not a TCP socket.
  const int udp = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(udp, 0);
  EXPECT_EQ(TcpCcaApply(udp, TcpCcaContext::kReapply, TcpCcaValue::kReno).status, TcpCcaResult::kFailed);
  close(udp);
}

}  // namespace
}  // namespace brevanto
