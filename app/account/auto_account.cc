#include "app/account/auto_account.h"

#include <cctype>

#include "app/service/service_client_settings.h"
#include "base/secure_storage_provider.h"
#include "rtc_base/helpers.h"
#include "rtc_base/logging.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"

namespace brevanto {
namespace {

constexpr char kUserPrefix[] = "macapp.";
// An app name that adds nothing to the account's name.
constexpr char kOwnAppName[] = "brevanto";
// Characters of the secret, from a 62-character alphabet (about 190 bits).
constexpr size_t kSecretLength = 32;
constexpr char kSecretAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string AppName() {
  settings* store = settings::Instance();
  if (!store) return std::string();
  rtc::CritScope lock(&store->_lock);
  const Json::Value& details = (*store)[brevantosettings::APP_DETAILS];
  if (!details.isObject()) return std::string();
  const Json::Value& name = details[brevantosettings::APP_NAME];
  return name.isString() ? name.asString() : std::string();
}

}  // namespace

std::string ConstructAutoAccountUsername(const std::string& device_id) {
  std::string user = kUserPrefix + device_id;
  const std::string app_name = AppName();
  if (!app_name.empty() && app_name != kOwnAppName) {
    user += '.';
    for (char c : app_name) {
      if (std::isalnum(static_cast<unsigned char>(c))) user += c;
    }
  }
  return user + "@" + ServiceClientSettings::Load().auto_account_domain;
}

std::string AutoAccountSecret(ISecureStorageProvider* storage) {
  if (!storage) return std::string();
  std::string secret = storage->getSecureStorage(kAutoAccountSecretKey);
  if (!secret.empty()) return secret;
  if (!rtc::CreateRandomString(kSecretLength, kSecretAlphabet, &secret)) {
    RTC_LOG(LS_ERROR) << "No random source for the automatic account's password";
    return std::string();
  }
  storage->setSecureStorage(kAutoAccountSecretKey, secret);
  // Read back: a secret that was not kept would lock the account out after a restart.
  if (storage->getSecureStorage(kAutoAccountSecretKey) != secret) {
    RTC_LOG(LS_ERROR) << "Could not keep the automatic account's password in secure storage";
    return std::string();
  }
  return secret;
}

}  // namespace brevanto
