// The fake service itself, driven by plain libcurl transfers.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <json/writer.h>

#include "support/build_program.h"
#include "tests/urlfetcher/fetcher_test_support.h"

extern char** environ;

namespace brevanto {
namespace {

using brevanto_test::FakeAnswer;
using brevanto_test::ListenerOptions;
using brevanto_test::Refusal;

std::string FakeServiceProgram() { return brevanto_test::BuildProgramPath(BREVANTO_FAKE_SERVICE_NAME); }

struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  double first_byte_s = 0;
  double total_s = 0;
};

size_t Append(void* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(static_cast<char*>(data), size * count);
  return size * count;
}

// One transfer; `configure` may add options. Verifies against `ca_bundle` when given.
Fetched Fetch(const std::string& url, const std::string& ca_bundle, const std::function<void(CURL*)>& configure = {}) {
  Fetched fetched;
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 10L);
  if (!ca_bundle.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, ca_bundle.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &fetched.body);
  if (configure) configure(easy);
  fetched.code = curl_easy_perform(easy);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &fetched.status);
  curl_easy_getinfo(easy, CURLINFO_STARTTRANSFER_TIME, &fetched.first_byte_s);
  curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME, &fetched.total_s);
  curl_easy_cleanup(easy);
  return fetched;
}

std::string Text(const Json::Value& value) { return Json::writeString(Json::StreamWriterBuilder(), value); }

Json::Value ParseJson(const std::string& text) {
  brevanto_test::RecordedRequest holder;
  holder.body = text;
  return holder.JsonBody();
}

class FakeServiceBehaviourTest : public FakeServiceTest {
 protected:
  std::string Bundle() const { return dir_.File("cacert.pem"); }
};

TEST_F(FakeServiceBehaviourTest, QueuedAnswersComeFirstThenTheRouteDefaultThenTheCannedOne) {
  fake_->Enqueue("GET", "/api/metric", FakeAnswer::Text(503, "busy"));
  Json::Value metric;
  metric["unifiedMetric"] = 42;
  fake_->Enqueue("GET", "/api/metric", FakeAnswer::Json(200, metric));
  fake_->SetDefault("GET", "/api/v1/*", FakeAnswer::Text(418, "teapot"));

  struct Case {
    std::string path;
    long status;
    std::string body_has;
  };
  for (const Case& c : std::vector<Case>{{"/api/metric", 503, "busy"},
                                         {"/api/metric", 200, "42"},
                                         {"/api/metric", 200, "10"},
                                         {"/api/v1/location", 418, "teapot"},
                                         {"/nothing/here", 404, "no answer"}}) {
    const Fetched fetched = Fetch(HttpsUrl(c.path), Bundle());
    ASSERT_EQ(fetched.code, CURLE_OK) << c.path;
    EXPECT_EQ(fetched.status, c.status) << c.path;
    EXPECT_NE(fetched.body.find(c.body_has), std::string::npos) << c.path << ": " << fetched.body;
  }
  fake_->ClearScript();
  EXPECT_EQ(Fetch(HttpsUrl("/api/v1/location"), Bundle()).status, 200) << "the canned answer is back";
}

TEST_F(FakeServiceBehaviourTest, HandlersAnswerFromTheRequest) {
  fake_->SetHandler("*", "/echo/*", [](const brevanto_test::RecordedRequest& r) {
    return FakeAnswer::Text(200, r.method + " " + r.path + "?" + r.query).WithHeader("X-Echo", "yes");
  });
  std::string headers;
  const Fetched fetched = Fetch(HttpsUrl("/echo/a/b?x=1"), Bundle(), [&](CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Append);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &headers);
  });
  EXPECT_EQ(fetched.body, "GET /echo/a/b?x=1");
  EXPECT_NE(headers.find("X-Echo: yes"), std::string::npos) << headers;
}

TEST_F(FakeServiceBehaviourTest, DelaysAreKeptBeforeTheHeadersOrBeforeTheLastBytes) {
  const std::string body(5000, 'x');
  fake_->Enqueue("GET", "/slow-start", FakeAnswer::Text(200, body).DelayHeaders(400));
  fake_->Enqueue("GET", "/slow-end", FakeAnswer::Text(200, body).DelayLastBytes(400));

  const Fetched slow_start = Fetch(HttpsUrl("/slow-start"), Bundle());
  ASSERT_EQ(slow_start.code, CURLE_OK);
  EXPECT_EQ(slow_start.body, body);
  EXPECT_GE(slow_start.first_byte_s, 0.38);

  const Fetched slow_end = Fetch(HttpsUrl("/slow-end"), Bundle());
  ASSERT_EQ(slow_end.code, CURLE_OK);
  EXPECT_EQ(slow_end.body, body);
  EXPECT_GE(slow_end.total_s - slow_end.first_byte_s, 0.38)
      << "the headers and most of the body come at once, the last bytes after the delay";
}

TEST_F(FakeServiceBehaviourTest, EachRefusalGivesItsClientFailure) {
  struct Case {
    const char* what;
    Refusal refusal;
    bool https;
    CURLcode code;
  };
  const std::vector<Case> cases = {
      {"close over http", Refusal::kClose, false, CURLE_GOT_NOTHING},
      {"close over https", Refusal::kClose, true, CURLE_GOT_NOTHING},
      {"reset over http", Refusal::kReset, false, CURLE_RECV_ERROR},
      {"reset over https", Refusal::kReset, true, CURLE_RECV_ERROR},
      {"hang over http", Refusal::kHang, false, CURLE_OPERATION_TIMEDOUT},
      {"hang over https", Refusal::kHang, true, CURLE_OPERATION_TIMEDOUT},
  };
  for (const Case& c : cases) {
    fake_->Enqueue("GET", "/refuse", FakeAnswer::Refuse(c.refusal));
    // A closed or reset connection ends the request well within its time-out, which a hung
    // one runs into; the hung one's still leaves a loaded machine time for the handshake.
    const long timeout_ms = c.refusal == Refusal::kHang ? 3000L : 30000L;
    const Fetched fetched = Fetch(c.https ? HttpsUrl("/refuse") : HttpUrl("/refuse"), Bundle(),
                                  [timeout_ms](CURL* easy) { curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms); });
    EXPECT_EQ(fetched.code, c.code) << c.what << ": " << curl_easy_strerror(fetched.code);
    EXPECT_EQ(fetched.status, 0) << c.what;
  }
  EXPECT_EQ(fake_->RequestsTo("/refuse").size(), cases.size()) << "refused requests are recorded too";
}

TEST_F(FakeServiceBehaviourTest, RecordHoldsAddressesHeadersJsonAndParts) {
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "X-Test: one");
  const Fetched json = Fetch(HttpsUrl("/api/v1/users/net-stats?a=b"), Bundle(), [&](CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, R"({"networkStats":"x"})");
  });
  curl_slist_free_all(headers);
  ASSERT_EQ(json.code, CURLE_OK);
  curl_mime* mime = nullptr;
  const Fetched multipart = Fetch(HttpsUrl("/upload"), Bundle(), [&](CURL* easy) {
    mime = curl_mime_init(easy);
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, "email");
    curl_mime_data(part, "a@b.test", CURL_ZERO_TERMINATED);
    part = curl_mime_addpart(mime);
    curl_mime_name(part, "file");
    curl_mime_data(part, "log\r\nlines", CURL_ZERO_TERMINATED);
    curl_mime_filename(part, "logs.zip");
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime);
  });
  curl_mime_free(mime);
  ASSERT_EQ(multipart.code, CURLE_OK);
  EXPECT_NE(ParseJson(multipart.body)["ticket"].asString(), "") << "the canned upload answer";

  const auto requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  const brevanto_test::RecordedRequest& first = requests[0];
  EXPECT_EQ(first.listener, "https");
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.path, "/api/v1/users/net-stats");
  EXPECT_EQ(first.query, "a=b");
  EXPECT_EQ(first.Header("x-test"), "one");
  EXPECT_EQ(first.JsonBody()["networkStats"].asString(), "x");
  EXPECT_EQ(first.local_address, "127.0.0.1");
  EXPECT_EQ(first.local_port, https_port_);
  EXPECT_EQ(first.peer_address, "127.0.0.1");
  EXPECT_NE(first.peer_port, 0);
  EXPECT_EQ(first.sni, "") << "no name is sent for an address";
  EXPECT_FALSE(first.tls_version.empty());

  const brevanto_test::RecordedRequest& second = requests[1];
  ASSERT_EQ(second.parts.size(), 2u);
  EXPECT_EQ(second.parts[0].name, "email");
  EXPECT_EQ(second.parts[0].data, "a@b.test");
  EXPECT_EQ(second.parts[1].name, "file");
  EXPECT_EQ(second.parts[1].filename, "logs.zip");
  EXPECT_EQ(second.parts[1].data, "log\r\nlines");
  EXPECT_NE(first.connection_id, second.connection_id) << "each transfer had its own connection";

  // The JSON form of the record keeps everything.
  const brevanto_test::RecordedRequest copy = brevanto_test::RecordedRequest::FromJson(second.ToJson());
  EXPECT_EQ(copy.ToJson(), second.ToJson());
}

TEST_F(FakeServiceBehaviourTest, CertificatesVerifyOnlyForTheNamesGiven) {
  ListenerOptions named;
  named.name = "named";
  named.address = "127.0.0.2";
  named.cert_names = {"dir.fake.test"};
  const uint16_t port = fake_->AddListener(named);
  ASSERT_NE(port, 0) << fake_->error();
  const std::string p = std::to_string(port);
  struct Case {
    std::string host;
    CURLcode code;
  };
  for (const Case& c : std::vector<Case>{{"dir.fake.test", CURLE_OK},
                                         {"other.fake.test", CURLE_PEER_FAILED_VERIFICATION},
                                         {"127.0.0.2", CURLE_PEER_FAILED_VERIFICATION}}) {
    const std::string resolve = c.host + ":" + p + ":127.0.0.2";
    curl_slist* entries = curl_slist_append(nullptr, resolve.c_str());
    const Fetched fetched = Fetch("https://" + c.host + ":" + p + "/api/metric", Bundle(), [&](CURL* easy) {
      curl_easy_setopt(easy, CURLOPT_RESOLVE, entries);
    });
    curl_slist_free_all(entries);
    EXPECT_EQ(fetched.code, c.code) << c.host << ": " << curl_easy_strerror(fetched.code);
  }
  const auto requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].sni, "dir.fake.test");
  EXPECT_EQ(requests[0].listener, "named");
  EXPECT_EQ(requests[0].local_address, "127.0.0.2");

  // Another CA's bundle trusts nothing of this fake.
  brevanto_test::TempDir other_dir;
  brevanto_test::TestCa other(other_dir.path());
  ASSERT_TRUE(other.WriteCaBundle(other_dir.path()));
  EXPECT_EQ(Fetch(HttpsUrl("/api/metric"), other_dir.File("cacert.pem")).code, CURLE_PEER_FAILED_VERIFICATION);
}

TEST_F(FakeServiceBehaviourTest, ListenersOfferTheTlsVersionsAskedFor) {
  struct Case {
    brevanto_test::TlsVersions offered;
    long client;  // CURLOPT_SSLVERSION
    CURLcode code;
    const char* version;
  };
  const long kUpTo12 = static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2);
  const std::vector<Case> cases = {
      {brevanto_test::TlsVersions::kOnly12, CURL_SSLVERSION_TLSv1_2, CURLE_OK, "TLS1.2"},
      {brevanto_test::TlsVersions::kOnly12, CURL_SSLVERSION_TLSv1_3, CURLE_SSL_CONNECT_ERROR, ""},
      {brevanto_test::TlsVersions::kOnly13, CURL_SSLVERSION_TLSv1_2, CURLE_OK, "TLS1.3"},
      {brevanto_test::TlsVersions::kOnly13, kUpTo12,
       CURLE_SSL_CONNECT_ERROR, ""},
      {brevanto_test::TlsVersions::kAny, kUpTo12, CURLE_OK, "TLS1.2"},
  };
  for (const Case& c : cases) {
    ListenerOptions options;
    options.name = "tls";
    options.tls = c.offered;
    const uint16_t port = fake_->AddListener(options);
    ASSERT_NE(port, 0);
    fake_->ClearRecord();
    const Fetched fetched = Fetch("https://127.0.0.1:" + std::to_string(port) + "/api/metric", Bundle(),
                                  [&](CURL* easy) { curl_easy_setopt(easy, CURLOPT_SSLVERSION, c.client); });
    EXPECT_EQ(fetched.code, c.code) << c.version << ": " << curl_easy_strerror(fetched.code);
    const auto requests = fake_->Requests();
    if (c.code == CURLE_OK && requests.size() == 1) {
      EXPECT_EQ(requests[0].tls_version, c.version);
    }
  }
}

TEST_F(FakeServiceBehaviourTest, CannedAnswersForTheServiceRequests) {
  struct Case {
    const char* method;
    std::string path;
    bool https;
    long status;
    std::function<bool(const std::string&)> body_ok;
  };
  auto json_has = [](const char* member) {
    return [member](const std::string& body) { return ParseJson(body).isMember(member); };
  };
  const std::string access_token = fake_->access_token();
  const uint16_t port = https_port_;
  const std::vector<Case> cases = {
      {"POST", "/api/v1/users/login/17.2.1", true, 200,
       [port](const std::string& body) {
         const Json::Value answer = ParseJson(body);
         const Json::Value& server = answer["speedservers"][0];
         return answer["loginDetails"]["brevanto"]["canLogin"].asBool() && server["currentState"] == "ONLINE" &&
                server["publicIP"][0] == "127.0.0.1" && server["apiPort"].asUInt() == port;
       }},
      {"POST", "/api/v1/devices/refresh", true, 200,
       [access_token](const std::string& body) { return ParseJson(body)["token"].asString() == access_token; }},
      {"POST", "/api/v1/devices/code", true, 200, json_has("code")},
      {"POST", "/api/v1/devices/activate", true, 201, json_has("refreshToken")},
      {"GET", "/api/account/a%40b.test", true, 200, [](const std::string& body) { return body == "BREVANTO_USER"; }},
      {"POST", "/api/account", true, 200, [](const std::string& body) { return body == "CREATED"; }},
      {"POST", "/api/v1/users/email/a%40b.test/merge", true, 200, [](const std::string& body) { return body == "{}"; }},
      {"POST", "/api/v1/users/ulp", true, 200, [](const std::string& body) { return body == "{}"; }},
      {"GET", "/api/v1/location", true, 200, json_has("results")},
      {"POST", "/api/v1/globalSettings", true, 200, json_has("features")},
      {"GET", "/api/v3/applications", true, 200, json_has("applications")},
      {"POST", "/api/create", true, 200,
       [](const std::string& body) {
         const Json::Value answer = ParseJson(body);
         return answer["ports"]["9331/udp"][0]["HostPort"] == "9331" && answer["ipAddress"][0] == "127.0.0.1";
       }},
      {"GET", "/api/metric", true, 200, json_has("unifiedMetric")},
      {"GET", "/bucket/configv2.json", true, 200, json_has("directory_urls")},
      {"GET", "/generate_204", false, 204, [](const std::string& body) { return body.empty(); }},
      {"POST", "/api/v1/unknown", true, 404, json_has("error")},
  };
  for (const Case& c : cases) {
    const Fetched fetched = Fetch(c.https ? HttpsUrl(c.path) : HttpUrl(c.path), Bundle(), [&](CURL* easy) {
      if (std::string(c.method) == "POST") curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "{}");
    });
    ASSERT_EQ(fetched.code, CURLE_OK) << c.path;
    EXPECT_EQ(fetched.status, c.status) << c.path;
    EXPECT_TRUE(c.body_ok(fetched.body)) << c.path << ": " << fetched.body;
  }
}

// ---- The program

class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& args) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    stdout_ = out[0];
  }
  ~ChildProcess() {
    if (pid_ > 0 && !Wait(0)) {
      kill(pid_, SIGKILL);
      Wait(5000);
    }
    if (stdout_ >= 0) close(stdout_);
  }
  bool started() const { return pid_ > 0; }

  // One line of the child's output, waiting at most `timeout_ms`.
  std::string ReadLine(int timeout_ms) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      char c;
      if (read(stdout_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  // Waits for the child's end; its exit status, or -1 when it did not end in time.
  bool Wait(int timeout_ms, int* status = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
      int raw = 0;
      const pid_t done = waitpid(pid_, &raw, WNOHANG);
      if (done == pid_) {
        if (status != nullptr) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        pid_ = -1;
        return true;
      }
      if (done < 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
};

TEST(FakeServiceProgramTest, HelpDescribesTheProgram) {
  ChildProcess child({FakeServiceProgram(), "--help"});
  ASSERT_TRUE(child.started());
  EXPECT_NE(child.ReadLine(30000).find("Usage: brevanto_fake_service"), std::string::npos);
  int status = -1;
  ASSERT_TRUE(child.Wait(5000, &status));
  EXPECT_EQ(status, 0);
}

TEST(FakeServiceProgramTest, ServesItsScriptAndReturnsItsRecord) {
  brevanto_test::TempDir dir;
  const std::string script = R"({
    "listeners": [{"name": "dir", "scheme": "https", "address": "127.0.0.3", "names": ["dir.fake.test"]}],
    "routes": [{"method": "POST", "path": "/api/v1/users/login/*",
                "answers": [{"status": 500, "json": {"error": "scripted"}}]}]
  })";
  ASSERT_TRUE(brevanto_test::WriteFileText(dir.File("script.json"), script));
  ChildProcess child({FakeServiceProgram(), "--work-dir", dir.path(), "--resource-dir", dir.path(), "--script",
                      dir.File("script.json"), "--run-seconds", "60"});
  ASSERT_TRUE(child.started());
  const Json::Value ready = ParseJson(child.ReadLine(30000));
  ASSERT_TRUE(ready["ready"].asBool()) << Text(ready);
  const std::string port = std::to_string(ready["listeners"][0]["port"].asUInt());
  const std::string control = "http://127.0.0.1:" + std::to_string(ready["control_port"].asUInt());
  const std::string url = "https://dir.fake.test:" + port + "/api/v1/users/login/1";
  curl_slist* resolve = curl_slist_append(nullptr, ("dir.fake.test:" + port + ":127.0.0.3").c_str());
  auto login = [&] {
    return Fetch(url, dir.File("cacert.pem"), [&](CURL* easy) {
      curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, R"({"email":"a@b.test"})");
    });
  };
  EXPECT_EQ(login().status, 500);
  const Fetched canned = login();
  EXPECT_EQ(canned.status, 200);
  EXPECT_EQ(ParseJson(canned.body)["userData"]["email"], "a@b.test");

  // The control endpoint changes the script and reads the record.
  const Fetched scripted = Fetch(control + "/script", "", [](CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS,
                     R"({"routes": [{"method": "POST", "path": "/api/v1/users/login/*", "default": {"status": 410}}]})");
  });
  EXPECT_EQ(scripted.status, 200) << scripted.body;
  EXPECT_EQ(login().status, 410);
  EXPECT_EQ(Fetch(control + "/script", "", [](CURL* easy) {
              curl_easy_setopt(easy, CURLOPT_POSTFIELDS, R"({"routes": [{"path": "/x", "default": {"status": 7}}]})");
            }).status,
            400);
  curl_slist_free_all(resolve);

  const Json::Value record = ParseJson(Fetch(control + "/record", "").body);
  ASSERT_EQ(record["requests"].size(), 3u) << Text(record);
  const auto first = brevanto_test::RecordedRequest::FromJson(record["requests"][0]);
  EXPECT_EQ(first.listener, "dir");
  EXPECT_EQ(first.sni, "dir.fake.test");
  EXPECT_EQ(first.local_address, "127.0.0.3");
  EXPECT_EQ(first.JsonBody()["email"], "a@b.test");

  EXPECT_EQ(Fetch(control + "/stop", "", [](CURL* easy) { curl_easy_setopt(easy, CURLOPT_POSTFIELDS, ""); }).status,
            200);
  int status = -1;
  ASSERT_TRUE(child.Wait(10000, &status)) << "the program did not stop";
  EXPECT_EQ(status, 0);
}

TEST(FakeServiceProgramTest, RefusesABadScript) {
  brevanto_test::TempDir dir;
  ASSERT_TRUE(brevanto_test::WriteFileText(dir.File("script.json"), R"({"routes": [{"path": ""}]})"));
  ChildProcess child({FakeServiceProgram(), "--work-dir", dir.path(), "--script", dir.File("script.json")});
  ASSERT_TRUE(child.started());
  int status = -1;
  ASSERT_TRUE(child.Wait(10000, &status));
  EXPECT_EQ(status, 2);
}

}  // namespace
}  // namespace brevanto
