#include "app/usage/brevanto_db.h"

#include "rtc_base/thread.h"

namespace brevanto {

std::atomic<BrevantoDb*> BrevantoDb::_instance{nullptr};

void BrevantoDb::Init(const std::string& persistent_path, const std::string& private_path) {
  if (_instance.load()) return;
  _instance.store(new BrevantoDb(persistent_path, private_path));
}

void BrevantoDb::Deinit() { delete _instance.exchange(nullptr); }

BrevantoDb::BrevantoDb(const std::string& persistent_path, const std::string& private_path)
    : persistent_path_(persistent_path), private_path_(private_path), thread_(rtc::Thread::Create()) {
  thread_->SetName("db", nullptr);
  thread_->Start();
}

BrevantoDb::~BrevantoDb() { thread_->Stop(); }

void BrevantoDb::updateUsageFor(const std::string&, uint64_t) {}

}  // namespace brevanto
