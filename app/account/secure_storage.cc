// Secure storage: named secret records kept in the settings document's "secure_storage"
// object, each filed under the MD5 digest of its name and held as a secret envelope under
// the device key. Callable from any thread; takes the settings lock only.

#include <json/reader.h>
#include <json/writer.h>

#include <string>
#include <string_view>

#include "app/engine/brevanto.h"
#include "base/jsonutil.h"
#include "base/secret_encryption.h"
#include "rtc_base/logging.h"
#include "rtc_base/message_digest.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;

std::string RecordKey(const std::string& name) { return rtc::ComputeDigest(rtc::DIGEST_MD5, name); }

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Records whose change makes the cached sign-in method and token times out of date.
bool ChangesTokenMetadata(const std::string& name) {
  return StartsWith(name, keys::Secure::OAUTH_SESSION_TOKEN) || StartsWith(name, keys::Secure::OAUTH_REFRESH_TOKEN) ||
         name == keys::Secure::PASSWORD;
}

}  // namespace

std::string Brevanto::getSecureStorage(const std::string& name) {
  const std::string key = RecordKey(name);
  Json::Value envelope;
  {
    settings* store = settings::Instance();
    rtc::CritScope lock(&store->_lock);
    if (!store->isMember(keys::SECURE_STORAGE)) return std::string();
    const Json::Value& records = (*store)[keys::SECURE_STORAGE];
    if (!records.isObject() || !records.isMember(key)) return std::string();
    envelope = records[key];
  }
  // Deciphering is slow; other threads need not wait for it.
  return secureDecryptString(envelope);
}

void Brevanto::setSecureStorage(const std::string& name, const std::string& value) { writeSecureStorage(name, value); }

bool Brevanto::writeSecureStorage(const std::string& name, const std::string& value) {
  const std::string key = RecordKey(name);
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  if (value.empty()) {
    if (store->isMember(keys::SECURE_STORAGE)) {
      Json::Value& records = (*store)[keys::SECURE_STORAGE];
      if (records.isObject()) records.removeMember(key);
    }
  } else {
    Json::Value envelope = secureEncryptString(value);
    if (!envelope.isObject()) {
      RTC_LOG(LS_ERROR) << "Cannot encipher secure storage record " << name << ", the stored one is kept";
      return false;
    }
    Json::Value& records = (*store)[keys::SECURE_STORAGE];
    if (!records.isObject()) records = Json::Value(Json::objectValue);
    records[key] = std::move(envelope);
  }
  store->save(false);
  if (ChangesTokenMetadata(name)) authTokenMetadataStale.store(true);
  return true;
}

Json::Value Brevanto::SecureStorageEnvelope(const std::string& name) {
  const std::string key = RecordKey(name);
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  if (!store->isMember(keys::SECURE_STORAGE)) return Json::Value();
  const Json::Value& records = (*store)[keys::SECURE_STORAGE];
  return records.isObject() && records.isMember(key) ? records[key] : Json::Value();
}

void Brevanto::RestoreSecureStorageEnvelope(const std::string& name, const Json::Value& envelope) {
  const std::string key = RecordKey(name);
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  Json::Value& records = (*store)[keys::SECURE_STORAGE];
  if (!records.isObject()) records = Json::Value(Json::objectValue);
  if (envelope.isNull()) {
    records.removeMember(key);
  } else {
    records[key] = envelope;
  }
  store->save(false);
  if (ChangesTokenMetadata(name)) authTokenMetadataStale.store(true);
}

Json::Value Brevanto::getSecureStorageObject(const std::string& name) {
  const std::string text = getSecureStorage(name);
  if (text.empty()) return Json::Value();
  Json::Value value;
  if (ParseJsonBounded(text, JsonParseLimits(), &value) != JsonParseResult::kOk || !value.isObject()) {
    return Json::Value();
  }
  return value;
}

void Brevanto::setSecureStorageObject(const std::string& name, const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  setSecureStorage(name, Json::writeString(builder, value) + "\n");
}

}  // namespace brevanto
