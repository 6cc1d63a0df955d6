#ifndef APP_ACCOUNT_AUTO_ACCOUNT_H_
#define APP_ACCOUNT_AUTO_ACCOUNT_H_

// The name and the password of the account the service creates automatically for a device.

#include <string>

namespace brevanto {

class ISecureStorageProvider;

// The secure-storage record that keeps the automatic account's password.
inline constexpr char kAutoAccountSecretKey[] = "brevanto_auto_account_secret";

// "macapp." + the device id, then "." + the app name (letters and digits only) unless the
// app name is empty or "brevanto", then "@" + the auto-account domain of the "service_client"
// settings. Reads the settings under their lock.
std::string ConstructAutoAccountUsername(const std::string& device_id);

// The automatic account's password: a random secret made once per device and kept in secure
// storage. The device id is part of the account's name, so a password made from it would
// let anyone who sees the name sign in. Empty without storage or when it cannot be kept.
std::string AutoAccountSecret(ISecureStorageProvider* storage);

}  // namespace brevanto

#endif  // APP_ACCOUNT_AUTO_ACCOUNT_H_
