// DNS messages as the tunnel sees them: answers from any resolver and questions from any
// local program. The parser must stay inside the message in every mode.

#include <cstddef>
#include <cstdint>
#include <string>

#include "dnsparser/dnsparser.h"

namespace {

using brevanto::packetfiltering::DnsParserListener;

class CountingListener : public DnsParserListener {
 public:
  void onDnsRec(in_addr, const std::string& name, const std::string& path) override {
    seen += name.size() + path.size();
  }
  void onDnsRec(in6_addr, const std::string& name, const std::string& path) override {
    seen += name.size() + path.size();
  }
  void onDnsReq(uint16_t type, const std::string& name) override { seen += type + name.size(); }
  size_t seen = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brevanto::packetfiltering;
  const int length = static_cast<int>(size);
  const char* message = reinterpret_cast<const char*>(data);
  CountingListener listener;
  for (const bool paths : {false, true}) {
    for (const bool first_only : {false, true}) {
      DnsParserNew(&listener, paths, first_only)->parse(message, length);
    }
  }
  skip_name(data, length);
  std::string name;
  dnsReadName(name, 12, data, length, 0);
  return 0;
}
