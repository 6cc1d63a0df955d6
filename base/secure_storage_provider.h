#ifndef BASE_SECURE_STORAGE_PROVIDER_H_
#define BASE_SECURE_STORAGE_PROVIDER_H_

#include <json/value.h>

#include <string>

namespace brevanto {

// Access to the engine's named secret records (account credentials, tokens, keys), kept
// enciphered in the settings document. The engine implements it and hands it to the
// components that keep secrets of their own.
class ISecureStorageProvider {
 public:
  // The record's text; empty when it does not exist or cannot be read.
  virtual std::string getSecureStorage(const std::string& name) = 0;
  // Writing the empty text deletes the record.
  virtual void setSecureStorage(const std::string& name, const std::string& value) = 0;
  virtual Json::Value getSecureStorageObject(const std::string& name) = 0;
  virtual void setSecureStorageObject(const std::string& name, const Json::Value& value) = 0;
  virtual ~ISecureStorageProvider() = default;
};

}  // namespace brevanto

#endif  // BASE_SECURE_STORAGE_PROVIDER_H_
