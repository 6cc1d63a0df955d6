#include "urlfetcher/request_helper.h"

#include <atomic>
#include <mutex>

namespace brevanto {
namespace {

std::atomic<RequestDataEnricher*> g_enricher{nullptr};

std::mutex g_language_mutex;
std::string& PreferredLanguage() {
  static std::string* language = new std::string();
  return *language;
}

}  // namespace

void RequestHelper::setRequestDataEnricher(RequestDataEnricher* enricher) { g_enricher.store(enricher); }

RequestDataEnricher* RequestHelper::getRequestDataEnricher() { return g_enricher.load(); }

void RequestHelper::setPreferredLanguage(const std::string& language) {
  std::lock_guard<std::mutex> lock(g_language_mutex);
  PreferredLanguage() = language;
}

std::string RequestHelper::getPreferredLanguage() {
  std::lock_guard<std::mutex> lock(g_language_mutex);
  return PreferredLanguage();
}

}  // namespace brevanto
