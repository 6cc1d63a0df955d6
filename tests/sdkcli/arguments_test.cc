#include "sdkcli/arguments.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/sdkcli/output_capture.h"

namespace {

std::string Golden(const std::string& name) {
  std::ifstream file(std::string(SDKCLI_GOLDEN_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(file.good()) << name;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Writable copies of words, as the command line hands them over, with a char** view.
class Words {
 public:
  explicit Words(const std::vector<std::string>& words) {
    for (const std::string& word : words) storage_.emplace_back(word.begin(), word.end());
    for (std::vector<char>& word : storage_) {
      word.push_back('\0');
      pointers_.push_back(word.data());
    }
  }
  char** get() { return pointers_.data(); }
  int count() const { return static_cast<int>(pointers_.size()); }
  const char* operator[](size_t i) const { return pointers_[i]; }

 private:
  std::vector<std::vector<char>> storage_;
  std::vector<char*> pointers_;
};

TEST(UsageTest, WritesTheUsageTextToTheChosenStreamOnly) {
  std::snprintf(binName, sizeof(binName), "%s", "brevanto_cli");
  const std::string usage = Golden("usage.txt");
  for (int to_error : {0, 1}) {
    OutputCapture capture;
    showUsage(to_error);
    EXPECT_EQ(to_error ? capture.Stderr() : capture.Stdout(), usage) << to_error;
    EXPECT_EQ(to_error ? capture.Stdout() : capture.Stderr(), "") << to_error;
  }
}

TEST(UsageTest, NamesWhateverProgramNameIsSet) {
  std::snprintf(binName, sizeof(binName), "%s", "other");
  OutputCapture capture;
  showUsage(0);
  const std::string text = capture.Stdout();
  EXPECT_EQ(text.substr(0, text.find("   -i")),
            "other v17.2.1.4121\nUsage : other [-i ip] [-p port] [-s] [-t] action\n");
}

TEST(ArgumentParsersTest, Int32) {
  struct Case {
    const char* text;
    bool ok;
    int32_t value;
  };
  const std::vector<Case> cases = {
      {"42", true, 42},           {" 42", true, 42},          {"+42", true, 42},
      {"-7", true, -7},           {"0", true, 0},             {"2147483647", true, INT32_MAX},
      {"-2147483648", true, INT32_MIN},                       {"2147483648", false, 0},
      {"-2147483649", false, 0},  {"42x", false, 0},          {"42 ", false, 0},
      {"", false, 0},             {" ", false, 0},            {"0x10", false, 0},
      {"99999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    int32_t value = 12345;
    EXPECT_EQ(str_to_int32(c.text, &value), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(value, c.ok ? c.value : 12345) << '"' << c.text << '"';
  }
}

TEST(ArgumentParsersTest, UInt32) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t value;
  };
  const std::vector<Case> cases = {
      {"0", true, 0},         {"4294967295", true, UINT32_MAX}, {" +7", true, 7},
      {"4294967296", false, 0}, {"-1", false, 0},               {"0x10", false, 0},
      {"5s", false, 0},       {"", false, 0},
  };
  for (const Case& c : cases) {
    uint32_t value = 12345;
    EXPECT_EQ(str_to_uint32(c.text, &value), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(value, c.ok ? c.value : 12345u) << '"' << c.text << '"';
  }
}

TEST(ArgumentParsersTest, UInt64) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t value;
  };
  const std::vector<Case> cases = {
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"-1", true, UINT64_MAX},  // strtoull negates modulo 2^64
      {" 5", true, 5},
      {"0", true, 0},
      {"0x10", false, 0},
      {"12a", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    uint64_t value = 12345;
    EXPECT_EQ(str_to_uint64(c.text, &value), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(value, c.ok ? c.value : 12345u) << '"' << c.text << '"';
  }
  // An overflow reported by an earlier conversion does not spoil this one.
  uint64_t value = 0;
  static_cast<void>(std::strtoull("99999999999999999999999", nullptr, 10));
  EXPECT_TRUE(str_to_uint64("3", &value));
  EXPECT_EQ(value, 3u);
}

TEST(ArgumentParsersTest, Double) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  };
  const std::vector<Case> cases = {
      {"12.5", true, 12.5}, {"0", true, 0.0},      {" 1e3", true, 1000.0},
      {"4294967295", true, 4294967295.0},           {"4294967296", false, 0},
      {"-0.5", false, 0},   {"nan", false, 0},     {"NAN", false, 0},
      {"inf", false, 0},    {"0x10", false, 0},    {"-0x1", false, 0},
      {"1.5x", false, 0},   {"", false, 0},
  };
  for (const Case& c : cases) {
    double value = 12345.0;
    EXPECT_EQ(str_to_double(c.text, &value), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(value, c.ok ? c.value : 12345.0) << '"' << c.text << '"';
  }
}

TEST(ArgumentParsersTest, ServerWords) {
  struct Case {
    const char* text;
    bool alphas, tag, is_public, is_private;
  };
  const std::vector<Case> cases = {
      {"", true, false, false, false},
      {"us", true, false, true, false},
      {"US", true, false, true, false},
      {"u1", false, false, false, false},
      {"usa", true, false, false, false},
      {"privateus", true, false, false, true},
      {"Privateus", true, false, false, false},
      {"private_s", true, false, false, false},
      {"privateu1", false, false, false, false},
      {"privateusa", true, false, false, false},
      {"new_york", true, false, false, false},
      {"new york", false, false, false, false},
      {"z\xc3\xbcrich", false, false, false, false},  // non-ASCII letters are not letters
      {"us-nyc-1", false, true, false, false},
      {"a--bcd", false, true, false, false},
      {"us-1", false, false, false, false},
      {"a-b-c", false, false, false, false},
      {"us-new-york-1", false, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isAlphasOrUnderscore(c.text), c.alphas) << '"' << c.text << '"';
    EXPECT_EQ(isTag(c.text), c.tag) << '"' << c.text << '"';
    EXPECT_EQ(isPublic(c.text), c.is_public) << '"' << c.text << '"';
    EXPECT_EQ(isPrivate(c.text), c.is_private) << '"' << c.text << '"';
  }
}

TEST(ArgumentParsersTest, TagIsValid) {
  struct Case {
    const char* tag;
    bool ok;
    // What the scan left in the parts, refused or not; null where nothing is checked.
    const char* country;
    const char* city;
    int number;
  };
  const std::vector<Case> cases = {
      {"us-newark-3", true, "us", "newark", 3},
      {"privateus-newark-3", true, "privateus", "newark", 3},
      {"us-newark-3x", true, "us", "newark", 3},
      {"us-newark-0", true, "us", "newark", 0},
      {"us-newark--2", true, "us", "newark", -2},
      {"us-new_york-1", true, "us", "new_york", 1},
      {"us-abcdefghijklmnopqrs-1", true, "us", "abcdefghijklmnopqrs", 1},  // 19 letters
      {"usa-newark-3", false, "usa", "newark", 3},
      {"us-new york-3", false, "us", "new york", 3},
      {"u1-newark-3", false, "u1", "newark", 3},
      {"us-newark-x", false, "us", "newark", 0},
      {"us-abcdefghijklmnopqrst-1", false, "us", nullptr, 0},  // 20 letters: cut, no "-"
      {"privateusa-newark-1", false, "privateus", nullptr, 0},  // 10 characters: cut
      {"-newark-3", false, nullptr, nullptr, 0},
  };
  for (const Case& c : cases) {
    char country[10] = "";
    char city[20] = "";
    int number = 0;
    EXPECT_EQ(tagIsValid(c.tag, country, city, &number), c.ok) << c.tag;
    if (c.country != nullptr) {
      EXPECT_STREQ(country, c.country) << c.tag;
    }
    if (c.city != nullptr) {
      EXPECT_STREQ(city, c.city) << c.tag;
    }
    EXPECT_EQ(number, c.number) << c.tag;
  }
}

TEST(ArgumentParsersTest, DirectionalMode) {
  struct Case {
    const char* text;
    bool ok;
    BrevantoSDK_ConnectionDirectionalMode mode;
  };
  const std::vector<Case> cases = {
      {"on", true, BrevantoSDK_ConnectionDirectionalMode_On},
      {"strict_off", true, BrevantoSDK_ConnectionDirectionalMode_StrictOff},
      {"backup_off", true, BrevantoSDK_ConnectionDirectionalMode_BackupOff},
      {"off", false, BrevantoSDK_ConnectionDirectionalMode_BackupOff},
      {"ON", false, BrevantoSDK_ConnectionDirectionalMode_BackupOff},
      {"", false, BrevantoSDK_ConnectionDirectionalMode_BackupOff},
  };
  for (const Case& c : cases) {
    BrevantoSDK_ConnectionDirectionalMode mode = BrevantoSDK_ConnectionDirectionalMode_BackupOff;
    EXPECT_EQ(str_to_directional_mode(c.text, &mode), c.ok) << c.text;
    EXPECT_EQ(mode, c.mode) << c.text;
  }
}

TEST(ArgumentParsersTest, SessionPeriods) {
  struct Case {
    std::vector<std::string> words;
    int first;
    std::vector<uint32_t> periods;
  };
  const std::vector<Case> cases = {
      {{"day", "x", "week", "5", "0", "month", "total", "current"},
       0,
       {24, 168, 5, 720, UINT32_MAX}},
      {{"session", "current", "day"}, 1, {0, 24}},
      {{"session"}, 1, {}},
      {{"session"}, 5, {}},
      {{"4294967295", "4294967296", "-5", "+3", " 2", "DAY", "0x10"}, 0, {UINT32_MAX, 3, 2}},
      {{"1", "2", "3", "4", "5", "6"}, 0, {1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    Words words(c.words);
    uint32_t periods[5] = {7, 7, 7, 7, 7};
    uint8_t count = 99;
    process_session_periods(words.get(), words.count(), c.first, periods, &count);
    ASSERT_EQ(count, c.periods.size()) << c.words[0];
    for (size_t i = 0; i < c.periods.size(); ++i) EXPECT_EQ(periods[i], c.periods[i]) << i;
  }
}

TEST(ArgumentParsersTest, PortRules) {
  struct Case {
    const char* word;
    bool allow_zero, allow_ranges, ok;
    BrevantoSDK_PortProtocol protocol;
    uint16_t port, end;
  };
  const auto tcp = BrevantoSDK_PortProtocol_Tcp;
  const auto udp = BrevantoSDK_PortProtocol_Udp;
  const auto icmp = BrevantoSDK_PortProtocol_Icmp;
  const std::vector<Case> cases = {
      {"443", true, true, true, tcp, 443, 0},
      {"53/udp", true, true, true, udp, 53, 0},
      {"1000-2000/tcp", true, true, true, tcp, 1000, 2000},
      {"7/icmpx", true, true, true, icmp, 7, 0},
      {"53/udp6", true, true, true, udp, 53, 0},
      {"0/tcp", true, true, true, tcp, 0, 0},
      {"65535/udp", true, true, true, udp, 65535, 0},
      {" 80", true, true, true, tcp, 80, 0},
      {"+80/tcp", true, true, true, tcp, 80, 0},
      {"1000-1000/udp", true, true, true, udp, 1000, 1000},
      {"0-0/tcp", true, true, true, tcp, 0, 0},
      {"1000-2000", true, true, false, tcp, 0, 0},  // a range needs a protocol
      {"80/sctp", true, true, false, tcp, 0, 0},
      {"80/tc", true, true, false, tcp, 0, 0},
      {"80/", true, true, false, tcp, 0, 0},
      {"/tcp", true, true, false, tcp, 0, 0},
      {"65536", true, true, false, tcp, 0, 0},
      {"-1/tcp", true, true, false, tcp, 0, 0},
      {"0x50", true, true, false, tcp, 0, 0},
      {"1000-/tcp", true, true, false, tcp, 0, 0},
      {"1000-65536/tcp", true, true, false, tcp, 0, 0},
      {"1-2-3/tcp", true, true, false, tcp, 0, 0},
      {"2000-1000/tcp", true, true, false, tcp, 0, 0},  // ends below its port
      {"5-0/tcp", true, true, false, tcp, 0, 0},
      {"0", false, false, false, tcp, 0, 0},
      {"0/udp", false, false, false, tcp, 0, 0},
      {"1000-2000/tcp", false, false, false, tcp, 0, 0},
      {"10-0/tcp", false, true, false, tcp, 0, 0},
      {"8080/tcp", false, false, true, tcp, 8080, 0},
  };
  for (const Case& c : cases) {
    Words words({c.word});
    BrevantoSDK_ProtocolPortPair pair{};
    const bool ok = processPortArguments(1, words.get(), &pair, c.allow_zero, c.allow_ranges);
    EXPECT_EQ(ok, c.ok) << '"' << c.word << '"' << c.allow_zero << c.allow_ranges;
    if (!c.ok || !ok) continue;
    EXPECT_EQ(pair.protocol, c.protocol) << c.word;
    EXPECT_EQ(pair.port, c.port) << c.word;
    EXPECT_EQ(pair.portRangeEnd, c.end) << c.word;
  }
}

TEST(ArgumentParsersTest, PortRulesCutWordsAndFillAsTheyGo) {
  Words words({"1000-2000/udp", "53/udp", "bad", "443"});
  BrevantoSDK_ProtocolPortPair pairs[4] = {};
  pairs[3].port = 9;
  EXPECT_FALSE(processPortArguments(words.count(), words.get(), pairs, true, true));
  EXPECT_STREQ(words[0], "1000");  // cut at "-" and "/"
  EXPECT_STREQ(words[1], "53");
  EXPECT_EQ(pairs[0].port, 1000);
  EXPECT_EQ(pairs[0].portRangeEnd, 2000);
  EXPECT_EQ(pairs[1].protocol, BrevantoSDK_PortProtocol_Udp);
  EXPECT_EQ(pairs[1].port, 53);
  EXPECT_EQ(pairs[3].port, 9);  // words after the refused one are not looked at

  EXPECT_TRUE(processPortArguments(0, nullptr, nullptr, true, true));
}

TEST(ArgumentParsersTest, Subnets) {
  struct Case {
    std::string word;
    bool ok;
    std::string address;  // also what a refused word with a "/" leaves
    uint8_t length;
  };
  const std::string long_address(50, 'a');
  const std::vector<Case> cases = {
      {"192.168.0.0/16", true, "192.168.0.0", 16},
      {"10.0.0.0/255", true, "10.0.0.0", 255},
      {"not-an-address/0", true, "not-an-address", 0},  // the address is not checked
      {"fd00::/8", true, "fd00::", 8},
      {long_address + "/24", true, long_address.substr(0, 45), 24},
      {"192.168.0.0/300", false, "192.168.0.0", 0},
      {"192.168.0.0/-1", false, "192.168.0.0", 0},
      {"192.168.0.0/8/9", false, "192.168.0.0", 0},
      {"192.168.0.0/", false, "192.168.0.0", 0},
      {"192.168.0.0", false, "", 0},
  };
  for (const Case& c : cases) {
    Words words({c.word});
    BrevantoSDK_Subnet subnet{};
    EXPECT_EQ(processSubnetArguments(1, words.get(), &subnet), c.ok) << c.word;
    EXPECT_EQ(std::string(words[0]), c.word.substr(0, c.word.find('/'))) << c.word;  // cut
    EXPECT_EQ(std::string(subnet.address), c.address) << c.word;
    EXPECT_EQ(subnet.prefixLength, c.length) << c.word;
  }
  EXPECT_TRUE(processSubnetArguments(0, nullptr, nullptr));
}

TEST(ArgumentParsersTest, DscpQueues) {
  // Fields that a queue's words did not reach stay zero.
  struct Queue {
    uint8_t dscp;
    BrevantoSDK_DSCPPriority priority = BrevantoSDK_DSCPPriority_Auto;
    BrevantoSDK_DSCPReplication replication = BrevantoSDK_DSCPReplication_Auto;
    uint8_t attempts = 0;
  };
  struct Case {
    std::vector<std::string> words;
    bool values_only, ok;
    std::vector<Queue> queues;  // the queues counted, complete or not
  };
  const auto p_auto = BrevantoSDK_DSCPPriority_Auto;
  const auto p_on = BrevantoSDK_DSCPPriority_On;
  const auto p_off = BrevantoSDK_DSCPPriority_Off;
  const auto r_auto = BrevantoSDK_DSCPReplication_Auto;
  const auto r_on = BrevantoSDK_DSCPReplication_On;
  const auto r_off = BrevantoSDK_DSCPReplication_Off;
  const std::vector<Case> cases = {
      {{"46", "on", "off", "3"}, false, true, {{46, p_on, r_off, 3}}},
      {{"46", "priority", "auto", "replication", "on", "retransmissions", "0", "10", "off", "off",
        "255"},
       false,
       true,
       {{46, p_auto, r_on, 0}, {10, p_off, r_off, 255}}},
      {{"0", "auto", "auto", "0"}, false, true, {{0, p_auto, r_auto, 0}}},
      {{}, false, true, {}},
      {{"46", "10", "12"}, true, true, {{46, p_auto, r_auto, 0}, {10}, {12}}},
      {{"46", "on", "off"}, false, false, {{46, p_on, r_off, 0}}},
      {{"46", "priority"}, false, false, {{46}}},
      {{"46", "on", "off", "3", "47"}, false, false, {{46, p_on, r_off, 3}, {47}}},
      {{"46", "maybe", "off", "3"}, false, false, {{46}}},
      {{"46", "on", "ON", "3"}, false, false, {{46, p_on}}},
      {{"46", "on", "off", "256"}, false, false, {{46, p_on, r_off, 0}}},
      {{"46", "on", "off", "x"}, false, false, {{46, p_on, r_off, 0}}},
      {{"64", "on", "off", "3"}, false, false, {}},
      {{"10", "64"}, true, false, {{10}}},
      {{"256"}, true, false, {}},
      {{"x"}, true, false, {}},
  };
  for (const Case& c : cases) {
    Words words(c.words);
    BrevantoSDK_DSCPQueue queues[16];
    std::memset(queues, 0xff, sizeof(queues));
    uint8_t count = 0;
    const std::string name = c.words.empty() ? "(none)" : c.words[0] + "..." + c.words.back();
    EXPECT_EQ(processDscpQueueArguments(words.count(), words.get(), &count, queues, c.values_only),
              c.ok)
        << name;
    ASSERT_EQ(count, c.queues.size()) << name;
    for (size_t i = 0; i < c.queues.size(); ++i) {
      EXPECT_EQ(queues[i].dscp, c.queues[i].dscp) << name << " #" << i;
      EXPECT_EQ(queues[i].priority, c.queues[i].priority) << name << " #" << i;
      EXPECT_EQ(queues[i].replication, c.queues[i].replication) << name << " #" << i;
      EXPECT_EQ(queues[i].retransmissionAttempts, c.queues[i].attempts) << name << " #" << i;
    }
  }
}

TEST(ArgumentParsersTest, DscpValues) {
  struct Case {
    std::vector<std::string> words;
    bool ok;
    std::vector<uint8_t> stored;  // what the array holds afterwards, up to the refused word
  };
  const std::vector<Case> cases = {
      {{"0", "46", "63"}, true, {0, 46, 63}},
      {{}, true, {}},
      {{"10", "64", "5"}, false, {10, 64}},
      {{"10", "256"}, false, {10}},
      {{"-1"}, false, {}},
      {{"x"}, false, {}},
  };
  for (const Case& c : cases) {
    Words words(c.words);
    uint8_t values[8] = {};
    const std::string name = c.words.empty() ? "(none)" : c.words.back();
    EXPECT_EQ(processDscpArguments(words.count(), words.get(), values), c.ok) << name;
    for (size_t i = 0; i < c.stored.size(); ++i) EXPECT_EQ(values[i], c.stored[i]) << name;
  }
}

}  // namespace
