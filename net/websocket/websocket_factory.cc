#include "net/websocket/websocket_factory.h"

#include "net/websocket/async_websocket.h"
#include "net/websocket/websocket_client_manager.h"
#include "rtc_base/logging.h"

namespace brevanto {

WebSocketFactory::~WebSocketFactory() {
  RTC_LOG(LS_INFO) << "Deleting WebSocketFactory";
  WebSocketClientManager::deleteInstance();
}

rtc::AsyncPacketSocket* WebSocketFactory::CreateUdpSocket(const rtc::SocketAddress&, uint16_t, uint16_t) {
  return nullptr;
}

rtc::AsyncListenSocket* WebSocketFactory::CreateServerTcpSocket(const rtc::SocketAddress&, uint16_t, uint16_t, int) {
  return nullptr;
}

rtc::AsyncPacketSocket* WebSocketFactory::CreateClientTcpSocket(const rtc::SocketAddress&, const rtc::SocketAddress&,
                                                                const rtc::ProxyInfo&, const std::string&,
                                                                const rtc::PacketSocketTcpOptions&) {
  return nullptr;
}

rtc::AsyncResolverInterface* WebSocketFactory::CreateAsyncResolver() { return nullptr; }

AsyncWebSocket* WebSocketFactory::CreateServerWebSocket(const rtc::SocketAddress&, uint16_t, uint16_t, int,
                                                        const std::string&) {
  return nullptr;
}

AsyncWebSocket* WebSocketFactory::CreateClientWebSocket(const rtc::SocketAddress& local_address,
                                                        const rtc::SocketAddress& remote_address, const rtc::ProxyInfo&,
                                                        const std::string&, int, const std::string& interface_name) {
  auto* socket = new AsyncWebSocket(local_address, remote_address, interface_name, 0, false);
  socket->InitializeWrappedSocket();
  const int private_fd = socket->GetPrivateFd();
  if (private_fd == -1 || socket->GetFd() == -1) {
    RTC_LOG(LS_ERROR) << "Failed to create Client AsyncWebSocket";
    delete socket;
    return nullptr;
  }
  WebSocketClientManager::getInstance()->AddConnection(socket, private_fd);
  return socket;
}

}  // namespace brevanto
