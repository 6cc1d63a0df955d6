// The watch list's label trie: how listed domains are split into labels, which entry answers a
// name, and exclusions.

#include "packetfiltering/domain_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brevanto::packetfiltering {
namespace {

// The labels of `domain` as Insert walks them, last first.
std::vector<std::string> Labels(const std::string& domain) {
  // Collects copies, because the callback only receives string_views and the expected lists are
  // compared after the walk has ended.
  std::vector<std::string> labels;
  domaintrie::ForEachLabelFromLast(domain, [&labels](std::string_view label) {
    labels.emplace_back(label);
    // Returning true lets the walk go on to the next label, which the complete lists expected
    // below depend on.
    return true;
  });
  return labels;
}

// The expected lists fit a walk that takes what follows the last dot, goes on with what stands
// before that dot, and ends when nothing is left. So "a..b" gives "b", then an empty label, then
// "a", while ".." gives two empty labels and the empty text gives none.
TEST(DomainTrieTest, LabelsFromTheLast) {
  struct Case {
    std::string domain;
    std::vector<std::string> labels;
  };
  for (const Case& c : std::vector<Case>{
           {"video.example.com", {"com", "example", "video"}},
           {".example.com", {"com", "example"}},  // a leading dot adds no empty label
           {"example.com.", {"", "com", "example"}},
           {"a..b", {"b", "", "a"}},
           {"com", {"com"}},
           {".", {""}},
           {"..", {"", ""}},
           {"", {}},
       }) {
    EXPECT_EQ(Labels(c.domain), c.labels) << "'" << c.domain << "'";
  }
}

// The first two inserts walk the same labels, "com" then "example", and so share one node. The
// fourth starts with the empty label of its trailing dot and takes a separate branch. The empty
// domain has no label to walk, so its value stays at the root.
TEST(DomainTrieTest, InsertSharesNodesAndKeepsEntryOrder) {
  DomainTrie<int> root;
  root.Insert("example.com", 1);
  root.Insert(".example.com", 2);
  root.Insert("video.example.com", 3);
  root.Insert("example.com.", 4);
  root.Insert("", 5);

  EXPECT_EQ(root.entries, std::vector<int>{5});
  ASSERT_EQ(root.children.size(), 2u);  // "com" and ""
  const DomainTrie<int>* example = root.Child("com")->Child("example");
  ASSERT_NE(example, nullptr);
  // Values at a node stay in the order of insertion. Lookup relies on this when it prefers the
  // earliest entry of a node.
  EXPECT_EQ(example->entries, (std::vector<int>{1, 2}));
  EXPECT_EQ(example->Child("video")->entries, std::vector<int>{3});
  EXPECT_EQ(root.Child("")->Child("com")->Child("example")->entries, std::vector<int>{4});
}

// Builds an entry that the PROXIED index takes in. The flag has to be set because a default entry
// is disabled and that index leaves disabled entries out.
WatchlistEntry Proxied(std::vector<std::string> domains, std::vector<std::string> excluded = {}) {
  WatchlistEntry entry;
  entry.enabled = true;
  entry.proxiedDomains = std::move(domains);
  entry.excludedDomains = std::move(excluded);
  return entry;
}

// Lookup walks the name from its last label and stops at the first node with an entry that does
// not exclude the name, so "example.com" answers before "video.example.com". When entry 0 lists
// "example.com" but excludes "ads.example.com", the name "x.ads.example.com" passes that node and
// is answered one label deeper by entry 1.
TEST(DomainIndexTest, Lookups) {
  struct Case {
    const char* what;
    std::vector<WatchlistEntry> list;
    std::string name;
    // Index of the answering entry in `list`, counted from 0.
    int position;  // -1: not found
    // The domain as it was listed, dots included: ".example.com" comes back with its leading dot.
    // It is not read when the position is -1.
    std::string domain;
  };
  const std::vector<Case> cases = {
      {"the listed domain itself", {Proxied({"example.com"})}, "example.com", 0, "example.com"},
      {"a subdomain", {Proxied({"example.com"})}, "a.b.example.com", 0, "example.com"},
      {"a look-alike", {Proxied({"example.com"})}, "badexample.com", -1, ""},
      {"a parent of the listed domain", {Proxied({"video.example.com"})}, "example.com", -1, ""},
      {"the top-level label alone", {Proxied({"example.com"})}, "com", -1, ""},
      {"a listed leading dot", {Proxied({".example.com"})}, "example.com", 0, ".example.com"},
      {"a name with a leading dot", {Proxied({"example.com"})}, ".example.com", 0, "example.com"},
      {"a listed trailing dot does not match without it", {Proxied({"example.com."})}, "example.com", -1, ""},
      {"a listed trailing dot matches with it", {Proxied({"example.com."})}, "a.example.com.", 0, "example.com."},
      {"a name's trailing dot does not match without it", {Proxied({"example.com"})}, "example.com.", -1, ""},
      {"an empty label in the middle", {Proxied({"a..b"})}, "x.a..b", 0, "a..b"},
      {"an empty label is a label of its own", {Proxied({"a..b"})}, "a.b", -1, ""},
      {"the root's entries are never tried", {Proxied({""})}, "example.com", -1, ""},
      {"an empty name", {Proxied({""})}, "", -1, ""},
      {"the shortest listed suffix wins",
       {Proxied({"video.example.com"}), Proxied({"example.com"})},
       "video.example.com",
       1,
       "example.com"},
      {"the earliest entry at a node wins", {Proxied({"x.org"}), Proxied({"example.com"}), Proxied({"example.com"})},
       "example.com", 1, "example.com"},
      {"the earliest domain within an entry", {Proxied({"example.com", ".example.com"})}, "example.com", 0,
       "example.com"},
      {"an exclusion skips its entry", {Proxied({"example.com"}, {"ads.example.com"})}, "ads.example.com", -1, ""},
      {"an exclusion covers its subdomains", {Proxied({"example.com"}, {"ads.example.com"})}, "x.ads.example.com", -1,
       ""},
      {"an exclusion leaves look-alikes", {Proxied({"example.com"}, {"ads.example.com"})}, "badads.example.com", 0,
       "example.com"},
      {"an excluded name answers from a later entry",
       {Proxied({"example.com"}, {"ads.example.com"}), Proxied({"ads.example.com"})},
       "x.ads.example.com",
       1,
       "ads.example.com"},
      {"a later entry at the same node answers when the first excludes",
       {Proxied({"example.com"}, {"ads.example.com"}), Proxied({"example.com"})},
       "ads.example.com",
       1,
       "example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DomainIndex index;
    index.Build(c.list, DomainIndex::PROXIED);
    const DomainIndex::TrieEntry* answer = index.Lookup(c.name);
    if (c.position < 0) {
      EXPECT_EQ(answer, nullptr);
      // A miss has no answer to look into, so the checks of its fields are skipped.
      continue;
    }
    ASSERT_NE(answer, nullptr);
    // The cast cannot wrap, because negative positions have left the loop body above.
    EXPECT_EQ(answer->position, static_cast<uint32_t>(c.position));
    EXPECT_EQ(*answer->domain, c.domain);
  }
}

// PROXIED indexes the proxied domains of enabled entries together with their exclusions, and
// WATCHED the watched domains of disabled ones. A watched domain of an enabled entry and a proxied
// domain of a disabled entry are therefore found in neither index.
TEST(DomainIndexTest, BehaviourSelectsEntriesAndLists) {
  WatchlistEntry enabled = Proxied({"on.example"}, {"x.on.example"});
  enabled.watchedDomains = {"on-watched.example"};
  WatchlistEntry disabled;
  disabled.proxiedDomains = {"off.example"};
  disabled.watchedDomains = {"off-watched.example"};
  disabled.excludedDomains = {"x.off-watched.example"};
  const std::vector<WatchlistEntry> list = {enabled, disabled};

  DomainIndex proxied, watched;
  proxied.Build(list, DomainIndex::PROXIED);
  watched.Build(list, DomainIndex::WATCHED);
  EXPECT_NE(proxied.Lookup("on.example"), nullptr);
  EXPECT_EQ(proxied.Lookup("x.on.example"), nullptr);
  EXPECT_EQ(proxied.Lookup("off.example"), nullptr);
  EXPECT_EQ(proxied.Lookup("on-watched.example"), nullptr);
  EXPECT_EQ(watched.Lookup("on-watched.example"), nullptr);
  EXPECT_EQ(watched.Lookup("off.example"), nullptr);
  // The watched index knows no exclusions.
  const DomainIndex::TrieEntry* answer = watched.Lookup("x.off-watched.example");
  ASSERT_NE(answer, nullptr);
  // Positions count through the whole list, entries left out included: the enabled entry 0 adds
  // nothing to this index, yet the disabled one still answers as 1.
  EXPECT_EQ(answer->position, 1u);
  EXPECT_EQ(answer->exclusions, nullptr);

  // A rebuild forgets what the index held.
  proxied.Build({}, DomainIndex::PROXIED);
  EXPECT_EQ(proxied.Lookup("on.example"), nullptr);
}

}  // namespace
}  // namespace brevanto::packetfiltering
