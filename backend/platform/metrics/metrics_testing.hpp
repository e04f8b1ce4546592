// Reading samples back out of collected families, for tests.
//
//   metrics::Families out;
//   m.Collect(out);
//   EXPECT_EQ(metrics::testing::Value(out, "app_served_total", {{"route", "/"}}), 3);
#pragma once

#include <optional>
#include <string_view>

#include "platform/metrics/metrics.hpp"

namespace pellor::metrics::testing {

// The sample of family `name` whose labels are exactly `labels`: a counter's or gauge's
// value, a histogram's count. nullopt when there is no such sample.
inline std::optional<double> Value(const Families& families, std::string_view name, const Labels& labels = {}) {
  for (const Family& f : families) {
    if (f.name != name) continue;
    for (const auto& m : f.metric) {
      if (m.label.size() != labels.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < labels.size(); ++i) {
        same = same && m.label[i].name == labels[i].first && m.label[i].value == labels[i].second;
      }
      if (!same) continue;
      switch (f.type) {
        case prometheus::MetricType::Counter:
          return m.counter.value;
        case prometheus::MetricType::Gauge:
          return m.gauge.value;
        case prometheus::MetricType::Histogram:
          return static_cast<double>(m.histogram.sample_count);
        default:
          return m.untyped.value;
      }
    }
  }
  return std::nullopt;
}

}  // namespace pellor::metrics::testing
