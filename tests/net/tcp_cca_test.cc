#include "net/tcp_cca.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/tcpinfo.h"
#include "rtc_base/critical_section.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace brevanto {
namespace {

// The kernel's option for a socket's least retransmission time-out (newer kernels only).
constexpr int kRtoMinOption = 45;

std::string SocketAlgorithm(int fd) {
  char name[32] = {};
  socklen_t length = sizeof(name);
  if (getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &length) != 0) return "";
  return name;
}

// The socket's congestion window in segments; 0 when it cannot be read.
uint32_t SocketWindow(int fd) {
  tcp_info info = {};
  socklen_t length = sizeof(info);
  return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 ? info.tcpi_snd_cwnd : 0;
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

// What "auto" gives a socket here: a new socket's choice where the kernel lets this process
// set it, else nothing.
TcpCcaResult ExpectedAuto() {
  TcpCcaResult expected;
  if (TcpCcaAvailable().count(kTcpCcaLossyPathChoice)) {
    expected.status = TcpCcaResult::kApplied;
    expected.algorithm = ToString(kTcpCcaLossyPathChoice);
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

// ---- "auto"'s per-socket choice.

// A quarter of a second of a socket's life as its kernel statistics show it.
struct Step {
  uint32_t sentKiB;
  uint32_t retransmittedKiB;  // of the sent ones
  uint32_t srttMs;            // at the reading
  uint32_t minRttMs;
  uint32_t peakMs = 0;  // the largest round trip read between the readings, 0 for none
  bool ownStart = false;  // the tunnel's own control on the path still in its start
};

enum class Start { kJudgedClean, kPresumed };

// The choice after each step: 'c' the clean-path choice, 'b' the lossy-path one.
std::string Choices(const std::vector<Step>& steps, Start start = Start::kJudgedClean) {
  TcpCcaAutoSelector selector;
  if (start == Start::kJudgedClean) selector.Adopt(kTcpCcaCleanPathChoice);
  TcpPathReading reading;
  std::string choices;
  for (const Step& step : steps) {
    if (step.peakMs != 0) selector.NoteRoundTrip(step.peakMs * 1000);
    reading.sentBytes += uint64_t{step.sentKiB} * 1024;
    reading.retransmittedBytes += uint64_t{step.retransmittedKiB} * 1024;
    reading.srttUs = step.srttMs * 1000;
    reading.minRttUs = step.minRttMs * 1000;
    const TcpCcaValue before = selector.choice();
    const bool changed = selector.Update(reading, step.ownStart);
    EXPECT_EQ(changed, selector.choice() != before) << "after " << choices.size() << " steps";
    const TcpCcaValue choice = selector.choice();
    choices += choice == kTcpCcaCleanPathChoice ? 'c' : (choice == kTcpCcaLossyPathChoice ? 'b' : '?');
  }
  return choices;
}

// A row of the selector's tables: the steps and the choice after each.
struct ChoicesCase {
  const char* what;
  std::vector<Step> steps;
  std::string choices;
};

std::vector<Step> Repeat(const Step& step, size_t times) { return std::vector<Step>(times, step); }

std::vector<Step> Join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> steps;
  for (const std::vector<Step>& part : parts) steps.insert(steps.end(), part.begin(), part.end());
  return steps;
}

TEST(TcpCcaAutoSelectorTest, LossWithoutAQueueMovesASocketAndACalmPathMovesItBack) {
  ASSERT_NE(kTcpCcaCleanPathChoice, kTcpCcaLossyPathChoice);
  // A cubic socket held near 2 Mbit/s by 1 % loss on a 60-ms path: 64 KiB a quarter second, a
  // segment of it sent again, the round trip at its minimum.
  const Step lossy{64, 1, 61, 60};
  const Step calm{400, 0, 62, 60};
  // A sixth of a step's segments sent again.
  const Step burst{64, 10, 61, 60};
  // 10 Mbit/s at 120 ms with a 50-ms buffer: each overflow shows the full buffer in the round
  // trips read between two readings, and the back-off has drained it by the next reading.
  const std::vector<Step> overflows = {{300, 12, 122, 120, 170}, {300, 6, 122, 120}, {300, 8, 125, 120}};
  const std::vector<ChoicesCase> cases = {
      {"loss without a queue, judged once a step holds enough bytes", Repeat(lossy, 4), "cbbb"},
      {"the same loss with a queue of a full buffer", Repeat({64, 1, 140, 60}, 6), "cccccc"},
      {"the queue seen only between the readings", Repeat({64, 1, 61, 60, 140}, 6), "cccccc"},
      {"a queue within the allowance (10 ms on a short path)", Repeat({64, 1, 29, 20}, 4), "cbbb"},
      {"a queue just beyond the allowance", Repeat({64, 1, 31, 20}, 6), "cccccc"},
      {"a quarter of a long minimum is the allowance", Repeat({64, 1, 150, 120}, 4), "cbbb"},
      {"a full buffer's overflows, the queue seen in one step of each window",
       Join({overflows, overflows, overflows}), std::string(9, 'c')},
      {"loss below the threshold", Repeat({500, 1, 61, 60}, 8), "cccccccc"},
      {"one burst of loss, as a startup's overshoot leaves, moves nothing",
       Join({Repeat(lossy, 1), {burst}, Repeat({64, 0, 61, 60}, 6)}), std::string(8, 'c')},
      // Steps that each lost more than random loss takes need a second one in the window.
      {"a step without loss between lossy ones holds nothing",
       Join({Repeat(burst, 2), {{64, 0, 61, 60}}, Repeat(burst, 4)}), "cccbbbb"},
      {"lossy steps apart are still a lossy path",
       Join({{burst}, {{48, 0, 61, 60}}, {burst}, {{48, 0, 61, 60}}, {burst}}), "ccccb"},
      {"heavy loss on too few bytes says nothing", Repeat({10, 1, 61, 60}, 6), "cccccc"},
      // The tunnel's own start may overshoot the buffer in a burst the round trips miss.
      {"one lossy step in the tunnel's own start moves nothing, nor in the windows reaching back into it",
       Join({Repeat({64, 0, 61, 60, 0, true}, 2), {{64, 3, 61, 60, 0, true}}, Repeat({64, 0, 61, 60}, 5)}),
       std::string(8, 'c')},
      // A shallow buffer on a long path overflows in every step while the socket's own startup
      // keeps nearly three round trips of the tunnel's start in flight.
      {"overflows in several steps of the tunnel's own start move nothing",
       Join({Repeat({64, 0, 61, 60, 0, true}, 2), {{64, 20, 61, 60, 0, true}}, {{64, 0, 61, 60, 0, true}},
             {{64, 20, 61, 60, 0, true}}, Repeat({64, 0, 61, 60}, 5)}),
       std::string(10, 'c')},
      {"the same step once a window holds none of the start",
       Join({Repeat({64, 0, 61, 60, 0, true}, 3), Repeat({64, 0, 61, 60}, 4), {{64, 3, 61, 60}}}), "cccccccb"},
      {"random loss in the tunnel's own start is the path's once a second step shows it",
       Repeat({64, 1, 61, 60, 0, true}, 4), "ccbb"},
      // Keepalives alone: a second of a few hundred bytes a step.
      {"a keepalive sent again moves the socket once a whole window is idle",
       Join({Repeat({1, 0, 61, 60}, 3), Repeat({1, 1, 61, 60}, 3)}), "ccccbb"},
      {"a keepalive sent again with a queue moves nothing", Join({Repeat({1, 0, 61, 60}, 4), {{1, 1, 61, 60, 140}}}),
       "ccccc"},
      {"a busy socket's stall after its burst is no idle loss", Join({Repeat({64, 0, 61, 60}, 4), {{2, 1, 61, 60}}}),
       "ccccc"},
      // 1 % loss holding a socket near 1.2 Mbit/s: two steps hold enough to judge.
      {"a slow lossy path is judged too", Repeat({36, 1, 61, 60}, 4), "ccbb"},
      {"one step that lost a segment or two of what it sent is enough", Join({{{0, 0, 61, 60}}, {{500, 10, 61, 60}}}),
       "cb"},
      {"no round-trip measurement yet", Repeat({64, 1, 0, 0}, 6), "cccccc"},
      // Each window spans four steps, so the first three after the last lossy one still hold loss.
      {"forty loss-free windows move it back", Join({Repeat(lossy, 4), Repeat(calm, 45)}),
       "c" + std::string(45, 'b') + "ccc"},
      {"loss in the calm stretch starts it again",
       Join({Repeat(lossy, 4), Repeat(calm, 20), {{400, 8, 62, 60}}, Repeat(calm, 45)}),
       "c" + std::string(66, 'b') + "ccc"},
      // Windows of idle steps only are not judged; one that holds a busy step is.
      {"idle steps neither grow nor end a calm stretch",
       Join({Repeat(lossy, 4), Repeat(calm, 20), Repeat({0, 0, 62, 60}, 8), Repeat(calm, 30)}),
       "c" + std::string(50, 'b') + std::string(11, 'c')},
      {"a queue on the lossy-path choice keeps it while the loss stays",
       Join({Repeat(lossy, 4), Repeat({400, 5, 200, 60}, 50)}), "c" + std::string(53, 'b')},
  };
  for (const ChoicesCase& c : cases) EXPECT_EQ(Choices(c.steps), c.choices) << c.what;
}

TEST(TcpCcaAutoSelectorTest, ANewSocketIsPresumedLossyUntilAStretchWithoutLoss) {
  // 8 Mbit/s without loss on a 60-ms path; the first reading is the base of the first step.
  const Step clean{256, 0, 61, 60};
  const Step lossy{64, 1, 61, 60};
  const std::vector<ChoicesCase> cases = {
      {"a mebibyte without a segment sent again", Repeat(clean, 6), "bbbbcc"},
      {"an idle socket stays presumed", Repeat({1, 0, 61, 60}, 12), std::string(12, 'b')},
      {"a segment lost behind a queue neither counts nor ends the stretch",
       Join({Repeat(clean, 3), {{256, 4, 140, 60}}, Repeat(clean, 2)}), "bbbbbc"},
      {"a segment lost without a queue starts the stretch again",
       Join({Repeat(clean, 3), {{256, 1, 61, 60}}, Repeat(clean, 4)}), "bbbbbbbc"},
      {"a segment lost before the round trip is known starts it again",
       Join({Repeat(clean, 3), {{256, 1, 0, 0}}, Repeat(clean, 4)}), "bbbbbbbc"},
      // Once the loss is judged the path's, only the calm stretch of a lossy path moves it back.
      {"loss without a queue makes the presumption a judgement",
       Join({Repeat(lossy, 4), Repeat(clean, 12)}), std::string(16, 'b')},
      {"loss no heavier than random loss in the tunnel's own start leaves it presumed, and the stretch starts again",
       Join({Repeat({256, 0, 61, 60, 0, true}, 2), {{256, 10, 61, 60, 0, true}}, Repeat(clean, 6)}), "bbbbbbccc"},
      {"overflows in the tunnel's own start neither judge the path nor end the stretch",
       Join({Repeat({256, 0, 61, 60, 0, true}, 2), {{256, 40, 61, 60, 0, true}}, {{256, 0, 61, 60, 0, true}},
             {{256, 40, 61, 60, 0, true}}, Repeat(clean, 3)}),
       "bbbbbbcc"},
      {"a keepalive sent again makes it a judgement too",
       Join({Repeat({1, 0, 61, 60}, 3), Repeat({1, 1, 61, 60}, 2), Repeat(clean, 12)}), std::string(17, 'b')},
  };
  for (const ChoicesCase& c : cases) EXPECT_EQ(Choices(c.steps, Start::kPresumed), c.choices) << c.what;

  TcpCcaAutoSelector selector;
  EXPECT_TRUE(selector.presumed());
  EXPECT_FALSE(selector.Adopt(kTcpCcaLossyPathChoice));
  EXPECT_FALSE(selector.presumed()) << "another socket's judgement is this one's";
}

TEST(TcpCcaAutoSelectorTest, CountersThatGoBackStartTheWindowAgain) {
  // Another socket took the connection's place: its counters start low, so a difference with
  // the old socket's would read as a huge loss or a negative one.
  TcpCcaAutoSelector selector;
  selector.Adopt(kTcpCcaCleanPathChoice);
  TcpPathReading old_socket{10 * 1024 * 1024, 0, 61000, 60000};
  EXPECT_FALSE(selector.Update(old_socket, false));
  old_socket.sentBytes += 2 * 1024 * 1024;
  EXPECT_FALSE(selector.Update(old_socket, false));
  TcpPathReading new_socket{4096, 4000, 61000, 60000};
  EXPECT_FALSE(selector.Update(new_socket, false));
  EXPECT_EQ(selector.WindowLossRatio(), 0.0);
  EXPECT_EQ(selector.choice(), kTcpCcaCleanPathChoice);
  // Its own bytes are judged from then on.
  for (int i = 0; i < 3; ++i) {
    new_socket.sentBytes += 300 * 1024;
    new_socket.retransmittedBytes += 3 * 1024;
    selector.Update(new_socket, false);
  }
  EXPECT_EQ(selector.choice(), kTcpCcaLossyPathChoice);
  EXPECT_NEAR(selector.WindowLossRatio(), 9.0 / 900, 1e-9);
}

// A socket on the lossy-path choice starts its algorithm afresh when the algorithm's estimate falls
// below a quarter of its highest of the last two seconds, as after a time-out's recovery; one on
// the clean-path choice keeps its algorithm.
TEST(TcpCcaAutoSelectorTest, ALossyPathSocketRestartsWhenItsKernelEstimateCollapses) {
  struct Read {
    uint64_t estimate;  // bytes per second
    uint16_t now;
  };
  struct Case {
    const char* name;
    TcpCcaValue choice;
    std::vector<Read> reads;
    std::string restarts;  // per read: r restarts, - does not
  };
  constexpr uint64_t k = 125000;  // 1 Mbit/s
  for (const Case& c : std::vector<Case>{
           {"below a quarter of the highest", kTcpCcaLossyPathChoice, {{16 * k, 0}, {16 * k, 250}, {39 * k / 10, 500}},
            "--r"},
           {"a third of it", kTcpCcaLossyPathChoice, {{16 * k, 0}, {54 * k / 10, 250}}, "--"},
           {"a highest older than two seconds", kTcpCcaLossyPathChoice, {{16 * k, 100}, {k, 2101}}, "--"},
           {"a decline within two seconds", kTcpCcaLossyPathChoice, {{16 * k, 0}, {8 * k, 700}, {39 * k / 10, 1400}},
            "--r"},
           {"restarted, the estimate begins anew", kTcpCcaLossyPathChoice,
            {{16 * k, 0}, {k, 250}, {0, 300}, {2 * k, 550}, {k, 800}}, "-r---"},
           {"the clock's wrap", kTcpCcaLossyPathChoice, {{16 * k, 65500}, {k, 100}}, "-r"},
           {"the clean-path choice", kTcpCcaCleanPathChoice, {{16 * k, 0}, {k, 250}}, "--"},
       }) {
    TcpCcaAutoSelector selector;
    selector.Adopt(c.choice);
    std::string restarts;
    for (const Read& read : c.reads) restarts += selector.KernelEstimateCollapsed(read.estimate, read.now) ? 'r' : '-';
    EXPECT_EQ(restarts, c.restarts) << c.name;
  }
}

// A socket on the lossy-path choice starts its algorithm afresh at its first reading, after a move
// to that choice and every six seconds after the last start (before the algorithm's own
// ten-second probe for its minimum round trip); one on the clean-path choice never does.
TEST(TcpCcaAutoSelectorTest, ALossyPathSocketRefreshesItsAlgorithmBeforeItsRoundTripProbe) {
  struct Step {
    char what;  // r: read (refreshed when due), m: moved to the lossy-path choice, c: to the clean-path one
    uint16_t now;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string refreshes;  // per read: r refreshed, - not
  };
  const uint16_t period = TcpCcaAutoSelector::kLossyChoiceRefreshMs;
  for (const Case& c : std::vector<Case>{
           {"the first reading", {{'r', 100}, {'r', 150}}, "r-"},
           {"the period after the last start",
            {{'r', 0}, {'r', static_cast<uint16_t>(period - 1)}, {'r', period}, {'r', static_cast<uint16_t>(period + 50)}},
            "r-r-"},
           {"the clock's wrap", {{'r', 65000}, {'r', static_cast<uint16_t>(65000 + period)}}, "rr"},
           {"a move to the lossy-path choice", {{'r', 0}, {'c', 100}, {'r', 200}, {'m', 300}, {'r', 350}}, "r-r"},
       }) {
    TcpCcaAutoSelector selector;
    std::string refreshes;
    for (const Step& step : c.steps) {
      if (step.what == 'm') {
        selector.Adopt(kTcpCcaLossyPathChoice);
      } else if (step.what == 'c') {
        selector.Adopt(kTcpCcaCleanPathChoice);
      } else if (selector.RefreshDue(step.now)) {
        selector.Refreshed(step.now);
        refreshes += 'r';
      } else {
        refreshes += '-';
      }
    }
    EXPECT_EQ(refreshes, c.refreshes) << c.name;
  }

  // Refreshed, the algorithm's estimate begins anew: its first low reading is no collapse.
  constexpr uint64_t k = 125000;  // 1 Mbit/s
  TcpCcaAutoSelector selector;
  EXPECT_FALSE(selector.KernelEstimateCollapsed(16 * k, 0));
  selector.Refreshed(100);
  EXPECT_FALSE(selector.KernelEstimateCollapsed(0, 150));
  EXPECT_FALSE(selector.KernelEstimateCollapsed(16 * k, 400));
}

TEST(TcpCcaAutoSelectorTest, ReadingsOfALiveSocketAndTheQuietApply) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const int server = accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);

  const std::vector<char> data(64 * 1024, 'x');
  // Sends `data` from the client and takes it in at the server; the bytes that arrived.
  const auto transfer = [&] {
    if (send(client, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) return size_t{0};
    std::vector<char> received(data.size());
    size_t got = 0;
    for (int i = 0; i < 1000 && got < data.size(); ++i) {
      const ssize_t n = recv(server, received.data() + got, received.size() - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    return got;
  };
  ASSERT_EQ(transfer(), data.size());
  // The group's statistics tracker reads what the selector judges a path by.
  TCPKernelStatTracker tracker;
  tracker.addSocketFd(client, true);
  tracker.update(0, false);
  const TcpStatValues* stats = tracker.socketStats(client);
  ASSERT_NE(stats, nullptr);
  EXPECT_GE(stats->lastSentBytes, data.size());
  EXPECT_EQ(stats->lastRetransmittedBytes, 0u);
  EXPECT_GT(stats->minRttUs, 0u);

  // The live socket takes the lossy-path choice where the kernel allows it, quietly either way.
  brevanto_test::LogCapture log;
  const TcpCcaResult moved = TcpCcaApplyAutoChoice(client, kTcpCcaLossyPathChoice);
  if (TcpCcaAvailable().count(kTcpCcaLossyPathChoice)) {
    EXPECT_EQ(moved.status, TcpCcaResult::kApplied);
    EXPECT_EQ(SocketAlgorithm(client), ToString(kTcpCcaLossyPathChoice));
    // Its estimate is read once it has delivered; started afresh, the socket runs the same
    // algorithm.
    ASSERT_EQ(transfer(), data.size());
    EXPECT_GT(TcpCcaKernelEstimate(client), 0u);
    const uint32_t window = SocketWindow(client);
    EXPECT_TRUE(TcpCcaRestartAutoChoice(client, kTcpCcaLossyPathChoice));
    EXPECT_EQ(SocketAlgorithm(client), ToString(kTcpCcaLossyPathChoice));
    // The socket keeps its window through the restart.
    EXPECT_EQ(SocketWindow(client), window);
  }
  // With it comes its retransmission floor, where the kernel has the option, kept through a
  // restart; the clean-path choice takes the system's back.
  int rto_min = 0;
  socklen_t rto_length = sizeof(rto_min);
  if (getsockopt(client, IPPROTO_TCP, kRtoMinOption, &rto_min, &rto_length) == 0) {
    // The kernel keeps it in its clock's ticks.
    EXPECT_NEAR(rto_min, static_cast<int>(kTcpCcaLossyPathRtoMinUs), 10000);
    TcpCcaApplyAutoChoice(client, kTcpCcaCleanPathChoice);
    ASSERT_EQ(getsockopt(client, IPPROTO_TCP, kRtoMinOption, &rto_min, &rto_length), 0);
    EXPECT_GT(rto_min, static_cast<int>(kTcpCcaLossyPathRtoMinUs) + 10000);
  }
  // A socket that runs another algorithm than the one to restart (the kernel refused it, or the
  // socket moved) keeps its own.
  ASSERT_EQ(TcpCcaApplyAutoChoice(client, TcpCcaValue::kReno).status, TcpCcaResult::kApplied);
  EXPECT_FALSE(TcpCcaRestartAutoChoice(client, kTcpCcaLossyPathChoice));
  EXPECT_EQ(SocketAlgorithm(client), "reno");
  EXPECT_EQ(TcpCcaKernelEstimate(client), 0u);
  EXPECT_FALSE(TcpCcaRestartAutoChoice(client, TcpCcaValue::kAuto));
  EXPECT_FALSE(TcpCcaRestartAutoChoice(-1, TcpCcaValue::kReno));
  EXPECT_EQ(TcpCcaApplyAutoChoice(client, TcpCcaValue::kBbr3).status, TcpCcaResult::kNothingDone);
  EXPECT_EQ(TcpCcaApplyAutoChoice(client, TcpCcaValue::kSystem).status, TcpCcaResult::kNothingDone);
  EXPECT_EQ(TcpCcaApplyAutoChoice(client, TcpCcaValue::kAuto).status, TcpCcaResult::kNothingDone);
  EXPECT_EQ(log.Text().find("not available"), std::string::npos) << log.Text();

  const int udp = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(udp, 0);
  tracker.addSocketFd(udp, true);
  tracker.update(0, false);
  EXPECT_EQ(tracker.socketStats(udp), nullptr);
  EXPECT_EQ(tracker.socketStats(-1), nullptr);
  for (int fd : {udp, server, client, listener}) close(fd);
}

}  // namespace
}  // namespace brevanto
