#ifndef NETWORKSHARING_CACHING_SECURE_STORAGE_H_
#define NETWORKSHARING_CACHING_SECURE_STORAGE_H_

#include <json/value.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "base/secure_storage_provider.h"

namespace networksharing {

// The sharing controller's view of the engine's secure store: text records are remembered
// after their first read (empty ones too), so that the shares report can ask for every peer's
// token without deciphering each time. Used from the engine thread and the usage database's
// thread; the map has its own mutex, never held while the engine's store is called. Nothing
// is ever evicted.
class CachingSecureStorage : public brevanto::ISecureStorageProvider {
 public:
  // `store` outlives this object.
  explicit CachingSecureStorage(brevanto::ISecureStorageProvider* store) : store_(store) {}

  std::string getSecureStorage(const std::string& name) override;
  void setSecureStorage(const std::string& name, const std::string& value) override;
  // Passed on without caching.
  Json::Value getSecureStorageObject(const std::string& name) override;
  void setSecureStorageObject(const std::string& name, const Json::Value& value) override;

 private:
  brevanto::ISecureStorageProvider* const store_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::string> cache_;  // guarded by mutex_
};

}  // namespace networksharing

#endif  // NETWORKSHARING_CACHING_SECURE_STORAGE_H_
