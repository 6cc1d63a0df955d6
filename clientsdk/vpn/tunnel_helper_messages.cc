// The profile manager's provider messages to the tunnel host, what is done with their
// replies, and the record of each host's life.
#include <chrono>
#include <cstring>
#include <string_view>
#include <memory>

#include <json/json.h>

#include "app/hostbridge/host_bridge.h"
#include "app/hostbridge/notices.h"
#include "base/string_utils.h"
#include "clientsdk/WireFormat/daemon_json_coding.h"
#include "clientsdk/connection/brevanto_handler.h"
#include "clientsdk/vpn/tunnel_helper.h"
#include "clientsdk/vpn/tunnel_session.h"
#include "foundation/main_loop.h"
#include "foundation/notification_center.h"

namespace brevanto::client {
namespace {

constexpr char kCommandMessage[] = "commandMessage";
constexpr char kLogs[] = "logs";
constexpr char kUnknownElement[] = "unknown";

// Whether `value` is one event: a list whose first element is its type.
bool IsEvent(const Json::Value& value) { return value.isArray() && !value.empty() && value[0].isString(); }

std::string CompactMessage(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

std::string Pretty(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  return Json::writeString(builder, value);
}

// Only a JSON object can be a command reply; anything that does not begin like one is not
// parsed a second time.
bool MayBeObject(const std::string& bytes) {
  for (const char c : bytes) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c == '{';
  }
  return false;
}

// A single pass over a reply object that finds its command reply members without building
// the document: the log bundle is tens of megabytes of one string. It takes only plain JSON
// that the full reader surely reads the same way (no exponents or long numbers, no escaped
// surrogates, modest nesting); for anything else it gives up and the full reader decides.
class ReplyScan {
 public:
  explicit ReplyScan(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  enum class Outcome { commandReply, otherObject, undecided };
  // For a command reply, `command` is its "commandMessage" text.
  Outcome Scan(std::string* command) {
    Space();
    if (!Eat('{')) return Outcome::undecided;
    bool commandIsText = false;
    bool logsIsText = false;
    std::string_view commandToken;
    Space();
    if (!Eat('}')) {
      while (true) {
        std::string_view key;
        bool keyEscaped = false;
        Space();
        if (!String(&key, &keyEscaped) || keyEscaped) return Outcome::undecided;
        Space();
        if (!Eat(':')) return Outcome::undecided;
        Space();
        const bool text = p_ < end_ && *p_ == '"';
        std::string_view token;
        bool escaped = false;
        if (text ? !String(&token, &escaped) : !Value(0)) return Outcome::undecided;
        // A repeated member: the last one counts, as in the full reader.
        if (key == kCommandMessage) {
          commandIsText = text && !escaped;
          commandToken = token;
          if (text && escaped) return Outcome::undecided;
        } else if (key == kLogs) {
          logsIsText = text;
        }
        Space();
        if (Eat('}')) break;
        if (!Eat(',')) return Outcome::undecided;
      }
    }
    Space();
    if (p_ != end_) return Outcome::undecided;
    if (!commandIsText || !logsIsText) return Outcome::otherObject;
    command->assign(commandToken);
    return Outcome::commandReply;
  }

 private:
  static constexpr int kMaxDepth = 64;

  void Space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool Eat(char c) {
    if (p_ >= end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  static bool Hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
  // A string token; `token` is what lies between the quotes.
  bool String(std::string_view* token, bool* escaped) {
    if (!Eat('"')) return false;
    const char* start = p_;
    while (true) {
      const char* quote = static_cast<const char*>(std::memchr(p_, '"', static_cast<size_t>(end_ - p_)));
      if (!quote) return false;
      // Most strings hold neither control characters nor escapes: checked in bulk.
      bool control = false;
      for (const char* c = p_; c < quote; ++c) control |= static_cast<unsigned char>(*c) < 0x20;
      if (control) return false;
      const char* slash = static_cast<const char*>(std::memchr(p_, '\\', static_cast<size_t>(quote - p_)));
      for (const char* c = slash ? slash : quote; c < quote; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if (byte < 0x20) return false;
        if (byte != '\\') continue;
        *escaped = true;
        if (++c >= end_) return false;
        switch (*c) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            break;
          case 'u': {
            if (end_ - c < 5 || !Hex(c[1]) || !Hex(c[2]) || !Hex(c[3]) || !Hex(c[4])) return false;
            // Surrogates are left to the full reader.
            if (c[1] == 'd' || c[1] == 'D') return false;
            c += 4;
            break;
          }
          default:
            return false;
        }
        if (c >= quote) {
          // The quote was escaped: the string goes on after it.
          p_ = c + 1;
          goto next;
        }
      }
      *token = std::string_view(start, static_cast<size_t>(quote - start));
      p_ = quote + 1;
      return true;
    next:;
    }
  }
  bool Number() {
    const char* start = p_;
    Eat('-');
    if (Eat('0')) {
    } else if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    if (Eat('.')) {
      if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    // Exponents and long numbers are left to the full reader.
    return p_ - start <= 15 && (p_ >= end_ || (*p_ != 'e' && *p_ != 'E'));
  }
  bool Word(const char* word) {
    const size_t n = std::strlen(word);
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }
  bool Value(int depth) {
    if (depth > kMaxDepth || p_ >= end_) return false;
    switch (*p_) {
      case '"': {
        std::string_view token;
        bool escaped = false;
        return String(&token, &escaped);
      }
      case '{':
      case '[': {
        const char close = *p_ == '{' ? '}' : ']';
        const bool object = close == '}';
        ++p_;
        Space();
        if (Eat(close)) return true;
        while (true) {
          Space();
          if (object) {
            std::string_view key;
            bool escaped = false;
            if (!String(&key, &escaped)) return false;
            Space();
            if (!Eat(':')) return false;
            Space();
          }
          if (!Value(depth + 1)) return false;
          Space();
          if (Eat(close)) return true;
          if (!Eat(',')) return false;
        }
      }
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      default:
        return Number();
    }
  }

  const char* p_;
  const char* const end_;
};

}  // namespace

TunnelHelper::~TunnelHelper() {
  if (daemonReadyObserver_ != 0 && env_.center) env_.center->RemoveObserver(daemonReadyObserver_);
}

double TunnelHelper::Now() const {
  if (env_.now) return env_.now();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void TunnelHelper::setDaemonMessagingIsReady(std::function<bool()> ready) {
  std::lock_guard<std::mutex> lock(readyMutex_);
  daemonMessagingIsReady_ = std::move(ready);
}

bool TunnelHelper::DaemonMessagingIsReady() const {
  std::function<bool()> ready;
  {
    std::lock_guard<std::mutex> lock(readyMutex_);
    ready = daemonMessagingIsReady_;
  }
  return ready && ready();
}

void TunnelHelper::sendMessageToExtension(const std::string& message) {
  // The profile in use belongs to the main loop; a send from elsewhere goes there, behind
  // the caller's earlier sends.
  if (env_.loop->isCurrent()) {
    SendNow(message);
    return;
  }
  env_.loop->postWeak(weak_from_this(), [message](TunnelHelper& helper) { helper.SendNow(message); });
}

void TunnelHelper::SendNow(const std::string& message) {
  const std::shared_ptr<TunnelConnection> connection = targetConnection();
  auto* session = dynamic_cast<TunnelProviderSession*>(connection.get());
  if (!session) {
    Log("Not able to get NETunnelProviderSession to send ws message");
    return;
  }
  const NEVPNStatus status = connection->status();
  if (status == NEVPNStatus::invalid) {
    Log("Session is invalid, not sending message");
    return;
  }
  if (waitUntilConnected_) {
    if (status == NEVPNStatus::disconnected || status == NEVPNStatus::disconnecting) {
      Log("Not sending message. Extension is " + statusDescription(status) + ".");
      return;
    }
    if (status == NEVPNStatus::connecting && !DaemonMessagingIsReady()) {
      Log("Not sending message. Daemon not ready. Current state " + statusDescription(status));
      return;
    }
  }
  if (!isUtf8(message)) {
    Log("Unable to cast message data. Message not sending");
    return;
  }
  // The channel holds the handler, and the helper holds the channel: the handler holds the
  // helper weakly.
  std::weak_ptr<TunnelHelper> weak = weak_from_this();
  const std::optional<PlatformError> refused = session->sendProviderMessage(message, [weak](ProviderReply reply) {
    if (std::shared_ptr<TunnelHelper> self = weak.lock()) self->HandleReply(std::move(reply));
  });
  if (refused) Log("Could not assign session. " + refused->localizedDescription());
}

void TunnelHelper::HandleReply(ProviderReply reply) {
  switch (reply.kind) {
    case ProviderReply::Kind::none: {
      // No reply frame at all: no host, a lost connection, an error or a time-out.
      const int64_t count = nilResponses_.fetch_add(1) + 1;
      if (count <= kNilResponseLimit) return;
      Log("Stopping tunnel after " + std::to_string(count) + " nil responses");
      nilResponses_.store(0);
      env_.loop->postWeak(weak_from_this(), [](TunnelHelper& helper) {
        if (const std::shared_ptr<TunnelConnection> connection = helper.targetConnection()) {
          connection->stopVPNTunnel();
        }
      });
      if (env_.center) env_.center->Post(kNilResponseReloadNotification);
      return;
    }
    case ProviderReply::Kind::noData:
      // The host's answer to the words it takes without a reply ("hello", "goodbye",
      // "reassert"): no reply that was lost, and none with content that would end a run of
      // lost ones; nothing to hand on.
      return;
    case ProviderReply::Kind::data:
      break;
  }

  nilResponses_.store(0);
  const double replied = Now();
  env_.loop->postWeak(weak_from_this(), [replied](TunnelHelper& helper) { helper.noteProviderReplied(replied); });

  if (MayBeObject(reply.bytes)) {
    std::string command;
    switch (ReplyScan(reply.bytes).Scan(&command)) {
      case ReplyScan::Outcome::commandReply:
        // The reply object travels as it came, as the notification's object text.
        if (command == kSystemExtensionLogs && env_.center) {
          env_.center->Post(kExtensionLogsReceivedNotification, reply.bytes);
        }
        return;
      case ReplyScan::Outcome::otherObject:
        return HandleEvents(reply.bytes);
      case ReplyScan::Outcome::undecided:
        break;
    }
    const std::optional<Json::Value> object = DaemonJSON::parse(reply.bytes);
    if (object && object->isObject()) {
      const Json::Value* command = object->find(kCommandMessage, kCommandMessage + sizeof(kCommandMessage) - 1);
      const Json::Value* logs = object->find(kLogs, kLogs + sizeof(kLogs) - 1);
      if (command && command->isString() && logs && logs->isString()) {
        // The reply object travels as it came, as the notification's object text.
        if (command->asString() == kSystemExtensionLogs && env_.center) {
          env_.center->Post(kExtensionLogsReceivedNotification, reply.bytes);
        }
        return;
      }
    }
  }
  HandleEvents(reply.bytes);
}

void TunnelHelper::HandleEvents(const std::string& bytes) {
  auto parse = [this](std::string text) {
    if (env_.parseEvents) {
      env_.parseEvents(std::move(text));
    } else {
      BrevantoHandler::sharedInstance()->parseMessageData(std::move(text));
    }
  };
  auto deliver = [this](const std::string& text) {
    if (env_.deliverEvent) {
      env_.deliverEvent(text.c_str());
    } else {
      ::deliverEvent(text.c_str());
    }
  };

  const std::optional<Json::Value> reply = DaemonJSON::parse(bytes);
  // The registry takes one event per text: a reply that is one event goes whole, a list of
  // events goes event by event, and a reply that is no JSON goes as it came.
  if (!reply || IsEvent(*reply) || !(reply->isArray() || reply->isObject())) {
    parse(bytes);
  } else {
    for (const Json::Value& element : *reply) {
      if (IsEvent(element)) parse(CompactMessage(element));
    }
  }

  if (!isUtf8(bytes)) {
    Log("Got a nil string from the provider");
    return;
  }
  if (!reply || !(reply->isArray() || reply->isObject())) return;
  if (IsEvent(*reply)) {
    deliver(Pretty(*reply));
    return;
  }
  for (const Json::Value& element : *reply) {
    if (element.isArray() || element.isObject()) {
      deliver(Pretty(element));
    } else {
      deliver(kUnknownElement);
    }
  }
}

std::optional<double> TunnelHelper::currentProviderAge() const { return lifetime_.currentProviderAge(Now()); }

double TunnelHelper::predictedProviderSpawnDeferral() const { return lifetime_.predictedProviderSpawnDeferral(Now()); }

void TunnelHelper::noteProviderStartRequested(double t) {
  if (!lifetimeObserverInstalled_ && env_.center) {
    lifetimeObserverInstalled_ = true;
    daemonReadyObserver_ = env_.center->AddObserver(
        kDaemonReadyNotification, [weak = weak_from_this(), loop = env_.loop](const std::string&, const std::string&) {
          loop->postWeak(weak, [](TunnelHelper& helper) { helper.noteProviderReplied(helper.Now()); });
        });
  }
  lifetime_.noteProviderStartRequested(t);
}

void TunnelHelper::noteProviderReplied(double t) { lifetime_.noteProviderReplied(t); }

void TunnelHelper::noteProviderStopped(double t) { lifetime_.noteProviderStopped(t); }

}  // namespace brevanto::client
