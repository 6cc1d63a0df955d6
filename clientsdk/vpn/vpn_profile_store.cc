/*
 * Keeps the VPN profiles as an array of JSON records in a defaults store, next to a counter that
 * rises with each successful change. Reads parse the array, while save() and remove() edit it
 * inside one update() and then call BumpRevision(). Each profile also has a revision of its own,
 * by which save() notices that the stored one has changed since it was loaded. Completions are
 * posted to the main loop instead of being called directly.
 */
#include "clientsdk/vpn/vpn_profile_store.h"

#include <cstdio>
#include <random>

#include "app/hostbridge/paths.h"
#include "foundation/defaults_store.h"
#include "foundation/main_loop.h"

namespace brevanto::client {

namespace {

constexpr char kConfigFolder[] = "brevanto";

std::string NewIdentifier() {
  std::random_device random;
  char text[33];
  // Each round writes eight hex digits at offset 0, 8, 16 or 24 plus a terminator, which the next
  // round overwrites. The last terminator lands at index 32, hence the 33 bytes.
  for (int i = 0; i < 4; ++i) std::snprintf(text + 8 * i, 9, "%08x", static_cast<unsigned>(random()));
  return std::string(text, 32);
}

PlatformError StoreFailed(const std::string& path) {
  return vpnError(kVpnErrorConfigurationReadWriteFailed, "The VPN profiles in " + path + " cannot be read or written");
}

}  // namespace

LinuxVpnProfileStore::LinuxVpnProfileStore(foundation::MainLoop& loop, std::shared_ptr<foundation::DefaultsStore> store)
    : loop_(loop), store_(std::move(store)) {}

std::shared_ptr<LinuxVpnProfileStore> LinuxVpnProfileStore::userStore(foundation::MainLoop& loop) {
  const std::string folder = xdgBaseFolder("XDG_CONFIG_HOME", "/.config") + "/" + kConfigFolder;
  return std::make_shared<LinuxVpnProfileStore>(loop, std::make_shared<foundation::DefaultsStore>(folder, kDomain));
}

template <class Job>
void LinuxVpnProfileStore::Answer(Job job) {
  loop_.post(std::move(job));
}

std::optional<std::vector<VpnProfile>> LinuxVpnProfileStore::Read() const {
  // Nullopt means that the store cannot be used, which callers report as an error; a usable store
  // without profiles gives an empty list.
  if (!store_->usable()) return std::nullopt;
  std::vector<VpnProfile> profiles;
  for (const Json::Value& record : store_->getArray(kProfilesKey).value_or(Json::Value(Json::arrayValue))) {
    // Records that do not parse are left out of the result but stay in the store: save() steps
    // over them and remove() keeps them.
    if (std::optional<VpnProfile> profile = VpnProfile::fromJson(record)) profiles.push_back(std::move(*profile));
  }
  return profiles;
}

bool LinuxVpnProfileStore::BumpRevision() {
  return store_->update(kRevisionKey, [](Json::Value& value) {
    // A missing or non-integer counter counts as 0 and becomes 1; a 7 becomes 8.
    value = static_cast<Json::Int64>((value.isInt64() ? value.asInt64() : 0) + 1);
  });
}

void LinuxVpnProfileStore::loadAll(LoadAllCompletion completion) {
  std::optional<std::vector<VpnProfile>> profiles = Read();
  std::optional<PlatformError> error;
  if (!profiles) error = StoreFailed(store_->path());
  Answer([completion = std::move(completion), profiles = std::move(profiles), error] { completion(profiles, error); });
}

void LinuxVpnProfileStore::load(const VpnProfile& profile, ProfileCompletion completion) {
  std::optional<VpnProfile> found;
  std::optional<PlatformError> error;
  if (std::optional<std::vector<VpnProfile>> profiles = Read()) {
    for (VpnProfile& stored : *profiles) {
      // A profile that was never saved has an empty identifier and matches nothing.
      if (!profile.identifier.empty() && stored.identifier == profile.identifier) found = std::move(stored);
    }
    if (!found) error = vpnError(kVpnErrorConfigurationInvalid, "The VPN profile is not stored");
  } else {
    error = StoreFailed(store_->path());
  }
  Answer([completion = std::move(completion), found = std::move(found), error] { completion(found, error); });
}

void LinuxVpnProfileStore::save(const VpnProfile& profile, ProfileCompletion completion) {
  VpnProfile saved = profile;
  // Chosen before the update, so the record and the answer carry the same identifier.
  if (saved.identifier.empty()) saved.identifier = NewIdentifier();
  bool stale = false;
  const bool stored = store_->update(kProfilesKey, [&](Json::Value& records) {
    if (!records.isArray()) records = Json::Value(Json::arrayValue);
    for (Json::Value& record : records) {
      std::optional<VpnProfile> current = VpnProfile::fromJson(record);
      if (!current || current->identifier != saved.identifier) continue;
      // A profile loaded at revision 3 is stored as 4 if the record still says 3. If the record
      // already says 4, the save is stale and the array stays as it was.
      if (current->revision != profile.revision) {
        stale = true;
        return;
      }
      saved.revision = current->revision + 1;
      record = saved.toJson();
      return;
    }
    // New, or removed since it was loaded: stored (again) at the end.
    saved.revision = profile.revision + 1;
    // A new profile goes from revision 0 to 1; one that was removed meanwhile goes on from its
    // loaded revision, say from 5 to 6.
    records.append(saved.toJson());
  });
  std::optional<PlatformError> error;
  // A stale save has changed nothing, so the counter is left alone.
  if (!stored || (!stale && !BumpRevision())) {
    error = StoreFailed(store_->path());
  } else if (stale) {
    error = vpnError(kVpnErrorConfigurationStale, "The VPN profile was changed since it was loaded");
  }
  std::optional<VpnProfile> answer;
  if (!error) answer = std::move(saved);
  Answer([completion = std::move(completion), answer = std::move(answer), error] { completion(answer, error); });
}

void LinuxVpnProfileStore::remove(const VpnProfile& profile, RemoveCompletion completion) {
  bool found = false;
  const bool stored = store_->update(kProfilesKey, [&](Json::Value& records) {
    if (!records.isArray()) return;
    Json::Value kept(Json::arrayValue);
    for (const Json::Value& record : records) {
      std::optional<VpnProfile> current = VpnProfile::fromJson(record);
      // No revision is compared here, so a profile that has changed since it was loaded is removed
      // as well. Every record with the identifier goes.
      if (current && !profile.identifier.empty() && current->identifier == profile.identifier) {
        found = true;
      } else {
        kept.append(record);
      }
    }
    records = kept;
  });
  std::optional<PlatformError> error;
  // The counter rises only if a record was dropped; removing an unknown profile ends in the "not
  // stored" error below.
  if (!stored || (found && !BumpRevision())) {
    error = StoreFailed(store_->path());
  } else if (!found) {
    error = vpnError(kVpnErrorConfigurationInvalid, "The VPN profile is not stored");
  }
  Answer([completion = std::move(completion), error] { completion(error); });
}

}  // namespace brevanto::client
