#include "urlfetcher/shareable_curl_multi.h"

namespace brevanto {

ShareableCurlMulti& ShareableCurlMulti::Shared() {
  thread_local ShareableCurlMulti shared;
  return shared;
}

ShareableCurlMulti::~ShareableCurlMulti() { reset(); }

CURLM* ShareableCurlMulti::GetOrCreateMulti() {
  if (multi == nullptr) multi = curl_multi_init();
  return multi;
}

SockAllocationInfo* ShareableCurlMulti::AddSockInfo(std::unique_ptr<SockAllocationInfo> info) {
  sockInfos.push_back(std::move(info));
  return sockInfos.back().get();
}

void ShareableCurlMulti::reset() {
  // The multi handle goes first: closing its cached connections runs the close hooks, which
  // are handed the socket records.
  if (multi != nullptr) {
    curl_multi_cleanup(multi);
    multi = nullptr;
  }
  sockInfos.clear();
}

}  // namespace brevanto
