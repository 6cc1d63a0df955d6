// The canned answers: what the fake says to every service request the engine makes when a
// test has scripted nothing else. Answers that name a host point back at the fake itself
// (the address, port and name the request came in on), so that a directory or an
// allocation from the fake leads the engine to the fake again.

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <ctime>

#include "tests/fake_service/fake_service.h"

namespace brevanto_test {
namespace {

std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> data(bytes);
  RAND_bytes(data.data(), static_cast<int>(data.size()));
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : data) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

// URL-safe Base64 without padding, as token segments are written.
std::string Base64(const std::string& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// A token in the three-segment form whose middle segment carries its expiry a day ahead.
std::string MakeAccessToken() {
  const std::string header = R"({"alg":"none","typ":"JWT"})";
  const std::string payload =
      R"({"sub":"fake-user","exp":)" + std::to_string(static_cast<long long>(std::time(nullptr)) + 86400) + "}";
  return Base64(header) + "." + Base64(payload) + "." + RandomHex(16);
}

// The host name the request was sent to: the TLS server name, else the Host header less
// its port.
std::string RequestedHost(const RecordedRequest& request) {
  if (!request.sni.empty()) return request.sni;
  std::string host = request.Header("Host");
  if (!host.empty() && host.front() == '[') return host.substr(1, host.find(']') - 1);
  const size_t colon = host.find(':');
  if (colon != std::string::npos) host.resize(colon);
  return host.empty() ? request.local_address : host;
}

Json::Value EmptyObject() { return Json::Value(Json::objectValue); }

Json::Value DirectoryAnswer(const RecordedRequest& request) {
  const Json::Value body = request.JsonBody();
  Json::Value answer(Json::objectValue);
  answer["userData"]["email"] = body.isObject() && body["email"].isString() ? body["email"].asString() : "user@fake.test";
  answer["userData"]["plan"] = "fake";
  answer["loginDetails"]["brevanto"]["canLogin"] = true;
  answer["userLocation"]["latitude"] = 52.52;
  answer["userLocation"]["longitude"] = 13.405;
  answer["userLocation"]["countryCode"] = "DE";
  answer["apps"] = Json::Value(Json::arrayValue);
  answer["defaultSettings"] = EmptyObject();
  answer["vendorSettings"] = EmptyObject();
  Json::Value server(Json::objectValue);
  server["id"] = "fake-1";
  server["hostName"] = RequestedHost(request);
  server["longName"] = "Fake Server 1";
  server["dc"] = "fake-dc";
  server["city"] = "Fake City";
  server["currentState"] = "ONLINE";
  server["publicIP"].append(request.local_address);
  server["apiPort"] = request.local_port;
  server["selfHosted"] = "no";
  server["private"] = "no";
  server["distance"] = 10;
  answer["speedservers"].append(server);
  return answer;
}

Json::Value AllocationAnswer(const RecordedRequest& request) {
  Json::Value answer(Json::objectValue);
  answer["token"] = RandomHex(16);
  Json::Value port(Json::objectValue);
  port["HostPort"] = "9331";
  answer["ports"]["9331/udp"].append(port);
  answer["ports"]["9331/tcp"].append(port);
  answer["ipAddress"].append(request.local_address);
  answer["host"] = RequestedHost(request);
  answer["tun_ipv4"] = "10.202.0.2";
  answer["tun_ipv4_gw"] = "10.202.0.1";
  answer["tun_ipv4_mask"] = "255.255.255.0";
  answer["brevantoData"]["plan"] = "fake";
  return answer;
}

Json::Value LocationAnswer(const RecordedRequest& request) {
  Json::Value answer(Json::objectValue);
  answer["ip"] = request.peer_address;
  Json::Value& candidate = answer["results"]["fake"];
  candidate["latitude"] = 52.52;
  candidate["longitude"] = 13.405;
  candidate["countryCode"] = "DE";
  candidate["isp"]["isp"] = "Fake ISP";
  candidate["connectionType"]["connection_type"] = "Cable/DSL";
  return answer;
}

}  // namespace

void FakeService::InstallCannedDefaults() {
  access_token_ = MakeAccessToken();
  refresh_token_ = RandomHex(24);
  const std::string access = access_token_;
  const std::string refresh = refresh_token_;
  auto tokens = [access, refresh](int status) {
    return [access, refresh, status](const RecordedRequest&) {
      Json::Value answer(Json::objectValue);
      answer["token"] = access;
      answer["refreshToken"] = refresh;
      return FakeAnswer::Json(status, answer);
    };
  };
  auto empty_object = [](const RecordedRequest&) { return FakeAnswer::Json(200, EmptyObject()); };
  auto ticket_number = std::make_shared<std::atomic<int>>(1);

  canned_ = {
      {"POST", "/api/v1/users/login/*", {}, std::nullopt,
       [](const RecordedRequest& r) { return FakeAnswer::Json(200, DirectoryAnswer(r)); }},
      {"POST", "/api/v1/devices/refresh", {}, std::nullopt, tokens(200)},
      {"POST", "/api/v1/devices/code", {}, std::nullopt,
       [](const RecordedRequest& r) {
         Json::Value answer(Json::objectValue);
         answer["code"] = "FAKE-CODE";
         answer["url"] = "https://" + RequestedHost(r) + "/activate";
         return FakeAnswer::Json(200, answer);
       }},
      {"POST", "/api/v1/devices/activate", {}, std::nullopt, tokens(201)},
      // Account answers are raw text.
      {"GET", "/api/account/*", {}, std::nullopt,
       [](const RecordedRequest&) { return FakeAnswer::Text(200, "BREVANTO_USER"); }},
      {"POST", "/api/account", {}, std::nullopt,
       [](const RecordedRequest&) { return FakeAnswer::Text(200, "CREATED"); }},
      // Account link, accepted policy and social share.
      {"POST", "/api/v1/users/email/*", {}, std::nullopt, empty_object},
      {"POST", "/api/v1/users/gdpr", {}, std::nullopt, empty_object},
      {"POST", "/api/v1/users/client-disconnects", {}, std::nullopt, empty_object},
      {"POST", "/api/v1/users/net-stats", {}, std::nullopt, empty_object},
      {"POST", "/api/v1/users/logout", {}, std::nullopt, empty_object},
      {"POST", "/api/v1/users/ulp", {}, std::nullopt, empty_object},
      {"*", "/api/v1/notification/suppress/*", {}, std::nullopt, empty_object},
      {"GET", "/api/v1/location", {}, std::nullopt,
       [](const RecordedRequest& r) { return FakeAnswer::Json(200, LocationAnswer(r)); }},
      {"POST", "/api/v1/globalSettings", {}, std::nullopt,
       [](const RecordedRequest&) {
         Json::Value answer(Json::objectValue);
         answer["features"] = EmptyObject();
         return FakeAnswer::Json(200, answer);
       }},
      {"GET", "/api/v3/applications", {}, std::nullopt,
       [](const RecordedRequest&) {
         Json::Value answer(Json::objectValue);
         answer["applications"] = Json::Value(Json::arrayValue);
         return FakeAnswer::Json(200, answer);
       }},
      {"POST", "/api/create", {}, std::nullopt,
       [](const RecordedRequest& r) { return FakeAnswer::Json(200, AllocationAnswer(r)); }},
      {"GET", "/api/metric", {}, std::nullopt,
       [](const RecordedRequest&) {
         Json::Value answer(Json::objectValue);
         answer["unifiedMetric"] = 10.0;
         return FakeAnswer::Json(200, answer);
       }},
      // The remote configuration names the fake as the directory host.
      {"GET", "*/configv2.json", {}, std::nullopt,
       [](const RecordedRequest& r) {
         Json::Value answer(Json::objectValue);
         answer["directory_urls"].append(r.Header("Host").empty() ? RequestedHost(r) : r.Header("Host"));
         return FakeAnswer::Json(200, answer);
       }},
      // DNS over HTTPS in the JSON form, from the name table.
      {"GET", "/dns-query", {}, std::nullopt, [this](const RecordedRequest& r) { return DnsQueryAnswer(r); }},
      // The captive-portal probe over plain HTTP: a free network.
      {"GET", "/generate_204", {}, std::nullopt,
       [](const RecordedRequest&) { return FakeAnswer::Text(204, "", ""); }},
      // The log upload goes to a URL of the caller's choosing: any multipart POST.
      {"POST", "*", {}, std::nullopt,
       [ticket_number](const RecordedRequest& r) {
         if (r.parts.empty()) {
           Json::Value answer(Json::objectValue);
           answer["error"] = "the fake service has no answer for POST " + r.path;
           return FakeAnswer::Json(404, answer);
         }
         Json::Value answer(Json::objectValue);
         answer["ticket"] = "FAKE-" + std::to_string(ticket_number->fetch_add(1));
         return FakeAnswer::Json(200, answer);
       }},
  };
}

}  // namespace brevanto_test
