#ifndef PACKETFILTERING_DNSPARSER_H_
#define PACKETFILTERING_DNSPARSER_H_

// A small reader of DNS messages (RFC 1035 wire format) that reports each question and each
// IPv4 or IPv6 address answer to a listener. It builds no messages and keeps nothing beyond
// one message. A CNAME tracker can attribute an address at the end of a CNAME chain to the
// chain's first name and record the chain as a path.

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>

namespace brevanto::packetfiltering {

// Separates the names of a CNAME path, root first.
inline constexpr char PATH_SEP[] = "||";

// Receives what a parse finds, synchronously on the parsing thread. Names are dotted text
// without a trailing dot; `path` is empty unless the tracker builds paths.
class DnsParserListener {
 public:
  virtual void onDnsRec(in_addr address, const std::string& name, const std::string& path) = 0;
  virtual void onDnsRec(in6_addr address, const std::string& name, const std::string& path) = 0;
  virtual void onDnsReq(uint16_t questionType, const std::string& name) = 0;
  virtual ~DnsParserListener() = default;
};

// Not thread-safe: one parse at a time.
class DnsParser {
 public:
  virtual ~DnsParser() = default;
  // -1 when the header or the question section is unusable, else 0. Answers are reported
  // while parsing; a fault in the answer section ends it after the records before the fault
  // were reported and still gives 0.
  virtual int parse(const char* message, int length) = 0;
};

// The first name of a CNAME chain and the chain from it to the asked name.
struct name_path_tuple {
  std::string root;
  std::string path;
};

class CnameTracker {
 public:
  // Records that `owner` has a CNAME record pointing at `target`; ignored when they are equal.
  virtual void addCname(const std::string& owner, const std::string& target) = 0;
  // Follows the CNAME records back from `name` to the first name of its chain. A chain that
  // comes back to a name already on it ends there.
  virtual name_path_tuple getWithPath(const std::string& name) = 0;
  virtual void clear() = 0;
  virtual ~CnameTracker() = default;
};

// `listener` is borrowed and may be null. With `firstNameOnly` every address of a response is
// reported under the response's first owner name and CNAME records are left aside; otherwise
// the tracker names each address, with paths when `trackPaths` is set.
std::unique_ptr<DnsParser> DnsParserNew(DnsParserListener* listener, bool trackPaths, bool firstNameOnly);
std::unique_ptr<CnameTracker> CnameTrackerNew(bool trackPaths);

// The number of bytes of the uncompressed name at `data`, its zero byte included; -1 when
// it is compressed, malformed or runs past `length`.
int skip_name(const uint8_t* data, int length);
// Turns the label length bytes of an uncompressed name of `length` bytes into dots, in place.
void reDotName(char* data, int length);
// Reads the possibly compressed name at `offset` of `message` into `name`. Pointers must
// point backwards, at most 15 of them in a row; each run of labels read at one place may
// hold at most 126 characters. Returns the name's length, or -1.
int dnsReadName(std::string& name, int offset, const uint8_t* message, int length, int depth);

}  // namespace brevanto::packetfiltering

#endif  // PACKETFILTERING_DNSPARSER_H_
