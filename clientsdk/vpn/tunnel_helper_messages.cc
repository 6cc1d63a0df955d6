// The profile manager's provider messages to the tunnel host, what is done with their
// replies, and the record of each host's life.
#include <chrono>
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

std::string Compact(const Json::Value& value) {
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
      // "reassert"): an answer, so the run of lost exchanges ends, but nothing to hand on.
      nilResponses_.store(0);
      return;
    case ProviderReply::Kind::data:
      break;
  }

  nilResponses_.store(0);
  const double replied = Now();
  env_.loop->postWeak(weak_from_this(), [replied](TunnelHelper& helper) { helper.noteProviderReplied(replied); });

  if (MayBeObject(reply.bytes)) {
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
      if (IsEvent(element)) parse(Compact(element));
    }
  }

  if (!isUtf8(bytes)) {
    Log("Got a nil string from the provider");
    return;
  }
  if (!reply || !(reply->isArray() || reply->isObject())) return;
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
