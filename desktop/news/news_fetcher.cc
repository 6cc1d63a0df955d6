/*
 * Runs queued HTTPS requests one at a time on a worker thread and turns each outcome into a reply
 * or a NewsError. start queues a job and launches the thread on first use; Run takes jobs in
 * order, passes each to Perform and calls its completion with no lock held. The queue, the stop
 * flag and the cancel flag live in a Shared block that the thread co-owns, so they stay valid if
 * the fetcher goes first. Cancelling drains the queue rather than dropping it, so waiting
 * completions still get an answer.
 */
#include "desktop/news/news_fetcher.h"

#include <curl/curl.h>

#include <cmath>
#include <memory>

namespace brevanto::desktop {
namespace {

struct UrlErrorText {
  int64_t code;
  const char* text;
};

// Each code that errorForCurlCode can choose needs a row here, or its error has no sentence of its
// own.
constexpr UrlErrorText kUrlErrorTexts[] = {
    {kUrlErrorCancelled, "The request was cancelled."},
    {kUrlErrorBadUrl, "The URL is not valid."},
    {kUrlErrorTimedOut, "The request timed out."},
    {kUrlErrorUnsupportedUrl, "The URL's scheme is not supported."},
    {kUrlErrorNetworkConnectionLost, "The network connection was lost."},
    {kUrlErrorNotConnectedToInternet, "There is no connection to the internet."},
    {kUrlErrorSecureConnectionFailed, "A secure connection to the server could not be made."},
    {kUrlErrorServerCertificateUntrusted, "The server's certificate is not trusted."},
    {kUrlErrorUnknown, "The request failed."},
};

constexpr size_t kMaxRedirects = 5;

// Returning any other count than the one received makes libcurl fail the transfer with a write
// error.
size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// A nonzero result makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which errorForCurlCode maps
// to the cancelled code.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(user)->load() ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

// A timeout reads: Error Domain=NSURLErrorDomain Code=-1001 "The request timed out."
std::string NewsError::description() const {
  std::string text = "Error Domain=" + domain + " Code=" + std::to_string(code);
  if (!localizedText.empty()) text += " \"" + localizedText + "\"";
  return text;
}

std::string NewsError::localizedDescription() const {
  if (!localizedText.empty()) return localizedText;
  return "The operation could not be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

std::string NewsHttpResponse::description() const {
  return "HTTP " + std::to_string(statusCode) + " from " + url;
}

// Codes without a case, such as too many redirects, stay unknown. The detail follows the sentence
// in brackets: CURLE_FAILED_INIT with "no transfer handle" gives "The request failed. (no transfer
// handle)".
NewsError NewsFetcher::errorForCurlCode(int curlCode, const std::string& detail) {
  int64_t code = kUrlErrorUnknown;
  switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      code = kUrlErrorNotConnectedToInternet;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      code = kUrlErrorTimedOut;
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      code = kUrlErrorServerCertificateUntrusted;
      break;
    case CURLE_SSL_CONNECT_ERROR:
      code = kUrlErrorSecureConnectionFailed;
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
      code = kUrlErrorUnsupportedUrl;
      break;
    case CURLE_URL_MALFORMAT:
      code = kUrlErrorBadUrl;
      break;
    case CURLE_ABORTED_BY_CALLBACK:
      code = kUrlErrorCancelled;
      break;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      code = kUrlErrorNetworkConnectionLost;
      break;
    default:
      break;
  }
  NewsError error{kUrlErrorDomain, code, {}};
  for (const UrlErrorText& entry : kUrlErrorTexts) {
    if (entry.code == code) error.localizedText = entry.text;
  }
  if (!detail.empty()) error.localizedText += " (" + detail + ")";
  return error;
}

NewsFetcher::~NewsFetcher() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // Set under the mutex so that the worker cannot miss it between testing its wait condition and
    // going to sleep.
    shared_->stopping = true;
  }
  shared_->cancel.store(true);
  shared_->wake.notify_all();
  std::lock_guard<std::mutex> lock(thread_mutex_);
  if (!thread_.joinable()) return;
  // A completion that destroys the fetcher runs on the worker itself, where join would wait for
  // its own end.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void NewsFetcher::start(NewsHttpRequest request, Completion completion) {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->jobs.push_back({std::move(request), std::move(completion)});
  }
  shared_->wake.notify_all();
  std::lock_guard<std::mutex> lock(thread_mutex_);
  // The job is queued before the thread starts, and Run tests the queue before sleeping, so an
  // early notify is not lost.
  if (!thread_.joinable()) thread_ = std::thread(&NewsFetcher::Run, shared_);
}

void NewsFetcher::Run(std::shared_ptr<Shared> shared) {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(shared->mutex);
      shared->wake.wait(lock, [&] { return shared->stopping || !shared->jobs.empty(); });
      // Leaves only when the queue is empty, even while stopping; the remaining jobs pass through
      // Perform, which answers them with the cancellation error.
      if (shared->jobs.empty()) return;
      job = std::move(shared->jobs.front());
      shared->jobs.pop_front();
    }
    NewsTransferResult result = Perform(job.request, &shared->cancel);
    if (job.completion) job.completion(std::move(result));
  }
}

NewsTransferResult NewsFetcher::Perform(const NewsHttpRequest& request, std::atomic<bool>* cancel) {
  NewsTransferResult result;
  if (cancel->load()) {
    result.error = errorForCurlCode(CURLE_ABORTED_BY_CALLBACK, std::string());
    return result;
  }
  std::unique_ptr<CURL, CurlDeleter> easy(curl_easy_init());
  if (!easy) {
    result.error = errorForCurlCode(CURLE_FAILED_INIT, "no transfer handle");
    return result;
  }
  CURL* handle = easy.get();
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
    if (extended == nullptr) {
      result.error = errorForCurlCode(CURLE_OUT_OF_MEMORY, "headers");
      return result;
    }
    // For a list that is not empty, curl_slist_append returns the same head, so the pointer is
    // released first; reset alone would free the list just extended. On failure the old list is
    // still owned and gets freed.
    headers.release();
    headers.reset(extended);
  }
  std::string body;
  char detail[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.caBundle.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, request.caBundle.c_str());
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (!request.body.empty() || request.method == "POST") {
    // libcurl does not copy the body set by CURLOPT_POSTFIELDS, so the request must outlive the
    // transfer. The explicit size allows zero bytes within it.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  // Rounded up because libcurl takes 0 as no limit: 0.0004 seconds becomes 1 ms, not 0. A zero,
  // negative or non-finite timeout leaves the transfer without an overall limit.
  if (request.timeoutSeconds > 0 && std::isfinite(request.timeoutSeconds)) {
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(std::ceil(request.timeoutSeconds * 1000)));
  }
  // Keeps libcurl from using signals for timeouts, which would affect the whole process from this
  // worker thread.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // libcurl calls the progress callback only with this off, so cancelling a running transfer
  // depends on it.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &Progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, cancel);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);
  // libcurl's trace would print the request's headers and body.
  curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L);

  const CURLcode code = curl_easy_perform(handle);
  if (code != CURLE_OK) {
    result.error = errorForCurlCode(code, detail[0] != '\0' ? std::string(detail) : curl_easy_strerror(code));
    return result;
  }
  // An HTTP error status such as 404 still counts as a completed transfer; callers must check
  // statusCode.
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  const char* effective = nullptr;
  curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective);
  // The effective URL belongs to the handle, so it is copied into the response before the handle
  // is cleaned up.
  result.response = NewsHttpResponse{status, effective ? effective : request.url};
  result.data = std::move(body);
  return result;
}

}  // namespace brevanto::desktop
