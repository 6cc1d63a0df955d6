#include "base/system_data_settings.h"

#include <atomic>

namespace brevanto::system_data_settings {
namespace {

// Without a settings store the role is settled from nothing and nothing is kept.
class NoStore : public Backend {
 public:
  const rtc::RecursiveCriticalSection* Lock() override { return &lock_; }
  std::string GetText(const char*) override { return std::string(); }
  void SetText(const char*, const std::string&) override {}
  void Save() override {}

 private:
  rtc::RecursiveCriticalSection lock_;
};

Backend* DefaultBackend() {
  static NoStore* const backend = new NoStore();
  return backend;
}

std::atomic<Backend*> g_backend{nullptr};

Backend* Current() {
  Backend* backend = g_backend.load();
  return backend ? backend : DefaultBackend();
}

}  // namespace

void SetBackendForTesting(Backend* backend) { g_backend.store(backend); }

Scope::Scope() : backend_(Current()) { backend_->Lock()->Enter(); }

Scope::~Scope() { backend_->Lock()->Leave(); }

}  // namespace brevanto::system_data_settings
