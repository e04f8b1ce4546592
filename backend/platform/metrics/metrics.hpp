// Counters, gauges and histograms cheap enough for every request (relaxed atomics, no locks
// while counting), and a registry that writes what its collectors gather in the Prometheus
// text format (version 0.0.4).
//
//   metrics::Registry registry;
//   static metrics::Counter served;
//   registry.Add([&](metrics::Families& out) {
//     out.push_back(metrics::CounterFamily("app_served_total", "Requests served.", served.Value()));
//   });
//   served.Inc();
//   std::string text = registry.Text();   // for GET /metrics
//
// Collectors run only when the text is asked for; they read the atomics as they find them,
// so a family may be a few counts behind another.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <prometheus/metric_family.h>

namespace pellor::metrics {

using Family = prometheus::MetricFamily;
using Families = std::vector<Family>;
using Labels = std::vector<std::pair<std::string, std::string>>;

// The content type of Registry::Text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

class Counter {
 public:
  void Inc(std::uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> v_{0};
};

class Gauge {
 public:
  void Add(std::int64_t n) { v_.fetch_add(n, std::memory_order_relaxed); }
  void Set(std::int64_t n) { v_.store(n, std::memory_order_relaxed); }
  std::int64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> v_{0};
};

// Upper bounds in seconds for request latencies: 100 µs to 10 s, kLatencyBucketCount of them.
inline constexpr std::size_t kLatencyBucketCount = 16;
std::span<const double> LatencyBuckets();

// A histogram over fixed upper bounds (ascending; +Inf is implied).
class Histogram {
 public:
  explicit Histogram(std::span<const double> bounds = LatencyBuckets());
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void Observe(double v);
  void Observe(std::chrono::nanoseconds d) { Observe(std::chrono::duration<double>(d).count()); }

  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // one per bound, then +Inf (the count)
    double sum = 0;
  };
  Snapshot Read() const;
  std::span<const double> bounds() const { return bounds_; }

 private:
  std::span<const double> bounds_;  // static storage, not owned
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // bounds_.size() + 1
  std::atomic<double> sum_{0};
};

// Family builders; each sample carries `labels` in the order given.
prometheus::ClientMetric CounterSample(const Labels& labels, double value);
prometheus::ClientMetric GaugeSample(const Labels& labels, double value);
prometheus::ClientMetric HistogramSample(const Labels& labels, const Histogram& h);
// A histogram sample from counts kept elsewhere: `counts` holds one count per bound, then the
// count above the last bound (not cumulative).
prometheus::ClientMetric HistogramSample(const Labels& labels, std::span<const double> bounds,
                                         std::span<const std::uint64_t> counts, double sum);
// Help texts are written as they are: keep backslashes and line breaks out of them (label
// values are escaped).
Family NewFamily(std::string name, std::string help, prometheus::MetricType type);
Family CounterFamily(std::string name, std::string help, double value);
Family GaugeFamily(std::string name, std::string help, double value);

// Collectors and the text they give. Add collectors before the text is first asked for;
// Text may be called from any thread.
class Registry {
 public:
  using Collector = std::function<void(Families&)>;
  void Add(Collector c);
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  std::vector<Collector> collectors_;
};

// The process's own figures from /proc/self: process_resident_memory_bytes,
// process_virtual_memory_bytes, process_threads, process_open_fds, process_max_fds,
// process_start_time_seconds, process_cpu_seconds_total.
void CollectProcess(Families& out);

}  // namespace pellor::metrics
