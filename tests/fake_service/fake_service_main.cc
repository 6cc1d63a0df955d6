// brevanto_fake_service: the fake service as a program, for end-to-end tests and demos.
// Test code; never shipped.

#include <json/reader.h>
#include <json/writer.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fake_service/fake_service.h"

namespace {

// The help text repeats this default of 600, and the range message in main spells out the limit
// below as 86400, so the texts change together with these constants.
constexpr int kDefaultRunSeconds = 600;
constexpr int kMaxRunSeconds = 24 * 3600;

constexpr const char* kUsage = R"(Usage: brevanto_fake_service --work-dir DIR [options]

A fake of the Brevanto service's HTTPS API for tests. It makes a test CA at start, serves
scripted answers (and canned defaults for every service request) on the listeners of its
script, records every request, and offers a plain-HTTP control endpoint on 127.0.0.1.

Options:
  --work-dir DIR        folder for the CA and the server keys (written 0600); required
  --resource-dir DIR    also write the CA as DIR/cacert.pem (point the engine's
                        resource folder here)
  --script FILE         JSON script: {"listeners": [...], "routes": [...], "dns": [...],
                        "certificates": [...]}
  --control-port N      port of the control endpoint (default: a free one)
  --run-seconds N       stop after N seconds (default 600)
  --help                this text

Listener: {"name", "scheme": "https"|"http", "address" (any 127/8 address), "port" (0: free),
           "tls": "any"|"1.2"|"1.3", "names": [DNS names], "addresses": [IP addresses]}
           Without listeners the fake opens "https" and "http" on 127.0.0.1.
Route:    {"method", "path" ("*" matches any text), "answers": [answer...], "default": answer}
Answer:   {"status", "headers": {}, "json": value | "text": text, "content_type",
           "delay_before_headers_ms", "delay_before_last_bytes_ms",
           "refusal": "close"|"reset"|"hang"}
Certificate: {"names": [DNS names], "addresses": [IP addresses]}: a server certificate from
           the CA for another test server (the tunnel peer's WebSocket), written with its key
           (0600) into the work folder; the ready line lists the files in the same order.
DNS:      {"name", "address", "TTL"} or {"name", "type": "A"|"AAAA", "status", "no_answer",
           "answer": [{"name", "type", "TTL", "data"}]}: the name table of GET /dns-query,
           which answers DNS over HTTPS in the JSON form (accept: application/dns-json)

Once serving it prints one JSON line on stdout: {"ready": true, "control_port": N,
"listeners": [{"name", "scheme", "address", "port"}], "ca_bundle": PATH,
"certificates": [{"cert": PATH, "key": PATH}]}.

Control endpoint (plain HTTP): GET /record, GET /listeners, POST /script (a script's
"routes"), POST /clear-script, POST /clear-record, POST /stop.
It stops on SIGINT, SIGTERM, POST /stop or when its run time is over.
)";

int Fail(const std::string& message) {
  std::fprintf(stderr, "brevanto_fake_service: %s\n", message.c_str());
  return 2;
}

// Any JSON value passes here, not just an object; main checks the kind afterwards. On failure the
// error names the path, and for a parse error it also carries the parser's message.
bool ReadJsonFile(const std::string& path, Json::Value* value, std::string* error) {
  std::ifstream file(path);
  if (!file) {
    *error = "cannot read " + path;
    return false;
  }
  Json::CharReaderBuilder builder;
  std::string errors;
  if (!Json::parseFromStream(builder, file, value, &errors)) {
    *error = path + " is not JSON: " + errors;
    return false;
  }
  return true;
}

// Fills the options from one script entry, in which all but the name may be left out. It appends
// to the name and address lists, so the caller passes a fresh ListenerOptions for each entry and
// drops it when this returns false.
bool ParseListener(const Json::Value& value, brevanto_test::ListenerOptions* options, std::string* error) {
  if (!value.isObject() || !value["name"].isString()) {
    *error = "every listener needs a \"name\"";
    return false;
  }
  options->name = value["name"].asString();
  const std::string scheme = value.get("scheme", "https").asString();
  if (scheme != "https" && scheme != "http") {
    *error = "\"scheme\" must be \"https\" or \"http\"";
    return false;
  }
  options->scheme = scheme == "https" ? brevanto_test::Scheme::kHttps : brevanto_test::Scheme::kHttp;
  options->address = value.get("address", "127.0.0.1").asString();
  const int port = value.get("port", 0).asInt();
  // The check works on the int, before the narrowing below: 65536 cast to uint16_t would become 0,
  // which asks for a free port.
  if (port < 0 || port > 65535) {
    *error = "\"port\" must be from 0 to 65535";
    return false;
  }
  options->port = static_cast<uint16_t>(port);
  const std::string tls = value.get("tls", "any").asString();
  if (tls == "1.2") {
    options->tls = brevanto_test::TlsVersions::kOnly12;
  } else if (tls == "1.3") {
    options->tls = brevanto_test::TlsVersions::kOnly13;
  } else if (tls == "any") {
    options->tls = brevanto_test::TlsVersions::kAny;
  } else {
    *error = "\"tls\" must be \"any\", \"1.2\" or \"1.3\"";
    return false;
  }
  // Both lists are optional: indexing a const object with a missing key gives null, and looping
  // over null does nothing.
  for (const Json::Value& name : value["names"]) options->cert_names.push_back(name.asString());
  for (const Json::Value& address : value["addresses"]) options->cert_addresses.push_back(address.asString());
  return true;
}

}  // namespace

// Sets up in a fixed order: options, script file, signal mask, CA, script, certificates,
// listeners, control endpoint, ready line. A setup failure returns 2 before the ready line is
// printed, so a parent that meets the end of the output instead of that line knows that the start
// failed.
int main(int argc, char** argv) {
  std::string work_dir, resource_dir, script_path;
  int control_port = 0;
  int run_seconds = kDefaultRunSeconds;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the following argument and moves i onto it, so the loop goes on after the value. When
    // there is none it exits at once, since a lambda cannot return from main.
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "brevanto_fake_service: %s needs a value\n", name);
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--work-dir") {
      work_dir = value("--work-dir");
    } else if (arg == "--resource-dir") {
      resource_dir = value("--resource-dir");
    } else if (arg == "--script") {
      script_path = value("--script");
    } else if (arg == "--control-port") {
      control_port = std::atoi(value("--control-port"));
    } else if (arg == "--run-seconds") {
      run_seconds = std::atoi(value("--run-seconds"));
    } else {
      return Fail("unknown option " + arg + " (see --help)");
    }
  }
  if (work_dir.empty()) return Fail("--work-dir is required (see --help)");
  if (control_port < 0 || control_port > 65535) return Fail("--control-port must be from 0 to 65535");
  // Text that does not start with a number reads as 0 in atoi and is refused here along with 0
  // itself.
  if (run_seconds <= 0 || run_seconds > kMaxRunSeconds) return Fail("--run-seconds must be from 1 to 86400");

  Json::Value script(Json::objectValue);
  std::string error;
  if (!script_path.empty() && !ReadJsonFile(script_path, &script, &error)) return Fail(error);
  // Without --script the empty object from above passes. An array or a plain value must stop here,
  // since the lookups by member name below work on objects.
  if (!script.isObject()) return Fail("the script must be a JSON object");

  // The signals are taken by sigtimedwait below, not by handlers; block them before any
  // thread starts so that every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // A signal that arrives during the setup stays pending and is picked up by the first
  // sigtimedwait, so the program then still goes through fake.Stop().
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  brevanto_test::FakeService fake(work_dir);
  if (!fake.ok()) return Fail("cannot make the test CA in " + work_dir);
  if (!resource_dir.empty() && !fake.WriteCaBundle(resource_dir))
    return Fail("cannot write " + resource_dir + "/cacert.pem");
  // The script is applied before the listeners open, so the first request already meets it.
  if (!fake.ApplyScript(script, &error)) return Fail("script: " + error);

  std::vector<brevanto_test::ListenerOptions> listeners;
  for (const Json::Value& value : script["listeners"]) {
    brevanto_test::ListenerOptions options;
    if (!ParseListener(value, &options, &error)) return Fail("script: " + error);
    listeners.push_back(options);
  }
  // An empty "listeners" array gets the same pair as a missing one. The https entry sets no scheme
  // and relies on the default of ListenerOptions.
  if (listeners.empty()) {
    brevanto_test::ListenerOptions https;
    https.name = "https";
    brevanto_test::ListenerOptions http;
    http.name = "http";
    http.scheme = brevanto_test::Scheme::kHttp;
    listeners = {https, http};
  }

  Json::Value ready(Json::objectValue);
  ready["ready"] = true;
  // The membership test comes first because a script may leave the key out, while indexing it
  // would then give null, which is not an array.
  if (script.isMember("certificates") && !script["certificates"].isArray())
    return Fail("script: \"certificates\" must be an array");
  for (const Json::Value& value : script["certificates"]) {
    std::vector<std::string> names, addresses;
    for (const Json::Value& name : value["names"]) names.push_back(name.asString());
    for (const Json::Value& address : value["addresses"]) addresses.push_back(address.asString());
    if (names.empty() && addresses.empty()) return Fail("script: a certificate needs \"names\" or \"addresses\"");
    const brevanto_test::ServerCertificate certificate = fake.ca().IssueServerCertificate(names, addresses);
    if (!certificate.ok()) return Fail("script: cannot issue a certificate");
    Json::Value item(Json::objectValue);
    item["cert"] = certificate.cert_path;
    item["key"] = certificate.key_path;
    ready["certificates"].append(item);
  }
  for (const brevanto_test::ListenerOptions& options : listeners) {
    // The returned port goes into the ready line in place of the requested one, so a listener that
    // asked for port 0 is listed with its real number. A result of 0 means failure.
    const uint16_t port = fake.AddListener(options);
    if (port == 0) return Fail(fake.error());
    Json::Value item(Json::objectValue);
    item["name"] = options.name;
    item["scheme"] = options.scheme == brevanto_test::Scheme::kHttps ? "https" : "http";
    item["address"] = options.address;
    item["port"] = port;
    ready["listeners"].append(item);
  }
  const uint16_t control = fake.AddControlListener("127.0.0.1", static_cast<uint16_t>(control_port));
  if (control == 0) return Fail(fake.error());
  ready["control_port"] = control;
  ready["ca_bundle"] = fake.ca().cert_path();
  Json::StreamWriterBuilder writer;
  // An empty indentation makes the writer put the whole object on one line, so a reader can take
  // it with a single line read.
  writer["indentation"] = "";
  std::printf("%s\n", Json::writeString(writer, ready).c_str());
  // Into a pipe stdout is block-buffered: without the flush, a parent waiting for the line would
  // get it when the program ends.
  std::fflush(stdout);

  const std::time_t end = std::time(nullptr) + run_seconds;
  while (std::time(nullptr) < end) {
    if (fake.WaitForStopRequest(0)) break;
    const timespec pause{0, 200 * 1000 * 1000};
    // Waits up to 200 ms (200,000,000 ns), which is also about how long a POST /stop may go
    // unnoticed. A timeout returns -1, matches neither signal and lets the loop go round.
    const int signal_number = sigtimedwait(&signals, nullptr, &pause);
    if (signal_number == SIGINT || signal_number == SIGTERM) break;
  }
  fake.Stop();
  return 0;
}
