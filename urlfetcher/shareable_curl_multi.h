#ifndef URLFETCHER_SHAREABLE_CURL_MULTI_H_
#define URLFETCHER_SHAREABLE_CURL_MULTI_H_

#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

namespace brevanto {

// What the socket hooks of one interface-bound transfer need: the interface every socket of
// the transfer is bound to, the last socket opened for it (-1 until then) and the request's
// tag for log lines. Lives until its thread's ShareableCurlMulti is reset, because libcurl
// may keep the transfer's connection (and call its hooks) after the transfer is gone.
struct SockAllocationInfo {
  std::string interfaceName;
  int fd = -1;
  std::string tag;
};

// The libcurl multi handle of the calling thread, shared by every request that thread
// carries out so that connections are kept between requests, together with the socket
// records of its bound transfers. One per thread; never touched by another thread.
class ShareableCurlMulti {
 public:
  // The calling thread's record, made empty on first use and destroyed with the thread.
  static ShareableCurlMulti& Shared();

  ShareableCurlMulti() = default;
  // Releases what reset() releases, so that a thread that ends leaves nothing behind.
  ~ShareableCurlMulti();
  ShareableCurlMulti(const ShareableCurlMulti&) = delete;
  ShareableCurlMulti& operator=(const ShareableCurlMulti&) = delete;

  // The multi handle, made on first use; null only when libcurl cannot make one.
  CURLM* GetOrCreateMulti();
  // Takes ownership of `info` and returns it.
  SockAllocationInfo* AddSockInfo(std::unique_ptr<SockAllocationInfo> info);
  // Cleans up the multi handle (closing every cached connection) and then frees every
  // socket record.
  void reset();

  // Null until first use.
  CURLM* multi = nullptr;
  std::vector<std::unique_ptr<SockAllocationInfo>> sockInfos;
};

}  // namespace brevanto

#endif  // URLFETCHER_SHAREABLE_CURL_MULTI_H_
