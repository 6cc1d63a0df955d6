#ifndef TESTS_SDKLIBRARY_CALL_HARNESS_H_
#define TESTS_SDKLIBRARY_CALL_HARNESS_H_

#include <gtest/gtest.h>
#include <json/value.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc_base/time_utils.h"
#include "sdklibrary/brevantosdk.h"
#include "sdklibrary/types_json.h"
#include "sdklibrary/websockets.h"
#include "tests/sdklibrary/fake_engine.h"

namespace brevantosdk {

// Reaches into the client object for tests.
struct BrevantoSDKTestPeer {
  static WebsocketImpl* link(BrevantoSDK& client) { return client.websocket.get(); }
  // Makes the client behave as one whose link could not be made.
  static void dropLink(BrevantoSDK& client) { client.websocket.reset(); }
};

// Reads the link's registrations for tests.
struct WebsocketImplTestPeer {
  // The registration as "<time-out> <awaited event>[<filter>]... +<subscribed event>...", or the
  // empty text when there is none with that id.
  static std::string Describe(WebsocketImpl& link, uint64_t id);
  // Whether the link still times the registration (false also when it is gone).
  static bool Timing(WebsocketImpl& link, uint64_t id);
};

}  // namespace brevantosdk

namespace brevanto_test {

// Takes a text that the library allocated.
inline std::string Take(char* text) {
  std::string copy = text != nullptr ? text : "";
  BrevantoSDK_Free(text);
  return copy;
}

// Frees what a record owns once the test has read it: the traffic-rule text belongs to whoever
// receives the record.
template <typename R>
void ReleaseOwned(R&) {}
inline void ReleaseOwned(BrevantoSDK_TrafficRulesResult& record) {
  BrevantoSDK_Free(record.trafficRules);
  record.trafficRules = nullptr;
}

// What one callback of an asynchronous call received.
struct Delivery {
  BrevantoSDK_BaseResult head;
  std::string json;  // the record's JSON form
};

// Collects the callbacks of asynchronous calls; answers `keep` to each.
class Sink {
 public:
  explicit Sink(bool keep = false) : keep_(keep) {}

  template <typename R, char* (*ToJson)(R)>
  static bool Collect(R record, void* context) {
    auto* sink = static_cast<Sink*>(context);
    Delivery delivery{static_cast<const BrevantoSDK_BaseResult&>(record), Take(ToJson(record))};
    ReleaseOwned(record);
    std::lock_guard<std::mutex> lock(sink->mutex_);
    sink->deliveries_.push_back(std::move(delivery));
    sink->changed_.notify_all();
    return sink->keep_;
  }

  bool WaitFor(size_t count, int timeout_ms = 3000);
  std::vector<Delivery> deliveries();
  size_t size();

 private:
  const bool keep_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Delivery> deliveries_;
};

// One member of the client object, made with a callback into a sink (asynchronous) or without
// one (synchronous).
struct CallUnderTest {
  std::function<BrevantoSDK_BaseResult(brevantosdk::BrevantoSDK&, Sink*)> async;
  std::function<Delivery(brevantosdk::BrevantoSDK&)> sync;
};

template <typename R>
using Member =
    std::function<R(brevantosdk::BrevantoSDK&, brevantosdk::ResultCallback<R>, void* context)>;

template <typename R, char* (*ToJson)(R)>
CallUnderTest Call(Member<R> member) {
  CallUnderTest call;
  call.async = [member](brevantosdk::BrevantoSDK& client, Sink* sink) -> BrevantoSDK_BaseResult {
    return member(client, &Sink::Collect<R, ToJson>, sink);
  };
  call.sync = [member](brevantosdk::BrevantoSDK& client) {
    const auto record = std::make_unique<R>(member(client, nullptr, nullptr));
    Delivery delivery{*record, Take(ToJson(*record))};
    ReleaseOwned(*record);
    return delivery;
  };
  return call;
}

// One call of a table: what it sends, how it is registered, and what a scripted reply gives.
struct CallRow {
  const char* name;
  CallUnderTest call;
  std::vector<std::string> requests;  // the exact frames, without their line end
  std::string registration;           // as WebsocketImplTestPeer::Describe gives it
  std::string setting;                // the setting whose settings error ends it; empty: none
  std::vector<std::string> replies;   // events sent once the request is on the wire
  std::string record;                 // the delivered record's JSON form
};

// An argument refusal: the call gives `type` and sends nothing.
struct RefusalRow {
  const char* name;
  CallUnderTest call;
  bool with_link;
  BrevantoSDK_ErrorType type;
};

// A client object on a fake engine, on a fake clock that only the test moves.
class ClientTest : public testing::Test {
 protected:
  ClientTest();
  ~ClientTest() override;

  static BrevantoSDK_CreateSettings Settings(uint16_t port);

  brevantosdk::WebsocketImpl& link() { return *brevantosdk::BrevantoSDKTestPeer::link(*client_); }
  std::string Describe(uint64_t id) {
    return brevantosdk::WebsocketImplTestPeer::Describe(link(), id);
  }

  // Runs a row asynchronously: registration, frames, the settings error of its own setting on
  // a first call, and the record of the reply on a second one.
  void RunRow(const CallRow& row);
  // Runs a refusal and shows that nothing was sent and no callback ran.
  void RunRefusal(const RefusalRow& row);
  // Makes a round trip to the engine: afterwards every request sent before has arrived and every
  // event sent before has been handled.
  void Flush();
  // The frames that arrived after the first `from`, without their line ends.
  std::vector<std::string> FramesFrom(size_t from);

  rtc::ScopedFakeClock clock_;
  FakeEngine engine_;
  std::unique_ptr<brevantosdk::BrevantoSDK> client_;
};

// Parses a JSON text for comparisons; fails the test on a text that does not parse.
Json::Value ParseJson(const std::string& text);

// A request frame as the link writes it, without its line end.
inline std::string Frame(const std::string& name, const std::string& payload = "null") {
  return "[\"" + name + "\"," + payload + ",\"brevanto_sdk\"]";
}

// An event text as the engine sends it.
inline std::string Event(const std::string& name, const std::string& payload) {
  return "[\"" + name + "\"," + payload + "]";
}

// A member call of the client object as a CallUnderTest; `expr` uses `c` (the client), `cb`
// (the callback) and `x` (its context), and R names the record without its prefix.
#define SDK_CALL(R, expr)                                                                  \
  ::brevanto_test::Call<BrevantoSDK_##R, BrevantoSDK_##R##_toJsonString>(                  \
      [](::brevantosdk::BrevantoSDK& c, ::brevantosdk::ResultCallback<BrevantoSDK_##R> cb, \
         void* x) { return c.expr; })

}  // namespace brevanto_test

#endif  // TESTS_SDKLIBRARY_CALL_HARNESS_H_
