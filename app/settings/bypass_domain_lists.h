#ifndef APP_SETTINGS_BYPASS_DOMAIN_LISTS_H_
#define APP_SETTINGS_BYPASS_DOMAIN_LISTS_H_

// The bypass list "local_proxy_settings_v3"."domain_watchlist": one entry per outside
// service whose traffic goes around the tunnel. Entries come from the built-in lists
// compiled in here (each with a version, refilled when the stored copy is older or
// incomplete) and from the service's remote bypass list, whose entries carry "remote" and,
// during a merge, "old".
//
// Free functions that edit the array in place. They take no lock: the caller holds the
// settings lock and saves afterwards. They never throw on stored or downloaded data of an
// unexpected shape: an entry that is not an object is skipped and left as it is, a list
// that is neither an array nor null is left as it is.

#include <json/value.h>

#include <string>

namespace brevanto {

// The entry with `id` (an entry whose "id" is that text), else the first entry without an
// "id" whose "title" is `title` (it is given the id), else a new entry appended enabled as
// `default_on`. A matched entry takes `title` and `default_on` as its "title" and "default";
// "enabled" stays as the user set it. A list that is not an array is replaced by an empty one.
Json::Value& getOrCreateValueFor(const std::string& title, const std::string& id, Json::Value& list,
                                 bool default_on);
// Removes every entry titled `title`; with `local_only`, entries whose "remote" is true stay.
void removeValueFor(const std::string& title, Json::Value& list, bool local_only);
// True when `entry` must be refilled from a built-in list of `version`: its "version" is not
// an integer or is lower, or one of `keys` (an array of member names) is missing or empty.
bool ShouldUpdate(const Json::Value& entry, int version, const Json::Value& keys);

// Applies every built-in list in its fixed order.
void PopulateStreamingDomains(Json::Value& list);

// One built-in list each.
void UpdateNetflixDomains(Json::Value& list);
void UpdateHBODomains(Json::Value& list);
void UpdateHuluDomains(Json::Value& list);
void UpdatePeacockDomains(Json::Value& list);
// Removes the local entries titled "Amazon Prime" and "Amazon".
void UpdateAmazonDomains(Json::Value& list);
void UpdateYoutubeTVDomains(Json::Value& list);
void UpdateAmazonRingDomains(Json::Value& list);
void UpdateVoLTEDomains(Json::Value& list);
void UpdateRelianceJioDomains(Json::Value& list);
void UpdateMSYourPhoneDomains(Json::Value& list);
void UpdateSpectrumTVDomains(Json::Value& list);
void UpdateShowtimeDomains(Json::Value& list);
void UpdateVisualVoiceMailDomains(Json::Value& list);
void UpdateAndroidAutoDomains(Json::Value& list);
void UpdateTubiDomains(Json::Value& list);
void UpdateHotstarDomains(Json::Value& list);
void UpdateRCSMessagingDomains(Json::Value& list);
void UpdateUbisoftConnectDomains(Json::Value& list);
void UpdateAppleUpdateDomains(Json::Value& list);
void UpdateTeslaDomains(Json::Value& list);
void UpdateStarlinkDomains(Json::Value& list);
void UpdateCoxDomains(Json::Value& list);
// Not part of PopulateStreamingDomains.
void UpdateRepublicWirelessDomains(Json::Value& list);

// Merges the remote bypass list `remote` into `list`: its applications become remote
// entries (or take over the entries with their ids), and remote entries that the document
// no longer names are removed, or emptied and refilled when they carry a built-in version.
// Malformed parts are logged and skipped. Only text elements enter the domain and
// application lists; "ipCache", "enabled", "version" and "remote" are never taken from it.
void UpdateBypassDomainsFromRemoteList(Json::Value& list, Json::Value& remote);
// Marks every remote entry "old".
void FlagOldRemoteEntries(Json::Value& list);
// Removes the remote entries (only those marked "old" with `old_only`); one that carries a
// built-in version is emptied to version 0 instead and refilled by PopulateStreamingDomains.
void ClearRemoteBypassEntries(Json::Value& list, bool old_only);
// Sets "enabled" back to "default" on every entry whose "default" is a bool.
void ResetDefaultBypassEntries(Json::Value& list);

}  // namespace brevanto

#endif  // APP_SETTINGS_BYPASS_DOMAIN_LISTS_H_
