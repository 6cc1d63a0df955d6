// The URL fetcher against the in-process fake service over loopback: a request on a kept
// connection, a request with a new TLS 1.3 handshake, a lookup in a full DNS-over-HTTPS
// cache, and the CPU a request thread burns while it waits on a server that never answers.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/process_paths.h"
#include "tests/fake_service/fake_service.h"
#include "tests/support/temp_dir.h"
#include "urlfetcher/shareable_curl_multi.h"
#include "urlfetcher/url_fetcher.h"

namespace {

using brevanto::URLFetcher;
using Clock = std::chrono::steady_clock;

// One fake for the whole program: an HTTPS listener that speaks TLS 1.3 only.
struct BenchService {
  BenchService() : fake(dir.path()) {
    fake.WriteCaBundle(dir.path());
    setResourcePath(dir.path().c_str());
    brevanto_test::ListenerOptions options;
    options.name = "https";
    options.tls = brevanto_test::TlsVersions::kOnly13;
    options.cert_addresses = {"127.0.0.1"};
    port = fake.AddListener(options);
    fake.SetHandler("GET", "/hang", [](const brevanto_test::RecordedRequest&) {
      return brevanto_test::FakeAnswer::Refuse(brevanto_test::Refusal::kHang);
    });
    if (port == 0) std::fprintf(stderr, "the fake service did not start: %s\n", fake.error().c_str());
  }
  std::string Url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port) + path; }

  brevanto_test::TempDir dir;
  brevanto_test::FakeService fake;
  uint16_t port = 0;
};

BenchService& Service() {
  static BenchService* service = new BenchService();
  return *service;
}

bool Fetch(const std::string& url, int64_t timeout_s = 10) {
  URLFetcher fetcher;
  fetcher.addURL(url);
  fetcher.setTimeout(timeout_s);
  fetcher.exec();
  return fetcher.isSuccess();
}

void ReportPercentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p90_us"] = micros[micros.size() * 9 / 10];
}

// A request that reuses the thread's kept connection.
void BM_UrlFetcher_WarmRequest(benchmark::State& state) {
  const std::string url = Service().Url("/api/metric");
  if (!Fetch(url)) state.SkipWithError("the warm-up request failed");
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!Fetch(url)) state.SkipWithError("a request failed");
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ReportPercentiles(state, micros);
}
BENCHMARK(BM_UrlFetcher_WarmRequest)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A request that has to open a new connection with a TLS 1.3 handshake.
void BM_UrlFetcher_ColdRequest(benchmark::State& state) {
  const std::string url = Service().Url("/api/metric");
  std::vector<double> micros;
  for (auto _ : state) {
    state.PauseTiming();
    brevanto::ShareableCurlMulti::Shared().reset();
    state.ResumeTiming();
    const auto start = Clock::now();
    if (!Fetch(url)) state.SkipWithError("a request failed");
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ReportPercentiles(state, micros);
}
BENCHMARK(BM_UrlFetcher_ColdRequest)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Freshness check and lookup of one host in a cache of 100 answers.
void BM_UrlFetcher_DohCacheLookup(benchmark::State& state) {
  URLFetcher::DoHCache& cache = URLFetcher::DoHCache::getInstance();
  cache.ResetForTesting();
  for (int i = 0; i < 100; ++i) {
    std::string body = R"({"Status":0,"Answer":[{"name":"h","type":1,"TTL":3600,"data":"192.0.2.)" +
                       std::to_string(i + 1) + "\"}]}";
    cache.InsertCache(URLFetcher::string{body.data(), body.size()}, "host" + std::to_string(i) + ".example.com",
                      URLFetcher::DOH_A);
  }
  const std::string host = "host57.example.com";
  for (auto _ : state) {
    const bool expired = cache.isCacheExpired(host, URLFetcher::DOH_A);
    std::string address = cache.LookupCache(host, URLFetcher::DOH_A);
    benchmark::DoNotOptimize(expired);
    benchmark::DoNotOptimize(address);
  }
  cache.ResetForTesting();
}
BENCHMARK(BM_UrlFetcher_DohCacheLookup);

// The request thread's CPU time while its request waits 2 s on a server that never answers,
// as a share of one core.
void BM_UrlFetcher_HungServerCpu(benchmark::State& state) {
  const std::string url = Service().Url("/hang");
  double share = 0;
  for (auto _ : state) {
    timespec cpu_start{}, cpu_end{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_start);
    const auto start = Clock::now();
    Fetch(url, 2);
    const double wall_s = std::chrono::duration<double>(Clock::now() - start).count();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_end);
    const double cpu_s = (cpu_end.tv_sec - cpu_start.tv_sec) + (cpu_end.tv_nsec - cpu_start.tv_nsec) / 1e9;
    share = wall_s > 0 ? 100.0 * cpu_s / wall_s : 0;
  }
  state.counters["cpu_percent"] = share;
}
BENCHMARK(BM_UrlFetcher_HungServerCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
