#ifndef DESKTOP_NEWS_NEWS_FETCHER_H_
#define DESKTOP_NEWS_NEWS_FETCHER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brevanto::desktop {

// An error as the news code reports it: a domain text and a code.
struct NewsError {
  std::string domain;
  int64_t code = 0;
  // A sentence for the user; empty: a generic one made from the domain and the code.
  std::string localizedText;

  // "Error Domain=<domain> Code=<code>", and the sentence when there is one.
  std::string description() const;
  std::string localizedDescription() const;
};

// Transfer error codes, as the web-loading layer of other platforms numbers them, so that
// the retry rule and the logs read alike everywhere.
inline constexpr char kUrlErrorDomain[] = "NSURLErrorDomain";
inline constexpr int64_t kUrlErrorUnknown = -1;
inline constexpr int64_t kUrlErrorCancelled = -999;
inline constexpr int64_t kUrlErrorBadUrl = -1000;
inline constexpr int64_t kUrlErrorTimedOut = -1001;
inline constexpr int64_t kUrlErrorUnsupportedUrl = -1002;
inline constexpr int64_t kUrlErrorNetworkConnectionLost = -1005;
inline constexpr int64_t kUrlErrorNotConnectedToInternet = -1009;
inline constexpr int64_t kUrlErrorSecureConnectionFailed = -1200;
inline constexpr int64_t kUrlErrorServerCertificateUntrusted = -1202;

struct NewsHttpRequest {
  std::string url;
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  double timeoutSeconds = 60;
  // A PEM file of authorities trusted in place of the system's; empty: the system's.
  std::string caBundle;
};

struct NewsHttpResponse {
  int64_t statusCode = 0;
  // The URL that answered (after redirects).
  std::string url;

  std::string description() const;
};

// The outcome of one transfer: the reply and its data, or an error (then neither).
struct NewsTransferResult {
  std::optional<NewsHttpResponse> response;
  std::optional<std::string> data;
  std::optional<NewsError> error;
};

// Carries HTTPS requests one after the other on a thread of its own, with libcurl:
// certificate checks always on, https only (also for redirects). A failure to resolve or
// to connect counts as having no internet connection. Completions run on that thread.
// Destruction cancels the transfer under way, runs the completions of every request still
// waiting (with the cancellation error) and joins the thread; from inside a completion it
// lets the thread finish on its own instead.
class NewsFetcher {
 public:
  using Completion = std::function<void(NewsTransferResult result)>;

  NewsFetcher() = default;
  ~NewsFetcher();
  NewsFetcher(const NewsFetcher&) = delete;
  NewsFetcher& operator=(const NewsFetcher&) = delete;

  // Any thread.
  void start(NewsHttpRequest request, Completion completion);

  // The transfer error that a libcurl result code stands for.
  static NewsError errorForCurlCode(int curlCode, const std::string& detail);

 private:
  struct Job {
    NewsHttpRequest request;
    Completion completion;
  };
  // What the thread shares with the fetcher; it outlives a fetcher destroyed by one of its
  // own completions.
  struct Shared {
    std::mutex mutex;  // guards the fields below
    std::condition_variable wake;
    std::deque<Job> jobs;
    bool stopping = false;
    // Read by the transfer's progress callback.
    std::atomic<bool> cancel{false};
  };

  static void Run(std::shared_ptr<Shared> shared);
  static NewsTransferResult Perform(const NewsHttpRequest& request, std::atomic<bool>* cancel);

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::mutex thread_mutex_;  // guards thread_
  std::thread thread_;       // started with the first request
};

}  // namespace brevanto::desktop

#endif  // DESKTOP_NEWS_NEWS_FETCHER_H_
