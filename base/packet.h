#ifndef BASE_PACKET_H_
#define BASE_PACKET_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/inner_ip.h"
#include "base/packet_header.h"
#include "packetfiltering/packetfilteringcommon.h"

namespace rtc {
class IPAddress;
class SocketAddress;
}  // namespace rtc

namespace brevanto {

class SizedPacketPool;
class PacketSequenceInfo;
struct TcpHeader;
struct UdpHeader;
struct IcmpHeader;

// One part of an aggregated payload: where its bytes start (after its 2-byte length field)
// and how many there are.
struct PacketOffset {
  size_t offset = 0;
  size_t length = 0;
};

// The one buffer type of the engine's data path: a 20-byte tunnel header followed by the
// payload (as a rule one IP packet of the user's traffic), with the lengths, scheduling
// times, marks and cached inner-packet facts that travel with it.
//
// Packets are reference-counted and come from the global pool (PacketManager); the release
// that brings the count to 0 hands the packet back to its pool. Only the reference count is
// safe for concurrent use: packets move between threads by being posted or queued, and one
// thread at a time works on a packet.
class Packet {
 public:
  // Bits of the header's flag word, as host-order values of the big-endian word.
  enum PacketFlags : uint32_t {
    COMPRESSED_PACKET = 0x00000001,
    PRIORITY_PACKET = 0x00000002,
    AGGREGATED_PACKET = 0x00000004,
    // Byte 12 of the header then holds the origin connection id instead of flag bits.
    RETRANSMIT_PACKET = 0x00000008,
    ACK_REQUEST_PACKET = 0x00000010,
    SEQUENCE_LIST_PACKET = 0x00000020,
    MESSAGING_PACKET = 0x00000040,
    REDUNDANT_PACKET = 0x00000080,
    REQUEUED_PACKET = 0x00000100,
    INFLIGHT_FULL_PACKET = 0x00000200,
    FEEDBACK_REQUEST_PACKET = 0x00000400,
    POOR_CONNECTION_PACKET = 0x00000800,
    FRAGMENT_PACKET = 0x00001000,
    LAST_FRAGMENT_PACKET = 0x00002000,
    NEW_FLOW_PACKET = 0x00004000,
    COMPRESSION_MARKER_PACKET = 0x00008000,
    LATENCY_SENSITIVE_PACKET = 0x00010000,
    INNER_RETRANSMIT_PACKET = 0x00020000,
    // Local only: the sent-packet records keep this packet's payload under pool pressure.
    KEEP_PAYLOAD_UNDER_PRESSURE_PACKET = 0x00040000,
    UNSEQUENCED_PACKET = 0x00080000,
    DELIVER_NOW_PACKET = 0x00100000,
  };

  // In-band message types, carried in the flow-sequence field of a MESSAGING_PACKET. The
  // connections own these two; the channel's own types belong beside them.
  enum InBandMessageSequenceNumbers : uint16_t {
    FEEDBACK_MESSAGE = 4,
    LOCKED_BANDWIDTH_MESSAGE = 41,
  };

  // Bits of the feedback block's flags byte.
  enum FeedbackFlags : uint8_t {
    FEEDBACK_TESTING = 0x01,
  };

  static constexpr size_t HEADER_LENGTH = tunnel_header::kLength;
  // The feedback block fills payload bytes 0 to 25.
  static constexpr size_t FEEDBACK_BLOCK_LENGTH = 26;
  // The payload is a plain IP packet only when none of these is set.
  static constexpr uint32_t NOT_PLAIN_IP_FLAGS = COMPRESSED_PACKET | AGGREGATED_PACKET | MESSAGING_PACKET;
  static constexpr uint32_t DATA_MODIFIED_FLAGS = COMPRESSED_PACKET | AGGREGATED_PACKET;

  // Size limits. Written once by UpdateJumboPacketSize before any packet exists, read-only
  // afterwards.
  static inline size_t JUMBO_PACKET_LENGTH = 60000;
  static inline size_t PLATFORM_MAX_MTU = 15000;
  static inline size_t JUMBO_MTU = PLATFORM_MAX_MTU - 200;
  static inline size_t MAX_PACKET_LENGTH = JUMBO_PACKET_LENGTH;
  static inline size_t MAX_PAYLOAD_LENGTH = JUMBO_PACKET_LENGTH - HEADER_LENGTH;
  static inline size_t MAX_ENCAPSULATED_PACKET = JUMBO_PACKET_LENGTH - 200;
  // Sets the limits of this platform (15000-byte jumbo packets); called once while the engine
  // initialises, before the packet pool.
  static void UpdateJumboPacketSize();

  // A zero-filled buffer of `capacity` bytes. HasBuffer() is false when it could not be
  // allocated; such a packet must be destroyed at once.
  explicit Packet(size_t capacity);
  // A packet of `capacity` bytes on the heap; nullptr when no memory is left for it or its
  // buffer.
  static Packet* Create(size_t capacity);
  ~Packet();
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;

  bool HasBuffer() const { return data_ != nullptr; }

  // Reference counting. The release that reaches 0 returns the packet to its pool.
  int32_t AddRef() { return ref_count_.fetch_add(1, std::memory_order_seq_cst) + 1; }
  int32_t Release();
  int32_t CurrentRefs() const { return ref_count_.load(std::memory_order_seq_cst); }

  // Back to the state of a fresh packet, but for the payload bytes after the first 30.
  void Reset();

  // Lengths. SetLength beyond the capacity is logged, dumps the packet and empties it.
  size_t GetLength() const { return length_; }
  void SetLength(size_t length);
  size_t GetPayloadLength() const { return payload_length_; }
  void SetPayloadLength(size_t payloadLength) { SetLength(payloadLength + HEADER_LENGTH); }
  size_t GetOriginalPayloadLength() const { return f_.original_payload_length; }
  void SetOriginalPayloadLength(size_t length) { f_.original_payload_length = length; }
  void SetMaxNonAggrPayloadLength(size_t length) { f_.max_non_aggr_payload_length = length; }
  size_t GetMaxNonAggrPayloadLength() const {
    return f_.max_non_aggr_payload_length ? f_.max_non_aggr_payload_length : payload_length_;
  }
  size_t GetMaxLength() const { return max_length_; }
  size_t GetMaxPayloadLength() const { return max_payload_length_; }
  // The largest payload that may go into this packet when it is itself encapsulated.
  size_t GetMaxEncapsulatedPayloadLength() const;

  uint8_t* GetPacketData() { return data_; }
  const uint8_t* GetPacketData() const { return data_; }
  uint8_t* GetPacketPayload() { return data_ + HEADER_LENGTH; }
  const uint8_t* GetPacketPayload() const { return data_ + HEADER_LENGTH; }
  // Copies `text` into the payload; a text longer than the payload capacity is refused and
  // logged, leaving the packet unchanged.
  void SetPacketPayload(const std::string& text);
  void SetPacketPayloadRandom(size_t n);
  std::string GetPacketPayloadStr() const;
  // Copies `length` raw bytes (header included) and sets the length to `length`. Returns
  // false, copying nothing, when `length` exceeds the capacity.
  bool CopyFrom(const uint8_t* data, size_t length);
  // The source's bytes, then its properties (CopyPacketProperties). A source longer than this
  // packet's capacity is refused before anything is copied: logged, this packet emptied, false.
  bool CopyFrom(const Packet& source);
  // Everything but the buffer contents, the capacity, the reference count and the
  // retransmission history; inner-packet facts the source has not cached are read from its
  // payload, so that the copy need not parse its own.
  void CopyPacketProperties(const Packet& source);

  // Times and marks.
  void SetRxTime(uint16_t time) { f_.rx_time = time; }
  uint16_t GetRxTime() const { return f_.rx_time; }
  void SetRxLatency(uint16_t latency) { f_.rx_latency = latency; }
  uint16_t GetRxLatency() const { return f_.rx_latency; }
  void SetQueuedTime(uint32_t time) { f_.queued_time = time; }
  uint32_t GetQueuedTime() const { return f_.queued_time; }
  void SetQueuedStallAccum(uint32_t total) { f_.queued_stall_accum = total; }
  uint32_t GetQueuedStallAccum() const { return f_.queued_stall_accum; }
  void SetQueuedBlockedAccum(uint32_t total) { f_.queued_blocked_accum = total; }
  uint32_t GetQueuedBlockedAccum() const { return f_.queued_blocked_accum; }
  void SetSentPort(uint16_t port) { f_.sent_port = port; }
  uint16_t GetSentPort() const { return f_.sent_port; }
  void AddAck() { ++f_.num_acks; }
  uint32_t GetNumAcks() const { return f_.num_acks; }
  void SetDontFragment(bool on) { f_.dont_fragment = on; }
  bool GetDontFragment() const { return f_.dont_fragment; }
  void SetVerbosePacket(bool on) { f_.verbose = on; }
  bool IsVerbosePacket() const { return f_.verbose; }
  void SetWasEncrypted(bool on) { f_.was_encrypted = on; }
  bool GetWasEncrypted() const { return f_.was_encrypted; }
  void SetRetransmitCounted(bool on) { f_.retransmit_counted = on; }
  bool GetRetransmitCounted() const { return f_.retransmit_counted; }
  void SetSentFragmented(bool on) { f_.sent_fragmented = on; }
  bool WasSentFragmented() const { return f_.sent_fragmented; }
  bool IsPriorityRealTime() const { return f_.priority_realtime; }
  bool IsPriorityRedundant() const { return f_.priority_redundant; }
  void SetExpiredFlow(bool on) { f_.expired_flow = on; }
  bool IsExpiredFlow() const { return f_.expired_flow; }
  bool IsSpeedtestPacket() const { return f_.speedtest; }
  void SetHostname(const std::string& hostname) { hostname_ = hostname; }
  const std::string& GetHostname() const { return hostname_; }
  void SetConnId(uint8_t connId) { f_.conn_id = connId; }
  // Header byte 12 for a retransmission, else the connection the packet came or goes on.
  uint8_t GetConnId() const {
    return (GetFlags() & RETRANSMIT_PACKET) ? data_[tunnel_header::kFlagsOffset] : f_.conn_id;
  }

  // Retransmission history.
  void RecordRetransmit(uint8_t connId);
  bool WasRetransmittedOnConn(uint8_t connId) const;
  uint16_t GetRetransmitCount() const { return f_.retransmit_count; }

  // Cached facts of the inner packet, read when the payload is no longer a plain IP packet.
  void SetCachedTcpAck(bool ack) { f_.cached_tcp_ack = ack; }
  bool GetCachedTcpAck() const { return f_.cached_tcp_ack; }
  void SetCachedTcpFlags(uint8_t flags) { f_.cached_tcp_flags = flags; }
  uint8_t GetCachedTcpFlags() const { return f_.cached_tcp_flags; }
  void SetCachedTcpSeqNum(uint32_t seq) { f_.cached_tcp_seq_num = seq; }
  uint32_t GetCachedTcpSeqNum() const { return f_.cached_tcp_seq_num; }

  // ---- Tunnel header. Getters convert from network order, setters to it; none checks the
  // packet's length.
  uint16_t GetTxTime() const { return Load16(tunnel_header::kTxTimeOffset); }
  void SetTxTime(uint16_t v) { Store16(tunnel_header::kTxTimeOffset, v); }
  uint16_t GetFlowId() const { return Load16(tunnel_header::kFlowIdOffset); }
  void SetFlowId(uint16_t v) { Store16(tunnel_header::kFlowIdOffset, v); }
  uint16_t GetFlowSequenceNumber() const { return Load16(tunnel_header::kFlowSequenceOffset); }
  void SetFlowSequenceNumber(uint16_t v) { Store16(tunnel_header::kFlowSequenceOffset, v); }
  uint16_t GetConnectionSequenceNumber() const { return Load16(tunnel_header::kConnectionSequenceOffset); }
  void SetConnectionSequenceNumber(uint16_t v) { Store16(tunnel_header::kConnectionSequenceOffset, v); }
  uint16_t GetLastRxSequenceNumber() const { return Load16(tunnel_header::kLastRxSequenceOffset); }
  void SetLastRxSequenceNumber(uint16_t v) { Store16(tunnel_header::kLastRxSequenceOffset, v); }
  uint16_t GetLastRxTxTime() const { return Load16(tunnel_header::kLastRxTxTimeOffset); }
  void SetLastRxTxTime(uint16_t v) { Store16(tunnel_header::kLastRxTxTimeOffset, v); }
  uint16_t GetIngestTime() const { return Load16(tunnel_header::kIngestTimeOffset); }
  void SetIngestTime(uint16_t v) { Store16(tunnel_header::kIngestTimeOffset, v); }

  // The whole flag word (with the origin connection id in its top byte for a retransmission).
  uint32_t GetFlags() const { return LoadBE32(data_ + tunnel_header::kFlagsOffset); }
  void SetFlags(uint32_t flags) { StoreBE32(data_ + tunnel_header::kFlagsOffset, flags); }
  // True when every bit of `flag` is set.
  bool GetFlag(uint32_t flag) const { return (GetFlags() & flag) == flag; }
  // Sets or clears the bits of `flag`. Exactly PRIORITY_PACKET also updates the real-time and
  // redundant priority marks from the inner packet.
  void SetFlag(uint32_t flag, bool on) {
    const uint32_t flags = GetFlags();
    SetFlags(on ? (flags | flag) : (flags & ~flag));
    if (flag == PRIORITY_PACKET) {
      if (on) {
        CheckPriorityFlags();
      } else {
        f_.priority_realtime = false;
        f_.priority_redundant = false;
      }
    }
  }
  // Recomputes the priority marks from the flag word and the inner packet.
  void CheckPriorityFlags();
  // The payload is compressed or aggregated: no longer one whole IP packet.
  bool IsPacketDataModified() const { return (GetFlags() & DATA_MODIFIED_FLAGS) != 0; }
  bool IsInBandMessage() const { return (GetFlags() & MESSAGING_PACKET) != 0; }

  void SetRetransmitOriginConnId(uint8_t connId);
  uint8_t GetRetransmitOriginConnId() const { return data_[tunnel_header::kFlagsOffset]; }
  // Payload byte 0 of a fragment, else 0.
  uint8_t GetFragmentOffset() const {
    return (GetFlags() & FRAGMENT_PACKET) ? data_[HEADER_LENGTH] : 0;
  }

  // The two stored checksum bytes as one raw value.
  uint16_t GetChecksum() const {
    uint16_t raw;
    std::memcpy(&raw, data_ + tunnel_header::kChecksumOffset, sizeof(raw));
    return raw;
  }
  // The checksum is the first two bytes of the MD4 digest of header bytes 0 to 17.
  void ComputeBrevantoChecksum();
  bool ValidBrevantoChecksum() const;

  // Wrap-around order of 16-bit sequence numbers and times: a is later than b when
  // (a - b) mod 65536 is less than (b - a) mod 65536.
  static bool IsUint16LaterThan(uint16_t a, uint16_t b) {
    return static_cast<uint16_t>(a - b) < static_cast<uint16_t>(b - a);
  }
  // Orders packets of one flow by flow sequence number.
  bool operator<(const Packet& other) const {
    return IsUint16LaterThan(other.GetFlowSequenceNumber(), GetFlowSequenceNumber());
  }

  void PrintPacketHeader() const;
  // The header and the lengths; never payload bytes.
  void PrintPacket() const;

  // ---- Feedback block of an in-band feedback message (payload bytes 0 to 25). Getters
  // return 0 and setters do nothing unless MESSAGING_PACKET is set; a setter that writes sets
  // the length to 46.
  uint32_t GetFeedbackBandwidth() const;
  void SetFeedbackBandwidth(uint32_t raw);
  // Mbps; stored as Mbps x 100.
  double GetFeedbackBandwidthDouble() const;
  void SetFeedbackBandwidthDouble(double mbps);
  double GetFeedbackRecvBandwidthDouble() const;
  void SetFeedbackRecvBandwidthDouble(double rate);
  uint64_t GetFeedbackPortId() const;
  void SetFeedbackPortId(uint64_t portId);
  uint16_t GetFeedbackLatency() const;
  void SetFeedbackLatency(uint16_t latency);
  // A ratio; stored as ratio x 10000.
  float GetFeedbackLoss() const;
  void SetFeedbackLoss(float loss);
  uint8_t GetFeedbackCost() const;
  void SetFeedbackCost(uint8_t cost);
  uint8_t GetFeedbackConnId() const;
  void SetFeedbackConnId(uint8_t connId);
  uint8_t GetFeedbackEncryptionMode() const;
  void SetFeedbackEncryptionMode(uint8_t mode);
  uint8_t GetFeedbackObservedEncryptionMode() const;
  void SetFeedbackObservedEncryptionMode(uint8_t mode);
  bool GetFeedbackBandwidthDetected() const;
  void SetFeedbackBandwidthDetected(bool detected);
  uint8_t GetFeedbackDirectionalMode() const;
  void SetFeedbackDirectionalMode(uint8_t mode);
  bool GetFeedbackFlag(uint8_t flag) const;
  void SetFeedbackFlag(uint8_t flag, bool on);

  // ---- Sequence-list trailer: flow acknowledgements and connection sequence groups at the
  // end of the payload, announced by SEQUENCE_LIST_PACKET; a fragment never has one. `limit`
  // caps the payload a writer may fill (0: the packet's maximum payload length only).
  using FlowSequenceList = std::unordered_map<uint16_t, uint16_t>;
  using ConnectionSequenceGroups = std::map<uint8_t, std::vector<uint16_t>>;
  // The trailer's length field; 0 (logged when the field is bad) when there is none.
  uint16_t GetSequenceListLength() const;
  // The length without the trailer.
  size_t GetPreEncryptLength() const;
  // False for a received trailer whose length field lies; the packet is then emptied unless
  // its payload is too short to hold the field.
  bool ValidateSequenceList();
  // Add to the maps: a flow's number overwrites one already there, group numbers are appended.
  // A truncated group clears `groups` entirely.
  void GetFlowSequenceList(FlowSequenceList& flows) const;
  void GetConnectionSequenceGroups(ConnectionSequenceGroups& groups) const;
  // Cuts the trailer off; a lying length field empties the packet.
  void RemoveSequenceList();
  // Replaces any trailer. False, without a trailer, when there is nothing to write or it does
  // not fit; false, unchanged, when a group holds more than 255 numbers.
  bool ApplySequenceLists(const FlowSequenceList& flows, const ConnectionSequenceGroups& groups, size_t limit);
  // Merge into the trailer (a flow number already in it wins; new group numbers follow those
  // of their connection). False, unchanged, when the result does not fit.
  bool AddFlowSequenceList(const FlowSequenceList& flows, size_t limit);
  bool AddConnectionSequenceGroup(uint8_t connId, const std::vector<uint16_t>& numbers, size_t limit);
  bool AddConnectionSequenceGroups(const ConnectionSequenceGroups& groups, size_t limit);
  // Bytes still free for trailer content, and the connection sequence numbers (at most 255)
  // that still fit in one new group.
  size_t GetMaxAvailableSequenceListBytes(size_t limit) const;
  size_t GetMaxAvailableConnectionGroupSnCount(size_t limit) const;

  // ---- Backpressure message body (the whole payload): full-set flag, counter and two lists
  // of flow ids. The sender makes the packet an in-band message itself.
  bool SetBackpressurePayload(uint8_t fullSet, uint16_t counter, const std::vector<uint16_t>& first,
                              const std::vector<uint16_t>& second);
  // Clears the lists first; after a false result they hold what was read before the fault.
  bool GetBackpressurePayload(uint8_t& fullSet, uint16_t& counter, std::vector<uint16_t>& first,
                              std::vector<uint16_t>& second) const;
  // How many flow ids fit in both lists of a body of `payloadBytes`.
  static size_t GetMaxBackpressureFlows(size_t payloadBytes);

  // ---- Aggregation: several inner packets, each behind a 2-byte length, in one payload
  // (AGGREGATED_PACKET). `other` is not changed.
  bool AggregatePacket(const Packet& other);
  // The parts in order; a malformed aggregate is logged and emptied and has none. The second
  // form reuses the caller's vector.
  std::vector<PacketOffset> GetAggregatedPacketOffsets();
  void GetAggregatedPacketOffsets(std::vector<PacketOffset>& offsets);
  // Copies one part into `newPacket` with this packet's flags (less AGGREGATED_PACKET) and
  // flow id.
  bool DeaggregatePacket(Packet* newPacket, const PacketOffset& offset) const;
  bool AllowAggregationForFlow() const;
  bool AllowCompressionForFlow() const;

  // ---- The sent-packet record of this packet, from PacketSeqInfoManager, holding a
  // reference to the packet when `holdPacket`. The caller takes its first reference. nullptr,
  // logged, only when no memory is left for the records.
  PacketSequenceInfo* GetPacketSequenceInfo(uint8_t connId, bool holdPacket);

  // ---- Marks set from the inner packet.
  // ICMP to or from the service's diagnostic host is traced in detail (verbose mark). A
  // documentation address stands in until the service names its host.
  static constexpr char DIAGNOSTIC_HOST_ADDRESS[] = "198.51.100.53";
  static constexpr uint16_t SPEEDTEST_PORT = 5201;
  // Caches the inner-packet facts and sets the verbose and (for a non-empty server) the
  // speed-test mark; the tunnel reader calls it before the payload is compressed or aggregated.
  // The reader passes the server parsed once; the nil address marks nothing.
  void CachePacketDataFields(const rtc::IPAddress& speedtestServer);
  void CachePacketDataFields(const std::string& speedtestServer);
  void CheckVerbosePacket();
  void CheckSpeedtestPacket(const rtc::IPAddress& speedtestServer);
  void CheckSpeedtestPacket(const std::string& speedtestServer);
  // An in-band MTU probe, response or decision.
  bool IsMtuDetectionPacket() const;
  // "Packet: <flow sequence>(<flow id>), <connection sequence>, len = <length>".
  std::string ToString() const;

  // ---- Upper-layer header of a synthetic packet, written behind the inner IP header when the
  // packet has room for it; otherwise nothing is written.
  void SetL4Hdr(const TcpHeader& header);
  void SetL4Hdr(const UdpHeader& header);
  void SetL4Hdr(const IcmpHeader& header);

  // ---- Inner IP packet over a raw buffer (`data`, `length`: the IP packet). A version-4 or
  // version-6 buffer too short for its fixed header is logged by every accessor that sees it.
  static bool IsIPv6Packet(const uint8_t* data, size_t length);
  static bool IsIPv4Packet(const uint8_t* data, size_t length);
  // Host order; 0 unless TCP or UDP.
  static uint16_t SourcePort(const uint8_t* data, size_t length);
  static uint16_t DestinationPort(const uint8_t* data, size_t length);
  static rtc::IPAddress SrcIp(const uint8_t* data, size_t length);
  static rtc::IPAddress DstIp(const uint8_t* data, size_t length);
  static rtc::SocketAddress SourceAddress(const uint8_t* data, size_t length);
  static rtc::SocketAddress DestinationAddress(const uint8_t* data, size_t length);
  // "address:port"; ":0" for a buffer that is not IP.
  static std::string GetSrcStr(const uint8_t* data, size_t length);
  static std::string GetDestStr(const uint8_t* data, size_t length);
  // The length the IP header claims (IPv6: payload length + 40); 0, logged, when not IP.
  static uint16_t GetIPLength(const uint8_t* data, size_t length);
  static uint8_t TcpFlags(const uint8_t* data, size_t length);
  static uint32_t TcpSeqNum(const uint8_t* data, size_t length);
  static bool IsTcpSynAck(const uint8_t* data, size_t length);
  // The DNS transaction id of a UDP packet (the first two bytes of its payload), else 0.
  static uint16_t DnsId(const uint8_t* data, size_t length);

  // ---- Inner IP packet in this packet's payload. An in-band message carries no IP packet.
  bool IsIPv6Packet() const {
    return payload_length_ >= kIPv6HeaderLength && !(GetFlags() & (COMPRESSED_PACKET | MESSAGING_PACKET)) &&
           (data_[HEADER_LENGTH] >> 4) == 6;
  }
  bool IsIPv4Packet() const {
    return payload_length_ >= kIPv4MinHeaderLength && !(GetFlags() & (COMPRESSED_PACKET | MESSAGING_PACKET)) &&
           (data_[HEADER_LENGTH] >> 4) == 4;
  }
  // The upper-layer protocol (behind any IPv6 extension headers); 0 when not found.
  uint8_t GetIPProtocol() const;
  uint16_t GetIPLength() const;
  bool IPLengthMatchesPayload() const { return payload_length_ == GetIPLength(); }
  uint16_t SourcePort() const;
  uint16_t DestinationPort() const;
  uint16_t FlowPort(bool source) const { return source ? SourcePort() : DestinationPort(); }
  rtc::IPAddress SrcIp() const;
  rtc::IPAddress DstIp() const;
  rtc::IPAddress FlowIp(bool source) const;
  rtc::SocketAddress GetSourceAddress() const;
  rtc::SocketAddress GetDestinationAddress() const;
  std::string GetSrcStr() const;
  std::string GetDestStr() const;
  // TCP or UDP to or from port 53.
  bool IsDns() const;
  uint16_t DnsId() const;
  // TCP facts; from the cached fields once the payload is compressed or aggregated.
  uint8_t GetTcpFlags() const;
  bool IsTcpSyn() const { return (GetTcpFlags() & 0x02) != 0; }
  bool IsTcpSynAck() const { return (GetTcpFlags() & 0x12) == 0x12; }
  bool IsTcpEnd() const { return (GetTcpFlags() & 0x05) != 0; }
  // A TCP segment with ACK set and no data.
  bool IsTcpAck() const;
  uint32_t GetTcpSeqNum() const;

  // Rewrites; the address setters bring the IP and transport checksums up to date. The port
  // setters leave the checksums alone: callers that change only a port recompute them. No port
  // is written into a fragment other than the first, which holds no transport header.
  void SetSourceIp(const rtc::IPAddress& address);
  void SetDestinationIp(const rtc::IPAddress& address);
  void SetSourcePort(uint16_t port);
  void SetDestinationPort(uint16_t port);
  // Address and port of one side, with valid checksums afterwards.
  void SetSourceAddress(const rtc::SocketAddress& address);
  void SetDestinationAddress(const rtc::SocketAddress& address);
  void PrintIPHeader() const;

  // ---- Flow identity. `received` is true for a packet that came out of the tunnel (the far
  // host is its source) and false for one read from the user's side.
  // Bits 63-32: the far host's first four address bytes read as one native word; bits 31-16:
  // the near-side port; bits 15-0: the far-side port. 0 means no flow.
  //
  // The cached key, or else computes and caches the key and the socket tracking key.
  uint64_t GetPacketFlowIdUInt(bool received);
  // Computes and caches the key (also when 0); leaves the tracking key alone.
  uint64_t PopulatePacketFlowIdUInt(bool received);
  uint64_t GetCurrentPacketFlowIdUInt() const { return f_.flow_key; }
  packetfiltering::SocketTrackingKey GetSocketTrackingKey() const { return socket_tracking_key_; }
  static uint64_t ConstructTcpPacketFlowIdUInt(const rtc::IPAddress& source, const rtc::IPAddress& destination,
                                               uint16_t sourcePort, uint16_t destinationPort, bool received);
  static std::string GetFlowUIntString(uint64_t key);

  // ---- DSCP. The cached value, once set, answers GetDscp; a DSCP of 0 counts as cached too.
  uint8_t ExtractDscp() const;
  uint8_t GetDscp() const;
  void CacheDscpFromPacketData() { SetCachedDscp(ExtractDscp()); }
  void SetCachedDscp(uint8_t dscp) {
    f_.cached_dscp = dscp;
    f_.dscp_cached = true;
  }
  // Rewrites the DSCP of the inner packet (ECN bits cleared) and keeps its checksums valid.
  void SetDscp(uint8_t dscp);
  static uint8_t ConvertDscpToTos(uint8_t dscp) { return static_cast<uint8_t>(dscp * 4); }
  static uint8_t ConvertTosToDscp(uint8_t tos) { return static_cast<uint8_t>(tos / 4); }
  // Bits 20 to 27 of the IPv6 header's first word, given in host order.
  static uint8_t ExtractIPV6TrafficClassFromFlow(uint32_t word) { return static_cast<uint8_t>(word >> 20); }
  static uint32_t ApplyTrafficClassToFlow(uint32_t word, uint8_t trafficClass) {
    return (word & 0xF00FFFFFu) | (uint32_t{trafficClass} << 20);
  }

  // ---- SRT header of a UDP inner packet.
  static bool SrtRetransmitBit(const uint8_t* data, size_t length);
  // The 15-bit control type of a control packet; -1 for a data packet or a short payload.
  static int SrtControlType(const uint8_t* data, size_t length);
  // Loss report (3) or drop request (7).
  static bool SrtFastDeliverControl(const uint8_t* data, size_t length);
  // The round-trip time of an ACK (type 2) when present and not negative, else -1.
  static int SrtAckRtt(const uint8_t* data, size_t length);
  bool GetSrtRetransmitBit() const;
  int GetSrtControlType() const;
  bool GetSrtFastDeliverControl() const;
  int GetSrtAckRtt() const;
  void CacheSrtHeaderInfo();

 private:
  friend class SizedPacketPool;
  friend class PacketPool;

  // Every field that Reset returns to its initial value.
  struct Fields {
    uint16_t rx_time = 0;
    uint16_t rx_latency = 0;
    uint32_t queued_time = 0;
    uint32_t queued_stall_accum = 0;
    uint32_t queued_blocked_accum = 0;
    size_t original_payload_length = 0;
    size_t max_non_aggr_payload_length = 0;
    uint32_t num_acks = 0;
    uint16_t sent_port = 0;
    bool dont_fragment = false;
    bool verbose = false;
    bool was_encrypted = false;
    bool cached_tcp_ack = false;
    uint8_t cached_dscp = 0;
    bool dscp_cached = false;
    uint8_t cached_tcp_flags = 0;
    bool cached_srt_retransmit = false;
    int16_t cached_srt_control_type = -1;
    int32_t cached_srt_ack_rtt = -1;
    bool retransmit_counted = false;
    bool sent_fragmented = false;
    bool priority_realtime = false;
    bool priority_redundant = false;
    bool expired_flow = false;
    bool speedtest = false;
    uint8_t conn_id = 0;
    uint16_t retransmit_count = 0;
    uint32_t cached_tcp_seq_num = 0;
    uint64_t flow_key = 0;
  };

  uint16_t Load16(size_t offset) const { return LoadBE16(data_ + offset); }
  void Store16(size_t offset, uint16_t v) { StoreBE16(data_ + offset, v); }
  // The feedback block when this is an in-band message with room for it, else nullptr.
  const uint8_t* FeedbackBlock() const;
  uint8_t* MutableFeedbackBlock();
  // Writes an address or port without touching checksums; true when something was written.
  bool WriteIp(const rtc::IPAddress& address, bool source);
  bool WritePort(uint16_t port, bool source);
  // The TCP or UDP header that carries the ports; nullptr when there is none.
  uint8_t* MutablePortHeader();
  // Writes the address and, when given, the port of one side, then updates the checksums.
  void RewriteEndpoint(const rtc::IPAddress& address, std::optional<uint16_t> port, bool source);
  uint64_t ComputeFlowKey(bool received) const;

  std::atomic<int32_t> ref_count_{0};
  size_t length_ = HEADER_LENGTH;
  size_t payload_length_ = 0;
  const size_t max_length_;
  const size_t max_payload_length_;
  uint8_t* const data_;
  Fields f_;
  packetfiltering::SocketTrackingKey socket_tracking_key_;
  std::string hostname_;
  std::vector<uint8_t> retransmit_conn_ids_;
  // The size class that made this packet and counts it; nullptr for a packet made outside
  // any class, which is destroyed on its last release.
  SizedPacketPool* size_class_ = nullptr;
};

}  // namespace brevanto

#endif  // BASE_PACKET_H_
