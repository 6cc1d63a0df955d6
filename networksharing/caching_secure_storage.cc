#include "networksharing/caching_secure_storage.h"

namespace networksharing {

std::string CachingSecureStorage::getSecureStorage(const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = cache_.find(name);
    if (it != cache_.end()) return it->second;
  }
  std::string value = store_->getSecureStorage(name);
  std::lock_guard<std::mutex> lock(mutex_);
  // Another thread may have read or written the record meanwhile; its value wins.
  return cache_.emplace(name, std::move(value)).first->second;
}

void CachingSecureStorage::setSecureStorage(const std::string& name, const std::string& value) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cache_[name] = value;
  }
  store_->setSecureStorage(name, value);
}

Json::Value CachingSecureStorage::getSecureStorageObject(const std::string& name) {
  return store_->getSecureStorageObject(name);
}

void CachingSecureStorage::setSecureStorageObject(const std::string& name, const Json::Value& value) {
  store_->setSecureStorageObject(name, value);
}

}  // namespace networksharing
