#include "webrtc/session_history_store.h"

#include <atomic>

namespace brevanto {
namespace {

std::atomic<SessionHistoryStore::Lookup> g_lookup{nullptr};

}  // namespace

void SessionHistoryStore::SetLookup(Lookup lookup) { g_lookup.store(lookup); }

SessionHistoryStore* SessionHistoryStore::Open() {
  const Lookup lookup = g_lookup.load();
  return lookup ? lookup() : nullptr;
}

}  // namespace brevanto
