/*
 * Counts what the router does and turns the counts into metric families for Prometheus.
 * metricsMiddleware times a request and hands its outcome to Requests::Observe, which adds to
 * atomic counters held by route, method and stripe; Collect adds the stripes up when the metrics
 * are read. NewRequests makes that table from the route patterns, so it comes before the
 * middleware that uses it. Limiters and the readiness probe are registered too and asked for their
 * state at collection. The mutex guards these registrations, not the counting.
 */
#include "router/metrics.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "router/recorder.hpp"
#include "storage/ready.hpp"

namespace pellor::router {

namespace {

// "other" has to stay last: methodIndex searches only the names before it and falls back to this
// slot. Unknown methods thus share one label value, however many a client makes up.
constexpr std::array<std::string_view, 8> kMethods = {"GET",    "HEAD",    "POST", "PUT", "PATCH",
                                                      "DELETE", "OPTIONS", "other"};
constexpr std::size_t kOtherMethod = kMethods.size() - 1;

std::size_t methodIndex(std::string_view m) {
  for (std::size_t i = 0; i < kOtherMethod; ++i) {
    if (kMethods[i] == m) return i;
  }
  return kOtherMethod;
}

// Statuses 100..599 have a slot each; anything else shares the last one ("other").
constexpr int kFirstStatus = 100;
constexpr std::size_t kStatusSlots = 500 + 1;

// 404 goes to slot 304, while 99 and 600 both go to slot 500, the shared one. Collect adds
// kFirstStatus to get the status back.
std::size_t statusIndex(int status) {
  if (status < kFirstStatus || status >= kFirstStatus + 500) return kStatusSlots - 1;
  return static_cast<std::size_t>(status - kFirstStatus);
}

constexpr std::string_view kNoRoute = "none";

}  // namespace

// Each thread counts into one of kStripes copies of the counters, each on cache lines of its
// own, so that threads serving the same route do not fight over the same lines; the copies are
// added up when the text is asked for.
constexpr std::size_t kStripes = 8;

// Numbers threads in the order of their first call. With 8 stripes the ninth thread gets 8 % 8 = 0
// and shares with the first, so the cells must stay atomic. Relaxed order is enough, as only
// distinct numbers matter.
std::size_t stripe() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return mine;
}

constexpr std::size_t kLatencySlots = metrics::kLatencyBucketCount + 1;  // then +Inf

class Metrics::Requests {
 public:
  // The routes and the index do not change after this, so Observe reads them without a lock. "GET
  // /x" and "POST /x" become one route with two index entries.
  explicit Requests(const std::vector<std::string>& patterns) : patterns_(patterns) {
    routes_.emplace_back(kNoRoute);
    // Walks the member copy, not the argument: index_ keeps views into these strings, and the
    // caller's vector may be gone when Observe looks a pattern up.
    for (const std::string& p : patterns_) {
      // "GET /api/docs/{slug}" is counted as route "/api/docs/{slug}"; the method has a label.
      const std::size_t sp = p.find(' ');
      std::string route = sp == std::string::npos ? p : p.substr(sp + 1);
      std::size_t at = 0;
      while (at < routes_.size() && routes_[at] != route) ++at;
      if (at == routes_.size()) routes_.push_back(route);
      index_.emplace(p, at);
    }
    cells_ = std::make_unique<Cell[]>(routes_.size() * kMethods.size() * kStripes);
  }
  ~Requests() {
    for (std::size_t i = 0; i < routes_.size() * kMethods.size() * kStripes; ++i) {
      delete[] cells_[i].statuses.load();
    }
  }

  void Observe(std::string_view pattern, std::string_view method, int status, std::uint64_t bytes,
               std::chrono::nanoseconds took) {
    // Route 0, "none", takes requests without a pattern and patterns that were not registered
    // here.
    std::size_t route = 0;
    if (!pattern.empty()) {
      if (auto it = index_.find(pattern); it != index_.end()) route = it->second;
    }
    // With route 2, POST (2) and stripe 3 the cell is (2 * 8 + 2) * 8 + 3 = 147. Collect uses the
    // same formula, so the two have to change together.
    Cell& cell = cells_[(route * kMethods.size() + methodIndex(method)) * kStripes + stripe()];
    const auto bounds = metrics::LatencyBuckets();
    const double seconds = std::chrono::duration<double>(took).count();
    // Finds the first bound not below the time, so a time equal to a bound falls into that bucket,
    // as Prometheus's inclusive "le" requires. A time past the last bound gives the +Inf slot.
    const auto slot = static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), seconds) - bounds.begin());
    cell.latency[slot].fetch_add(1, std::memory_order_relaxed);
    // A negative duration would become a huge number in the unsigned cast, hence the floor of 0.
    cell.latency_ns.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(0, took.count())),
                              std::memory_order_relaxed);
    cell.bytes.fetch_add(bytes, std::memory_order_relaxed);
    // Acquire pairs with the release in the exchange below: a thread that sees the pointer also
    // sees the zeroed array behind it.
    auto* slots = cell.statuses.load(std::memory_order_acquire);
    if (slots == nullptr) {
      // The first request of this route and method on this stripe: make its slots; of two
      // racing threads, the one that loses frees its own.
      auto* fresh = new std::atomic<std::uint64_t>[kStatusSlots]();
      // On failure the exchange loads the winner's pointer into `slots`, so the status is counted
      // in the right array either way.
      if (cell.statuses.compare_exchange_strong(slots, fresh, std::memory_order_acq_rel)) {
        slots = fresh;
      } else {
        delete[] fresh;
      }
    }
    slots[statusIndex(status)].fetch_add(1, std::memory_order_relaxed);
  }

  // The counters are read one by one while requests go on, so the sums are not a snapshot: a
  // request being counted may show in one family and not yet in another.
  void Collect(metrics::Family& requests, metrics::Family& latency, metrics::Family& bytes) const {
    const auto bounds = metrics::LatencyBuckets();
    for (std::size_t r = 0; r < routes_.size(); ++r) {
      for (std::size_t m = 0; m < kMethods.size(); ++m) {
        std::vector<std::uint64_t> statuses(kStatusSlots), slots(kLatencySlots);
        std::uint64_t ns = 0, sent = 0;
        bool seen = false;
        for (std::size_t s = 0; s < kStripes; ++s) {
          const Cell& cell = cells_[(r * kMethods.size() + m) * kStripes + s];
          const auto* counts = cell.statuses.load(std::memory_order_acquire);
          // Observe makes this array on a cell's first request, so null marks a stripe with
          // nothing to add yet.
          if (counts == nullptr) continue;
          seen = true;
          for (std::size_t i = 0; i < kStatusSlots; ++i) statuses[i] += counts[i].load(std::memory_order_relaxed);
          for (std::size_t i = 0; i < kLatencySlots; ++i) slots[i] += cell.latency[i].load(std::memory_order_relaxed);
          ns += cell.latency_ns.load(std::memory_order_relaxed);
          sent += cell.bytes.load(std::memory_order_relaxed);
        }
        if (!seen) continue;
        const metrics::Labels labels = {{"route", routes_[r]}, {"method", std::string(kMethods[m])}};
        for (std::size_t i = 0; i < kStatusSlots; ++i) {
          if (statuses[i] == 0) continue;
          metrics::Labels with_status = labels;
          // Slot 304 becomes "404"; slot 500 has no single number to give.
          with_status.emplace_back("status", i + 1 == kStatusSlots ? std::string("other")
                                                                   : std::to_string(kFirstStatus + i));
          requests.metric.push_back(metrics::CounterSample(with_status, static_cast<double>(statuses[i])));
        }
        latency.metric.push_back(metrics::HistogramSample(labels, bounds, slots, static_cast<double>(ns) * 1e-9));
        bytes.metric.push_back(metrics::CounterSample(labels, static_cast<double>(sent)));
      }
    }
  }

 private:
  // alignas also rounds the size up to a multiple of 64, so neighbouring stripes share no cache
  // line. The 501 status counters stay outside, as they would add about 4 KB to a cell even when
  // unused.
  struct alignas(64) Cell {
    std::array<std::atomic<std::uint64_t>, kLatencySlots> latency{};
    std::atomic<std::uint64_t> latency_ns{0};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::atomic<std::uint64_t>*> statuses{nullptr};  // kStatusSlots, made on first use
  };
  const std::vector<std::string> patterns_;  // as registered; index_'s keys point here
  std::vector<std::string> routes_;           // [0] is kNoRoute
  std::unordered_map<std::string_view, std::size_t> index_;  // registered pattern -> route
  std::unique_ptr<Cell[]> cells_;  // route-major, then method, then stripe
};

Metrics::Metrics() : store_failures_(StoreOperations().size() + 1) {}
Metrics::~Metrics() = default;

const std::vector<std::string_view>& Metrics::StoreOperations() {
  static const std::vector<std::string_view> kOps = {
      "list_docs",     "read_doc",       "stat_doc",       "save_doc", "delete_doc", "search",
      "list_comments", "append_comment", "delete_comment", "stats",    "history",    "restore_doc"};
  return kOps;
}

// An unlisted name ends the search at ops.size(), the extra slot that Collect reports as "other".
void Metrics::StoreFailure(std::string_view op) {
  const auto& ops = StoreOperations();
  std::size_t i = 0;
  while (i < ops.size() && ops[i] != op) ++i;
  store_failures_[i].Inc();
}

// Anything but "comments" goes to slot 1, which Collect labels "saves", so a third limit would
// need a slot of its own.
void Metrics::RateLimited(std::string_view limit) { rate_limited_[limit == "comments" ? 0 : 1].Inc(); }

// The table is built before the lock is taken. The share kept here lets its counts be collected
// even after the middleware is gone.
std::shared_ptr<Metrics::Requests> Metrics::NewRequests(const std::vector<std::string>& patterns) {
  auto r = std::make_shared<Requests>(patterns);
  std::lock_guard lock(mu_);
  requests_.push_back(r);
  return r;
}

void Metrics::WatchLimiter(std::string limit, std::shared_ptr<ratelimit::Limiter> limiter) {
  std::lock_guard lock(mu_);
  limiters_.emplace_back(std::move(limit), std::move(limiter));
}

void Metrics::WatchReady(std::shared_ptr<storage::ReadyProbe> probe) {
  std::lock_guard lock(mu_);
  ready_ = std::move(probe);
}

void Metrics::Collect(metrics::Families& out) const {
  using prometheus::MetricType;
  auto requests = metrics::NewFamily("pellor_http_requests_total",
                                     "HTTP requests answered, by route pattern, method and status.",
                                     MetricType::Counter);
  auto latency = metrics::NewFamily("pellor_http_request_duration_seconds",
                                    "Time from the request's arrival at the router to its answer.",
                                    MetricType::Histogram);
  auto bytes = metrics::NewFamily("pellor_http_response_bytes_total", "Body bytes of the answers sent.",
                                  MetricType::Counter);
  auto buckets = metrics::NewFamily("pellor_rate_limit_buckets",
                                    "Token buckets kept by a rate limit (idle ones are dropped).",
                                    MetricType::Gauge);
  {
    std::lock_guard lock(mu_);
    for (const auto& r : requests_) r->Collect(requests, latency, bytes);
    for (const auto& [limit, limiter] : limiters_) {
      buckets.metric.push_back(metrics::GaugeSample({{"limit", limit}}, static_cast<double>(limiter->Size())));
    }
  }
  out.push_back(std::move(requests));
  out.push_back(std::move(latency));
  out.push_back(std::move(bytes));
  out.push_back(metrics::CounterFamily("pellor_comments_created_total", "Comments created.",
                                       static_cast<double>(comments_created_.Value())));
  out.push_back(metrics::CounterFamily("pellor_comments_deleted_total", "Comments deleted.",
                                       static_cast<double>(comments_deleted_.Value())));
  auto failures = metrics::NewFamily("pellor_store_failures_total",
                                     "Store operations that failed for a reason other than the request's input.",
                                     MetricType::Counter);
  const auto& ops = StoreOperations();
  // The bound is inclusive for the sake of the "other" slot. Operations without failures are
  // reported as 0, so their series exist from the start.
  for (std::size_t i = 0; i <= ops.size(); ++i) {
    failures.metric.push_back(metrics::CounterSample(
        {{"operation", i < ops.size() ? std::string(ops[i]) : std::string("other")}},
        static_cast<double>(store_failures_[i].Value())));
  }
  out.push_back(std::move(failures));
  auto limited = metrics::NewFamily("pellor_rate_limited_total", "Requests refused by a rate limit.",
                                    MetricType::Counter);
  limited.metric.push_back(metrics::CounterSample({{"limit", "comments"}}, static_cast<double>(rate_limited_[0].Value())));
  limited.metric.push_back(metrics::CounterSample({{"limit", "saves"}}, static_cast<double>(rate_limited_[1].Value())));
  out.push_back(std::move(limited));
  out.push_back(std::move(buckets));
  // The pointer is copied under the lock and the check made outside it, since the probe may wait
  // on the disk and would hold up registrations. The copy keeps the probe alive if WatchReady
  // replaces it meanwhile.
  std::shared_ptr<storage::ReadyProbe> probe;
  {
    std::lock_guard lock(mu_);
    probe = ready_;
  }
  if (probe) {
    const storage::Readiness r = probe->Check();
    out.push_back(metrics::GaugeFamily("pellor_ready",
                                       "1 when the data root can be read and written within the "
                                       "deadline (GET /api/ready), else 0.",
                                       r.ready ? 1 : 0));
    out.push_back(metrics::GaugeFamily("pellor_ready_probe_seconds",
                                       "How long the last write and read back of the readiness "
                                       "probe took (one still waiting: how long it has waited).",
                                       std::chrono::duration<double>(r.took).count()));
  }
}

http::Middleware metricsMiddleware(std::shared_ptr<Metrics::Requests> requests) {
  return [requests](http::Handler next) -> http::Handler {
    return [requests, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      const auto start = std::chrono::steady_clock::now();
      answerRecorder cw(w, answerRecorder::Later::kPassedOn);
      // A failure that escapes the chain (outside the recovery layer) is counted as a 500
      // before it goes on to the server.
      try {
        next(cw, r);
      } catch (...) {
        // Counted as 500 whatever status was recorded before the throw; the bytes recorded so far
        // still count.
        requests->Observe(r.pattern, r.method, 500, cw.bytes, std::chrono::steady_clock::now() - start);
        throw;
      }
      // The pattern is read after next has run, so one set on the request during routing is seen.
      // Status 0 means that none was recorded, which counts as 200.
      requests->Observe(r.pattern, r.method, cw.status == 0 ? 200 : cw.status, cw.bytes,
                        std::chrono::steady_clock::now() - start);
    };
  };
}

}  // namespace pellor::router
