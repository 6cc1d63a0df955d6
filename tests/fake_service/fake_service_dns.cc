// The fake's DNS-over-HTTPS resolver: GET /dns-query answered in the JSON form from a name
// table the test fills.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "tests/fake_service/fake_service.h"

namespace brevanto_test {
namespace {

constexpr const char* kDnsJson = "application/dns-json";
constexpr int kTypeA = 1;
constexpr int kTypeCname = 5;
constexpr int kTypeAaaa = 28;
constexpr int kNxDomain = 3;

// Gives the spelling used in the table's keys: lower case, less one trailing dot, so
// "Example.COM." becomes "example.com". Storing and looking up must both go through it, or a query
// spelled differently would miss its entry.
std::string NormalName(const std::string& name) {
  std::string normal = name;
  if (!normal.empty() && normal.back() == '.') normal.pop_back();
  for (char& c : normal) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return normal;
}

// "A", "AAAA", "CNAME" or a decimal number; 0 for anything else.
int TypeNumber(const std::string& text) {
  if (text == "A" || text == "a") return kTypeA;
  if (text == "AAAA" || text == "aaaa") return kTypeAaaa;
  if (text == "CNAME" || text == "cname") return kTypeCname;
  // At most five digits are taken, so the value stays at or below 99999 and atoi cannot overflow.
  // "28" gives the same number as "AAAA".
  if (text.empty() || text.size() > 5) return 0;
  for (const char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
  }
  return std::atoi(text.c_str());
}

std::string PercentDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it is copied as it stands, and so is '+'; "%2E" becomes a
    // dot.
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The value of `key` in a query text "a=1&b=2", decoded; empty when it is missing.
std::string QueryValue(const std::string& query, const std::string& key) {
  size_t at = 0;
  while (at <= query.size()) {
    const size_t end = std::min(query.find('&', at), query.size());
    const std::string pair = query.substr(at, end - at);
    const size_t equals = pair.find('=');
    // The first matching pair wins, and a pair without '=' is passed over. For "name=a.b&type=28"
    // and the key "type", the first pair ends at 8, the search resumes at 9, and "28" is returned.
    if (equals != std::string::npos && pair.substr(0, equals) == key) return PercentDecoded(pair.substr(equals + 1));
    at = end + 1;
  }
  return "";
}

// Reports a malformed request as HTTP 400. A DNS failure such as an unknown name travels in
// "Status" of a 200 answer instead.
FakeAnswer DnsError(const std::string& message) {
  Json::Value body(Json::objectValue);
  body["error"] = message;
  return FakeAnswer::Json(400, body);
}

}  // namespace

void FakeService::SetDnsAnswer(const std::string& name, const std::string& type, FakeDnsAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  dns_[{NormalName(name), TypeNumber(type)}] = std::move(answer);
}

void FakeService::SetDnsAddress(const std::string& name, const std::string& address, int ttl) {
  in6_addr scratch{};
  const bool ipv6 = inet_pton(AF_INET6, address.c_str(), &scratch) == 1;
  FakeDnsAnswer answer;
  answer.records.push_back({name, ipv6 ? kTypeAaaa : kTypeA, ttl, address});
  SetDnsAnswer(name, ipv6 ? "AAAA" : "A", std::move(answer));
}

void FakeService::ClearDns() {
  std::lock_guard<std::mutex> lock(mutex_);
  dns_.clear();
}

FakeAnswer FakeService::DnsQueryAnswer(const RecordedRequest& request) const {
  if (request.Header("accept").find(kDnsJson) == std::string::npos)
    return DnsError(std::string("expects the header accept: ") + kDnsJson);
  const std::string name = QueryValue(request.query, "name");
  if (name.empty()) return DnsError("no name in the query");
  const std::string type_text = QueryValue(request.query, "type");
  const int type = type_text.empty() ? kTypeA : TypeNumber(type_text);
  if (type == 0) return DnsError("unknown type " + type_text);

  Json::Value body(Json::objectValue);
  body["TC"] = false;
  body["RD"] = true;
  body["RA"] = true;
  body["AD"] = false;
  body["CD"] = false;
  Json::Value question(Json::objectValue);
  question["name"] = name;
  question["type"] = type;
  body["Question"].append(question);
  {
    // The entry and its records lie inside dns_, so the lock must last until they are copied into
    // the body.
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string key = NormalName(name);
    const auto entry = dns_.find({key, type});
    if (entry == dns_.end()) {
      bool known = false;
      // The lookup above needs both name and type to match. A name held under another type exists,
      // so it gets status 0 without an answer; a name with no entry gets 3. With just an A entry,
      // an AAAA query yields 0.
      for (const auto& [other, answer] : dns_) known = known || other.first == key;
      body["Status"] = known ? 0 : kNxDomain;
    } else {
      body["Status"] = entry->second.rcode;
      if (entry->second.has_answer) {
        body["Answer"] = Json::Value(Json::arrayValue);
        for (const FakeDnsRecord& record : entry->second.records) {
          Json::Value item(Json::objectValue);
          item["name"] = record.name;
          item["type"] = record.type;
          item["TTL"] = record.ttl;
          item["data"] = record.data;
          body["Answer"].append(item);
        }
      }
    }
  }
  FakeAnswer answer = FakeAnswer::Json(200, body);
  answer.content_type = kDnsJson;
  return answer;
}

}  // namespace brevanto_test
