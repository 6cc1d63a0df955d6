#ifndef BASE_SYSTEM_DATA_SETTINGS_H_
#define BASE_SYSTEM_DATA_SETTINGS_H_

#include <string>

#include "rtc_base/critical_section.h"

// The settings through which the device role is settled.
namespace brevanto::system_data_settings {

// Where the role members are kept.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual const rtc::RecursiveCriticalSection* Lock() = 0;
  // "" when the member is absent or not a text.
  virtual std::string GetText(const char* key) = 0;
  virtual void SetText(const char* key, const std::string& value) = 0;
  // Asks for a deferred save.
  virtual void Save() = 0;
};

// Replaces the backend; nullptr restores the default.
void SetBackendForTesting(Backend* backend);

// Holds the backend's lock for its lifetime.
class Scope {
 public:
  Scope();
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  std::string GetText(const char* key) { return backend_->GetText(key); }
  void SetText(const char* key, const std::string& value) { backend_->SetText(key, value); }
  void Save() { backend_->Save(); }

 private:
  Backend* const backend_;
};

}  // namespace brevanto::system_data_settings

#endif  // BASE_SYSTEM_DATA_SETTINGS_H_
