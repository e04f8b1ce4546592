/*
 * Checks the bucket arithmetic of histograms, exact counting from many threads, the rendered text
 * of a registry and the plausibility of the process figures. Expected values are worked out by
 * hand, except for the process, where only bounds and relations between figures can be tested.
 */
#include "platform/metrics/metrics.hpp"

#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/metrics/metrics_testing.hpp"

namespace pellor::metrics {
namespace {

TEST(Histogram, BoundsAreInclusiveAndCumulative) {
  // Static because the histogram keeps only a span of it.
  static constexpr double kBounds[] = {0.1, 1, 10};
  Histogram h(kBounds);
  for (double v : {0.05, 0.1, 0.5, 1.0, 20.0}) h.Observe(v);
  auto s = h.Read();
  // 0.05 and 0.1 fall under the first bound, 0.5 and 1.0 under the second, none under 10, and 20
  // goes past the end.
  EXPECT_EQ(s.cumulative, (std::vector<std::uint64_t>{2, 4, 4, 5}));
  EXPECT_DOUBLE_EQ(s.sum, 21.65);
  h.Observe(std::chrono::milliseconds(250));
  // 250 ms are observed as 0.25 seconds, which raises the second total and those after it.
  EXPECT_EQ(h.Read().cumulative, (std::vector<std::uint64_t>{2, 5, 5, 6}));
}

TEST(Counters, ExactUnderConcurrentUse) {
  Counter c;
  Histogram h;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100'000; ++i) {
        c.Inc();
        h.Observe(0.001);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Value(), 800'000u);
  EXPECT_EQ(h.Read().cumulative.back(), 800'000u);
  // The counts are exact, but 800,000 additions of 0.001 gather rounding errors, so the sum is
  // compared with a tolerance.
  EXPECT_NEAR(h.Read().sum, 800.0, 1e-6);
}

TEST(Registry, TextFormat) {
  Registry r;
  Counter served;
  served.Inc(3);
  r.Add([&](Families& out) {
    out.push_back(CounterFamily("app_served_total", "Requests served.", static_cast<double>(served.Value())));
    auto f = NewFamily("app_info", "Odd label values.", prometheus::MetricType::Gauge);
    // The value holds a quote, a backslash and a line feed, the three characters escaped in a
    // label.
    f.metric.push_back(GaugeSample({{"v", "a\"b\\c\nd"}}, 1));
    out.push_back(std::move(f));
  });
  EXPECT_EQ(r.Text(),
            "# HELP app_served_total Requests served.\n"
            "# TYPE app_served_total counter\n"
            "app_served_total 3\n"
            "# HELP app_info Odd label values.\n"
            "# TYPE app_info gauge\n"
            "app_info{v=\"a\\\"b\\\\c\\nd\"} 1\n");
}

TEST(Process, OwnFigures) {
  Families out;
  CollectProcess(out);
  // A missing family reads as -1, which fails the lower bounds below.
  auto value = [&](std::string_view name) { return testing::Value(out, name).value_or(-1); };
  EXPECT_GT(value("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(value("process_virtual_memory_bytes"), value("process_resident_memory_bytes"));
  EXPECT_GE(value("process_threads"), 1);
  EXPECT_GE(value("process_open_fds"), 3);
  EXPECT_GE(value("process_max_fds"), value("process_open_fds"));
  EXPECT_GE(value("process_cpu_seconds_total"), 0);
  // Started within the last ten minutes (the test binary runs briefly).
  const double now = static_cast<double>(std::time(nullptr));
  // One second of slack, since both the boot time and now are whole seconds.
  EXPECT_LE(value("process_start_time_seconds"), now + 1);
  EXPECT_GT(value("process_start_time_seconds"), now - 600);
}

}  // namespace
}  // namespace pellor::metrics
