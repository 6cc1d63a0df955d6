#ifndef WEBRTC_CONNECTION_CHOOSER_H_
#define WEBRTC_CONNECTION_CHOOSER_H_

#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/bonding_mode_ids.h"

namespace brevanto {

class ConnectionInterface;

// The bonding modes the user can select; 0 is no mode (and what an unknown id maps to).
enum ConnectionChooserType : int {
  CHOOSER_NONE = 0,
  CHOOSER_ROUND_ROBIN = 1,
  CHOOSER_LOWEST_LATENCY = 2,
  CHOOSER_MINIMAX = 3,
  CHOOSER_VARIABLE_MINIMAX = 4,
  CHOOSER_REDUNDANT = 5,
  CHOOSER_SPEED = 6,
  CHOOSER_STREAMING = 7,
};

// The mode's name as logs and statistics show it ("Round Robin", ...); "Unknown" for none.
const char* ChooserDisplayName(ConnectionChooserType type);

// True when `a` ranks before `b` as a carrier of traffic: not poor, sending allowed, lower
// priority value, clearly faster, better opinion score, less loss, lower latency, the first
// rule that separates them deciding. Its tolerances make equivalence intransitive, so sort
// with SortConnections rather than std::sort.
bool connectionCompare(ConnectionInterface* a, ConnectionInterface* b);

// Orders `connections` by connectionCompare in place (insertion sort: stable, no allocation,
// and safe with a comparator that is not a strict weak ordering).
void SortConnections(std::vector<ConnectionInterface*>& connections);

// Picks the connection for the next outgoing packet in one bonding mode. The channel owns
// one current chooser and hands it the filtered candidates per packet. Connections are read
// through ConnectionInterface and never kept past a call. Runs on the channel's network
// thread; not thread-safe.
class ConnectionChooser {
 public:
  explicit ConnectionChooser(ConnectionChooserType chooser_type) : type(chooser_type) {}
  ConnectionChooser(const ConnectionChooser&) = delete;
  ConnectionChooser& operator=(const ConnectionChooser&) = delete;

  // The connection for a packet of `packet_size` bytes, or nullptr. A chooser may reorder
  // the list.
  virtual ConnectionInterface* GetConnection(std::vector<ConnectionInterface*>& connections, uint32_t packet_size) = 0;
  // Told which connection really carried the packet of the last choice.
  virtual void ConsumeSendCredit(ConnectionInterface* /*used*/) {}
  virtual ~ConnectionChooser() = default;
  virtual ConnectionChooserType GetEffectiveType() const { return type; }
  virtual void SetSubType(ConnectionChooserType /*sub_type*/) {}

  // The earliest a packet sent now reaches the far end over any usable connection, full ones
  // included (ms from now; 0: not known). The channel sets it before each choice.
  void SetEarliestArrivalMs(double ms) { earliest_arrival_ms_ = ms; }
  // How many packets of the same flow wait in the tunnel behind the packet of the next choices;
  // holds until told again. Until told, and with kFlowBacklogUnknown, every packet counts as one
  // with a backlog. A count, not a flag: a light flow's packet that waited for the earliest
  // connection has the flow's next packet behind it, and that alone makes no backlog.
  void SetFlowBacklog(uint32_t packets) { flow_backlog_ = packets; }
  void SetFlowBacklog(bool) = delete;
  static constexpr uint32_t kFlowBacklogUnknown = UINT32_MAX;
  // Packets of the flow behind the chosen one from which it counts as a backlog that a later
  // path carries sooner; a caller need count no further.
  static constexpr uint32_t kFlowBacklogPackets = 2;

  // Exact, case-sensitive; CHOOSER_NONE for an unknown id.
  static ConnectionChooserType GetChooserTypeFromIdString(const std::string& id);
  // Empty for values outside 1 to 7.
  static std::string GetChooserIdStrFromType(ConnectionChooserType chooser_type);
  // The display name ("Streaming"), or the id string with `use_id`; an effective mode other
  // than the chooser's own follows as its id in parentheses ("Streaming (RD)", "STR (RD)").
  std::string PrettyChooserString(bool use_id) const;

  const ConnectionChooserType type;

 protected:
  double earliest_arrival_ms_ = 0;
  uint32_t flow_backlog_ = kFlowBacklogUnknown;
};

// When a packet of `bytes` sent now on `connection` reaches the far end, in ms from now: half
// the minimum round trip, then the time the connection's estimate needs for what is queued
// ahead of it (the bytes in flight beyond one round trip of the estimate) and for the packet
// itself. 0 while the connection knows no minimum round trip or no estimate. (A lossy
// connection's delivered rate is its estimate; taking it out of bonding is the filters' task.)
double ExpectedArrivalMs(ConnectionInterface* connection, uint32_t bytes);

// Every connection in turn, in list order, usable or not.
class RoundRobinConnectionChooser : public virtual ConnectionChooser {
 public:
  RoundRobinConnectionChooser() : ConnectionChooser(CHOOSER_ROUND_ROBIN) {}
  ConnectionInterface* GetConnection(std::vector<ConnectionInterface*>& connections, uint32_t packet_size) override;

 protected:
  uint32_t nextIndex = 0;
};

// The connection in use (cost index above 0) with the lowest total latency.
class LowLatencyConnectionChooser : public virtual ConnectionChooser {
 public:
  LowLatencyConnectionChooser() : ConnectionChooser(CHOOSER_LOWEST_LATENCY) {}
  ConnectionInterface* GetConnection(std::vector<ConnectionInterface*>& connections, uint32_t packet_size) override;
};

// The connection with the most room left in its weighted window.
class MinimaxConnectionChooser : public virtual ConnectionChooser {
 public:
  MinimaxConnectionChooser() : ConnectionChooser(CHOOSER_MINIMAX) {}
  ConnectionInterface* GetConnection(std::vector<ConnectionInterface*>& connections, uint32_t packet_size) override;
  // Weighted window minus bytes in flight.
  static double GetConnectionWeight(ConnectionInterface* connection);
};

// A random draw weighted by each connection's estimated speed (undetected fast connections
// raised towards the fastest detected one, latency far above the minimum RTT penalised).
// Draws from its own generator, 0 to 2147483647, seeded from the time in seconds.
class VariableMinimaxConnectionChooser : public virtual ConnectionChooser {
 public:
  VariableMinimaxConnectionChooser();
  // A fixed seed, for tests.
  explicit VariableMinimaxConnectionChooser(uint32_t seed);
  ConnectionInterface* GetConnection(std::vector<ConnectionInterface*>& connections, uint32_t packet_size) override;
  static double GetConnectionWeight(ConnectionInterface* connection, double max_detected_mbps);

  // The generator's next value, 0 to 2147483647.
  static uint32_t Draw(std::mt19937& generator) { return generator() & 0x7FFFFFFFu; }

 private:
  std::mt19937 generator_;
};

// The best connection by connectionCompare (sorting the caller's list), when it can take the
// packet. The channel decides about the further copies.
class RedundantConnectionChooser : public virtual ConnectionChooser {
 public:
  RedundantConnectionChooser() : ConnectionChooser(CHOOSER_REDUNDANT) {}
  ConnectionInterface* GetConnection(std::vector<ConnectionInterface*>& connections, uint32_t packet_size) override;
};

// Earliest arrival: each packet goes to a connection on which it reaches the far end first,
// given that connection's queue and delay, so that a slow path carries only what it delivers in
// time and the far end's reordering wait stays short. The queue is what is in flight beyond
// the path's own flight at the estimate; on a lossy stream path a round trip's worth more waits
// behind lost segments at the far end and is no queue either. A connection whose packet would
// arrive later than the earliest over all usable connections (a full one included), and that has
// more than its allowance queued, takes nothing; when that leaves none, the packet waits. The
// earliest candidates (within a few ms of each other) share the traffic, and the later ones
// with no more than their allowance queued join them once the earliest has more than a short
// queue (a tenth of its round trip): light traffic takes the quickest path, heavy traffic every
// path, and an inner flow that probes for more finds it on the later paths. A packet with no
// backlog of its flow behind it gains nothing from a later path: it goes only where it arrives
// within the slack of the earliest, and waits while that connection is full. One packet of the
// flow behind it is no backlog yet: that is what a light flow's own spacing leaves behind a
// packet that waited for the earliest path, or that the tunnel read together with the next
// one, and on a later path the packet would only hold that next one back at the far end. A
// candidate with no reading yet (no minimum round trip or estimate) joins as a later one does,
// and else takes a packet only while it has none in flight, to learn its round trip. Within
// that set, and when no candidate has a reading, a smooth weighted round robin decides: every
// packet hands out one unit of credit in shares of the connections' loss-discounted speeds and
// charges one unit to the connection that carried it, with connections whose bandwidth is not
// yet detected weighted up so that they get enough traffic to be measured. Allocates nothing
// per choice once its lists have grown.
class SpeedConnectionChooser : public virtual ConnectionChooser {
 public:
  SpeedConnectionChooser() : ConnectionChooser(CHOOSER_SPEED) {}
  ConnectionInterface* GetConnection(std::vector<ConnectionInterface*>& connections, uint32_t packet_size) override;
  void ConsumeSendCredit(ConnectionInterface* used) override;

  // The estimate in bits per second discounted by the cube of the send loss, at least 1.
  static double BaseConnectionWeight(ConnectionInterface* connection);
  static double BiasedConnectionWeight(ConnectionInterface* connection, double base_weight, double max_weight,
                                       uint16_t rtt, bool boost);

 protected:
  struct PendingIncrement {
    uint8_t connection_id;
    double share;
  };

  // Credit per one-byte connection id; an id not present counts as 0.0. Iterates in
  // ascending id order.
  class SendCredits {
   public:
    // The id's credit, entering it with 0.0 when absent.
    double& operator[](uint8_t id) {
      if (!present_[id]) {
        present_[id] = true;
        credit_[id] = 0.0;
        ++size_;
      }
      return credit_[id];
    }
    bool contains(uint8_t id) const { return present_[id]; }
    void erase(uint8_t id) {
      if (!present_[id]) return;
      present_[id] = false;
      --size_;
    }
    size_t size() const { return size_; }

   private:
    double credit_[256] = {};
    std::bitset<256> present_;
    size_t size_ = 0;
  };

  // One candidate of a choice with the readings the weights need, read once.
  struct Candidate {
    ConnectionInterface* connection;
    double base_weight;
    double biased_weight;
    uint16_t min_rtt;
    uint8_t id;
    bool detected;
    double arrival_ms;
    // What is queued ahead of the packet, in ms of the connection's estimate.
    double queued_ms;
    // No more than the connection's allowance is queued ahead of the packet.
    bool within_allowance;
  };

  // The weighted credit choice among candidates_ (their connections set).
  ConnectionInterface* ChooseByCredit(const std::vector<ConnectionInterface*>& connections);

  SendCredits sendCredits;
  std::vector<PendingIncrement> pendingIncrements;
  bool pendingValid = false;
  // Kept from call to call so that a choice allocates nothing.
  std::vector<Candidate> candidates_;
};

// Speed's choice, with a sub-type (Speed or Redundant) that the streaming-mode manager
// switches and the channel reads to send redundantly while a live stream runs.
class StreamingConnectionChooser : public SpeedConnectionChooser {
 public:
  StreamingConnectionChooser() : ConnectionChooser(CHOOSER_STREAMING) {}
  ConnectionChooserType GetEffectiveType() const override { return subType; }
  void SetSubType(ConnectionChooserType sub_type) override { subType = sub_type; }
  ConnectionChooserType GetSubType() const { return subType; }

 private:
  ConnectionChooserType subType = CHOOSER_SPEED;
};

class ConnectionChooserFactory {
 public:
  // The chooser of modes 1 to 6; any other value, 7 included, gives a Streaming chooser with
  // sub-type Speed.
  static std::unique_ptr<ConnectionChooser> GetChooserForType(ConnectionChooserType chooser_type);
};

}  // namespace brevanto

#endif  // WEBRTC_CONNECTION_CHOOSER_H_
