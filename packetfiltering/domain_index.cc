/*
 * Turns a watch list into a label trie and answers names from it. Build files each selected domain
 * under its labels, last label first, and Lookup walks a name the same way, stopping at the first
 * entry whose exclusions let the name through.
 */
#include "packetfiltering/domain_index.h"

#include "packetfiltering/packetfilteringcommon.h"

namespace brevanto::packetfiltering {

void DomainIndex::Build(const std::vector<WatchlistEntry>& watchlist, MatchBehavior behavior) {
  root_.Clear();
  for (size_t i = 0; i < watchlist.size(); ++i) {
    const WatchlistEntry& entry = watchlist[i];
    const bool proxied = behavior == PROXIED;
    // One comparison serves both kinds: PROXIED keeps the enabled entries, WATCHED the disabled
    // ones.
    if (entry.enabled != proxied) continue;
    const std::vector<std::string>& domains = proxied ? entry.proxiedDomains : entry.watchedDomains;
    const std::vector<std::string>* exclusions = proxied ? &entry.excludedDomains : nullptr;
    for (const std::string& domain : domains) {
      // Going in list order puts the earliest entry first at a node shared by duplicates.
      root_.Insert(domain, TrieEntry{static_cast<uint32_t>(i), &domain, exclusions});
    }
  }
}

const DomainIndex::TrieEntry* DomainIndex::Lookup(const std::string& name) const {
  const DomainTrie<TrieEntry>* node = &root_;
  const TrieEntry* answer = nullptr;
  domaintrie::ForEachLabelFromLast(name, [&](std::string_view label) {
    // Stepping down before looking at entries leaves the root's own unread.
    node = node->Child(label);
    if (!node) return false;
    for (const TrieEntry& entry : node->entries) {
      bool excluded = false;
      if (entry.exclusions) {
        for (const std::string& exclusion : *entry.exclusions) {
          if (isFilteredDomainPreNormalized(exclusion, name)) {
            excluded = true;
            break;
          }
        }
      }
      // An excluded entry does not end the walk: later entries here, then longer suffixes, still
      // get their turn.
      if (!excluded) {
        answer = &entry;
        return false;
      }
    }
    return true;
  });
  return answer;
}

}  // namespace brevanto::packetfiltering
