// TXT records of sharing hosts found by mDNS, as a host on the local network may send them:
// the record reader, then the share report built from its "userData" entry. A record that
// reads as entries must write back to the same entries.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "clientsdk/sharing/txt_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view record(reinterpret_cast<const char*>(data), size);
  const brevanto::client::TxtDictionary entries = brevanto::client::dictionaryFromTXTRecordData(record);
  if (!entries.empty()) {
    const std::optional<std::string> written = brevanto::client::txtRecordData(entries);
    if (!written || brevanto::client::dictionaryFromTXTRecordData(*written) != entries) __builtin_trap();
  }
  static const std::vector<std::string> addresses = {"169.254.1.2", "10.0.0.5", "fe80::1", "2001:db8::1", "name"};
  const brevanto::client::ShareReportResult result =
      brevanto::client::shareReportFromResolution(record, 9440, addresses, [](const std::string&) {});
  if (result.outcome == brevanto::client::ShareReportOutcome::report &&
      (!result.report.isObject() || result.report["a"].size() != 2)) {
    __builtin_trap();
  }
  return 0;
}
