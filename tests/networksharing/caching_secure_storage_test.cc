// The sharing controller's token cache over the engine's secure store.

#include "networksharing/caching_secure_storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/memory_secure_storage.h"

namespace networksharing {
namespace {

// Counts the reads that reach the store beneath.
class CountingStore : public brevanto_test::MemorySecureStorage {
 public:
  // The count goes up before the base lookup, so a read of a record that does not exist counts
  // too. The check on "missing" depends on this.
  std::string getSecureStorage(const std::string& name) override {
    ++reads;
    return MemorySecureStorage::getSecureStorage(name);
  }
  std::atomic<int> reads{0};
};

TEST(CachingSecureStorageTest, ReadsOnceAndWritesThrough) {
  CountingStore store;
  store.setSecureStorage("netshare_authtoken_a", "first");
  CachingSecureStorage cache(&store);

  EXPECT_EQ(cache.getSecureStorage("netshare_authtoken_a"), "first");
  // Changes the record map directly, past both setSecureStorage methods, so the cache gets no
  // notice. A second read that went down to the store would return the new text.
  store.records["netshare_authtoken_a"] = "changed beneath";
  EXPECT_EQ(cache.getSecureStorage("netshare_authtoken_a"), "first") << "served from the cache";
  EXPECT_EQ(cache.getSecureStorage("missing"), "");
  EXPECT_EQ(cache.getSecureStorage("missing"), "");
  // One read for the token and one for "missing"; the repeated lookup of each adds nothing.
  EXPECT_EQ(store.reads.load(), 2) << "empty results are cached too";

  cache.setSecureStorage("netshare_authtoken_a", "");
  EXPECT_EQ(store.records.count("netshare_authtoken_a"), 0u) << "passed on to the store";
  EXPECT_EQ(cache.getSecureStorage("netshare_authtoken_a"), "");
  cache.setSecureStorage("missing", "now-there");
  EXPECT_EQ(cache.getSecureStorage("missing"), "now-there");
  // The count is still 2 after two writes and two more reads, so a write also replaces the cached
  // value, including a cached empty one.
  EXPECT_EQ(store.reads.load(), 2);

  Json::Value object(Json::objectValue);
  object["k"] = 1;
  cache.setSecureStorageObject("object", object);
  store.records["object"] = R"({"k":2})";
  EXPECT_EQ(cache.getSecureStorageObject("object")["k"].asInt(), 2) << "objects are not cached";
}

TEST(CachingSecureStorageTest, ThreadsSeeOneValuePerRecord) {
  CountingStore store;
  for (int i = 0; i < 50; ++i) store.setSecureStorage("record" + std::to_string(i), "value" + std::to_string(i));
  CachingSecureStorage cache(&store);
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 50; ++i) {
          if (cache.getSecureStorage("record" + std::to_string(i)) != "value" + std::to_string(i)) ++wrong;
        }
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  // Threads may miss the same record at the same moment, so up to one read per thread and record
  // is allowed, 200 in all. Without a cache there would be 4 * 20 * 50 = 4000.
  EXPECT_LE(store.reads.load(), 4 * 50);
}

}  // namespace
}  // namespace networksharing
