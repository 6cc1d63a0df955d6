#ifndef PROXYPROTO_TCP_PROXY_SOCKET_H_
#define PROXYPROTO_TCP_PROXY_SOCKET_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "proxyproto/proxy_socket.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/socket.h"

namespace brevanto {
class Packet;
}

namespace proxyproto {

// One proxied TCP flow: the upstream connection to the server (the base's `socket`, direct or
// through the adapter's SOCKS5 proxy) and, once the proxy device's stack accepted the
// application's connection, that accepted socket as the application side. Until the upstream
// connection is up, the application's latest SYN waits here; the connect lets it into the
// device, so the application sees its SYN-ACK only for a server that answered.
//
// The relay reads each side into the proxies' shared read buffer and sends it on. What the
// other side cannot take at once waits in a buffer of that direction (at most
// kRelayBufferSize bytes, made on need and given back once empty); while it holds bytes, reads
// from that direction's source pause. An orderly end of one side becomes, after the bytes still
// waiting, a shutdown of the other side's sending; an error on either side resets the other.
//
// Lives on the engine's thread "main"; not thread-safe. TcpProxy owns every registered socket.
class TcpProxySocket : public ProxySocket {
 public:
  enum : uint32_t { MSG_CONNECT_TIMEOUT = 3, MSG_CONNECTED = 4, MSG_DRAIN_APP = 5 };
  static constexpr int kConnectTimeoutMs = 30000;
  static constexpr size_t kRelayBufferSize = 64 * 1024;
  // Called when the upstream connection is up, with the held SYN (or null).
  using ConnectCallback = void (*)(TcpProxySocket* socket, brevanto::Packet* syn);
  static ConnectCallback onConnectCb_;

  TcpProxySocket(const rtc::IPAddress& targetIp, uint16_t targetPort, uint16_t clientPort, uint64_t flowId);
  ~TcpProxySocket() override;

  bool connectProxy() override;
  // Closes both sides, resetting the application side when resetOnClose is set; every call
  // reports the flow closed.
  void closeProxy(bool closeStack) override;
  // Application bytes for the server: the bytes taken (sent or buffered), or -1 when they
  // could not be; -2 without an upstream connection.
  int64_t sendData(const uint8_t* data, size_t length) override;
  // "TcpProxySocket", with the server's address and port once the application side is linked.
  std::string toString() override;
  void OnMessage(rtc::Message* msg) override;
  void OnReadEvent(rtc::Socket* s) override;
  void OnWriteEvent(rtc::Socket* s) override;
  void OnConnectEvent(rtc::Socket* s) override;
  void OnCloseEvent(rtc::Socket* s, int error) override;

  // Makes the stack's accepted connection the application side; the relay starts once the
  // upstream connection is up (at once when it is).
  void setApplicationSocket(std::unique_ptr<rtc::Socket> app);
  bool isLinked() const { return app_ != nullptr; }
  bool isConnected() const;
  rtc::IPAddress getTargetIp() const { return targetIp; }
  uint64_t getFlowId() const { return flowId; }
  const std::string& networkGuid() const { return network.guid; }
  // Keeps `syn` (a reference is taken) in place of the SYN held before.
  void setDelayedSyn(brevanto::Packet* syn);
  bool hasDelayedSyn() const { return delayedSyn != nullptr; }
  // The tunnel side's flow control: pauses or resumes reading from the server.
  void setFlowReadsEnabled(bool enabled);
  bool holdsRelayBuffer() const { return up_.buffer || down_.buffer; }
  bool resetOnClose = false;

 protected:
  // Opens the upstream socket for `target` on the adapter the network selection picks.
  virtual bool OpenUpstream(const rtc::SocketAddress& target);

 private:
  // One direction of the relay: bytes read from `source` go to `sink`.
  struct Direction {
    std::unique_ptr<uint8_t[]> buffer;  // bytes the sink has not taken yet
    size_t head = 0;
    size_t length = 0;
    bool ended = false;  // the source's orderly end was read
    bool done = false;   // the end was passed on, or the sink can take nothing more
    bool drain = false;  // the source closed; what it still holds is read without events
  };

  bool upward(const Direction& d) const { return &d == &up_; }
  rtc::Socket* source(const Direction& d) const { return upward(d) ? app_.get() : socket.get(); }
  rtc::Socket* sink(const Direction& d) const { return upward(d) ? socket.get() : app_.get(); }
  // Answers the held SYN with a reset towards the application and lets it go.
  void resetDelayedSyn();
  // Relays one read of the direction's source.
  void Relay(Direction& d);
  // Sends `n` bytes to the direction's sink, buffering what it does not take; false after
  // the flow was reset.
  bool Forward(Direction& d, const uint8_t* data, size_t n);
  // Sends what the direction's buffer holds.
  void Flush(Direction& d);
  bool Append(Direction& d, const uint8_t* data, size_t n);
  void SourceEnded(Direction& d);
  void SourceClosed(Direction& d);
  // Reads on from a closed source while its sink takes the bytes.
  void ContinueDrain(Direction& d);
  // The sink cannot take bytes any more (it closed in order).
  void SinkGone(Direction& d);
  void PassEnd(Direction& d);
  void CheckFinished();
  // Resets both sides and ends the flow; `reason` is logged.
  void ResetFlow(const std::string& reason);
  void UpdateReads();
  void SetSideReads(rtc::Socket* side, bool* current, bool wanted);
  void OnAppRead(rtc::Socket* s);
  void OnAppWrite(rtc::Socket* s);
  void OnAppClose(rtc::Socket* s, int error);
  void CountSent(const Direction& d, size_t n);
  void SendFailed(rtc::Socket* to);

  const rtc::IPAddress targetIp;
  const uint16_t targetPort;
  const uint64_t flowId;
  brevanto::Packet* delayedSyn = nullptr;
  std::unique_ptr<rtc::Socket> app_;
  Direction up_;    // application to server
  Direction down_;  // server to application
  bool upstreamReads_ = true;
  bool appReads_ = true;
  bool flowReadsEnabled_ = true;
  bool connected_ = false;  // stays set when the upstream socket reports its close
  bool ending_ = false;  // the flow ends; the close is scheduled
};

}  // namespace proxyproto

#endif  // PROXYPROTO_TCP_PROXY_SOCKET_H_
