#ifndef PACKETFILTERING_DOMAIN_INDEX_H_
#define PACKETFILTERING_DOMAIN_INDEX_H_

// The local proxy's domain watch list and the label trie that finds, for a name, the entry
// that lists its shortest suffix, without walking the list. Values without locks: the
// local-proxy filter guards them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brevanto {

namespace domaintrie {

// Calls `visit(label)` for each label of `domain` from the last to the first, until it
// returns false. Labels are split at "."; a leading "." ends the walk without an empty first
// label, while a trailing "." or two dots in a row give empty labels. An empty domain has no
// labels.
template <typename Visit>
void ForEachLabelFromLast(std::string_view domain, Visit&& visit) {
  if (domain.empty()) return;
  size_t end = domain.size();
  for (;;) {
    size_t start = end;
    while (start > 0 && domain[start - 1] != '.') --start;
    if (!visit(domain.substr(start, end - start))) return;
    if (start <= 1) return;  // that was the first label, or only a leading "." precedes it
    end = start - 1;
  }
}

struct LabelHash {
  using is_transparent = void;
  size_t operator()(std::string_view label) const { return std::hash<std::string_view>{}(label); }
};

}  // namespace domaintrie

// One node of a label trie over domain names: the root holds the top-level labels.
template <typename Entry>
struct DomainTrie {
  std::unordered_map<std::string, std::unique_ptr<DomainTrie>, domaintrie::LabelHash, std::equal_to<>> children;
  std::vector<Entry> entries;

  // Appends `entry` to the node of `domain` (the root for an empty domain), making the nodes
  // on the way.
  void Insert(std::string_view domain, Entry entry) {
    DomainTrie* node = this;
    domaintrie::ForEachLabelFromLast(domain, [&node](std::string_view label) {
      auto found = node->children.find(label);
      if (found == node->children.end()) {
        found = node->children.emplace(std::string(label), std::make_unique<DomainTrie>()).first;
      }
      node = found->second.get();
      return true;
    });
    node->entries.push_back(std::move(entry));
  }

  // The child for `label`; nullptr when there is none.
  const DomainTrie* Child(std::string_view label) const {
    auto found = children.find(label);
    return found == children.end() ? nullptr : found->second.get();
  }

  void Clear() {
    children.clear();
    entries.clear();
  }
};

namespace packetfiltering {

// One service of the domain watch list.
struct WatchlistEntry {
  bool enabled = false;  // the service's traffic is proxied
  std::string title;     // what the watch signals carry
  std::vector<std::string> proxiedDomains;       // lower case; proxied while enabled
  std::vector<std::string> watchedDomains;       // lower case; signalled while disabled
  std::vector<std::string> excludedDomains;      // lower case; exceptions to proxiedDomains
  std::vector<std::string> proxiedApplications;  // identifier endings; signalled while disabled
  std::vector<std::string> preferredIsps;        // ISP names of the networks the proxy should use
};

// The watch list's domains of one kind in a label trie. Its entries point into the watch list
// it was built from, so it must be rebuilt whenever that list is replaced.
class DomainIndex {
 public:
  enum MatchBehavior : uint8_t {
    PROXIED = 0,  // enabled entries, their proxiedDomains, with their exclusions
    WATCHED = 1,  // disabled entries, their watchedDomains, without exclusions
  };

  struct TrieEntry {
    uint32_t position = 0;                                  // of the entry in the watch list
    const std::string* domain = nullptr;                    // the listed domain
    const std::vector<std::string>* exclusions = nullptr;  // the entry's excludedDomains, or none
  };

  // Replaces the index with the domains that `behavior` selects from `watchlist`.
  void Build(const std::vector<WatchlistEntry>& watchlist, MatchBehavior behavior);
  // The entry for a lower-case `name`: the one listing its shortest suffix (the name itself or
  // what follows one of its dots), the earliest at a node, skipping entries that exclude the
  // name; nullptr when none. An empty listed domain matches no name.
  const TrieEntry* Lookup(const std::string& name) const;

 private:
  DomainTrie<TrieEntry> root_;
};

}  // namespace packetfiltering
}  // namespace brevanto

#endif  // PACKETFILTERING_DOMAIN_INDEX_H_
