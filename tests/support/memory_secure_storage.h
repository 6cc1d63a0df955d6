#ifndef TESTS_SUPPORT_MEMORY_SECURE_STORAGE_H_
#define TESTS_SUPPORT_MEMORY_SECURE_STORAGE_H_

// Secure records in memory, for tests, benchmarks and fuzz targets that start an engine. With
// `keeps` false it keeps nothing it is given (what it holds was put there by the caller), like
// a store without a device key.

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <map>
#include <memory>
#include <string>

#include "base/secure_storage_provider.h"

namespace brevanto_test {

class MemorySecureStorage : public brevanto::ISecureStorageProvider {
 public:
  std::string getSecureStorage(const std::string& name) override {
    auto it = records.find(name);
    return it == records.end() ? std::string() : it->second;
  }
  void setSecureStorage(const std::string& name, const std::string& value) override {
    if (!keeps) return;
    if (value.empty()) {
      records.erase(name);
    } else {
      records[name] = value;
    }
  }
  Json::Value getSecureStorageObject(const std::string& name) override {
    const std::string text = getSecureStorage(name);
    Json::Value value;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    if (text.empty() || !reader->parse(text.data(), text.data() + text.size(), &value, nullptr)) return Json::Value();
    return value;
  }
  void setSecureStorageObject(const std::string& name, const Json::Value& value) override {
    Json::StreamWriterBuilder compact;
    compact["indentation"] = "";
    setSecureStorage(name, value.isNull() ? std::string() : Json::writeString(compact, value));
  }

  std::map<std::string, std::string> records;
  bool keeps = true;
};

}  // namespace brevanto_test

#endif  // TESTS_SUPPORT_MEMORY_SECURE_STORAGE_H_
