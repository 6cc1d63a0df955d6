#ifndef CLIENTSDK_SHARING_TXT_RECORD_H_
#define CLIENTSDK_SHARING_TXT_RECORD_H_

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Reading a sharing host's service record: its TXT record, the identity it carries and the
// addresses worth reporting. Pure functions; any thread. Everything here comes from the
// network and is checked before use.
namespace brevanto::client {

// Text keys and byte values of a TXT record.
using TxtDictionary = std::map<std::string, std::string>;

// The TXT entry that carries the host's identity, and the largest value of it we read.
inline constexpr char kUserDataKey[] = "userData";
inline constexpr size_t kMaxUserDataBytes = 8 * 1024;

// Reads TXT record bytes (each entry a length byte and that many bytes). An entry that runs
// past the end, is not UTF-8 or holds no "=" makes the whole record read as empty. Keys are
// kept as given; of a repeated key the first entry counts; an entry with an empty key is
// skipped.
TxtDictionary dictionaryFromTXTRecordData(std::string_view data);

// The TXT record bytes of `entries` ("key=value" each, in key order). Empty entries or values
// over 255 bytes are the caller's fault and give nothing.
std::optional<std::string> txtRecordData(const TxtDictionary& entries);

// IPv4 169.254.0.0/16 or IPv6 fe80::/10, for a numeric address text.
bool isLinkLocalAddressText(const std::string& text);

// What came of one resolved service.
enum class ShareReportOutcome {
  report,            // `report` holds the share report
  noUserData,        // no (or an empty or malformed) TXT record, or no "userData" entry
  userDataTooLarge,  // "userData" over kMaxUserDataBytes
  notJson,           // "userData" does not parse as JSON (logged)
  notObject,         // it parses, but not to an object
  noUsableAddress,   // nothing but link-local or non-numeric addresses: resolve later again
};

struct ShareReportResult {
  ShareReportOutcome outcome = ShareReportOutcome::noUserData;
  Json::Value report;
};

// The share report of a resolved service: the JSON object of its "userData" entry with "p"
// (the port) and "a" (the kept address texts, in the given order) added. `log` gets the
// JSON error and each address skipped as link-local.
ShareReportResult shareReportFromResolution(std::string_view txtRecord, int port,
                                            const std::vector<std::string>& addresses,
                                            const std::function<void(const std::string&)>& log);

}  // namespace brevanto::client

#endif  // CLIENTSDK_SHARING_TXT_RECORD_H_
