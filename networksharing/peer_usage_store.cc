/*
 * Keeps one process-wide, atomically stored lookup function through which Open finds the usage
 * store, or null without one.
 */
#include "networksharing/peer_usage_store.h"

#include <atomic>

namespace brevanto {
namespace {

std::atomic<PeerUsageStore::Lookup> g_lookup{nullptr};

}  // namespace

void PeerUsageStore::SetLookup(Lookup lookup) { g_lookup.store(lookup); }

PeerUsageStore* PeerUsageStore::Open() {
  const Lookup lookup = g_lookup.load();
  return lookup ? lookup() : nullptr;
}

}  // namespace brevanto
