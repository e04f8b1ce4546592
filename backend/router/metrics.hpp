// What the router counts for the metrics listener: requests by route pattern, method and
// status with their latency and body bytes, comments created and deleted, store failures by
// operation, rate-limited requests and the buckets kept, and whether the data root answers.
// Counting is relaxed atomics only.
//
//   auto m = std::make_shared<router::Metrics>();
//   cfg.Metrics = m;                               // NewWithConfig puts the counting layer in
//   registry.Add([m](metrics::Families& out) { m->Collect(out); });
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/ratelimit/ratelimit.hpp"

namespace pellor::storage {
class ReadyProbe;
}

namespace pellor::router {

class Metrics {
 public:
  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void CommentCreated() { comments_created_.Inc(); }
  void CommentDeleted() { comments_deleted_.Inc(); }
  // `op` is one of kStoreOperations; anything else counts as "other".
  void StoreFailure(std::string_view op);
  // `limit` is "comments" or "saves".
  void RateLimited(std::string_view limit);

  void Collect(metrics::Families& out) const;

  // The store operations whose failures are counted, as label values.
  static const std::vector<std::string_view>& StoreOperations();

  // The request counts of one route table; NewWithConfig makes one and puts the counting layer
  // (metricsMiddleware) around the chain.
  class Requests;
  std::shared_ptr<Requests> NewRequests(const std::vector<std::string>& patterns);
  // Reports the buckets `limiter` keeps as pellor_rate_limit_buckets{limit=`limit`}.
  void WatchLimiter(std::string limit, std::shared_ptr<ratelimit::Limiter> limiter);
  // Reports what `probe` finds at each collection (a check of the data root, kept for a
  // second, storage::ReadyProbe) as pellor_ready and pellor_ready_probe_seconds.
  void WatchReady(std::shared_ptr<storage::ReadyProbe> probe);

 private:
  metrics::Counter comments_created_;
  metrics::Counter comments_deleted_;
  std::vector<metrics::Counter> store_failures_;  // by StoreOperations(), then "other"
  std::array<metrics::Counter, 2> rate_limited_;   // comments, saves

  mutable std::mutex mu_;  // guards the two lists (changed only while the router is built)
  std::vector<std::shared_ptr<Requests>> requests_;
  std::vector<std::pair<std::string, std::shared_ptr<ratelimit::Limiter>>> limiters_;
  std::shared_ptr<storage::ReadyProbe> ready_;
};

// The counting layer: the route pattern the multiplexer matched (Request::pattern; "none"
// when the request was answered before any route), the method (GET, HEAD, POST, PUT, PATCH,
// DELETE, OPTIONS, else "other"), the status, the body bytes and the time taken.
http::Middleware metricsMiddleware(std::shared_ptr<Metrics::Requests> requests);

}  // namespace pellor::router
