/*
 * Counts observations in atomics and turns them into Prometheus families when the text is asked
 * for. Observe touches one bucket and the sum; Read adds the buckets up, and the sample builders
 * copy the result into the client structures. Registry::Text runs the collectors in the order they
 * were added, lets each append its families, and serializes the lot. CollectProcess is one such
 * collector and takes its figures from /proc and the system limits.
 */
#include "platform/metrics/metrics.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <prometheus/text_serializer.h>

namespace pellor::metrics {

namespace {

// These must stay ascending, because Observe does a binary search. An initializer shorter than
// kLatencyBucketCount would be filled up with zeros and break that order.
constexpr std::array<double, kLatencyBucketCount> kLatencyBuckets = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                    0.01,   0.025,   0.05,   0.1,   0.25,   0.5,
                                                    1,      2.5,     5,      10};

}  // namespace

std::span<const double> LatencyBuckets() { return kLatencyBuckets; }

// One slot more than there are bounds holds the values above the last one. make_unique
// value-initializes the array, so the counts start at 0. The bounds are not copied and must
// outlive the histogram.
Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds), counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds.size() + 1)) {}

// Adds v to exactly one slot; the running totals are made later, in Read. With the latency buckets
// 0.001 lands in slot 3, whose bound it equals, 0.0011 in slot 4 and 11 in slot 16.
void Histogram::Observe(double v) {
  // The first bound at or above v; past the last one, the +Inf slot.
  const std::size_t i = static_cast<std::size_t>(
      std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

// Sums the slots from the lowest up, so counts 2, 2, 0, 1 give 2, 4, 4, 5. Each slot is loaded
// once, which keeps the totals ascending even while Observe runs; the sum is loaded separately and
// may be slightly ahead or behind.
Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.cumulative.reserve(bounds_.size() + 1);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(total);
  }
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

namespace {

prometheus::ClientMetric withLabels(const Labels& labels) {
  prometheus::ClientMetric m;
  m.label.reserve(labels.size());
  for (const auto& [k, v] : labels) m.label.push_back({k, v});
  return m;
}

}  // namespace

prometheus::ClientMetric CounterSample(const Labels& labels, double value) {
  auto m = withLabels(labels);
  m.counter.value = value;
  return m;
}

prometheus::ClientMetric GaugeSample(const Labels& labels, double value) {
  auto m = withLabels(labels);
  m.gauge.value = value;
  return m;
}

prometheus::ClientMetric HistogramSample(const Labels& labels, const Histogram& h) {
  auto m = withLabels(labels);
  const auto snap = h.Read();
  // Taken from the same snapshot as the buckets, so the count and the +Inf bucket agree.
  m.histogram.sample_count = snap.cumulative.back();
  m.histogram.sample_sum = snap.sum;
  const auto bounds = h.bounds();
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    m.histogram.bucket.push_back({snap.cumulative[i], bounds[i]});
  }
  m.histogram.bucket.push_back({snap.cumulative.back(), std::numeric_limits<double>::infinity()});
  return m;
}

// Reads counts[bounds.size()] without a check, so counts must be one longer than bounds. Bounds
// {0.1, 1} with counts {3, 2, 1} give buckets 3, 5 and 6 and a sample count of 6.
prometheus::ClientMetric HistogramSample(const Labels& labels, std::span<const double> bounds,
                                         std::span<const std::uint64_t> counts, double sum) {
  auto m = withLabels(labels);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    total += counts[i];
    m.histogram.bucket.push_back({total, bounds[i]});
  }
  total += counts[bounds.size()];
  m.histogram.bucket.push_back({total, std::numeric_limits<double>::infinity()});
  m.histogram.sample_count = total;
  m.histogram.sample_sum = sum;
  return m;
}

Family NewFamily(std::string name, std::string help, prometheus::MetricType type) {
  Family f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

Family CounterFamily(std::string name, std::string help, double value) {
  Family f = NewFamily(std::move(name), std::move(help), prometheus::MetricType::Counter);
  f.metric.push_back(CounterSample({}, value));
  return f;
}

Family GaugeFamily(std::string name, std::string help, double value) {
  Family f = NewFamily(std::move(name), std::move(help), prometheus::MetricType::Gauge);
  f.metric.push_back(GaugeSample({}, value));
  return f;
}

void Registry::Add(Collector c) {
  std::lock_guard lock(mu_);
  collectors_.push_back(std::move(c));
}

// The lock is held while the collectors run, so a collector must not call Add or Text on the same
// registry. Serializing needs only the local families and happens after the lock is released.
std::string Registry::Text() const {
  Families families;
  {
    std::lock_guard lock(mu_);
    for (const auto& c : collectors_) c(families);
  }
  return prometheus::TextSerializer().Serialize(families);
}

namespace {

// The fields of /proc/self/stat after the command name, numbered from 3 (the state) on, as
// proc(5) counts them.
std::vector<std::string> statFields() {
  std::ifstream in("/proc/self/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  // The command name may itself contain blanks and parentheses, so the last ')' marks its end. If
  // the file cannot be read there is none, and the empty result makes every field 0.
  const std::size_t close = all.rfind(')');
  if (close == std::string::npos) return out;
  std::istringstream rest(all.substr(close + 1));
  for (std::string f; rest >> f;) out.push_back(f);
  return out;
}

// Looks a field up by its proc(5) number: 14 is element 11 of the vector. A missing or unreadable
// field gives 0, so a scrape still succeeds.
double field(const std::vector<std::string>& f, std::size_t number) {
  const std::size_t i = number - 3;
  if (i >= f.size()) return 0;
  try {
    return std::stod(f[i]);
  } catch (...) {
    return 0;
  }
}

// The boot time in seconds since the epoch (btime of /proc/stat).
double bootTime() {
  std::ifstream in("/proc/stat");
  for (std::string key; in >> key;) {
    if (key == "btime") {
      double v = 0;
      in >> v;
      return v;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

}  // namespace

void CollectProcess(Families& out) {
  const auto f = statFields();
  // Read once, so all figures taken from stat belong to the same moment.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  std::size_t fds = 0;
  std::error_code ec;
  // The iterator holds a descriptor on this directory while it runs, and that one is counted too.
  // An error ends the loop with the count reached so far.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++fds;
  }
  rlimit lim{};
  const double max_fds = getrlimit(RLIMIT_NOFILE, &lim) == 0 ? static_cast<double>(lim.rlim_cur) : 0;

  // Fields 14 and 15 are user and system time in clock ticks: 250 and 50 at 100 ticks a second
  // make 3 seconds.
  out.push_back(CounterFamily("process_cpu_seconds_total", "User and system CPU time spent, in seconds.",
                              (field(f, 14) + field(f, 15)) / ticks));
  // Field 24 counts pages, hence the factor, whereas field 23 below is in bytes already.
  out.push_back(GaugeFamily("process_resident_memory_bytes", "Resident memory size in bytes.",
                            field(f, 24) * page));
  out.push_back(GaugeFamily("process_virtual_memory_bytes", "Virtual memory size in bytes.", field(f, 23)));
  out.push_back(GaugeFamily("process_threads", "Threads of the process.", field(f, 20)));
  out.push_back(GaugeFamily("process_open_fds", "Open file descriptors.", static_cast<double>(fds)));
  out.push_back(GaugeFamily("process_max_fds", "The limit of open file descriptors.", max_fds));
  // Field 22 is the start in ticks after boot, so the boot time has to be added to get an epoch
  // time.
  out.push_back(GaugeFamily("process_start_time_seconds",
                            "Start time of the process since the Unix epoch, in seconds.",
                            bootTime() + field(f, 22) / ticks));
}

}  // namespace pellor::metrics
