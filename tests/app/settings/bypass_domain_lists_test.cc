// The bypass list: the built-in lists and their refill rules, the remote list merge with its
// vanished and taken-over entries, clear and reset, and stored or downloaded data of shapes
// that no code wrote.

#include "app/settings/bypass_domain_lists.h"

#include <gtest/gtest.h>

#include <json/reader.h>

#include <string>
#include <vector>

#include "support/json_text.h"
#include "support/log_capture.h"

namespace brevanto {
namespace {

using brevanto_test::ParseJson;

Json::Value Keys(std::initializer_list<const char*> names) {
  Json::Value keys(Json::arrayValue);
  for (const char* name : names) keys.append(name);
  return keys;
}

// The entry with "id" `id`, or null.
const Json::Value* FindById(const Json::Value& list, const std::string& id) {
  for (const Json::Value& entry : list) {
    if (entry.isObject() && entry.isMember("id") && entry["id"] == id) return &entry;
  }
  return nullptr;
}

Json::Value Populated() {
  Json::Value list(Json::arrayValue);
  PopulateStreamingDomains(list);
  return list;
}

bool Contains(const Json::Value& array, const Json::Value& value) {
  for (const Json::Value& element : array) {
    if (element == value) return true;
  }
  return false;
}

TEST(BypassBuiltinListsTest, FreshListHoldsTheBuiltInServicesInOrder) {
  const Json::Value list = Populated();
  // -1: the member is not written.
  struct Row {
    const char* title;
    const char* id;
    bool on;
    int version;
    int watched, proxied, applications;
  };
  const std::vector<Row> rows = {
      {"Netflix", "netflix", true, 4, 0, 8, 3},
      {"HBO", "hbo", true, 3, 3, 4, 3},
      {"Hulu", "hulu", true, 3, 3, 2, 1},
      {"Peacock", "peacock", true, 3, 2, 1, 1},
      {"Youtube TV", "youtubetv", true, 2, 1, 2, 2},
      {"Ring", "ring", true, 1, 1, 1, -1},
      {"VoLTE", "volte", true, 1, 0, 0, 1},
      {"Reliance Jio", "reliancejio", true, 1, 0, 0, 6},
      {"Microsoft Your Phone", "microsoftyourphone", true, 1, 0, 0, 1},
      {"Spectrum TV & Mobile", "spectrumtvmobile", true, 1, 0, 0, 2},
      {"Showtime", "showtime", true, 1, 0, 0, 2},
      {"Visual Voice Mail", "visualvoicemail", true, 1, 0, 0, 2},
      {"Android Auto", "androidauto", true, 1, 0, 0, 2},
      {"Tubi", "tubi", true, 1, 1, 2, 1},
      {"Hotstar", "hotstar", true, 1, 1, 2, 1},
      {"RCS Messaging", "rcs", true, 3, 0, 0, 4},
      {"Ubisoft Connect", "ubisoft", true, 1, 1, 1, 0},
      {"Apple Updates", "appleupdates", true, 4, 27, 27, -1},
      {"Tesla Updates", "tesla", false, 1, 2, 2, -1},
      {"Starlink", "starlink", true, 1, 1, 1, -1},
      {"Cox Contour TV", "coxcontour", true, 1, 0, 0, 1},
  };
  ASSERT_EQ(list.size(), rows.size());
  auto count = [](const Json::Value& entry, const char* key) {
    return entry.isMember(key) ? static_cast<int>(entry[key].size()) : -1;
  };
  for (Json::ArrayIndex i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const Json::Value& entry = list[i];
    EXPECT_EQ(entry["title"], row.title) << i;
    EXPECT_EQ(entry["id"], row.id) << i;
    EXPECT_EQ(entry["enabled"], row.on) << row.id;
    EXPECT_EQ(entry["default"], row.on) << row.id;
    EXPECT_EQ(entry["version"], row.version) << row.id;
    EXPECT_EQ(count(entry, "watchedDomains"), row.watched) << row.id;
    EXPECT_EQ(count(entry, "proxiedDomains"), row.proxied) << row.id;
    EXPECT_EQ(count(entry, "proxiedApplications"), row.applications) << row.id;
    for (const char* key : {"watchedDomains", "proxiedDomains", "proxiedApplications"}) {
      for (const Json::Value& value : entry[key]) EXPECT_TRUE(value.isString() && !value.asString().empty()) << row.id;
    }
    if (std::string(row.id) != "starlink") {
      EXPECT_FALSE(entry.isMember("ipCache")) << row.id;
      EXPECT_FALSE(entry.isMember("preferredIsps")) << row.id;
    }
  }
  EXPECT_EQ(FindById(list, "republicwireless"), nullptr);
}

TEST(BypassBuiltinListsTest, ListsRelateAsDescribed) {
  const Json::Value list = Populated();
  // The proxied domains hold every watched one (and for these, one more).
  for (const char* id : {"hbo", "youtubetv", "tubi", "hotstar", "ring", "ubisoft", "appleupdates", "tesla"}) {
    const Json::Value& entry = *FindById(list, id);
    for (const Json::Value& domain : entry["watchedDomains"]) EXPECT_TRUE(Contains(entry["proxiedDomains"], domain)) << id;
  }
  const Json::Value& hulu = *FindById(list, "hulu");
  int shared = 0;
  for (const Json::Value& domain : hulu["watchedDomains"]) shared += Contains(hulu["proxiedDomains"], domain);
  EXPECT_EQ(shared, 1);
  const Json::Value& peacock = *FindById(list, "peacock");
  const std::string parent = "." + peacock["proxiedDomains"][0].asString();
  for (const Json::Value& host : peacock["watchedDomains"]) {
    const std::string name = host.asString();
    EXPECT_TRUE(name.size() > parent.size() && name.compare(name.size() - parent.size(), parent.size(), parent) == 0)
        << name;
  }
  const Json::Value& starlink = *FindById(list, "starlink");
  EXPECT_EQ(starlink["preferredIsps"], ParseJson(R"(["Starlink"])"));
  ASSERT_EQ(starlink["ipCache"].size(), 1u);
  const std::string dish = starlink["watchedDomains"][0].asString();
  EXPECT_EQ(starlink["proxiedDomains"][0], dish);
  ASSERT_TRUE(starlink["ipCache"][dish].isString());
  EXPECT_EQ(starlink["ipCache"][dish].asString().rfind("192.168.", 0), 0u) << "the dish answers on a private address";
}

TEST(BypassBuiltinListsTest, PopulatingAgainChangesNothing) {
  Json::Value list = Populated();
  const Json::Value before = list;
  PopulateStreamingDomains(list);
  EXPECT_EQ(list, before);
}

TEST(BypassBuiltinListsTest, CurrentCompleteEntryKeepsUserEdits) {
  Json::Value list = ParseJson(R"([{"id":"netflix","title":"Netflix","enabled":false,"default":true,"version":4,
      "watchedDomains":["mine.example"],"proxiedDomains":["p.example"],"proxiedApplications":["a.example"]}])");
  const Json::Value before = list;
  UpdateNetflixDomains(list);
  EXPECT_EQ(list, before);

  // One checked list empty: everything the list writes is refilled; "enabled" stays.
  list[0]["proxiedApplications"] = Json::Value(Json::arrayValue);
  UpdateNetflixDomains(list);
  const Json::Value& entry = list[0];
  EXPECT_EQ(entry["version"], 4);
  EXPECT_EQ(entry["watchedDomains"], Json::Value(Json::arrayValue));
  EXPECT_EQ(entry["proxiedDomains"].size(), 8u);
  EXPECT_EQ(entry["proxiedApplications"].size(), 3u);
  EXPECT_EQ(entry["enabled"], false);
}

TEST(BypassBuiltinListsTest, OlderVersionIsRefilledButEnabledStays) {
  Json::Value list = ParseJson(R"([{"id":"hbo","title":"HBO","enabled":false,"default":true,"version":2,
      "watchedDomains":["w"],"proxiedDomains":["p"],"proxiedApplications":["a"],"excludedDomains":["x"]}])");
  UpdateHBODomains(list);
  EXPECT_EQ(list[0]["version"], 3);
  EXPECT_EQ(list[0]["watchedDomains"].size(), 3u);
  EXPECT_EQ(list[0]["enabled"], false);
  // Members the list does not write keep what they held.
  EXPECT_EQ(list[0]["excludedDomains"], ParseJson(R"(["x"])"));
}

TEST(BypassBuiltinListsTest, EntryWithoutIdIsAdoptedByTitle) {
  Json::Value list = ParseJson(R"([{"title":"Hulu","enabled":false,"default":false}])");
  UpdateHuluDomains(list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "hulu");
  EXPECT_EQ(list[0]["default"], false) << "an adopted entry keeps its default";
  EXPECT_EQ(list[0]["enabled"], false);
  EXPECT_EQ(list[0]["version"], 3) << "an entry without a version is always refilled";
  EXPECT_EQ(list[0]["proxiedDomains"].size(), 2u);
}

TEST(BypassBuiltinListsTest, ChangedDefaultNeverTouchesEnabled) {
  Json::Value list = ParseJson(R"([{"id":"tesla","title":"Tesla","enabled":true,"default":true,"version":1,
      "watchedDomains":["w"],"proxiedDomains":["p"]}])");
  UpdateTeslaDomains(list);
  EXPECT_EQ(list[0]["default"], false);
  EXPECT_EQ(list[0]["enabled"], true);
  EXPECT_EQ(list[0]["title"], "Tesla Updates");
  EXPECT_EQ(list[0]["watchedDomains"], ParseJson(R"(["w"])")) << "current and complete: not refilled";
}

TEST(BypassBuiltinListsTest, AmazonEntriesGoUnlessRemote) {
  Json::Value list = ParseJson(R"([{"title":"Amazon Prime"},{"title":"Amazon","remote":false},
      {"title":"Amazon","remote":true},{"title":"Amazon Music"}])");
  UpdateAmazonDomains(list);
  EXPECT_EQ(list, ParseJson(R"([{"title":"Amazon","remote":true},{"title":"Amazon Music"}])"));
  removeValueFor("Amazon", list, false);
  EXPECT_EQ(list, ParseJson(R"([{"title":"Amazon Music"}])"));
}

TEST(BypassBuiltinListsTest, ShouldUpdateDecides) {
  struct Case {
    const char* entry;
    int version;
    bool update;
  };
  const Json::Value keys = Keys({"watchedDomains", "ipCache"});
  for (const Case& c : std::vector<Case>{
           {R"({"watchedDomains":["a"],"ipCache":{"h":"1.2.3.4"}})", 1, true},
           {R"({"version":null,"watchedDomains":["a"],"ipCache":{"h":"1"}})", 1, true},
           {R"({"version":0,"watchedDomains":["a"],"ipCache":{"h":"1"}})", 1, true},
           {R"({"version":1,"watchedDomains":["a"],"ipCache":{"h":"1"}})", 1, false},
           {R"({"version":7,"watchedDomains":["a"],"ipCache":{"h":"1"}})", 1, false},
           {R"({"version":"9","watchedDomains":["a"],"ipCache":{"h":"1"}})", 1, true},
           {R"({"version":1.5,"watchedDomains":["a"],"ipCache":{"h":"1"}})", 1, true},
           {R"({"version":true,"watchedDomains":["a"],"ipCache":{"h":"1"}})", 1, true},
           {R"({"version":1,"ipCache":{"h":"1"}})", 1, true},
           {R"({"version":1,"watchedDomains":[],"ipCache":{"h":"1"}})", 1, true},
           {R"({"version":1,"watchedDomains":["a"],"ipCache":{}})", 1, true},
           {R"({"version":1,"watchedDomains":"a","ipCache":{"h":"1"}})", 1, true},
       }) {
    EXPECT_EQ(ShouldUpdate(ParseJson(c.entry), c.version, keys), c.update) << c.entry;
  }
}

TEST(BypassBuiltinListsTest, GetOrCreateMatchesByIdThenByTitle) {
  struct Case {
    const char* what;
    const char* list;
    const char* after;   // the whole list afterwards
    int index;           // the entry returned
  };
  for (const Case& c : std::vector<Case>{
           {"id match renames and sets the default", R"([{"id":"x","title":"Old","enabled":false}])",
            R"([{"id":"x","title":"X","enabled":false,"default":true}])", 0},
           {"default of the wrong kind is replaced", R"([{"id":"x","title":"X","default":"yes"}])",
            R"([{"id":"x","title":"X","default":true}])", 0},
           {"first match wins", R"([{"title":"X"},{"id":"x","title":"X","default":true}])",
            R"([{"title":"X","id":"x"},{"id":"x","title":"X","default":true}])", 0},
           {"an entry with another id never matches by title", R"([{"id":"y","title":"X"}])",
            R"([{"id":"y","title":"X"},{"id":"x","title":"X","enabled":true,"default":true}])", 1},
           {"an id that is no text never matches", R"([{"id":7,"title":"X"}])",
            R"([{"id":7,"title":"X"},{"id":"x","title":"X","enabled":true,"default":true}])", 1},
           {"a title that is no text never matches", R"([{"title":["X"]}])",
            R"([{"title":["X"]},{"id":"x","title":"X","enabled":true,"default":true}])", 1},
           {"entries that are no objects are skipped", R"([3,"x",null])",
            R"([3,"x",null,{"id":"x","title":"X","enabled":true,"default":true}])", 3},
       }) {
    Json::Value list = ParseJson(c.list);
    Json::Value& entry = getOrCreateValueFor("X", "x", list, true);
    EXPECT_EQ(&entry, &list[c.index]) << c.what;
    EXPECT_EQ(list, ParseJson(c.after)) << c.what;
  }
}

// A remote list with one category of two applications.
constexpr char kRemote[] = R"({"url":"https://lists.example/bypass.json","categories":[
  {"id":"c1","displayName":"Video","bypassByDefault":true,"applications":[
    {"id":"flix","displayName":"Flix","domains":["flix.example","cdn.flix.example"],
     "applications":["com.flix.app"],"excludedDomains":["ads.flix.example"],"website":"https://flix.example"},
    {"id":"talk","displayName":"Talk","domains":["talk.example"],"bypassByDefault":false}]}]})";

TEST(BypassRemoteListTest, ApplicationsBecomeRemoteEntries) {
  Json::Value list(Json::arrayValue);
  Json::Value remote = ParseJson(kRemote);
  UpdateBypassDomainsFromRemoteList(list, remote);
  const Json::Value* flix = FindById(list, "flix");
  const Json::Value* talk = FindById(list, "talk");
  ASSERT_TRUE(flix && talk);
  EXPECT_EQ(*flix, ParseJson(R"({"id":"flix","title":"Flix","enabled":true,"default":true,"remote":true,
      "website":"https://flix.example","categoryId":"c1","categoryName":"Video",
      "watchedDomains":["flix.example","cdn.flix.example"],"proxiedDomains":["flix.example","cdn.flix.example"],
      "proxiedApplications":["com.flix.app"],"excludedDomains":["ads.flix.example"]})"));
  EXPECT_EQ((*talk)["enabled"], false) << "the application's default overrides the category's";
  EXPECT_EQ((*talk)["proxiedApplications"], Json::Value(Json::arrayValue));
  EXPECT_FALSE(talk->isMember("excludedDomains"));
  // The merge ends with the built-in lists in place.
  EXPECT_EQ(list.size(), 23u);
}

TEST(BypassRemoteListTest, VanishedEntryIsRemovedAtTheNextMerge) {
  Json::Value list = Populated();
  Json::Value remote = ParseJson(kRemote);
  UpdateBypassDomainsFromRemoteList(list, remote);
  Json::Value next = ParseJson(R"({"categories":[{"id":"c1","displayName":"Video","applications":[
      {"id":"talk","displayName":"Talk","domains":["talk.example"]}]}]})");
  UpdateBypassDomainsFromRemoteList(list, next);
  EXPECT_EQ(FindById(list, "flix"), nullptr);
  ASSERT_NE(FindById(list, "talk"), nullptr);
  EXPECT_FALSE(FindById(list, "talk")->isMember("old"));
  EXPECT_EQ(list.size(), 22u);
}

TEST(BypassRemoteListTest, TakenOverBuiltInEntry) {
  struct Case {
    const char* what;
    const char* applications;  // the remote application's "applications"
    bool remote_domains_stay;
  };
  for (const Case& c : std::vector<Case>{
           {"every checked list filled", R"(["com.remote.flix"])", true},
           {"a checked list left empty", "[]", false},
       }) {
    Json::Value list = Populated();
    Json::Value remote = ParseJson(std::string(R"({"categories":[{"id":"c","displayName":"V","applications":[
        {"id":"netflix","displayName":"Netflix Remote","domains":["remote.example"],"applications":)") +
                               c.applications + "}]}]}");
    UpdateBypassDomainsFromRemoteList(list, remote);
    const Json::Value& entry = *FindById(list, "netflix");
    EXPECT_EQ(entry["title"], "Netflix") << c.what;
    EXPECT_EQ(entry["remote"], true) << c.what;
    EXPECT_EQ(entry["version"], 4) << c.what;
    EXPECT_EQ(Contains(entry["proxiedDomains"], "remote.example"), c.remote_domains_stay) << c.what;
    EXPECT_EQ(entry["proxiedApplications"].size(), c.remote_domains_stay ? 1u : 3u) << c.what;
    EXPECT_EQ(list.size(), 21u) << c.what;

    // Gone from the next list: emptied and refilled from the built-in list, kept in place.
    Json::Value empty = ParseJson(R"({"categories":[]})");
    UpdateBypassDomainsFromRemoteList(list, empty);
    const Json::Value& after = *FindById(list, "netflix");
    EXPECT_EQ(&after, &list[0]) << c.what;
    EXPECT_EQ(after["version"], 4) << c.what;
    EXPECT_FALSE(Contains(after["proxiedDomains"], "remote.example")) << c.what;
    EXPECT_EQ(after["proxiedDomains"].size(), 8u) << c.what;
  }
}

TEST(BypassRemoteListTest, AddressHintsComeOnlyFromBuiltInLists) {
  Json::Value list = Populated();
  const Json::Value builtin_cache = (*FindById(list, "starlink"))["ipCache"];
  Json::Value remote = ParseJson(R"({"categories":[{"id":"c","displayName":"V","applications":[
      {"id":"starlink","displayName":"Dish","domains":["dish.example"],"ipCache":{"dish.example":"203.0.113.9"},
       "enabled":false,"version":99,"remote":false,"preferredIsps":["Other"]},
      {"id":"newsvc","displayName":"New","domains":["new.example"],"ipCache":{"new.example":"203.0.113.8"},
       "enabled":true,"version":5,"remote":false,"bypassByDefault":false}]}]})");
  UpdateBypassDomainsFromRemoteList(list, remote);
  const Json::Value& starlink = *FindById(list, "starlink");
  EXPECT_EQ(starlink["ipCache"], builtin_cache);
  EXPECT_EQ(starlink["enabled"], true);
  EXPECT_EQ(starlink["remote"], true);
  EXPECT_EQ(starlink["version"], 1);
  EXPECT_EQ(starlink["preferredIsps"], ParseJson(R"(["Starlink"])"));
  const Json::Value& added = *FindById(list, "newsvc");
  EXPECT_FALSE(added.isMember("ipCache"));
  EXPECT_FALSE(added.isMember("version"));
  EXPECT_EQ(added["enabled"], false);
  EXPECT_EQ(added["remote"], true);
}

TEST(BypassRemoteListTest, OnlyTextsEnterTheLists) {
  Json::Value list(Json::arrayValue);
  Json::Value remote = ParseJson(R"({"categories":[{"id":"c","displayName":"V","applications":[
      {"id":"x","displayName":"X","domains":[1,"x.example",{"a":1},null,["y"]],
       "applications":[true,"com.x"],"excludedDomains":[{},"ex.example"]}]}]})");
  UpdateBypassDomainsFromRemoteList(list, remote);
  const Json::Value& entry = *FindById(list, "x");
  EXPECT_EQ(entry["watchedDomains"], ParseJson(R"(["x.example"])"));
  EXPECT_EQ(entry["proxiedDomains"], ParseJson(R"(["x.example"])"));
  EXPECT_EQ(entry["proxiedApplications"], ParseJson(R"(["com.x"])"));
  EXPECT_EQ(entry["excludedDomains"], ParseJson(R"(["ex.example"])"));
}

TEST(BypassRemoteListTest, DocumentsThatStopTheMerge) {
  struct Case {
    const char* remote;
    const char* log;
    bool marks_old;
  };
  for (const Case& c : std::vector<Case>{
           {"[1,2]", "Remote list is not an object", false},
           {R"({"url":"u"})", "Unable to parse remote domain list, missing categories field", false},
           {R"({"categories":"all"})", "Unable to parse remote domain list, categories field is not an array", true},
       }) {
    Json::Value list = ParseJson(R"([{"id":"r","title":"R","remote":true},{"id":"l","title":"L"}])");
    Json::Value remote = ParseJson(c.remote);
    brevanto_test::LogCapture log(rtc::LS_ERROR);
    UpdateBypassDomainsFromRemoteList(list, remote);
    EXPECT_EQ(log.Count(c.log), 1u) << c.remote;
    Json::Value expected = ParseJson(R"([{"id":"r","title":"R","remote":true},{"id":"l","title":"L"}])");
    if (c.marks_old) expected[0]["old"] = true;
    EXPECT_EQ(list, expected) << c.remote;
  }
}

TEST(BypassRemoteListTest, BadCategoriesAndApplicationsAreSkipped) {
  Json::Value list(Json::arrayValue);
  Json::Value remote = ParseJson(R"({"categories":[
      7,
      {"displayName":"No applications"},
      {"id":"c","displayName":"Bad applications","applications":{"a":1}},
      {"applications":[
         "text",
         {"displayName":"No id","domains":[]},
         {"id":"noname","domains":[]},
         {"id":"nodomains","displayName":"No domains"},
         {"id":["x"],"displayName":"Id of the wrong kind","domains":[]},
         {"id":"badname","displayName":{"n":1},"domains":[]},
         {"id":"baddomains","displayName":"Bad domains","domains":"x.example"},
         {"id":"ok","displayName":"Ok","domains":["ok.example"],"bypassByDefault":"yes"}]}]})");
  brevanto_test::LogCapture log(rtc::LS_ERROR);
  UpdateBypassDomainsFromRemoteList(list, remote);
  for (const char* line : {"Unable to parse category entry in remote domain list, not an object 7",
                           "Category missing id field", "Category missing displayName field",
                           "Unable to parse category \"No applications\", missing applications field",
                           "Unable to parse applications, is not an array: ",
                           "Unable to parse application entry in category, not an object: \"text\"",
                           "Application missing id field, skipping", "Application missing displayName field, skipping",
                           "Application missing domains field, skipping"}) {
    EXPECT_GE(log.Count(line), 1u) << line;
  }
  int remote_entries = 0;
  for (const Json::Value& entry : list) remote_entries += entry.isMember("remote");
  EXPECT_EQ(remote_entries, 1);
  const Json::Value* ok = FindById(list, "ok");
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ((*ok)["default"], false) << "a default that is no bool is ignored";
  EXPECT_FALSE(ok->isMember("categoryId"));
}

TEST(BypassRemoteListTest, ClearRemovesOrEmptiesRemoteEntries) {
  Json::Value list = Populated();
  Json::Value remote = ParseJson(R"({"categories":[{"id":"c","displayName":"V","applications":[
      {"id":"flix","displayName":"Flix","domains":["flix.example"]},
      {"id":"ring","displayName":"Ring","domains":["remote-ring.example"]}]}]})");
  UpdateBypassDomainsFromRemoteList(list, remote);
  ASSERT_EQ((*FindById(list, "ring"))["proxiedDomains"], ParseJson(R"(["remote-ring.example"])"));

  // Not marked old: old-only leaves them.
  Json::Value unchanged = list;
  ClearRemoteBypassEntries(unchanged, true);
  EXPECT_EQ(unchanged, list);

  ClearRemoteBypassEntries(list, false);
  EXPECT_EQ(FindById(list, "flix"), nullptr);
  const Json::Value& ring = *FindById(list, "ring");
  EXPECT_EQ(ring["version"], 1);
  EXPECT_EQ(ring["proxiedDomains"], ParseJson(R"(["ring.com"])"));
  EXPECT_EQ(ring["excludedDomains"], Json::Value(Json::arrayValue));
  EXPECT_EQ(ring["remote"], true);
  EXPECT_EQ(list.size(), 21u);
}

TEST(BypassRemoteListTest, ResetSetsEnabledToDefault) {
  Json::Value list = ParseJson(R"([{"id":"a","enabled":false,"default":true},{"id":"b","enabled":true,"default":false},
      {"id":"c","enabled":false},{"id":"d","enabled":false,"default":"true"},5])");
  brevanto_test::LogCapture log(rtc::LS_INFO);
  ResetDefaultBypassEntries(list);
  EXPECT_EQ(list, ParseJson(R"([{"id":"a","enabled":true,"default":true},{"id":"b","enabled":false,"default":false},
      {"id":"c","enabled":false},{"id":"d","enabled":false,"default":"true"},5])"));
  EXPECT_EQ(log.Count("NOT Resetting entry: "), 3u);
  EXPECT_EQ(log.Count("Resetting entry: "), 5u);
}

TEST(BypassRemoteListTest, HostileShapesNeverThrow) {
  const std::vector<const char*> lists = {
      "null", "{}", R"({"id":"netflix"})", "\"text\"", "12", "[]",
      R"([1,"x",null,[],true,{"id":{"a":1},"title":[1],"default":"x","version":"4","remote":"yes","old":1}])",
      R"([{"id":"netflix","title":7,"default":null,"version":-3,"watchedDomains":"x","proxiedDomains":{},
          "proxiedApplications":5,"remote":true}])",
  };
  const std::vector<const char*> remotes = {
      "null", "[]", "\"x\"", "{}", R"({"categories":null})", R"({"categories":{}})",
      R"({"categories":[null,[],{"applications":null},{"applications":[null,{"id":null,"displayName":null,"domains":null}]}]})",
      R"({"categories":[{"id":{},"displayName":[],"bypassByDefault":"x","applications":[
          {"id":"netflix","displayName":"N","domains":[[],{}],"applications":"x","excludedDomains":7,
           "bypassByDefault":3,"website":{"w":1}}]}]})",
  };
  for (const char* list_text : lists) {
    const Json::Value stored = ParseJson(list_text);
    for (const char* remote_text : remotes) {
      Json::Value list = stored;
      Json::Value remote = ParseJson(remote_text);
      EXPECT_NO_THROW({
        PopulateStreamingDomains(list);
        UpdateBypassDomainsFromRemoteList(list, remote);
        FlagOldRemoteEntries(list);
        ClearRemoteBypassEntries(list, true);
        ClearRemoteBypassEntries(list, false);
        ResetDefaultBypassEntries(list);
        removeValueFor("Netflix", list, true);
        ShouldUpdate(list, 1, remote);
      }) << list_text << " / " << remote_text;
      if (stored.isArray() || stored.isNull()) {
        // Entries that are no objects stay where and as they were.
        for (Json::ArrayIndex i = 0; stored.isArray() && i < stored.size() && !stored[i].isObject(); ++i) {
          EXPECT_EQ(list[i], stored[i]) << list_text;
        }
      } else {
        EXPECT_EQ(list, stored) << "a list that is no array is left as it is: " << list_text;
      }
    }
  }
}

}  // namespace
}  // namespace brevanto
