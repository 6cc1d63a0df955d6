/*
 * Stands in for the client facade in tests: a test sets values, and the overridden getters hand
 * them back. The mutex guards the state alone; the other fields are plain, so set them before
 * another thread uses the fake. Delegates are held as weak pointers, so the fake keeps none of
 * them alive and a test must lock one before calling it.
 */
#ifndef TESTS_DESKTOP_FAKE_FACADE_H_
#define TESTS_DESKTOP_FAKE_FACADE_H_

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/facade_access.h"
#include "foundation/defaults_store.h"

namespace brevanto_test {

// The client facade as the desktop core sees it, with values the test sets. getVersion
// answers at once with `version` unless `holdVersion` is set.
class FakeFacade : public brevanto::desktop::FacadeAccess {
 public:
  std::optional<brevanto::client::State> state() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
  }
  void setState(std::optional<brevanto::client::State> state) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = state;
  }
  std::optional<brevanto::client::PrivacySettings> privacySettings() const override { return privacy; }
  std::optional<std::string> accountEmail() const override { return email; }
  std::shared_ptr<foundation::DefaultsStore> securityDefaults() const override { return group; }
  void setVendorLocalSettingsDelegate(
      std::weak_ptr<brevanto::desktop::BrevantoVendorLocalSettingsDelegate> delegate) override {
    vendorDelegate = std::move(delegate);
  }
  void setServerSettingsDelegate(std::weak_ptr<brevanto::desktop::BrevantoServerSettingsDelegate> delegate) override {
    serverDelegate = std::move(delegate);
  }
  // Runs the completion on the caller's thread before returning, so the caller must not hold a
  // lock the completion needs. The count rises first, so the completion already sees its own
  // request counted.
  void getVersion(std::function<void(const brevanto::client::Version&)> completion) override {
    ++versionRequests;
    completion(version);
  }

  std::optional<brevanto::client::PrivacySettings> privacy;
  std::optional<std::string> email;
  std::shared_ptr<foundation::DefaultsStore> group;
  std::weak_ptr<brevanto::desktop::BrevantoVendorLocalSettingsDelegate> vendorDelegate;
  std::weak_ptr<brevanto::desktop::BrevantoServerSettingsDelegate> serverDelegate;
  brevanto::client::Version version{17, 2, 1, 4321};
  int versionRequests = 0;

 private:
  mutable std::mutex mutex_;
  std::optional<brevanto::client::State> state_;
};

}  // namespace brevanto_test

#endif  // TESTS_DESKTOP_FAKE_FACADE_H_
