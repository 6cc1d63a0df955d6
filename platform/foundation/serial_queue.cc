#include "foundation/serial_queue.h"

#include "rtc_base/logging.h"

namespace foundation {

SerialQueue::SerialQueue(const std::string& name) : thread_(rtc::Thread::Create()) {
  thread_->SetName(name);
  if (!thread_->Start()) RTC_LOG(LS_ERROR) << "Could not start the queue " << name;
}

SerialQueue::~SerialQueue() { thread_->Stop(); }

}  // namespace foundation
