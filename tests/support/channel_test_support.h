#ifndef TESTS_SUPPORT_CHANNEL_TEST_SUPPORT_H_
#define TESTS_SUPPORT_CHANNEL_TEST_SUPPORT_H_

// Pieces for tests of the bonding channel: a network manager that enumerates nothing, a port
// session the test feeds, a channel that records the connections it creates and the
// messages it handles, and event-log lines read back as JSON.

#include <ifaddrs.h>
#include <json/reader.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/json_event_logger.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/time_utils.h"
#include "support/temp_dir.h"
#include "webrtc/brevanto_connection.h"
#include "webrtc/brevanto_network.h"
#include "webrtc/brevanto_port.h"
#include "webrtc/brevanto_transport_channel.h"
#include "webrtc/brevanto_transport_channel_port_session.h"
#include "webrtc/usage_limit_database.h"

namespace brevanto_test {

// An interface list with no entries.
class NoInterfaces : public brevanto::OsNetworkInterfaceSource {
 public:
  int GetIfAddrs(struct ifaddrs** head) override {
    *head = nullptr;
    return 0;
  }
  void FreeIfAddrs(struct ifaddrs*) override {}
};

struct QuietManagerParts {
  NoInterfaces source;
  brevanto::InMemoryUsageDatabase database;
};

// A network manager that sees no interface of this computer, keeps its usage records in
// memory and posts nothing to an engine; networks reach the channel through the test's port
// session instead.
class QuietNetworkManager : private QuietManagerParts, public brevanto::BrevantoNetworkManager {
 public:
  QuietNetworkManager() : QuietManagerParts(), brevanto::BrevantoNetworkManager(&database) {
    set_os_interface_source(&source);
    set_hardware_port_root("/nonexistent/brevanto-test-sysfs");
    SetEnginePosterForTesting([](uint32_t, std::unique_ptr<rtc::MessageData>, int) {});
  }
  ~QuietNetworkManager() override { StopUpdating(); }
};

inline brevanto::BrevantoTransportChannel::NetworkManagerFactory QuietNetworkManagerFactory() {
  return [] { return std::make_unique<QuietNetworkManager>(); };
}

// A network of one address, as the adapter manager would make it.
inline brevanto::BrevantoNetworkPtr MakeNetwork(const std::string& guid, const std::string& ip,
                                                rtc::AdapterType type = rtc::ADAPTER_TYPE_ETHERNET) {
  rtc::IPAddress address;
  rtc::IPFromString(ip, &address);
  const int prefix = address.family() == AF_INET6 ? 64 : 8;
  auto network =
      std::make_shared<brevanto::BrevantoNetwork>(guid, guid, rtc::TruncateIP(address, prefix), prefix, type, nullptr);
  network->AddIP(rtc::InterfaceAddress(address));
  return network;
}

// A port session the test drives: it records what the channel asks of it and announces the
// ports the test hands it.
class RecordingPortSession : public brevanto::ChannelPortSession {
 public:
  void StartGettingPorts() override { ++starts; }
  void AllocatePorts() override { ++allocations; }
  void EnableIPv6Allocation(bool enable) override { ipv6 = enable; }
  void Announce(std::shared_ptr<brevanto::BrevantoPort> port) { SignalPortReady(this, std::move(port)); }

  int starts = 0;
  int allocations = 0;
  bool ipv6 = false;
  std::string ufrag;
  std::string password;
};

// Ports made up front and announced when the channel starts getting ports, so that their
// addresses are known before the channel connects; `more` makes the ports of a later
// AllocatePorts.
class PresetPortSession : public brevanto::ChannelPortSession {
 public:
  using PortMaker = std::function<std::vector<std::shared_ptr<brevanto::BrevantoPort>>()>;
  explicit PresetPortSession(std::vector<std::shared_ptr<brevanto::BrevantoPort>> ports, PortMaker more = PortMaker())
      : ports_(std::move(ports)), more_(std::move(more)) {}
  void StartGettingPorts() override {
    std::vector<std::shared_ptr<brevanto::BrevantoPort>> ports;
    ports.swap(ports_);
    for (auto& port : ports) SignalPortReady(this, port);
  }
  void AllocatePorts() override {
    if (!more_) return;
    for (auto& port : more_()) SignalPortReady(this, port);
  }
  void EnableIPv6Allocation(bool) override {}

 private:
  std::vector<std::shared_ptr<brevanto::BrevantoPort>> ports_;
  PortMaker more_;
};

// A channel that records the connections it is asked to create (making them, unless told
// not to) and every message it handles with the time it ran.
class RecordingChannel : public brevanto::BrevantoTransportChannel {
 public:
  struct Created {
    uint64_t port_id;
    std::string protocol;
    std::string address;
  };
  struct Handled {
    uint32_t id;
    int64_t at_ms;
  };

  bool make_connections = true;
  std::vector<Created> created;
  std::vector<Handled> handled;
  std::vector<SentControlMessage> sent;

  RecordingChannel() {
    SetNetworkManagerFactory(QuietNetworkManagerFactory());
    SetControlMessageHook([this](const SentControlMessage& message) { sent.push_back(message); });
  }

  void OnMessage(rtc::Message* msg) override {
    handled.push_back({msg->message_id, rtc::TimeMillis()});
    brevanto::BrevantoTransportChannel::OnMessage(msg);
  }

  std::vector<uint32_t> HandledIds() const {
    std::vector<uint32_t> ids;
    for (const Handled& h : handled) ids.push_back(h.id);
    return ids;
  }
  // The codes of the control messages sent so far, then forgotten.
  std::vector<int> TakeSentCodes() {
    std::vector<int> codes;
    for (const auto& m : sent) codes.push_back(m.code);
    sent.clear();
    return codes;
  }

 protected:
  std::shared_ptr<brevanto::BrevantoConnection> CreatePortConnection(brevanto::BrevantoPort* port,
                                                                     const cricket::Candidate& candidate,
                                                                     const rtc::IPAddress& first_ipv4,
                                                                     const rtc::IPAddress& network_ipv4) override {
    created.push_back({port->PortId(), candidate.protocol(), candidate.address().ToString()});
    if (!make_connections) return nullptr;
    return brevanto::BrevantoTransportChannel::CreatePortConnection(port, candidate, first_ipv4, network_ipv4);
  }
};

// The event-log lines written to `path`, parsed.
inline std::vector<Json::Value> ReadEvents(const std::string& path) {
  std::vector<Json::Value> events;
  std::istringstream lines(ReadFileText(path));
  std::string line;
  Json::CharReaderBuilder builder;
  for (int i = 0; i < 10000 && std::getline(lines, line); ++i) {
    Json::Value event;
    std::string errors;
    std::istringstream in(line);
    if (Json::parseFromStream(builder, in, &event, &errors)) events.push_back(event);
  }
  return events;
}

}  // namespace brevanto_test

#endif  // TESTS_SUPPORT_CHANNEL_TEST_SUPPORT_H_
