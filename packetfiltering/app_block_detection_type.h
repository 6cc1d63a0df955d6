#ifndef PACKETFILTERING_APP_BLOCK_DETECTION_TYPE_H_
#define PACKETFILTERING_APP_BLOCK_DETECTION_TYPE_H_

namespace brevanto::packetfiltering {

// How a blocked flow was recognised: the number under "detectionType" of the classifier's block
// report. The classifier may combine a value with 0x80 (an application already known for it
// opened another socket).
enum AppBlockDetectionType : int {
  TorrentUdpPayload = 32,      // a UDP payload that begins like a BitTorrent DHT message
  TorrentLocalDiscovery = 33,  // a BitTorrent local service discovery announcement
  TorrentUdpPort = 34,         // UDP to a BitTorrent port
  TorrentTcpPort = 48,         // TCP to a BitTorrent port
};

}  // namespace brevanto::packetfiltering

#endif  // PACKETFILTERING_APP_BLOCK_DETECTION_TYPE_H_
