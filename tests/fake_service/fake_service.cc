/*
 * Serves scripted HTTP and HTTPS answers from libmicrohttpd (MHD) daemons and keeps a record of
 * what clients sent. Each listener has its own daemon with a thread per connection. Every request
 * enters through FakeServiceAccess::Access, which gathers the body and fills a RecordedRequest,
 * then records it and asks Answer for the reply, or passes it to ControlAnswer on a control
 * listener. Those threads and the owner's calls share the routes, the record and the stop flags
 * under one mutex. Delays and hangs wait on the condition variable that also announces new
 * records, so Stop can wake them before it joins the threads.
 */
#include "tests/fake_service/fake_service.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <json/reader.h>
#include <json/writer.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>

namespace brevanto_test {

// What one daemon needs while it runs. MHD holds the address of this object as the argument of
// Access, so it lives behind a unique_ptr and does not move when listeners_ grows.
struct FakeService::Listener {
  FakeService* owner = nullptr;
  ListenerOptions options;
  bool control = false;
  uint16_t port = 0;
  MHD_Daemon* daemon = nullptr;
  // MHD reads these while it runs.
  std::string cert_pem;
  std::string key_pem;
  std::string priorities;
};

namespace {

// The longest a hanging answer keeps its connection when nobody stops the fake.
constexpr int kMaxHangMs = 10 * 60 * 1000;

// Starts at 1 because the id is stored in place of a pointer in MHD's socket context, where 0
// would look like a context that was never set. The counter is common to all listeners in the
// process, so ids do not repeat between them.
std::atomic<uint64_t> g_next_connection_id{1};

// Per request: what MHD hands over in pieces.
struct RequestContext {
  // The request target as StartRequest received it. Access takes the query from here, because the
  // url that MHD passes to it has the query cut off.
  std::string uri;
  std::string body;
  // False until Access has been called once: MHD's first call for a request comes after the
  // headers and carries no body.
  bool started = false;
  // A stop asked for through the control endpoint: it takes effect once its answer is sent.
  FakeService* stop_when_answered = nullptr;
};

// A body that is sent in two steps, the last byte after a pause.
struct DelayedBody {
  FakeService* owner = nullptr;
  std::string body;
  int delay_ms = 0;
  // Returns false when the service stops during the wait; the response then ends with an error.
  std::function<bool(int)> sleep;
};

// The casts to unsigned char are needed: std::tolower is undefined for negative values, which
// bytes above 127 are where char is signed.
bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

size_t LiteralLength(const std::string& pattern) {
  return static_cast<size_t>(std::count_if(pattern.begin(), pattern.end(), [](char c) { return c != '*'; }));
}

// For a family other than IPv4 and IPv6 the text is empty and *port keeps its value.
std::string AddressText(const sockaddr_storage& address, uint16_t* port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    *port = ntohs(in->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    *port = ntohs(in6->sin6_port);
  }
  return text;
}

std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// The parser's message is dropped; callers learn only whether the text parsed.
bool ParseJson(const std::string& text, Json::Value* value) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), value, &errors);
}

// The value of `name` in a header value such as `multipart/form-data; boundary=x`.
std::string HeaderParameter(const std::string& value, const std::string& name) {
  size_t at = 0;
  // Each round moves on to the next ";", so the text before the first one, the media type or
  // disposition itself, is never taken for a parameter.
  while ((at = value.find(';', at)) != std::string::npos) {
    ++at;
    while (at < value.size() && value[at] == ' ') ++at;
    // The comparison is anchored at the start of the parameter and includes the "=", so a search
    // for "name" does not stop at "filename=". A trailing ";" leaves `at` at the end of the text,
    // which compare accepts and reports as different.
    if (value.compare(at, name.size() + 1, name + "=") != 0) continue;
    std::string result = value.substr(at + name.size() + 1);
    const size_t end = result.find(';');
    if (end != std::string::npos) result.resize(end);
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    if (result.size() >= 2 && result.front() == '"' && result.back() == '"') result = result.substr(1, result.size() - 2);
    return result;
  }
  return "";
}

// Walks from delimiter to delimiter. A part is kept only once the delimiter after it is found, so
// a body that is cut short yields the complete parts before the cut. Without a boundary the list
// is empty.
std::vector<RecordedPart> ParseMultipart(const std::string& content_type, const std::string& body) {
  std::vector<RecordedPart> parts;
  const std::string boundary = HeaderParameter(content_type, "boundary");
  if (boundary.empty()) return parts;
  const std::string delimiter = "--" + boundary;
  size_t at = body.find(delimiter);
  while (at != std::string::npos) {
    at += delimiter.size();
    // "--" directly after a delimiter marks the end of the body. Anything else but a line break is
    // malformed and ends the walk as well.
    if (body.compare(at, 2, "--") == 0) break;
    if (body.compare(at, 2, "\r\n") != 0) break;
    at += 2;
    const size_t head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string::npos) break;
    RecordedPart part;
    size_t line_start = at;
    while (line_start < head_end) {
      size_t line_end = body.find("\r\n", line_start);
      if (line_end == std::string::npos || line_end > head_end) line_end = head_end;
      const std::string line = body.substr(line_start, line_end - line_start);
      const size_t colon = line.find(':');
      if (colon != std::string::npos) {
        const std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (EqualsIgnoringCase(name, "Content-Disposition")) {
          part.name = HeaderParameter(value, "name");
          part.filename = HeaderParameter(value, "filename");
        } else if (EqualsIgnoringCase(name, "Content-Type")) {
          part.content_type = value;
        }
      }
      line_start = line_end + 2;
    }
    const size_t data_start = head_end + 4;
    // The line break before a delimiter belongs to the delimiter, so it is left out of the data.
    // Data "a\r\n" is followed by "\r\n--boundary" and keeps its own line break only if that was
    // sent as well.
    const size_t next = body.find("\r\n" + delimiter, data_start);
    if (next == std::string::npos) break;
    part.data = body.substr(data_start, next - data_start);
    parts.push_back(std::move(part));
    // `next` is at the line break; two further is the delimiter itself, where the top of the loop
    // expects to be.
    at = next + 2;
  }
  return parts;
}

// MHD calls this once for each header line, and MHD_YES asks for the next. A repeated header
// becomes several pairs, which Headers depends on. MHD may pass a null value for a header without
// one.
MHD_Result CollectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
  headers->emplace_back(key != nullptr ? key : "", value != nullptr ? value : "");
  return MHD_YES;
}

// Registered as MHD's URI log callback, whose return value becomes the request's first *con_cls.
// Access finds the context there and EndRequest deletes it.
void* StartRequest(void*, const char* uri, MHD_Connection*) {
  auto* context = new RequestContext();
  context->uri = uri != nullptr ? uri : "";
  return context;
}

// Runs once MHD is finished with a request, however it ended. The stop request is passed on only
// here, so that the client of "/stop" is answered before a thread in WaitForStopRequest goes on to
// shut the daemon down.
void EndRequest(void*, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
  auto* context = static_cast<RequestContext*>(*con_cls);
  if (context && context->stop_when_answered) context->stop_when_answered->RequestStop();
  delete context;
  *con_cls = nullptr;
}

// The id belongs to the connection, so requests sent over one kept-alive connection carry the same
// number. It is no real pointer, and nothing has to be freed when the connection closes.
void NotifyConnection(void*, MHD_Connection*, void** socket_context, MHD_ConnectionNotificationCode code) {
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    *socket_context = reinterpret_cast<void*>(static_cast<uintptr_t>(g_next_connection_id.fetch_add(1)));
  }
}

// With a 10-byte body `split` is 9: the calls for positions 0 to 8 deliver nine bytes, and the
// call at position 9 first waits and then delivers the last one. With a 1-byte body `split` is 0
// and the wait comes before the whole body.
ssize_t ReadDelayedBody(void* cls, uint64_t pos, char* buffer, size_t max) {
  auto* delayed = static_cast<DelayedBody*>(cls);
  const size_t size = delayed->body.size();
  if (pos >= size) return MHD_CONTENT_READER_END_OF_STREAM;
  const size_t split = size - 1;
  if (pos == split && delayed->delay_ms > 0) {
    const int delay = delayed->delay_ms;
    // Cleared so that the pause happens once, even if MHD asks for the same position again.
    delayed->delay_ms = 0;
    if (!delayed->sleep(delay)) return MHD_CONTENT_READER_END_WITH_ERROR;
  }
  // A read that starts before `split` stops there even if the buffer has room for everything;
  // otherwise the last byte would leave with the rest and there would be no pause.
  const size_t end = pos < split ? split : size;
  const size_t n = std::min(max, end - static_cast<size_t>(pos));
  std::memcpy(buffer, delayed->body.data() + pos, n);
  return static_cast<ssize_t>(n);
}

// MHD calls this when the last reference to the response is gone, which makes it the owner of the
// DelayedBody that Access allocates.
void FreeDelayedBody(void* cls) { delete static_cast<DelayedBody*>(cls); }

}  // namespace

// Reaches the private members from MHD's plain-function callbacks.
struct FakeServiceAccess {
  static MHD_Result Access(void* cls, MHD_Connection* connection, const char* url, const char* method,
                           const char*, const char* upload_data, size_t* upload_data_size, void** con_cls);
};

// ---- FakeAnswer

FakeAnswer FakeAnswer::Json(int status, const Json::Value& body) {
  FakeAnswer answer;
  answer.status = status;
  answer.body = CompactJson(body);
  return answer;
}

FakeAnswer FakeAnswer::Text(int status, const std::string& body, const std::string& content_type) {
  FakeAnswer answer;
  answer.status = status;
  answer.body = body;
  answer.content_type = content_type;
  return answer;
}

// For a close, reset or hang Access returns before it builds a response, so the status and body
// left at their defaults are not sent. A header delay set on the answer is still waited out first.
FakeAnswer FakeAnswer::Refuse(Refusal refusal) {
  FakeAnswer answer;
  answer.refusal = refusal;
  return answer;
}

// Appends rather than replaces: the same name given twice is sent as two headers.
FakeAnswer& FakeAnswer::WithHeader(const std::string& name, const std::string& value) {
  headers.emplace_back(name, value);
  return *this;
}

FakeAnswer& FakeAnswer::DelayHeaders(int ms) {
  delay_before_headers_ms = ms;
  return *this;
}

// Works only together with a body; Access ignores the delay when the body is empty.
FakeAnswer& FakeAnswer::DelayLastBytes(int ms) {
  delay_before_last_bytes_ms = ms;
  return *this;
}

// Every member is optional, and {} gives a default answer. The result is built aside and assigned
// at the end, so on failure *answer is unchanged and *error tells why.
bool FakeAnswer::FromJson(const Json::Value& value, FakeAnswer* answer, std::string* error) {
  if (!value.isObject()) {
    *error = "an answer must be a JSON object";
    return false;
  }
  FakeAnswer result;
  if (value.isMember("status")) {
    // The type is checked before the range because jsoncpp's asInt throws on a text.
    if (!value["status"].isInt() || value["status"].asInt() < 100 || value["status"].asInt() > 999) {
      *error = "\"status\" must be a number from 100 to 999";
      return false;
    }
    result.status = value["status"].asInt();
  }
  if (value.isMember("json") && value.isMember("text")) {
    *error = "an answer has \"json\" or \"text\", not both";
    return false;
  }
  if (value.isMember("json")) result.body = CompactJson(value["json"]);
  if (value.isMember("text")) {
    if (!value["text"].isString()) {
      *error = "\"text\" must be a string";
      return false;
    }
    result.body = value["text"].asString();
    result.content_type = "text/plain";
  }
  // Comes after "text", so that an explicit content type replaces the "text/plain" set there.
  if (value.isMember("content_type")) result.content_type = value["content_type"].asString();
  if (value.isMember("headers")) {
    if (!value["headers"].isObject()) {
      *error = "\"headers\" must be an object";
      return false;
    }
    for (const std::string& name : value["headers"].getMemberNames())
      result.headers.emplace_back(name, value["headers"][name].asString());
  }
  // Checked here so that the asInt calls below meet a non-negative integer or the fallback 0.
  for (const char* key : {"delay_before_headers_ms", "delay_before_last_bytes_ms"}) {
    if (value.isMember(key) && (!value[key].isInt() || value[key].asInt() < 0)) {
      *error = std::string("\"") + key + "\" must be a number of milliseconds";
      return false;
    }
  }
  result.delay_before_headers_ms = value.get("delay_before_headers_ms", 0).asInt();
  result.delay_before_last_bytes_ms = value.get("delay_before_last_bytes_ms", 0).asInt();
  if (value.isMember("refusal")) {
    // Any other word, the empty one included, is an error, so a misspelt refusal does not turn
    // into an ordinary answer.
    const std::string refusal = value["refusal"].asString();
    if (refusal == "close") {
      result.refusal = Refusal::kClose;
    } else if (refusal == "reset") {
      result.refusal = Refusal::kReset;
    } else if (refusal == "hang") {
      result.refusal = Refusal::kHang;
    } else {
      *error = "\"refusal\" must be \"close\", \"reset\" or \"hang\"";
      return false;
    }
  }
  *answer = std::move(result);
  return true;
}

// ---- RecordedRequest

std::string RecordedRequest::Header(const std::string& name) const {
  // The first match wins. An absent header and an empty one both give ""; HasHeader tells them
  // apart, because it counts matches and does not look at the text.
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoringCase(key, name)) return value;
  }
  return "";
}

bool RecordedRequest::HasHeader(const std::string& name) const { return !Headers(name).empty(); }

std::vector<std::string> RecordedRequest::Headers(const std::string& name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoringCase(key, name)) values.push_back(value);
  }
  return values;
}

Json::Value RecordedRequest::JsonBody() const {
  Json::Value value;
  // On failure a fresh null value is returned, not whatever the parser had filled in before the
  // error. A null result can also be a body that is the JSON text null.
  if (!ParseJson(body, &value)) return Json::Value();
  return value;
}

// Writes the form that FromJson reads back, so the two must use the same keys. Headers are an
// array of [name, value] pairs instead of an object, which keeps their order and repeated names.
Json::Value RecordedRequest::ToJson() const {
  Json::Value value(Json::objectValue);
  value["index"] = Json::UInt64(index);
  value["listener"] = listener;
  value["local_address"] = local_address;
  value["local_port"] = local_port;
  value["peer_address"] = peer_address;
  value["peer_port"] = peer_port;
  value["connection_id"] = Json::UInt64(connection_id);
  value["sni"] = sni;
  value["tls_version"] = tls_version;
  value["method"] = method;
  value["path"] = path;
  value["query"] = query;
  value["proxy_target"] = proxy_target;
  value["headers"] = Json::Value(Json::arrayValue);
  for (const auto& [name, text] : headers) {
    Json::Value header(Json::arrayValue);
    header.append(name);
    header.append(text);
    value["headers"].append(header);
  }
  value["body"] = body;
  value["parts"] = Json::Value(Json::arrayValue);
  for (const RecordedPart& part : parts) {
    Json::Value item(Json::objectValue);
    item["name"] = part.name;
    item["filename"] = part.filename;
    item["content_type"] = part.content_type;
    item["data"] = part.data;
    value["parts"].append(item);
  }
  return value;
}

// A missing member reads as null in jsoncpp and converts to 0 or "", so a partial object gives a
// partly filled request and no error.
RecordedRequest RecordedRequest::FromJson(const Json::Value& value) {
  RecordedRequest request;
  request.index = value["index"].asUInt64();
  request.listener = value["listener"].asString();
  request.local_address = value["local_address"].asString();
  request.local_port = static_cast<uint16_t>(value["local_port"].asUInt());
  request.peer_address = value["peer_address"].asString();
  request.peer_port = static_cast<uint16_t>(value["peer_port"].asUInt());
  request.connection_id = value["connection_id"].asUInt64();
  request.sni = value["sni"].asString();
  request.tls_version = value["tls_version"].asString();
  request.method = value["method"].asString();
  request.path = value["path"].asString();
  request.query = value["query"].asString();
  request.proxy_target = value["proxy_target"].asString();
  for (const Json::Value& header : value["headers"])
    request.headers.emplace_back(header[0].asString(), header[1].asString());
  request.body = value["body"].asString();
  for (const Json::Value& item : value["parts"]) {
    request.parts.push_back({item["name"].asString(), item["filename"].asString(), item["content_type"].asString(),
                             item["data"].asString()});
  }
  return request;
}

// "*" stands for any run of characters, slashes included, and may match nothing. The whole path
// has to match, not just a part of it.
bool FakePathMatches(const std::string& pattern, const std::string& path) {
  // Iterative glob with backtracking to the last "*".
  size_t p = 0, s = 0, star = std::string::npos, resume = 0;
  while (s < path.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // The star first matches nothing; `resume` remembers where its match ends, so that it can
      // grow later.
      star = p++;
      resume = s;
    } else if (p < pattern.size() && pattern[p] == path[s]) {
      ++p;
      ++s;
    } else if (star != std::string::npos) {
      // Lets the last star take one character more and tries again. For "/a*c" and "/abcc" the
      // star first grows over "b"; the pattern is then used up at the first "c" with one character
      // left, so the star takes that "c" too and the last one matches.
      p = star + 1;
      s = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// ---- FakeService

FakeService::FakeService(const std::string& work_folder) : ca_(work_folder, "Brevanto Fake Service CA") {
  InstallCannedDefaults();
}

// Connection threads use this object through Listener::owner, so they must be joined before its
// members are destroyed.
FakeService::~FakeService() { Stop(); }

std::string FakeService::error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

uint16_t FakeService::AddListener(const ListenerOptions& options) { return StartListener(options, false); }

// The control mark makes Access send this listener's requests to ControlAnswer and keeps them out
// of the record. Port and the "/listeners" reply skip it, so its port is known only from this
// return value.
uint16_t FakeService::AddControlListener(const std::string& address, uint16_t port) {
  ListenerOptions options;
  options.name = "control";
  options.scheme = Scheme::kHttp;
  options.address = address;
  options.port = port;
  return StartListener(options, true);
}

// Returns 0 for an unknown name. If several listeners share a name, the one added first is found.
uint16_t FakeService::Port(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& listener : listeners_) {
    if (!listener->control && listener->options.name == name) return listener->port;
  }
  return 0;
}

// Opens and binds the socket itself and hands it to MHD, so that the port is known before the
// daemon starts. Returns the bound port, or 0 if there is no listener.
uint16_t FakeService::StartListener(const ListenerOptions& options, bool control) {
  // Takes mutex_ itself, so it must not be called with the mutex held.
  auto fail = [this](const std::string& message) -> uint16_t {
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = message;
    return 0;
  };
  auto listener = std::make_unique<Listener>();
  listener->owner = this;
  listener->options = options;
  listener->control = control;

  sockaddr_storage address{};
  socklen_t length = 0;
  auto* in = reinterpret_cast<sockaddr_in*>(&address);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
  // Both pointers view the same storage; the family is set by whichever parse succeeds. Only
  // numeric addresses pass, so a host name ends in the error below.
  if (inet_pton(AF_INET, options.address.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(options.port);
    length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, options.address.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(options.port);
    length = sizeof(sockaddr_in6);
  } else {
    return fail("not an address: " + options.address);
  }
  const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket: " + std::string(std::strerror(errno)));
  const int on = 1;
  // Lets a port be bound again while old connections on it are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // Keeps an IPv6 listener from also taking IPv4 traffic, so that an IPv4 listener can use the
  // same port number.
  if (address.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 128) != 0) {
    // Taken before close, which may change errno.
    const std::string message = std::strerror(errno);
    close(fd);
    return fail("cannot listen on " + options.address + ":" + std::to_string(options.port) + ": " + message);
  }
  // When port 0 was asked for, the kernel picks one, and it can only be read back from the bound
  // socket.
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof(bound);
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length);
  AddressText(bound, &listener->port);

  // Access blocks its thread during a delay or a hang. With a thread for each connection, the
  // other connections are still served meanwhile.
  unsigned int flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL;
  if (address.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
  std::vector<MHD_OptionItem> items;
  items.push_back({MHD_OPTION_LISTEN_SOCKET, fd, nullptr});
  items.push_back({MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&StartRequest), nullptr});
  items.push_back({MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&EndRequest), nullptr});
  items.push_back({MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&NotifyConnection), nullptr});
  items.push_back({MHD_OPTION_CONNECTION_TIMEOUT, 120, nullptr});
  if (options.scheme == Scheme::kHttps) {
    std::vector<std::string> names = options.cert_names;
    std::vector<std::string> addresses = options.cert_addresses;
    // The defaults apply only when the options give neither names nor addresses. If one of the two
    // lists is filled, the other stays empty.
    if (names.empty() && addresses.empty()) {
      names = {"localhost"};
      addresses = {options.address};
    }
    const ServerCertificate certificate = ca_.IssueServerCertificate(names, addresses);
    if (!certificate.ok()) {
      close(fd);
      return fail("cannot issue a certificate for listener " + options.name);
    }
    listener->cert_pem = certificate.cert_pem;
    listener->key_pem = certificate.key_pem;
    // In a GnuTLS priority string "-VERS-ALL" removes every protocol version and each "+VERS-"
    // adds one back, so a client without a common version fails in the handshake.
    switch (options.tls) {
      case TlsVersions::kOnly12: listener->priorities = "NORMAL:-VERS-ALL:+VERS-TLS1.2"; break;
      case TlsVersions::kOnly13: listener->priorities = "NORMAL:-VERS-ALL:+VERS-TLS1.3"; break;
      default: listener->priorities = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2"; break;
    }
    flags |= MHD_USE_TLS;
    // These pointers go into the Listener's own strings, not into `certificate`, which is gone at
    // the end of this block.
    items.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(listener->key_pem.c_str())});
    items.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(listener->cert_pem.c_str())});
    items.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(listener->priorities.c_str())});
  }
  // MHD reads the array up to this entry, so it has to come last.
  items.push_back({MHD_OPTION_END, 0, nullptr});

  {
    std::lock_guard<std::mutex> lock(mutex_);
    // After Stop no daemon is started here; the caller gets 0 and error_ keeps its earlier text.
    if (stopping_) {
      close(fd);
      return 0;
    }
  }
  // The daemon's threads start here, in the calling thread's network namespace.
  listener->daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &FakeServiceAccess::Access, listener.get(),
                                      MHD_OPTION_ARRAY, items.data(), MHD_OPTION_END);
  if (listener->daemon == nullptr) {
    close(fd);
    return fail("cannot start the HTTP server for listener " + options.name);
  }
  // Copied first, because the move below leaves `listener` null.
  const uint16_t port = listener->port;
  std::lock_guard<std::mutex> lock(mutex_);
  listeners_.push_back(std::move(listener));
  return port;
}

// A route is identified by the exact method and pattern texts, so its queue, handler and default
// gather in one entry however they were set. Each queued answer is used once, in the order of the
// calls.
void FakeService::Enqueue(const std::string& method, const std::string& path, FakeAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Route& route : routes_) {
    if (route.method == method && route.pattern == path) {
      route.queue.push_back(std::move(answer));
      return;
    }
  }
  Route route{method, path, {}, std::nullopt, nullptr};
  route.queue.push_back(std::move(answer));
  routes_.push_back(std::move(route));
}

// Replaces an earlier default. Answer uses it only when the route's queue is empty and it has no
// handler.
void FakeService::SetDefault(const std::string& method, const std::string& path, FakeAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Route& route : routes_) {
    if (route.method == method && route.pattern == path) {
      route.default_answer = std::move(answer);
      return;
    }
  }
  routes_.push_back(Route{method, path, {}, std::move(answer), nullptr});
}

// A handler hides the route's default but not its queue, which is still served first. The default
// is kept and applies again if the handler is replaced by an empty one.
void FakeService::SetHandler(const std::string& method, const std::string& path, FakeHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Route& route : routes_) {
    if (route.method == method && route.pattern == path) {
      route.handler = std::move(handler);
      return;
    }
  }
  routes_.push_back(Route{method, path, {}, std::nullopt, std::move(handler)});
}

void FakeService::ClearScript() {
  std::lock_guard<std::mutex> lock(mutex_);
  // canned_ is left alone, so requests are answered from the canned routes again.
  routes_.clear();
}

// Parses the whole script before applying any of it, so a mistake in the last entry leaves the
// routes as they were. A script adds to what is set: the same one applied twice queues its answers
// twice, while its defaults are just replaced.
bool FakeService::ApplyScript(const Json::Value& script, std::string* error) {
  if (!script.isObject() || (script.isMember("routes") && !script["routes"].isArray())) {
    *error = "a script is an object with an array \"routes\"";
    return false;
  }
  struct Parsed {
    std::string method, path;
    std::vector<FakeAnswer> answers;
    std::optional<FakeAnswer> default_answer;
  };
  std::vector<Parsed> parsed;
  // An absent "routes" reads as null and gives no rounds, so a script may hold "dns" alone.
  for (const Json::Value& route : script["routes"]) {
    if (!route.isObject() || !route["path"].isString() || route["path"].asString().empty()) {
      *error = "every route needs a \"path\"";
      return false;
    }
    Parsed item{route.get("method", "GET").asString(), route["path"].asString(), {}, std::nullopt};
    if (route.isMember("answers") && !route["answers"].isArray()) {
      *error = "\"answers\" must be an array";
      return false;
    }
    for (const Json::Value& value : route["answers"]) {
      FakeAnswer answer;
      if (!FakeAnswer::FromJson(value, &answer, error)) return false;
      item.answers.push_back(std::move(answer));
    }
    if (route.isMember("default")) {
      FakeAnswer answer;
      if (!FakeAnswer::FromJson(route["default"], &answer, error)) return false;
      item.default_answer = std::move(answer);
    }
    parsed.push_back(std::move(item));
  }
  struct ParsedDns {
    std::string name, type, address;
    int ttl = 300;
    FakeDnsAnswer answer;
  };
  std::vector<ParsedDns> dns;
  if (script.isMember("dns") && !script["dns"].isArray()) {
    *error = "\"dns\" must be an array";
    return false;
  }
  for (const Json::Value& entry : script["dns"]) {
    if (!entry.isObject() || !entry["name"].isString() || entry["name"].asString().empty()) {
      *error = "every dns entry needs a \"name\"";
      return false;
    }
    ParsedDns item;
    item.name = entry["name"].asString();
    item.type = entry.get("type", "A").asString();
    item.address = entry.get("address", "").asString();
    item.ttl = entry.get("TTL", 300).asInt();
    item.answer.rcode = entry.get("status", 0).asInt();
    item.answer.has_answer = !entry.get("no_answer", false).asBool();
    if (entry.isMember("answer") && !entry["answer"].isArray()) {
      *error = "\"answer\" must be an array";
      return false;
    }
    for (const Json::Value& record : entry["answer"]) {
      if (!record.isObject() || !record["data"].isString()) {
        *error = "every answer record needs a \"data\" text";
        return false;
      }
      // A record without its own name takes that of the entry, so a simple answer needs only
      // "data".
      item.answer.records.push_back({record.get("name", item.name).asString(), record.get("type", 1).asInt(),
                                     record.get("TTL", 300).asInt(), record["data"].asString()});
    }
    dns.push_back(std::move(item));
  }
  for (Parsed& item : parsed) {
    for (FakeAnswer& answer : item.answers) Enqueue(item.method, item.path, std::move(answer));
    if (item.default_answer) SetDefault(item.method, item.path, std::move(*item.default_answer));
  }
  for (ParsedDns& item : dns) {
    // An "address" takes precedence: the entry's type, status and records are then ignored.
    if (!item.address.empty()) {
      SetDnsAddress(item.name, item.address, item.ttl);
    } else {
      SetDnsAnswer(item.name, item.type, std::move(item.answer));
    }
  }
  return true;
}

std::vector<RecordedRequest> FakeService::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return record_;
}

// `path` may be a pattern with "*". Requests returns a copy, so moving entries out of it does not
// touch the record.
std::vector<RecordedRequest> FakeService::RequestsTo(const std::string& path) const {
  std::vector<RecordedRequest> matching;
  for (RecordedRequest& request : Requests()) {
    if (FakePathMatches(path, request.path)) matching.push_back(std::move(request));
  }
  return matching;
}

// `count` is the total in the record, not the number of new arrivals. Stop ends the wait early,
// and the second check then decides: with 2 recorded of 3 wanted the result is false.
bool FakeService::WaitForRequests(size_t count, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return record_.size() >= count || stopping_; }) &&
         record_.size() >= count;
}

// next_index_ is not reset, so requests recorded later continue the numbering.
void FakeService::ClearRecord() {
  std::lock_guard<std::mutex> lock(mutex_);
  record_.clear();
}

// Only raises a flag. EndRequest calls this on one of MHD's own threads, and stopping the daemon
// there would mean a thread joining itself; another thread has to wait for the flag and call Stop.
void FakeService::RequestStop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_requested_ = true;
  }
  changed_.notify_all();
}

bool FakeService::WaitForStopRequest(int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return stop_requested_; });
}

// The listeners are swapped out under the lock but stopped without it: connection threads lock
// mutex_ in Record, Answer and Sleep, and joining them while holding it would deadlock. A second
// call finds an empty list, so the destructor may follow an explicit Stop.
void FakeService::Stop() {
  std::vector<std::unique_ptr<Listener>> listeners;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    listeners.swap(listeners_);
  }
  changed_.notify_all();
  // Joins the connection threads, which the notification has woken from their waits.
  for (auto& listener : listeners) MHD_stop_daemon(listener->daemon);
}

// True when the full time has passed, false when the service is stopping, at once if it already
// was. The predicate is needed because each recorded request also notifies changed_.
bool FakeService::Sleep(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_; });
}

void FakeService::Record(const RecordedRequest& request) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    RecordedRequest copy = request;
    // Numbered under the lock that guards the append, so the order in the record and the order of
    // the indices agree.
    copy.index = next_index_++;
    record_.push_back(std::move(copy));
  }
  changed_.notify_all();
}

FakeAnswer FakeService::Answer(const RecordedRequest& request) {
  auto best_of = [&](std::vector<Route>& routes) -> Route* {
    Route* best = nullptr;
    for (Route& route : routes) {
      if ((route.method != "*" && route.method != request.method) || !FakePathMatches(route.pattern, request.path))
        continue;
      if (best == nullptr) {
        best = &route;
        continue;
      }
      // A pattern equal to the path beats one with wildcards; otherwise more literal characters
      // win, and on a tie the route added first stays. Whether the method was named or "*" does
      // not count.
      const bool exact = route.pattern == request.path;
      const bool best_exact = best->pattern == request.path;
      if ((exact && !best_exact) ||
          (exact == best_exact && LiteralLength(route.pattern) > LiteralLength(best->pattern))) {
        best = &route;
      }
    }
    return best;
  };
  FakeHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Route* route = best_of(routes_);
    if (route != nullptr && !route->queue.empty()) {
      FakeAnswer answer = std::move(route->queue.front());
      route->queue.pop_front();
      return answer;
    }
    if (route != nullptr && route->handler) {
      // Copied here and called after the lock is released, so that a handler can call this
      // service's own locking methods and a slow one does not hold up other threads.
      handler = route->handler;
    } else if (route != nullptr && route->default_answer) {
      return *route->default_answer;
    } else if (Route* canned = best_of(canned_)) {
      handler = canned->handler;
    }
  }
  if (handler) return handler(request);
  Json::Value body(Json::objectValue);
  body["error"] = "the fake service has no answer for " + request.method + " " + request.path;
  return FakeAnswer::Json(404, body);
}

FakeAnswer FakeService::ControlAnswer(const RecordedRequest& request) {
  Json::Value reply(Json::objectValue);
  if (request.method == "GET" && request.path == "/record") {
    reply["requests"] = Json::Value(Json::arrayValue);
    // Requests takes the lock itself, so it must not be held here.
    for (const RecordedRequest& recorded : Requests()) reply["requests"].append(recorded.ToJson());
    return FakeAnswer::Json(200, reply);
  }
  if (request.method == "GET" && request.path == "/listeners") {
    reply["listeners"] = Json::Value(Json::arrayValue);
    // listeners_ is read directly, hence the lock. The early return below releases it.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& listener : listeners_) {
      if (listener->control) continue;
      Json::Value item(Json::objectValue);
      item["name"] = listener->options.name;
      item["scheme"] = listener->options.scheme == Scheme::kHttps ? "https" : "http";
      item["address"] = listener->options.address;
      item["port"] = listener->port;
      reply["listeners"].append(item);
    }
    return FakeAnswer::Json(200, reply);
  }
  if (request.method == "POST" && request.path == "/script") {
    Json::Value script;
    std::string error;
    if (!ParseJson(request.body, &script)) {
      // This text and those set by ApplyScript reach the client in the 400 reply below.
      error = "the script is not JSON";
    } else if (ApplyScript(script, &error)) {
      reply["applied"] = true;
      return FakeAnswer::Json(200, reply);
    }
    reply["error"] = error;
    return FakeAnswer::Json(400, reply);
  }
  if (request.method == "POST" && request.path == "/clear-script") {
    ClearScript();
    return FakeAnswer::Json(200, reply);
  }
  if (request.method == "POST" && request.path == "/clear-record") {
    ClearRecord();
    return FakeAnswer::Json(200, reply);
  }
  // The stop itself follows once this answer is sent (RequestStop).
  if (request.method == "POST" && request.path == "/stop") return FakeAnswer::Json(200, reply);
  reply["error"] = "unknown control request " + request.method + " " + request.path;
  return FakeAnswer::Json(404, reply);
}

// MHD calls this several times for one request: first with the headers alone, then for each piece
// of the body, and at last with size 0 when the body is complete. Only that last call builds an
// answer. Returning MHD_NO closes the connection without one.
MHD_Result FakeServiceAccess::Access(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                     const char*, const char* upload_data, size_t* upload_data_size,
                                     void** con_cls) {
  auto* listener = static_cast<FakeService::Listener*>(cls);
  FakeService* fake = listener->owner;
  auto* context = static_cast<RequestContext*>(*con_cls);
  if (context == nullptr) return MHD_NO;
  if (!context->started) {
    context->started = true;
    return MHD_YES;
  }
  // Setting the size to 0 tells MHD that the piece was consumed; otherwise it would offer the same
  // bytes again.
  if (*upload_data_size > 0) {
    context->body.append(upload_data, *upload_data_size);
    *upload_data_size = 0;
    return MHD_YES;
  }

  RecordedRequest request;
  request.listener = listener->options.name;
  request.method = method != nullptr ? method : "";
  request.path = url != nullptr ? url : "";
  // A request sent to the fake as a proxy names the whole URL; its path is what routes.
  for (const char* scheme : {"http://", "https://"}) {
    if (request.path.rfind(scheme, 0) != 0) continue;
    request.proxy_target = request.path;
    // The search starts behind the scheme, so its own slashes are passed over. If "host/a/b"
    // follows the scheme the path becomes "/a/b"; with "host" alone it becomes "/".
    const size_t slash = request.path.find('/', std::strlen(scheme));
    request.path = slash == std::string::npos ? "/" : request.path.substr(slash);
  }
  const size_t question = context->uri.find('?');
  if (question != std::string::npos) request.query = context->uri.substr(question + 1);
  MHD_get_connection_values(connection, MHD_HEADER_KIND, &CollectHeader, &request.headers);
  request.body = context->body;
  const std::string content_type = request.Header("Content-Type");
  // 19 is the length of "multipart/form-data"; comparing just that prefix leaves room for the
  // boundary parameter.
  if (content_type.compare(0, 19, "multipart/form-data") == 0) request.parts = ParseMultipart(content_type, request.body);

  int fd = -1;
  if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD))
    fd = info->connect_fd;
  if (fd >= 0) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      request.local_address = AddressText(address, &request.local_port);
    // getsockname has overwritten the length with the size it used, so it is set back to the full
    // buffer.
    length = sizeof(address);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      request.peer_address = AddressText(address, &request.peer_port);
  }
  if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT))
    request.connection_id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(info->socket_context));
  if (listener->options.scheme == Scheme::kHttps) {
    if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION)) {
      auto session = static_cast<gnutls_session_t>(info->tls_session);
      char name[256] = {};
      size_t name_length = sizeof(name) - 1;
      unsigned int type = 0;
      // Index 0 asks for the first server name in the handshake. A client that sent none leaves
      // sni as it is.
      if (gnutls_server_name_get(session, name, &name_length, &type, 0) == GNUTLS_E_SUCCESS &&
          type == GNUTLS_NAME_DNS) {
        request.sni.assign(name, name_length);
      }
      if (const char* version = gnutls_protocol_get_name(gnutls_protocol_get_version(session)))
        request.tls_version = version;
    }
  }

  FakeAnswer answer;
  if (listener->control) {
    answer = fake->ControlAnswer(request);
    // Only noted here; EndRequest acts on it when the reply is done.
    if (request.method == "POST" && request.path == "/stop") context->stop_when_answered = fake;
  } else {
    // Recorded before the answer is chosen, so a request that is delayed, refused or left hanging
    // is already visible to WaitForRequests while its client waits.
    fake->Record(request);
    answer = fake->Answer(request);
  }

  // A false from Sleep means the service is stopping; giving up the connection lets this thread
  // end so that Stop can join it.
  if (answer.delay_before_headers_ms > 0 && !fake->Sleep(answer.delay_before_headers_ms)) return MHD_NO;
  switch (answer.refusal) {
    case Refusal::kClose:
      return MHD_NO;
    case Refusal::kReset:
      if (fd >= 0) {
        // Disconnecting a connected TCP socket sends a reset at once.
        sockaddr unspecified{};
        unspecified.sa_family = AF_UNSPEC;
        connect(fd, &unspecified, sizeof(unspecified));
      }
      return MHD_NO;
    case Refusal::kHang:
      // The result does not matter: after the longest hang or a stop, the connection is closed
      // either way.
      fake->Sleep(kMaxHangMs);
      return MHD_NO;
    default:
      break;
  }

  MHD_Response* response = nullptr;
  if (answer.delay_before_last_bytes_ms > 0 && !answer.body.empty()) {
    auto* delayed = new DelayedBody();
    delayed->owner = fake;
    delayed->body = answer.body;
    delayed->delay_ms = answer.delay_before_last_bytes_ms;
    delayed->sleep = [fake](int ms) { return fake->Sleep(ms); };
    // The full size is given up front, so the client sees a Content-Length and knows during the
    // pause that a byte is still to come. MHD owns `delayed` through the free callback.
    response = MHD_create_response_from_callback(answer.body.size(), 64 * 1024, &ReadDelayedBody, delayed,
                                                 &FreeDelayedBody);
  } else {
    // MHD sends the body after this function has returned and `answer` is gone, so it has to make
    // its own copy.
    response = MHD_create_response_from_buffer(answer.body.size(), const_cast<char*>(answer.body.data()),
                                               MHD_RESPMEM_MUST_COPY);
  }
  if (response == nullptr) return MHD_NO;
  if (!answer.content_type.empty() && !answer.body.empty())
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.content_type.c_str());
  for (const auto& [name, value] : answer.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
  const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned int>(answer.status), response);
  // Gives up this function's reference only; a queued response holds another one until it has been
  // sent.
  MHD_destroy_response(response);
  return queued;
}

}  // namespace brevanto_test
