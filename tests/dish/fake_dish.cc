/*
 * Answers gRPC calls from scripts, using one completion queue and one serving thread. Await posts
 * a Call object as the tag for the next arrival, and Serve moves it through reading, an optional
 * wait on an alarm, and finishing, until Forget deletes it. Arrived records the request and picks
 * the reply; Finish sends it. Scripts, records and the set of live calls are shared with the
 * test's threads under one mutex. Stop wakes the waiting calls, shuts down the server and then the
 * queue, joins the thread and installs a fresh State.
 */
#include "dish/fake_dish.h"

#include <grpcpp/alarm.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

#include <chrono>
#include <set>
#include <thread>

#include "net/starlink/dish_api.pb.h"

namespace brevanto_test {

namespace {

// Time a hanging call waits before the fake dish gives up on its own.
constexpr auto kHangLimit = std::chrono::hours(1);

}  // namespace

struct FakeDish::State {
  // One call, from its arrival to its last event on the queue.
  struct Call {
    // Says which operation the next queue event completes. A call has one operation outstanding at
    // a time, so its address is enough as a tag.
    enum Step { kArriving, kReading, kWaiting, kFinishing } step = kArriving;
    grpc::GenericServerContext context;
    // Built from the address of `context`, which is therefore declared before it.
    grpc::GenericServerAsyncReaderWriter stream{&context};
    grpc::ByteBuffer request;
    Reply reply;
    grpc::Alarm alarm;
  };

  // Members are destroyed in reverse order, so the server goes before the queue and the service it
  // uses.
  grpc::AsyncGenericService service;
  std::unique_ptr<grpc::ServerCompletionQueue> queue;
  std::unique_ptr<grpc::Server> server;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<int, Reply> scripts;    // mutex
  std::vector<Received> received;  // mutex
  std::set<Call*> calls;           // mutex: every call not yet finished
  bool stopping = false;           // mutex

  void Await() {
    auto* call = new Call;
    {
      std::lock_guard<std::mutex> lock(mutex);
      calls.insert(call);
    }
    // The queue is named twice: once for the call's later events and once for the notice of its
    // arrival.
    service.RequestCall(&call->context, &call->stream, queue.get(), queue.get(), call);
  }

  // Ends the call with a single operation, whose event then leads to Forget. A hanging reply has
  // no answer of its own and takes the last branch.
  void Finish(Call* call) {
    call->step = Call::kFinishing;
    if (call->reply.kind == Reply::kAnswer) {
      grpc::Slice slice(call->reply.bytes);
      grpc::ByteBuffer answer(&slice, 1);
      // Message and status go out together and give one event, so no separate writing step is
      // needed.
      call->stream.WriteAndFinish(answer, grpc::WriteOptions(), grpc::Status::OK, call);
    } else if (call->reply.kind == Reply::kError) {
      call->stream.Finish(grpc::Status(static_cast<grpc::StatusCode>(call->reply.status_code), call->reply.message),
                          call);
    } else {
      call->stream.Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "fake dish stopped"), call);
    }
  }

  void Arrived(Call* call) {
    std::vector<grpc::Slice> slices;
    std::string bytes;
    // A message can come in several slices; they are joined before parsing.
    if (call->request.Dump(&slices).ok()) {
      for (const grpc::Slice& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    }
    Received received_call;
    received_call.path = call->context.method();
    const auto& metadata = call->context.client_metadata();
    // The value is not null-terminated, so the string is built with its size. A missing header or
    // "identity" gives false, "gzip" gives true.
    auto encoding = metadata.find("grpc-encoding");
    received_call.compressed = encoding != metadata.end() && std::string(encoding->second.data(),
                                                                         encoding->second.size()) != "identity";
    SpaceX::API::Device::Request request;
    // A request that decodes but sets no choice also gives 0, so a script for 0 answers both
    // cases.
    if (request.ParseFromString(bytes)) received_call.choice = static_cast<int>(request.request_case());
    received_call.bytes = std::move(bytes);
    bool waiting = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto script = scripts.find(received_call.choice);
      // The script is copied under the lock, so a later Script call affects only requests that
      // arrive after it.
      call->reply = script != scripts.end() ? script->second
                                            : Reply{Reply::kError, "", static_cast<int>(grpc::StatusCode::UNIMPLEMENTED),
                                                    "no script for this request", 0};
      received.push_back(std::move(received_call));
      // Once stopping, nothing waits any more; Stop cancels the waits set before.
      if (stopping && (call->reply.kind == Reply::kHang || call->reply.delay_ms > 0)) call->reply = Hang();
      waiting = !stopping && (call->reply.kind == Reply::kHang || call->reply.delay_ms > 0);
      // The step and the alarm are set under the same lock as the check of `stopping`. Stop sets
      // that flag and cancels alarms under this lock, so a call either sees the flag or has its
      // alarm cancelled. An answer with delay 0 skips the wait, one with 200 is sent after 200 ms.
      if (waiting) {
        call->step = Call::kWaiting;
        const auto wait = call->reply.kind == Reply::kHang
                              ? std::chrono::duration_cast<std::chrono::milliseconds>(kHangLimit)
                              : std::chrono::milliseconds(call->reply.delay_ms);
        call->alarm.Set(queue.get(), std::chrono::system_clock::now() + wait, call);
      }
    }
    // Waiters are told before the reply goes out, so WaitForRequests can return while the client
    // is still without its answer.
    changed.notify_all();
    if (waiting) return;
    Finish(call);
  }

  void Serve() {
    void* tag = nullptr;
    bool ok = false;
    // Next returns false only once the queue is shut down and drained, which ends the thread.
    while (queue->Next(&tag, &ok)) {
      auto* call = static_cast<Call*>(tag);
      switch (call->step) {
        case Call::kArriving:
          if (!ok) {  // the server is shutting down
            Forget(call);
            break;
          }
          // Posts the next slot before this call is handled, so another client can be accepted
          // meanwhile.
          Await();
          call->step = Call::kReading;
          call->stream.Read(&call->request, call);
          break;
        case Call::kReading:
          // The client ended its side without sending a message, or the call broke off.
          if (!ok) {
            call->step = Call::kFinishing;
            call->stream.Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request"), call);
            break;
          }
          Arrived(call);
          break;
        case Call::kWaiting:
          // A cancelled alarm (the dish stops) ends a hanging call too.
          Finish(call);
          break;
        case Call::kFinishing:
          Forget(call);
          break;
      }
    }
  }

  void Forget(Call* call) {
    {
      // Taken out of the set before deletion, so Stop, which walks the set under this lock, does
      // not meet a freed call.
      std::lock_guard<std::mutex> lock(mutex);
      calls.erase(call);
    }
    delete call;
  }
};

FakeDish::FakeDish() : state_(std::make_unique<State>()) {}

FakeDish::~FakeDish() { Stop(); }

bool FakeDish::Start(const std::string& address) {
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
  builder.RegisterAsyncGenericService(&state_->service);
  state_->queue = builder.AddCompletionQueue();
  state_->server = builder.BuildAndStart();
  // The port stays 0 when the address could not be bound.
  if (!state_->server || port == 0) {
    state_->server.reset();
    state_->queue.reset();
    return false;
  }
  state_->Await();
  // The thread holds a plain pointer to the State, so Stop joins it before replacing state_.
  state_->thread = std::thread([state = state_.get()] { state->Serve(); });
  return true;
}

void FakeDish::Stop() {
  if (!state_->server) return;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
    for (State::Call* call : state_->calls) {
      // Cancelling delivers the alarm's event at once: a hanging call ends with UNAVAILABLE, while
      // a delayed answer is sent early.
      if (call->step == State::Call::kWaiting) call->alarm.Cancel();
    }
  }
  // Calls still open after 500 ms are cancelled. The queue is shut down after the server, because
  // the server's last events still pass through it.
  state_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
  state_->queue->Shutdown();
  state_->thread.join();
  for (State::Call* call : state_->calls) delete call;
  state_->calls.clear();
  state_->server.reset();
  state_->queue.reset();
  // A generic service serves one server only; a restart begins afresh.
  state_ = std::make_unique<State>();
}

void FakeDish::Script(int choice, Reply reply) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Replaces an earlier script for the same choice. It can be called while the dish is serving.
  state_->scripts[choice] = std::move(reply);
}

std::vector<FakeDish::Received> FakeDish::received() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->received;
}

bool FakeDish::WaitForRequests(size_t count, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  // The condition is tested before the first wait and again at the timeout, so requests that came
  // earlier count and a wake-up without enough of them does not return early.
  return state_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                  [&] { return state_->received.size() >= count; });
}

}  // namespace brevanto_test
