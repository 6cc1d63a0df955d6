// Raw values of the client's enumerations, both ways, and their few extra conversions.

#include <gtest/gtest.h>
#include <json/writer.h>

#include <set>
#include <string>
#include <vector>

#include "clientsdk/records/account.h"
#include "clientsdk/records/adapters.h"
#include "clientsdk/records/enumerations.h"
#include "clientsdk/records/network_sharing.h"
#include "clientsdk/records/session_stats.h"
#include "clientsdk/records/state.h"
#include "clientsdk/records/streaming_stats.h"

namespace brevanto::client {
namespace {

// Every case gives its raw value and back; raw values are distinct.
template <typename Enum>
void ExpectRoundTrips(const char* name) {
  // The element type comes from the table itself, so one template serves enumerations whose raw
  // values are texts and those whose raw values are integers.
  std::set<decltype(RawValues<Enum>::kCases[0].raw)> seen;
  for (const auto& entry : RawValues<Enum>::kCases) {
    EXPECT_EQ(rawValue(entry.value), entry.raw) << name;
    // Comparing the optional with the case fails both on an empty result and on a wrong case. If
    // two cases shared a raw value, this lookup could return at most one of them.
    EXPECT_EQ(fromRawValue<Enum>(entry.raw), entry.value) << name << " " << testing::PrintToString(entry.raw);
    // insert gives false in second when the value is already there, which names the repeated raw
    // value directly instead of leaving it to a failed lookup.
    EXPECT_TRUE(seen.insert(entry.raw).second) << name << " repeats " << testing::PrintToString(entry.raw);
  }
}

// The names are passed as text because the assertions sit in one shared template, where a failure
// would otherwise point to the same line for all enumerations. A new enumeration is covered once
// it gets a call here.
TEST(ClientEnumerationsTest, EveryCaseRoundTrips) {
  ExpectRoundTrips<AutoConnectMethod>("AutoConnectMethod");
  ExpectRoundTrips<Connection>("Connection");
  ExpectRoundTrips<BondingMode>("BondingMode");
  ExpectRoundTrips<TransportMode>("TransportMode");
  ExpectRoundTrips<TcpCca>("TcpCca");
  ExpectRoundTrips<LogLevel>("LogLevel");
  ExpectRoundTrips<NetworkType>("NetworkType");
  ExpectRoundTrips<ConnectionPriority>("ConnectionPriority");
  ExpectRoundTrips<FirewallMode>("FirewallMode");
  ExpectRoundTrips<PortProtocol>("PortProtocol");
  ExpectRoundTrips<ProxyMatchMode>("ProxyMatchMode");
  ExpectRoundTrips<TrafficRuleChangeMethod>("TrafficRuleChangeMethod");
  ExpectRoundTrips<SettingsLockReason>("SettingsLockReason");
  ExpectRoundTrips<State>("State");
  ExpectRoundTrips<BrevantoErrorType>("BrevantoErrorType");
  ExpectRoundTrips<AccountAction>("AccountAction");
  ExpectRoundTrips<StreamHealth>("StreamHealth");
  ExpectRoundTrips<ConnectionState>("ConnectionState");
  ExpectRoundTrips<AutoPairBehavior>("AutoPairBehavior");
  ExpectRoundTrips<NetworkSharing::PeerRole>("PeerRole");
  ExpectRoundTrips<NetworkSharing::PairRequestBehavior>("PairRequestBehavior");
  ExpectRoundTrips<NetworkSharing::PeerStatus>("PeerStatus");
  ExpectRoundTrips<NetworkSharing::TunnelStatus>("TunnelStatus");
  ExpectRoundTrips<PERIODS>("PERIODS");
  ExpectRoundTrips<SpeedTestType>("SpeedTestType");
}

// Pins spellings that the round trip can't: that test reads both sides from the same table, so a
// mistyped raw text would still come back to its case. Identifier and raw text can differ, as with
// closest, whose text is "user", while "closest" itself converts to nothing.
TEST(ClientEnumerationsTest, TextsMatchExactly) {
  EXPECT_EQ(fromRawValue<AutoConnectMethod>("countrycityserver"), AutoConnectMethod::countrycityserver);
  EXPECT_EQ(rawValue(AutoConnectMethod::countrycityserver).size(), 17u);
  EXPECT_EQ(fromRawValue<AutoConnectMethod>("user"), AutoConnectMethod::closest);
  EXPECT_EQ(fromRawValue<AutoConnectMethod>("auto"), AutoConnectMethod::bysetting);
  EXPECT_EQ(fromRawValue<AutoConnectMethod>("closest"), std::nullopt);

  EXPECT_EQ(fromRawValue<Connection>("en0"), Connection::wifi);
  EXPECT_EQ(fromRawValue<Connection>("wifi"), std::nullopt);

  EXPECT_EQ(fromRawValue<TransportMode>("tcp-multi"), TransportMode::multitcp);
  EXPECT_EQ(fromRawValue<TransportMode>("multitcp"), std::nullopt);
  // auto is a C++ keyword, so the cases carry an underscore that must not get into the raw text.
  EXPECT_EQ(rawValue(TransportMode::auto_), "auto");
  EXPECT_EQ(rawValue(TcpCca::auto_), "auto");
  EXPECT_EQ(fromRawValue<TcpCca>("BBR"), std::nullopt);
  // A case added to or removed from the table has to be matched here.
  EXPECT_EQ(RawValues<TcpCca>::kCases.size(), 13u);

  EXPECT_EQ(fromRawValue<NetworkType>("Wi-Fi"), NetworkType::wifi);
  EXPECT_EQ(fromRawValue<NetworkType>("wifi"), std::nullopt);
  EXPECT_EQ(fromRawValue<NetworkType>("WiFi"), std::nullopt);
  EXPECT_EQ(fromRawValue<NetworkType>("NetworkShare Client"), NetworkType::networkShareClient);
  EXPECT_EQ(fromRawValue<NetworkType>("NetworkShareClient"), std::nullopt);

  // These texts are refused rather than mapped to a default, the empty one included.
  EXPECT_EQ(fromRawValue<BondingMode>("sp"), std::nullopt);
  EXPECT_EQ(fromRawValue<LogLevel>("info"), std::nullopt);
  EXPECT_EQ(fromRawValue<SettingsLockReason>("team"), std::nullopt);
  EXPECT_EQ(fromRawValue<AccountAction>("Retry_Login"), std::nullopt);
  EXPECT_EQ(fromRawValue<FirewallMode>(""), std::nullopt);
}

TEST(ClientEnumerationsTest, NumbersMatchExactly) {
  EXPECT_EQ(fromRawValue<ConnectionPriority>(100), ConnectionPriority::never);
  // Gaps are refused, not rounded to a neighbour: 100 is never, while 99 and 101 are nothing.
  for (const int64_t missing : {3, 99, 101, -1, 199, 201}) {
    EXPECT_EQ(fromRawValue<ConnectionPriority>(missing), std::nullopt) << missing;
  }
  EXPECT_EQ(description(ConnectionPriority::automatic), "AUTOMATIC");
  EXPECT_EQ(description(ConnectionPriority::always), "ALWAYS");
  EXPECT_EQ(description(ConnectionPriority::never), "NEVER");

  for (const int64_t missing : {9, -1, -2, 100}) EXPECT_EQ(fromRawValue<State>(missing), std::nullopt) << missing;
  // 8 and 9 lie between the valid -1 and 10, so a plain range check in place of a lookup would
  // wrongly accept them.
  for (const int64_t missing : {-2, 8, 9, 14}) {
    EXPECT_EQ(fromRawValue<BrevantoErrorType>(missing), std::nullopt) << missing;
  }
  EXPECT_EQ(fromRawValue<BrevantoErrorType>(-1), BrevantoErrorType::none);
  EXPECT_EQ(fromRawValue<BrevantoErrorType>(10), BrevantoErrorType::device_limit);
  // A huge unsigned number is not -1 in disguise.
  EXPECT_EQ(fromRawValue<BrevantoErrorType>(std::numeric_limits<uint64_t>::max()), std::nullopt);
}

TEST(ClientEnumerationsTest, StatesOrderByRawValue) {
  EXPECT_LT(State::loggedOut, State::loggingIn);
  EXPECT_LT(State::overlimit, State::unknown);
  EXPECT_LE(State::connected, State::connected);
  EXPECT_GE(State::connected, State::connecting);
  EXPECT_GT(State::unknown, State::connected);
  // loggedOut and unknown are the two ends of the order. A new state with a raw value beyond
  // either one fails here.
  for (const auto& entry : RawValues<State>::kCases) {
    EXPECT_LE(State::loggedOut, entry.value);
    EXPECT_GE(State::unknown, entry.value);
  }
}

TEST(ClientEnumerationsTest, CaseFoldingConversions) {
  struct Case {
    const char* text;
    std::optional<PortProtocol> protocol;
    std::optional<ProxyMatchMode> mode;
  };
  const std::vector<Case> cases = {
      {"UDP", PortProtocol::udp, {}},
      {"tcp", PortProtocol::tcp, {}},
      {"Tcp", PortProtocol::tcp, {}},
      {"sctp", {}, {}},
      {"", {}, {}},
      {"AllowList", {}, ProxyMatchMode::allowlist},
      {"DENYLIST", {}, ProxyMatchMode::denylist},
      {"deny list", {}, {}},
  };
  // Both conversions run on every text, so a text of one enumeration must also be refused by the
  // other: "AllowList" folds to allowlist for the match mode and gives no port protocol. "deny
  // list" is refused by both, since folding changes letter case and keeps the space.
  for (const Case& c : cases) {
    EXPECT_EQ(portProtocolFromString(c.text), c.protocol) << c.text;
    EXPECT_EQ(proxyMatchModeFromString(c.text), c.mode) << c.text;
  }
  // The exact conversion does not fold.
  EXPECT_EQ(fromRawValue<PortProtocol>("UDP"), std::nullopt);
  EXPECT_EQ(fromRawValue<ProxyMatchMode>("AllowList"), std::nullopt);
}

TEST(ClientEnumerationsTest, BondingModeKeyedForm) {
  for (const auto& entry : RawValues<BondingMode>::kCases) {
    const Json::Value encoded = encodeKeyed(entry.value);
    EXPECT_EQ(encoded, Json::Value(std::string(entry.raw)));
    // Starts at a fixed case, so that for the other cases a match shows that decodeKeyed wrote the
    // result.
    BondingMode decoded = BondingMode::redundant;
    EXPECT_TRUE(decodeKeyed(encoded, &decoded));
    EXPECT_EQ(decoded, entry.value);
  }
  struct Case {
    Json::Value value;
    DecodingError::Kind kind;
  };
  // A text without a case is corrupted data; a number or null isn't a text at all and is a type
  // mismatch.
  const std::vector<Case> failures = {
      {Json::Value("sp"), DecodingError::Kind::dataCorrupted},
      {Json::Value("STREAMING"), DecodingError::Kind::dataCorrupted},
      {Json::Value(1), DecodingError::Kind::typeMismatch},
      {Json::Value(), DecodingError::Kind::typeMismatch},
  };
  for (const Case& c : failures) {
    // Set first, so that a failed decode that still wrote to its output would show.
    BondingMode mode = BondingMode::speed;
    DecodingError error;
    EXPECT_FALSE(decodeKeyed(c.value, &mode, &error)) << c.value;
    EXPECT_EQ(error.kind, c.kind) << c.value;
    EXPECT_EQ(mode, BondingMode::speed) << "left as it was";
  }
}

}  // namespace
}  // namespace brevanto::client
