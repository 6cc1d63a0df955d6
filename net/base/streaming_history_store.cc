/*
 * Keeps the process-wide function through which callers reach the store, so Open returns null
 * until one has been set.
 */
#include "net/base/streaming_history_store.h"

#include <atomic>

namespace brevanto {
namespace {

std::atomic<StreamingHistoryStore::Lookup> g_lookup{nullptr};

}  // namespace

void StreamingHistoryStore::SetLookup(Lookup lookup) { g_lookup.store(lookup); }

StreamingHistoryStore* StreamingHistoryStore::Open() {
  const Lookup lookup = g_lookup.load();
  return lookup ? lookup() : nullptr;
}

}  // namespace brevanto
