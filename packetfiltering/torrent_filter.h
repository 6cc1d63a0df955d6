#ifndef PACKETFILTERING_TORRENT_FILTER_H_
#define PACKETFILTERING_TORRENT_FILTER_H_

// Recognises BitTorrent traffic by its ports, its local service discovery announcements and
// the first bytes of DHT messages, and says how sure the recognition is. Holds no state: any
// thread, no lock.

#include "packetfiltering/app_block_detection_type.h"
#include "packetfiltering/packetfilteringcommon.h"

namespace brevanto::packetfiltering {

class TorrentFilter {
 public:
  // The flow of `info` is BitTorrent traffic. Only then are `detection` and, when the
  // recognition is sure, `highLikelihood` (set to true, never cleared) written.
  bool shouldFilter(const PacketInformation& info, AppBlockDetectionType& detection, bool& highLikelihood) const;
  // A UDP payload that begins like a BitTorrent DHT message, on no port of SSH, HTTP or HTTPS.
  bool dpiUdpTorrent(const PacketInformation& info) const;
};

}  // namespace brevanto::packetfiltering

#endif  // PACKETFILTERING_TORRENT_FILTER_H_
