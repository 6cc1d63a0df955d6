// The engine's publishing appliers: each copies one settings group, adds what lives outside
// the document, and hands the copy to the local API, which frames, debounces and sends it.

#include <utility>

#include "app/api/brevanto_api.h"
#include "app/engine/brevanto.h"
#include "app/settings/settings_publication.h"
#include "networksharing/share_controller.h"
#include "settings/brevantosettings.h"
#include "settings/settings.h"

namespace brevanto {
namespace {

namespace keys = brevantosettings;

// These two names are added to the copies built here and are not written back to the document.
const Json::StaticString EXCLUDE_PRIVATE_IP("exclude_private_ip");
const Json::StaticString CRASH_REPORT_ENVIRONMENT("environment");

// A copy of the root member `key`; null when it is missing.
Json::Value CopyRoot(const Json::StaticString& key) {
  settings* store = settings::Instance();
  // The lock covers the copy alone. loadSettings and the migration call the publishers while they
  // already hold it, so it has to stay a lock that its owning thread can take again.
  rtc::CritScope lock(&store->_lock);
  // Asking isMember first keeps operator[] from creating the member, so publishing a missing group
  // leaves the document unchanged.
  return store->isMember(key) ? (*store)[key] : Json::Value();
}

// A copy of the root group `key`; one that is not an object counts as null.
Json::Value CopyGroup(const Json::StaticString& key) { return GroupObject(CopyRoot(key)); }

// Copies of the root member `key` and of the traffic rules, taken under one hold of the lock.
std::pair<Json::Value, Json::Value> CopyWithTrafficRules(const Json::StaticString& key) {
  settings* store = settings::Instance();
  rtc::CritScope lock(&store->_lock);
  // With both read under one hold, a change made by another thread cannot pair new rules with an
  // old group.
  return {store->isMember(key) ? (*store)[key] : Json::Value(),
          store->isMember(keys::TRAFFIC_RULES) ? (*store)[keys::TRAFFIC_RULES] : Json::Value()};
}

std::string CopyText(const Json::StaticString& key) {
  // A missing member, or one of another kind such as a number, reads as the empty string.
  const Json::Value value = CopyRoot(key);
  return value.isString() ? value.asString() : std::string();
}

}  // namespace

std::string Brevanto::getCrashReportEnvironment() {
  return settings::Instance()->groupFlag(keys::DEV_SETTINGS, keys::DEV_DEVSERVER) ? "staging" : "production";
}

void Brevanto::UpdatePrivacySettings(bool immediate) {
  if (!api) return;
  api->UpdatePrivacySettings(CopyGroup(keys::PRIVACY_SETTINGS), immediate);
}

void Brevanto::UpdateDevSettings() {
  if (!api) return;
  api->UpdateDevSettings(CopyGroup(keys::DEV_SETTINGS));
}

// Goes through CopyRoot because the member is a list; CopyGroup would turn an array into null.
void Brevanto::updateNonVpnApps() {
  if (!api) return;
  api->UpdateNonVpnApps(CopyRoot(keys::NON_VPN_APPS));
}

void Brevanto::UpdateLogSettings() {
  if (!api) return;
  api->UpdateLogSettings(CopyGroup(keys::LOG_SETTINGS));
}

void Brevanto::UpdateFeatureFlags() {
  if (!api) return;
  Json::Value flags = CopyGroup(keys::FEATURE_FLAGS);
  // flags is a local copy, so an entry that operator[] adds here does not reach the document. The
  // isObject test covers a missing group, whose copy is null.
  const Json::Value crash_settings = flags.isObject() ? flags[keys::CRASH_REPORT_SETTINGS] : Json::Value();
  // Built from the inside out: the environment goes into the crash settings, which then replace
  // their member in the copy of the flags.
  api->UpdateFeatureFlags(WithMember(flags, keys::CRASH_REPORT_SETTINGS.c_str(),
                                     WithMember(crash_settings, CRASH_REPORT_ENVIRONMENT.c_str(),
                                                getCrashReportEnvironment())));
}

void Brevanto::UpdateFirewallSettings() {
  if (!api) return;
  const auto [group, rules] = CopyWithTrafficRules(keys::FIREWALL_SETTINGS);
  // The traffic rules live in a root member of their own and are overlaid at publication, so a
  // change to the rules calls for this method as much as a change to the group does.
  api->UpdateFirewallSettings(OverlayFirewallLists(group, rules));
}

void Brevanto::UpdateStreamingSettings() {
  if (!api) return;
  const auto [group, rules] = CopyWithTrafficRules(keys::STREAMING_SETTINGS);
  api->UpdateStreamingSettings(OverlayStreamingLists(group, rules));
}

void Brevanto::UpdateVendorLocalSettings() {
  if (!api) return;
  api->UpdateVendorLocalSettings(CopyGroup(keys::VENDOR_LOCAL_SETTINGS));
}

void Brevanto::UpdateVendorRemoteSettings() {
  if (!api) return;
  api->UpdateVendorRemoteSettings(CopyGroup(keys::VENDOR_REMOTE_SETTINGS));
}

void Brevanto::UpdateVendorUserData() {
  if (!api) return;
  api->UpdateVendorUserData(CopyText(keys::VENDOR_USER_DATA));
}

void Brevanto::UpdateDefaultBrevantoSettings() {
  if (!api) return;
  api->UpdateDefaultBrevantoSettings(CopyGroup(keys::DEFAULT_BREVANTO_SETTINGS));
}

// Both texts are sent even when empty, which is how the migration stores an override that is not
// set.
void Brevanto::UpdateDirectoryOverride() {
  if (!api) return;
  api->UpdateDirectoryOverride(CopyText(keys::DIRECTORY_DOMAIN), CopyText(keys::DIRECTORY_GATEWAY_URI));
}

void Brevanto::UpdateKestoranSettings() {
  if (!api) return;
  api->UpdateKestoranSettings(CopyGroup(keys::KESTORAN_SETTINGS));
}

void Brevanto::UpdateNetworkSharingSettings() {
  // The display name comes from the controller, so without one nothing is published, not even the
  // stored group.
  if (!api || !shareController) return;
  api->ReportNetworkSharingSettings(
      WithMember(CopyGroup(keys::NETWORK_SHARING_SETTINGS), keys::DISPLAY_NAME.c_str(), shareController->getDisplayName()));
}

void Brevanto::UpdateLoginParams() {
  if (!api) return;
  Json::Value params(Json::objectValue);
  // The username comes from secure storage, and neither the password nor a token joins it in the
  // published object.
  params["username"] = getSecureStorage(keys::Secure::USERNAME);
  api->ReportLoginParams(params);
}

void Brevanto::UpdateConnectionSettings() {
  if (!api) return;
  // The flag is stored with the local proxy settings but travels with the connection settings, so
  // a change of that proxy member calls for publishing this group as well.
  const Json::Value private_ip = settings::Instance()->groupMember(keys::LOCAL_PROXY_SETTINGS, keys::PROXY_PRIVATE_IP);
  api->UpdateConnectionSettings(WithMember(CopyGroup(keys::CONNECTION_SETTINGS), EXCLUDE_PRIVATE_IP.c_str(), private_ip));
}

// The migration's Publish leaves this group out; loadSettings sends it once the migration has
// filled in its defaults.
void Brevanto::UpdateServerSettings() {
  if (!api) return;
  api->UpdateServerSettings(CopyGroup(keys::SERVER_SETTINGS));
}

}  // namespace brevanto
