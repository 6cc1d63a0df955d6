/*
 * Decodes the TXT bytes of a resolved service into a share report, and encodes entries into such
 * bytes for the other direction. A report passes through a chain of checks: record form,
 * "userData" entry, size, JSON, object, usable addresses. The first check that fails sets the
 * outcome and returns without a report.
 */
#include "clientsdk/sharing/txt_record.h"

#include <arpa/inet.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <json/reader.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <sstream>

#include "base/string_utils.h"

namespace brevanto::client {
namespace {

struct StringListDeleter {
  void operator()(AvahiStringList* list) const { avahi_string_list_free(list); }
};
using StringList = std::unique_ptr<AvahiStringList, StringListDeleter>;

// Every entry fits, is UTF-8 and holds "=".
bool wellFormed(std::string_view data) {
  // Steps from length byte to length byte. For the four bytes 3, "a=b" the length is 3, three
  // bytes remain, and `at` ends at 4, the size. A zero length gives an empty entry without "=",
  // which fails the record.
  size_t at = 0;
  while (at < data.size()) {
    // Goes through uint8_t because char may be signed: a length of 200 would otherwise turn into a
    // huge size_t.
    const size_t length = static_cast<uint8_t>(data[at]);
    ++at;
    // `at` never exceeds the size here, so the subtraction cannot wrap.
    if (length > data.size() - at) return false;
    const std::string entry(data.substr(at, length));
    if (!isUtf8(entry) || entry.find('=') == std::string::npos) return false;
    at += length;
  }
  return true;
}

}  // namespace

TxtDictionary dictionaryFromTXTRecordData(std::string_view data) {
  TxtDictionary dictionary;
  if (data.empty() || !wellFormed(data)) return dictionary;
  AvahiStringList* parsed = nullptr;
  if (avahi_string_list_parse(data.data(), data.size(), &parsed) != 0) return dictionary;
  const StringList list(parsed);
  // The list holds the entries last first; the first entry of a key wins, so later ones
  // are overwritten while walking.
  for (AvahiStringList* entry = list.get(); entry; entry = avahi_string_list_get_next(entry)) {
    char* key = nullptr;
    char* value = nullptr;
    size_t size = 0;
    if (avahi_string_list_get_pair(entry, &key, &value, &size) != 0) continue;
    std::string keyText(key ? key : "");
    std::string valueBytes = value ? std::string(value, size) : std::string();
    // Avahi allocated both strings, so its own free function must release them, after the copies
    // above are made.
    avahi_free(key);
    avahi_free(value);
    // For "a=1" followed by "a=2" the walk meets "2" first and then overwrites it with "1".
    if (!keyText.empty()) dictionary[std::move(keyText)] = std::move(valueBytes);
  }
  return dictionary;
}

std::optional<std::string> txtRecordData(const TxtDictionary& entries) {
  std::string data;
  for (const auto& [key, value] : entries) {
    // The length byte counts key, "=" and value, so the key "userData" (8 bytes) leaves 246 for
    // its value. One entry that does not fit rejects the whole set.
    const size_t length = key.size() + 1 + value.size();
    if (key.empty() || length > 255) return std::nullopt;
    data.push_back(static_cast<char>(length));
    data += key;
    data.push_back('=');
    data += value;
  }
  return data;
}

bool isLinkLocalAddressText(const std::string& text) {
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 16) == 0xA9FE;
  in6_addr v6{};
  // The mask keeps the top two bits of the second byte, which makes the prefix 10 bits long:
  // febf:: matches, fec0:: does not.
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return v6.s6_addr[0] == 0xFE && (v6.s6_addr[1] & 0xC0) == 0x80;
  return false;
}

ShareReportResult shareReportFromResolution(std::string_view txtRecord, int port,
                                            const std::vector<std::string>& addresses,
                                            const std::function<void(const std::string&)>& log) {
  ShareReportResult result;
  const TxtDictionary txt = dictionaryFromTXTRecordData(txtRecord);
  const auto userData = txt.find(kUserDataKey);
  if (userData == txt.end()) return result;
  if (userData->second.size() > kMaxUserDataBytes) {
    result.outcome = ShareReportOutcome::userDataTooLarge;
    return result;
  }
  static const Json::CharReaderBuilder reader = [] {
    Json::CharReaderBuilder builder;
    // Must come before the limit below, because strictMode writes a stack limit of its own.
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    // Deep nesting cannot reach the parser's recursion limit within kMaxUserDataBytes, but
    // the limit is set so that a future size change cannot either.
    builder["stackLimit"] = 256;
    return builder;
  }();
  Json::Value object;
  std::string error;
  std::istringstream stream(userData->second);
  if (!Json::parseFromStream(reader, stream, &object, &error)) {
    log("MDNS Could not serialize txt data " + error);
    result.outcome = ShareReportOutcome::notJson;
    return result;
  }
  // Strict parsing already refuses a bare number or string, so what is turned away here is an
  // array.
  if (!object.isObject()) {
    result.outcome = ShareReportOutcome::notObject;
    return result;
  }
  Json::Value kept(Json::arrayValue);
  for (const std::string& text : addresses) {
    in_addr v4{};
    in6_addr v6{};
    const bool isV4 = inet_pton(AF_INET, text.c_str(), &v4) == 1;
    const bool isV6 = !isV4 && inet_pton(AF_INET6, text.c_str(), &v6) == 1;
    // Only numeric addresses go to the engine.
    if (!isV4 && !isV6) continue;
    if (isLinkLocalAddressText(text)) {
      log("MDNS Net Service Address is local link, continue " + text + ":: IPv4" + (isV4 ? text : "nil") +
          ":: IPv6" + (isV6 ? text : "nil"));
      continue;
    }
    kept.append(text);
  }
  if (kept.empty()) {
    result.outcome = ShareReportOutcome::noUsableAddress;
    return result;
  }
  // Set after parsing, so a "p" or "a" sent by the host is replaced by the resolved values.
  object["p"] = port;
  object["a"] = kept;
  result.outcome = ShareReportOutcome::report;
  result.report = std::move(object);
  return result;
}

}  // namespace brevanto::client
