// Micro-benchmarks of what the rate limits and the metrics add to a request: a token taken from
// one bucket, from a new bucket each time, and the counting layer around a handler that does
// nothing, on one thread and on eight at once (the counters' cache lines are shared).
//
//   build/bench/public_bench
#include <atomic>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/http/http.hpp"
#include "platform/http/recorder.hpp"
#include "platform/ratelimit/ratelimit.hpp"
#include "router/metrics.hpp"

namespace {

using namespace pellor;

ratelimit::Limiter& sharedLimiter() {
  static ratelimit::Limiter l({.rate = *ratelimit::ParseRate("1000000000/s,burst=1000000000"),
                               .max_keys = 100'000,
                               .now = nullptr});
  return l;
}

void BM_TakeOneBucket(benchmark::State& state) {
  auto& l = sharedLimiter();
  const std::string key = "addr 192.0.2." + std::to_string(state.thread_index());
  for (auto _ : state) benchmark::DoNotOptimize(l.Take(key));
}
BENCHMARK(BM_TakeOneBucket)->Threads(1)->Threads(8);

void BM_TakeNewBucket(benchmark::State& state) {
  auto& l = sharedLimiter();
  std::uint64_t n = static_cast<std::uint64_t>(state.thread_index()) << 40;
  for (auto _ : state) benchmark::DoNotOptimize(l.Take("addr 10." + std::to_string(n++)));
}
BENCHMARK(BM_TakeNewBucket)->Threads(1)->Threads(8);

// The counting layer around a handler that answers 200 with a short body.
void BM_CountingLayer(benchmark::State& state) {
  static auto m = std::make_shared<router::Metrics>();
  static http::Handler h = router::metricsMiddleware(m->NewRequests({"GET /api/health", "/"}))(
      [](http::ResponseWriter& w, http::Request&) { w.Write("{}"); });
  http::Request req = http::NewRequest("GET", "/api/health");
  req.pattern = "GET /api/health";
  for (auto _ : state) {
    http::ResponseRecorder rec;
    h(rec, req);
    benchmark::DoNotOptimize(rec.status());
  }
}
BENCHMARK(BM_CountingLayer)->Threads(1)->Threads(8);

// The same handler without the layer, for comparison.
void BM_NoCountingLayer(benchmark::State& state) {
  static http::Handler h = [](http::ResponseWriter& w, http::Request&) { w.Write("{}"); };
  http::Request req = http::NewRequest("GET", "/api/health");
  for (auto _ : state) {
    http::ResponseRecorder rec;
    h(rec, req);
    benchmark::DoNotOptimize(rec.status());
  }
}
BENCHMARK(BM_NoCountingLayer)->Threads(1)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
