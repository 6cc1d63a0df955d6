#ifndef TESTS_FAKE_SERVICE_FAKE_SERVICE_H_
#define TESTS_FAKE_SERVICE_FAKE_SERVICE_H_

// A stand-in for the service's HTTPS API, for tests only: HTTPS (TLS 1.2 and 1.3) and plain
// HTTP listeners on addresses the test picks, certificates from a test CA made at start,
// scripted answers per route with canned defaults for every request the engine makes, and a
// record of every request. Used in-process by GoogleTest programs and, through
// brevanto_fake_service, as a program of its own with a loopback control endpoint.

#include <json/value.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_ca.h"

namespace brevanto_test {

// How the fake refuses to answer.
enum class Refusal {
  kNone,
  // Closes the connection without a byte of answer.
  kClose,
  // Resets the connection (TCP RST).
  kReset,
  // Keeps the connection open and never answers (until the fake stops).
  kHang,
};

// One answer. JSON answers carry "application/json"; a text answer any type.
struct FakeAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "application/json";
  // Waits before the status line is sent (or before the refusal).
  int delay_before_headers_ms = 0;
  // Sends all of the body but its last byte, waits, then sends the last byte.
  int delay_before_last_bytes_ms = 0;
  Refusal refusal = Refusal::kNone;

  static FakeAnswer Json(int status, const Json::Value& body);
  static FakeAnswer Text(int status, const std::string& body, const std::string& content_type = "text/plain");
  static FakeAnswer Refuse(Refusal refusal);
  FakeAnswer& WithHeader(const std::string& name, const std::string& value);
  FakeAnswer& DelayHeaders(int ms);
  FakeAnswer& DelayLastBytes(int ms);

  // The script form: {"status", "headers": {name: value}, "json": value or "text": text,
  // "content_type", "delay_before_headers_ms", "delay_before_last_bytes_ms",
  // "refusal": "close" | "reset" | "hang"}. False, with `error`, for a malformed answer.
  static bool FromJson(const Json::Value& value, FakeAnswer* answer, std::string* error);
};

// One record of a DNS-over-HTTPS answer in the JSON form (an element of "Answer").
struct FakeDnsRecord {
  std::string name;
  // 1 A, 5 CNAME, 28 AAAA.
  int type = 1;
  int ttl = 300;
  std::string data;
};

// What GET /dns-query answers for one name and type: "Status" (the DNS answer code) and the
// records of "Answer" in the order given, whatever their types (so an answer may hold a CNAME
// first, or records of the wrong family). Without `has_answer` it carries no "Answer".
struct FakeDnsAnswer {
  int rcode = 0;
  bool has_answer = true;
  std::vector<FakeDnsRecord> records;
};

// One part of a multipart/form-data body.
struct RecordedPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string data;
};

// What the fake saw of one request.
struct RecordedRequest {
  uint64_t index = 0;
  std::string listener;
  std::string local_address;
  uint16_t local_port = 0;
  std::string peer_address;
  uint16_t peer_port = 0;
  // Requests with the same id came over one connection.
  uint64_t connection_id = 0;
  // Server name indication and protocol ("TLS1.2", "TLS1.3"); empty over plain HTTP.
  std::string sni;
  std::string tls_version;
  std::string method;
  std::string path;
  std::string query;
  // The whole URL of a request that came to the fake as a proxy; empty otherwise.
  std::string proxy_target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<RecordedPart> parts;

  // The first header of that name (any case); "" when there is none.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  // Every header of that name, in arrival order.
  std::vector<std::string> Headers(const std::string& name) const;
  // The body parsed as JSON; null when it is not JSON.
  Json::Value JsonBody() const;
  Json::Value ToJson() const;
  static RecordedRequest FromJson(const Json::Value& value);
};

enum class Scheme { kHttp, kHttps };
enum class TlsVersions { kAny, kOnly12, kOnly13 };

struct ListenerOptions {
  // The listener's name in the record.
  std::string name;
  Scheme scheme = Scheme::kHttps;
  // Any 127/8 address is local, so one fake can play many hosts.
  std::string address = "127.0.0.1";
  // 0 picks a free port.
  uint16_t port = 0;
  TlsVersions tls = TlsVersions::kAny;
  // The certificate's names; with neither list given, "localhost" and the address.
  std::vector<std::string> cert_names;
  std::vector<std::string> cert_addresses;
};

// Answers a request from what it saw.
using FakeHandler = std::function<FakeAnswer(const RecordedRequest&)>;

// The in-process fake. Every public member is safe from any thread. Listeners are opened in
// the network namespace of the thread that adds them, and the fake's threads inherit it.
class FakeService {
 public:
  // `work_folder` (which must exist) receives the CA and the server keys, each key 0600.
  explicit FakeService(const std::string& work_folder);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Whether the CA was made.
  bool ok() const { return ca_.ok(); }
  TestCa& ca() { return ca_; }
  // Writes the CA as "cacert.pem" into `resource_folder` (the folder given to setResourcePath).
  bool WriteCaBundle(const std::string& resource_folder) const { return ca_.WriteCaBundle(resource_folder); }

  // Opens a listener; returns its port, or 0 with error() set.
  uint16_t AddListener(const ListenerOptions& options);
  // The port of a listener by name; 0 when there is none.
  uint16_t Port(const std::string& name) const;
  // A plain-HTTP control endpoint (never recorded) that reads the record and changes the
  // script over HTTP; see fake_service_main.cc for its routes. Returns its port or 0.
  uint16_t AddControlListener(const std::string& address = "127.0.0.1", uint16_t port = 0);
  std::string error() const;

  // Scripting. `path` matches the request's path (without its query); "*" in it stands for
  // any text, so "/api/account/*" catches every account. `method` "*" is any method. The
  // most specific route wins: an exact path first, then the pattern with the most literal
  // characters. A route answers from its queue first, then with its handler or default;
  // a route with none of them left falls through to the canned defaults.
  void Enqueue(const std::string& method, const std::string& path, FakeAnswer answer);
  void SetDefault(const std::string& method, const std::string& path, FakeAnswer answer);
  void SetHandler(const std::string& method, const std::string& path, FakeHandler handler);
  // Forgets every scripted route (the canned defaults stay).
  void ClearScript();
  // {"routes": [{"method", "path", "answers": [answer...], "default": answer}],
  //  "dns": [{"name", "type", "status", "no_answer", "answer": [{"name", "type", "TTL",
  //  "data"}]} or {"name", "address", "TTL"}]}. False with `error` when the script is
  // malformed; nothing is applied then.
  bool ApplyScript(const Json::Value& script, std::string* error);

  // The name table behind the canned GET /dns-query, which answers the JSON form of DNS over
  // HTTPS ("name" and "type" in the query; "accept: application/dns-json" required, else
  // 400). A name without entries gets NXDOMAIN (Status 3, no "Answer"); a name with entries
  // for other types only gets Status 0 without "Answer". Names match in any case, with or
  // without a final dot. Scripted answers for "/dns-query" (statuses, delays, refusals) come
  // first as on any route; a handler may start from DnsQueryAnswer() and add a delay.
  // `type` is "A", "AAAA", "CNAME" or a number.
  void SetDnsAnswer(const std::string& name, const std::string& type, FakeDnsAnswer answer);
  // One A or AAAA record, by the address's family.
  void SetDnsAddress(const std::string& name, const std::string& address, int ttl = 300);
  void ClearDns();
  // The table's answer to a /dns-query request.
  FakeAnswer DnsQueryAnswer(const RecordedRequest& request) const;

  // The record, in arrival order.
  std::vector<RecordedRequest> Requests() const;
  // Requests whose path matches `path` (same patterns as the script).
  std::vector<RecordedRequest> RequestsTo(const std::string& path) const;
  // Waits until at least `count` requests are recorded; false after `timeout_ms`.
  bool WaitForRequests(size_t count, int timeout_ms) const;
  void ClearRecord();

  // Whether the control endpoint was asked to stop; waits up to `timeout_ms` for it.
  bool WaitForStopRequest(int timeout_ms) const;
  // What the control endpoint's "/stop" does once its answer is sent.
  void RequestStop();
  // Closes every listener and wakes every delayed or hanging answer. Idempotent.
  void Stop();

  // The tokens the canned answers hand out, made at start.
  const std::string& access_token() const { return access_token_; }
  const std::string& refresh_token() const { return refresh_token_; }

  struct Listener;
  struct Route {
    std::string method;
    std::string pattern;
    std::deque<FakeAnswer> queue;
    std::optional<FakeAnswer> default_answer;
    FakeHandler handler;
  };

 private:
  friend struct FakeServiceAccess;

  void InstallCannedDefaults();
  FakeAnswer Answer(const RecordedRequest& request);
  FakeAnswer ControlAnswer(const RecordedRequest& request);
  void Record(const RecordedRequest& request);
  // Waits `ms` or until the fake stops; false when it stopped.
  bool Sleep(int ms);
  uint16_t StartListener(const ListenerOptions& options, bool control);

  TestCa ca_;
  std::string access_token_;
  std::string refresh_token_;

  // Guards everything below, except where noted.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::vector<Route> routes_;
  std::vector<Route> canned_;
  std::vector<RecordedRequest> record_;
  // (lower-case name without a final dot, type) -> answer.
  std::map<std::pair<std::string, int>, FakeDnsAnswer> dns_;
  uint64_t next_index_ = 1;
  bool stopping_ = false;
  bool stop_requested_ = false;
  std::string error_;
};

// Whether `path` matches `pattern`, in which "*" stands for any text.
bool FakePathMatches(const std::string& pattern, const std::string& path);

}  // namespace brevanto_test

#endif  // TESTS_FAKE_SERVICE_FAKE_SERVICE_H_
