#include "foundation/main_loop.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "rtc_base/logging.h"
#include "rtc_base/physical_socket_server.h"
#include "rtc_base/sigslot.h"
#include "rtc_base/time_utils.h"

namespace foundation {
namespace {

constexpr int64_t kMaxDelayMs = 24 * 60 * 60 * 1000;

}  // namespace

// ---------------------------------------------------------------------------------------
// LoopTimer

LoopTimer::LoopTimer(rtc::Thread* thread, int64_t interval_ms, std::function<void()> job)
    : thread_(thread), interval_ms_(std::max<int64_t>(interval_ms, 1)), job_(std::move(job)) {}

void LoopTimer::invalidate() {
  if (!valid_.exchange(false)) return;
  // The job may be the caller itself, so it is released by a later task, never here.
  thread_->PostTask([self = shared_from_this()] { self->job_ = nullptr; });
}

void LoopTimer::arm() {
  // A far tick is approached in steps that the loop's delay type can hold.
  const int64_t delay = std::clamp<int64_t>(next_ms_ - rtc::TimeMillis(), 0, kMaxDelayMs);
  thread_->PostDelayedTask([self = shared_from_this()] { self->tick(); }, delay);
}

void LoopTimer::tick() {
  if (!valid_.load()) {
    job_ = nullptr;
    return;
  }
  if (rtc::TimeMillis() < next_ms_) {
    arm();
    return;
  }
  if (job_) job_();
  if (!valid_.load()) return;
  // Grid points that passed while the loop was busy are not made up for: the next tick is
  // the first grid point still ahead.
  const int64_t behind = std::max<int64_t>(0, rtc::TimeMillis() - next_ms_);
  next_ms_ += interval_ms_ * (behind / interval_ms_ + 1);
  arm();
}

// ---------------------------------------------------------------------------------------
// FdWatch

class FdWatch::Impl : public sigslot::has_slots<> {
 public:
  Impl(std::unique_ptr<rtc::Socket> socket, std::function<void()> on_readable)
      : socket_(std::move(socket)),
        on_readable_(std::make_shared<std::function<void()>>(std::move(on_readable))) {
    socket_->SignalReadEvent.connect(this, &Impl::OnReadEvent);
  }

 private:
  void OnReadEvent(rtc::Socket*) {
    // The handler may destroy this watch; its own copy keeps it alive for the call.
    std::shared_ptr<std::function<void()>> handler = on_readable_;
    (*handler)();
  }

  std::unique_ptr<rtc::Socket> socket_;
  std::shared_ptr<std::function<void()>> on_readable_;
};

FdWatch::FdWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FdWatch::~FdWatch() = default;

// ---------------------------------------------------------------------------------------
// MainLoop

MainLoop::MainLoop() {
  auto socket_server = std::make_unique<rtc::PhysicalSocketServer>();
  socket_server_ = socket_server.get();
  thread_ = std::make_unique<rtc::Thread>(std::move(socket_server));
  thread_->SetName(kThreadName);
}

MainLoop::~MainLoop() = default;

MainLoop& MainLoop::shared() {
  static MainLoop* loop = new MainLoop();
  return *loop;
}

bool MainLoop::run() {
  // Only the loop's own name is set: renaming the kernel thread would rename the process
  // when this is its main thread.
  if (!thread_->WrapCurrent()) {
    RTC_LOG(LS_ERROR) << "The loop " << kThreadName << " already runs on another thread";
    return false;
  }
  thread_->ProcessMessages(rtc::Thread::kForever);
  thread_->UnwrapCurrent();
  return true;
}

void MainLoop::quit() { thread_->Quit(); }

bool MainLoop::adoptCurrentThread() { return thread_->IsCurrent() || thread_->WrapCurrent(); }

void MainLoop::releaseCurrentThread() {
  if (thread_->IsCurrent()) thread_->UnwrapCurrent();
}

int MainLoop::pollDescriptor() const { return socket_server_->epoll_fd(); }

void MainLoop::runDue(int max_jobs) {
  for (int i = 0; i < max_jobs; ++i) {
    rtc::Message msg;
    // With nothing due, Get serves the ready descriptors once (without waiting) and is false.
    if (!thread_->Get(&msg, 0)) return;
    thread_->Dispatch(&msg);
  }
  // The budget is spent: descriptors get their turn all the same.
  socket_server_->Wait(0, true);
}

std::shared_ptr<LoopTimer> MainLoop::scheduledTimer(int64_t interval_ms, std::function<void()> job) {
  std::shared_ptr<LoopTimer> timer(new LoopTimer(thread_.get(), interval_ms, std::move(job)));
  timer->next_ms_ = rtc::TimeMillis() + timer->interval_ms_;
  timer->arm();
  return timer;
}

std::unique_ptr<FdWatch> MainLoop::watchReadable(int fd, std::function<void()> on_readable) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    RTC_LOG(LS_ERROR) << "Cannot watch descriptor " << fd << ": errno " << errno;
    return nullptr;
  }
  // epoll refuses plain files and folders; they are always readable anyway.
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
    RTC_LOG(LS_ERROR) << "Cannot watch descriptor " << fd << ": not a pollable file";
    return nullptr;
  }
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    RTC_LOG(LS_ERROR) << "Cannot watch descriptor " << fd << ": errno " << errno;
    return nullptr;
  }
  // Served as a datagram socket: the server then reports plain read readiness, whatever the
  // descriptor really is, and closes only the duplicate.
  auto socket = std::make_unique<rtc::PhysicalSocket>(socket_server_, copy, SOCK_DGRAM, rtc::Socket::CS_CLOSED);
  return std::unique_ptr<FdWatch>(
      new FdWatch(std::make_unique<FdWatch::Impl>(std::move(socket), std::move(on_readable))));
}

}  // namespace foundation
