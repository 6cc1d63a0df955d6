#ifndef BASE_PACKET_TRACE_LOGGING_H_
#define BASE_PACKET_TRACE_LOGGING_H_

#include <fstream>
#include <ostream>

namespace brevanto {

// Packet trace: one tab-separated row per received tunnel packet in "rxlog.tsv" and per
// sent one in "txlog.tsv", both in the temporary-data folder. The tunnel connections write
// the rows while `Instance` is set and the stream is open; nothing installs a logger by
// default. One writer thread at a time.
class Logging {
 public:
  // Creates both files (truncated) and writes their header rows. A file that cannot be
  // opened leaves its stream failed.
  Logging();
  ~Logging();
  Logging(const Logging&) = delete;
  Logging& operator=(const Logging&) = delete;

  std::ofstream& GetRXLog() { return rx_; }
  std::ofstream& GetTXLog() { return tx_; }

  static Logging* Instance;

 private:
  std::ofstream rx_;
  std::ofstream tx_;
};

}  // namespace brevanto

#endif  // BASE_PACKET_TRACE_LOGGING_H_
