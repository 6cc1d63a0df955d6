// The profile manager's installation check of the tunnel host: the activation and properties
// requests, their answers, the version check against a running host and the profile
// clean-up once the host is found usable.
#include "clientsdk/vpn/tunnel_helper_install.h"

#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <json/json.h>
#include <systemd/sd-bus.h>

#include "PacketTunnel/provider_channel_protocol.h"
#include "app/api/local_user_admission.h"
#include "base/build_version.h"
#include "clientsdk/vpn/tunnel_helper.h"
#include "clientsdk/vpn/tunnel_launcher.h"
#include "clientsdk/vpn/tunnel_session.h"
#include "clientsdk/vpn/vpn_profile_store.h"
#include "foundation/main_loop.h"
#include "foundation/notification_center.h"
#include "foundation/worker_pool.h"

namespace brevanto::client {

namespace {

constexpr char kErrorDomain[] = "com.brevanto.error";
constexpr char kLoaded[] = "loaded";
// LoadUnit also succeeds for a unit that has no file. Its LoadState then reads "not-found", so
// absence shows up as this state and not as a failed call.
constexpr char kNotFound[] = "not-found";
constexpr char kUnknownVersion[] = "unknown";
constexpr char kRebootRequired[] = "Reboot required";
constexpr char kUnknownResult[] = "Unknown system extension result";
// Time between stopping a running host of another version and giving the replace answer. The
// activation goes on only after it.
constexpr int64_t kReplacementDelayMs = 1000;
constexpr size_t kMaxGroupRecordBytes = 1 << 20;

// The empty indentation setting keeps the text on one line, which the log lines and the
// notification object built from it rely on.
std::string CompactInstallJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

PlatformError InstallError(const std::string& message) {
  PlatformError error;
  error.domain = kErrorDomain;
  error.code = -1;
  error.userInfo["message"] = message;
  return error;
}

std::string Flag(bool value) { return value ? "true" : "false"; }

// One part of a version: a signed decimal integer, else 0.
int64_t VersionPart(std::string_view part) {
  // The digits are checked before parsing because from_chars alone would accept a numeric prefix.
  // "12" gives 12 and "-3" gives -3, while "3beta", a lone "-" and an empty part all give 0.
  std::string_view digits = part;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  // from_chars takes a minus sign but no plus sign.
  if (part.front() == '+') part.remove_prefix(1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // A number too large for int64_t passes the digit check but fails here on ec, so it counts as 0
  // and does not wrap.
  return ec == std::errc() && end == part.data() + part.size() ? value : 0;
}

// Only the text after the last slash is split at its dots, so "host/1.10" gives {1, 10}. The
// result has at least one element: empty text gives {0}, and "1..2" gives {1, 0, 2}.
std::vector<int64_t> VersionParts(const std::string& text) {
  std::string_view last = text;
  if (const size_t slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
  std::vector<int64_t> parts;
  while (true) {
    const size_t dot = last.find('.');
    parts.push_back(VersionPart(last.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    last.remove_prefix(dot + 1);
  }
  return parts;
}

std::optional<gid_t> ProviderGroup() {
  std::vector<char> buffer(4096);
  struct group entry;
  struct group* found = nullptr;
  int result;
  // getgrnam_r reports ERANGE when the record, member list included, does not fit the buffer. The
  // buffer doubles from 4096 bytes up to 1 MiB, eight doublings at most, and if that is still too
  // small the last ERANGE leads to nullopt below.
  while ((result = getgrnam_r(provider_channel::kDefaultGroup, &entry, buffer.data(), buffer.size(), &found)) ==
             ERANGE &&
         buffer.size() < kMaxGroupRecordBytes) {
    buffer.resize(buffer.size() * 2);
  }
  // A group that does not exist is reported as result 0 with found left null, so both have to be
  // tested.
  if (result != 0 || !found) return std::nullopt;
  // The id is a plain number copied out of the entry. The entry's strings point into buffer and
  // must not be returned, since they die with it.
  return entry.gr_gid;
}

// Opens a connection of its own and not the thread's shared default one, so the caller owns it and
// may close it when done.
sd_bus* OpenInstallerBus() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return nullptr;
  return bus;
}

}  // namespace

// ---- What the system says.

SystemdTunnelHostInstallation::SystemdTunnelHostInstallation(OpenBus openBus, ChannelUser channelUser)
    : open_bus_(openBus ? std::move(openBus) : OpenBus(&OpenInstallerBus)),
      channel_user_(channelUser ? std::move(channelUser) : ChannelUser(&CurrentUserMayUseChannel)) {}

// The bus calls and the group lookup can block, so they run on a pool thread. The lambda takes
// copies of both functions and not `this`, so the installation object may go away while a check
// runs. `done` is called on the pool thread too, and a caller that needs the main loop must post
// there itself.
void SystemdTunnelHostInstallation::check(Done done) {
  foundation::WorkerPool::shared().async([open_bus = open_bus_, channel_user = channel_user_, done = std::move(done)] {
    sd_bus* bus = open_bus();
    TunnelHostInstallationState state;
    if (!bus) {
      state.failure = "no system bus";
    } else {
      state = QueryUnit(bus, SystemdTunnelLauncher::kUnit);
      sd_bus_flush_close_unref(bus);
    }
    // The permission question is asked only when systemd has answered. With a failure set,
    // mayUseChannel keeps its default and callers look at failure first.
    if (!state.failure) state.mayUseChannel = channel_user();
    done(state);
  });
}

// Makes two calls in a row: LoadUnit gives the unit's object path, then LoadState is read from
// that object. Each step runs only if result is still non-negative, so the first failure falls
// through to the shared clean-up. The state returned holds either a failure or a load state.
TunnelHostInstallationState SystemdTunnelHostInstallation::QueryUnit(sd_bus* bus, const std::string& unit) {
  TunnelHostInstallationState state;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // LoadUnit, unlike GetUnit, also answers for a unit that is installed but not in memory.
  int result = sd_bus_call_method(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                  "org.freedesktop.systemd1.Manager", "LoadUnit", &error, &reply, "s", unit.c_str());
  // The path points into reply's memory, so reply must stay referenced until the property call
  // below is over.
  const char* path = nullptr;
  if (result >= 0) result = sd_bus_message_read(reply, "o", &path);
  char* load_state = nullptr;
  if (result >= 0) {
    result = sd_bus_get_property_string(bus, "org.freedesktop.systemd1", path, "org.freedesktop.systemd1.Unit",
                                        "LoadState", &error, &load_state);
  }
  if (result < 0) {
    // A failure that came from the bus carries a message. A local one, such as an unreadable
    // reply, may leave it null, and then the negative errno in result is turned into text.
    state.failure = error.message ? std::string(error.message) : std::string(std::strerror(-result));
  } else {
    state.loadState = load_state;
  }
  // The property string is allocated for the caller and must be freed here. All three releases
  // accept the null or empty values left by an early failure.
  free(load_state);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return state;
}

bool SystemdTunnelHostInstallation::CurrentUserMayUseChannel() {
  LocalUserAdmission::Policy policy;
  policy.checkUsers = true;
  // The system's host runs as root.
  policy.ownUid = 0;
  // When the group cannot be found, policy.group keeps its default, and the decision rests on the
  // rest of the policy.
  if (std::optional<gid_t> group = ProviderGroup()) policy.group = *group;
  policy.groupName = provider_channel::kDefaultGroup;
  return LocalUserAdmission::UserPermitted(getuid(), policy, &LocalUserAdmission::IsGroupMember);
}

// ---- The requests and their answers.

int TunnelHelper::compareVersions(const std::string& a, const std::string& b) {
  std::vector<int64_t> left = VersionParts(a);
  std::vector<int64_t> right = VersionParts(b);
  // The shorter list is padded with zeros, so "1.2" equals "1.2.0". The parts are then compared as
  // numbers from the left: for "1.10" and "1.9" the first parts tie and 10 beats 9, giving 1,
  // where a text comparison would say the opposite.
  const size_t length = std::max(left.size(), right.size());
  left.resize(length, 0);
  right.resize(length, 0);
  for (size_t i = 0; i < length; ++i) {
    if (left[i] != right[i]) return left[i] < right[i] ? -1 : 1;
  }
  return 0;
}

void TunnelHelper::setUseSystemExtension(std::function<bool()> useSystemExtension) {
  useSystemExtension_ = std::move(useSystemExtension);
}

// Asks the facade's function on each call and caches nothing, so the expected profile name follows
// a change of the flag.
bool TunnelHelper::useSystemExtension() const { return useSystemExtension_ && useSystemExtension_(); }

const std::string& TunnelHelper::systemExtensionIdentifier() const {
  static const std::string identifier = SystemdTunnelLauncher::kUnit;
  return identifier;
}

std::string TunnelHelper::ExpectedProfileName() const {
  return useSystemExtension() ? kSystemExtensionProfileName : kPlainProfileName;
}

TunnelHostInstallation& TunnelHelper::Installation() {
  // The default checker is made only on first need, so an injected installation is used without
  // the systemd one ever being built.
  if (!env_.installation) env_.installation = std::make_shared<SystemdTunnelHostInstallation>();
  return *env_.installation;
}

// The check answers on a pool thread, where this object's main-loop state must not be touched. The
// callback therefore uses only its captured loop and weak pointer, and copies the state into the
// task posted to the main loop.
void TunnelHelper::SubmitActivationRequest() {
  std::weak_ptr<TunnelHelper> weak = weak_from_this();
  Installation().check([weak, loop = env_.loop](const TunnelHostInstallationState& state) {
    loop->postWeak(weak, [state](TunnelHelper& self) { self.ActivationChecked(state); });
  });
}

bool TunnelHelper::HostServesChannel() const {
  if (!env_.connection) return false;
  // Asks the host once when nothing has been heard of it yet.
  env_.connection->status();
  return !env_.connection->hostVersion().empty();
}

// Turns the check's state into an outcome. A unit that is not loaded, or a systemd that cannot be
// asked, ends in success if a host serves the channel and in an error otherwise. A loaded unit
// goes on to the version check if a host runs, and straight to the permission answer if none does.
void TunnelHelper::ActivationChecked(const TunnelHostInstallationState& state) {
  const std::string unit = systemExtensionIdentifier();
  if (state.failure || state.loadState != kLoaded) {
    const std::string why = state.failure ? "systemd cannot be asked about the tunnel service " + unit + ": " +
                                                *state.failure
                                          : "The tunnel service " + unit + " is not installed (load state \"" +
                                                state.loadState + "\")";
    // A host that serves the provider channel (one a user started) is used as it is.
    if (HostServesChannel()) {
      Log(why + "; using the tunnel host that serves the provider channel");
      // True is passed and not state.mayUseChannel, because a host that has already told this
      // client its version shows that the channel can be used.
      FinishActivation(true);
      return;
    }
    requestDidFailWithError(InstallError(why + ", and no tunnel host serves the provider channel"));
    return;
  }
  // A host of another version that runs now is stopped before the request goes on.
  const std::string running = env_.connection ? env_.connection->hostVersion() : std::string();
  if (running.empty()) {
    FinishActivation(state.mayUseChannel);
    return;
  }
  const std::string own = env_.buildVersion.empty() ? std::string(BUILD_VERSION) : env_.buildVersion;
  std::weak_ptr<TunnelHelper> weak = weak_from_this();
  // The answer comes at once when the versions match, but after a delay when the host is replaced.
  // The helper may be gone by then, hence the weak pointer. The permission is captured by value
  // because state does not outlive this call.
  actionForReplacingExtension(running, own, [weak, may = state.mayUseChannel](ReplacementAction) {
    // Either way the installed host is the one the package manager put there.
    if (std::shared_ptr<TunnelHelper> self = weak.lock()) self->FinishActivation(may);
  });
}

void TunnelHelper::FinishActivation(bool mayUseChannel) {
  if (mayUseChannel) {
    requestDidFinishWithResult(ActivationResult::completed);
  } else {
    requestNeedsUserApproval();
  }
}

void TunnelHelper::actionForReplacingExtension(const std::string& installedVersion, const std::string& newVersion,
                                               std::function<void(ReplacementAction)> answer) {
  // Only equality matters: a running host that is newer than this client is stopped just like an
  // older one. Equality is numeric, so "2.0" running against "2.0.0" is left alone.
  if (compareVersions(installedVersion, newVersion) == 0) {
    Log("Existing extension (v" + installedVersion + ") matches new version (v" + newVersion + "). Cancelling.");
    answer(ReplacementAction::cancel);
    return;
  }
  Log("Replacing existing extension (v" + installedVersion + ") with different version (v" + newVersion + ").");
  if (env_.connection) env_.connection->stopVPNTunnel();
  if (const Profile target = targetManager_) {
    // The profile is marked disabled before it is saved, so the stored copy is disabled too. A
    // later clean-up that loads it in that state goes through setup again and does not start it
    // directly.
    target->enabled = false;
    std::weak_ptr<TunnelHelper> weak = weak_from_this();
    // The callback holds the profile itself, so it stays valid even if another one is adopted
    // meanwhile. On success the saved version is written into the same object, and every holder of
    // that pointer sees it.
    env_.preferences->save(*target, [weak, target](std::optional<VpnProfile> saved, std::optional<PlatformError> error) {
      std::shared_ptr<TunnelHelper> self = weak.lock();
      if (!self) return;
      if (error || !saved) {
        self->Log("⚠️ Warning: Error during cleanup: " +
                  error.value_or(vpnError(kVpnErrorConfigurationReadWriteFailed, "not saved")).localizedDescription());
        return;
      }
      *target = std::move(*saved);
    });
  }
  // The answer does not wait for the save; the loop stays free meanwhile.
  env_.loop->postDelayed(kReplacementDelayMs, [answer = std::move(answer)] { answer(ReplacementAction::replace); });
}

// Reached when the unit is loaded but this user is not permitted on the provider channel. The
// delegate gets the remedy as the error's message.
void TunnelHelper::requestNeedsUserApproval() {
  Log("System extension requires user approval in System Settings");
  const PlatformError error = InstallError(std::string("Add this user to the group ") +
                                           provider_channel::kDefaultGroup + " to use the tunnel service");
  if (std::shared_ptr<TunnelHelperDelegate> delegate = tunnelDelegate_.lock()) delegate->profileDidFail(error);
}

void TunnelHelper::requestDidFinishWithResult(ActivationResult result) {
  // Posted for every result, before the result is handled. The object is
  // {"keepPopoverOpen":false}.
  if (env_.center) {
    Json::Value object(Json::objectValue);
    object[kKeepPopoverOpenNotification] = false;
    env_.center->Post(kKeepPopoverOpenNotification, CompactInstallJson(object));
  }
  switch (result) {
    case ActivationResult::completed: {
      Log("System extension activated successfully");
      std::weak_ptr<TunnelHelper> weak = weak_from_this();
      // Activation alone does not finish the job: the stored profiles are loaded next, and the
      // clean-up decides between starting the tunnel and setting up a profile.
      env_.preferences->loadAll([weak](std::optional<std::vector<VpnProfile>> profiles, std::optional<PlatformError>) {
        if (std::shared_ptr<TunnelHelper> self = weak.lock()) self->CleanUpProfiles(std::move(profiles));
      });
      return;
    }
    case ActivationResult::willCompleteAfterReboot:
      // Never on Linux: the host reads group membership afresh.
      Log("System extension will be available after reboot");
      if (env_.center) env_.center->Post(kRebootRequiredNotification);
      if (saveProfilecompletionHandler_) saveProfilecompletionHandler_(false, InstallError(kRebootRequired));
      return;
    case ActivationResult::other:
      Log("Unknown result from system extension request");
      if (saveProfilecompletionHandler_) saveProfilecompletionHandler_(false, InstallError(kUnknownResult));
      return;
  }
}

// Leaves at most one stored profile with the expected name. If the store holds
// Brevanto-SystemExtension, Brevanto and Brevanto-SystemExtension while the system extension is in
// use, the second is removed as non-matching, the third as a duplicate, and the first is adopted.
// Removals are not waited for; their outcome is only logged.
void TunnelHelper::CleanUpProfiles(std::optional<std::vector<VpnProfile>> profiles) {
  if (!profiles) return;
  const std::string expected = ExpectedProfileName();
  std::vector<Profile> matching;
  std::weak_ptr<TunnelHelper> weak = weak_from_this();
  for (VpnProfile& profile : *profiles) {
    if (profile.localizedDescription == expected) {
      matching.push_back(std::make_shared<VpnProfile>(std::move(profile)));
      continue;
    }
    env_.preferences->remove(profile, [weak](std::optional<PlatformError> error) {
      if (std::shared_ptr<TunnelHelper> self = weak.lock()) {
        self->Log("Removed non-matching profile: " + (error ? error->localizedDescription() : std::string("success")));
      }
    });
  }
  for (size_t i = 1; i < matching.size(); ++i) {
    env_.preferences->remove(*matching[i], [weak](std::optional<PlatformError> error) {
      if (std::shared_ptr<TunnelHelper> self = weak.lock()) {
        self->Log("Removed duplicate matching profile: " +
                  (error ? error->localizedDescription() : std::string("success")));
      }
    });
  }
  if (!matching.empty()) setVPNManager(matching.front());
  // The matching test must come first, since targetManager_ may still be null when nothing was
  // adopted. A profile that is disabled or has no protocol configuration is not started but goes
  // through setup below.
  if (!matching.empty() && targetManager_->enabled && targetManager_->protocolConfiguration) {
    Log("We have a profile, starting tunnel");
    startTunnel();
    return;
  }
  Log("We do not have a profile, setting up tunnel");
  if (targetManager_) targetManager_->enabled = false;
  // Setup is asked to start the tunnel and wait until it is connected, and it gets the stored
  // completion, so the original caller hears the outcome from there.
  setupTunnel(currentProfileName_, std::nullopt, true, true, saveProfilecompletionHandler_);
}

void TunnelHelper::requestDidFailWithError(const PlatformError& error) {
  Log("System extension activation failed: " + error.localizedDescription());
  Log("Error domain: " + error.domain + ", code: " + std::to_string(error.code));
  Log("User info: " + CompactInstallJson(error.userInfo));
  // A waiting state question takes the error first: it is answered true, and neither the delegate
  // nor the save handler is told. Only without such a question is the failure reported to those
  // two.
  if (extensionStateCompletion_) {
    std::function<void(bool)> completion = std::move(extensionStateCompletion_);
    // A moved-from std::function has no guaranteed content, so it is emptied explicitly. This
    // happens before the call, so that a completion which asks again can store a new one without
    // it being wiped.
    extensionStateCompletion_ = nullptr;
    Log("System extension properties query failed; assuming reachable and proceeding");
    completion(true);
    return;
  }
  if (std::shared_ptr<TunnelHelperDelegate> delegate = tunnelDelegate_.lock()) delegate->profileDidFail(error);
  if (saveProfilecompletionHandler_) saveProfilecompletionHandler_(false, error);
}

void TunnelHelper::checkSystemExtensionState(std::function<void(bool)> completion) {
  // Stored before the request goes out, because both the properties answer and the failure path
  // pick the completion up from this member.
  extensionStateCompletion_ = std::move(completion);
  SubmitPropertiesRequest();
}

void TunnelHelper::SubmitPropertiesRequest() {
  std::weak_ptr<TunnelHelper> weak = weak_from_this();
  Installation().check([weak, loop = env_.loop](const TunnelHostInstallationState& state) {
    loop->postWeak(weak, [state](TunnelHelper& self) {
      // A host that answers on the provider channel is usable, installed as a unit or not.
      const bool serving = self.HostServesChannel();
      // A systemd failure matters only when no host serves the channel. With a serving host the
      // code goes on and reports one enabled record.
      if (state.failure && !serving) {
        self.requestDidFailWithError(InstallError("systemd cannot be asked about the tunnel service " +
                                                  self.systemExtensionIdentifier() + ": " + *state.failure));
        return;
      }
      // An installed unit is one record; a masked or broken one is installed but not usable.
      std::vector<SystemExtensionProperties> records;
      const bool installed = !state.failure && !state.loadState.empty() && state.loadState != kNotFound;
      if (installed || serving) {
        SystemExtensionProperties record;
        record.bundleIdentifier = self.systemExtensionIdentifier();
        const std::string running = self.env_.connection ? self.env_.connection->hostVersion() : std::string();
        record.bundleVersion = running.empty() ? kUnknownVersion : running;
        // A loaded unit whose user lacks permission gives enabled false and awaiting approval
        // true. A masked unit gives false for both, unless a host is serving, which makes it
        // enabled whatever the unit's state.
        record.enabled = serving || (state.loadState == kLoaded && state.mayUseChannel);
        record.awaitingUserApproval = !record.enabled && state.loadState == kLoaded;
        records.push_back(record);
      }
      // The list is empty when the unit is not found and no host serves. The state question is
      // then answered false.
      self.requestFoundProperties(records);
    });
  });
}

void TunnelHelper::requestFoundProperties(const std::vector<SystemExtensionProperties>& properties) {
  std::vector<const SystemExtensionProperties*> matching;
  std::vector<const SystemExtensionProperties*> live;
  // The lists hold pointers into properties, so they are valid only during this call.
  for (const SystemExtensionProperties& record : properties) {
    if (record.bundleIdentifier != systemExtensionIdentifier()) continue;
    matching.push_back(&record);
    if (!record.uninstalling) live.push_back(&record);
  }
  // Candidates are chosen in steps: matching records not being uninstalled, else all matching
  // ones, else every record given. An enabled record that is being uninstalled therefore does not
  // count while a live one exists.
  std::vector<const SystemExtensionProperties*> candidates = live.empty() ? matching : live;
  if (candidates.empty()) {
    for (const SystemExtensionProperties& record : properties) candidates.push_back(&record);
  }
  bool enabled = false;
  bool awaiting = false;
  for (const SystemExtensionProperties* record : candidates) {
    enabled = enabled || record->enabled;
    awaiting = awaiting || record->awaitingUserApproval;
  }
  Log("System extension properties: count=" + std::to_string(properties.size()) +
      " matching=" + std::to_string(matching.size()) + " live=" + std::to_string(live.size()) +
      " enabled=" + Flag(enabled) + " awaitingApproval=" + Flag(awaiting));
  for (const SystemExtensionProperties* record : matching) {
    Log("  sysext v=" + record->bundleVersion + " enabled=" + Flag(record->enabled) +
        " awaitingApproval=" + Flag(record->awaitingUserApproval) + " uninstalling=" + Flag(record->uninstalling));
  }
  bool answer = enabled;
  // Two live records with none enabled answer true, while a single live record that is disabled
  // answers false. The awaiting flag is only logged and does not change the answer.
  if (!enabled && live.size() >= 2) {
    Log("System extension: " + std::to_string(live.size()) +
        " live versions, none enabled — treating as a version swap in progress (reachable), not disabled");
    answer = true;
  }
  if (extensionStateCompletion_) {
    std::function<void(bool)> completion = std::move(extensionStateCompletion_);
    extensionStateCompletion_ = nullptr;
    completion(answer);
  }
}

}  // namespace brevanto::client
