#include "platform/ratelimit/ratelimit.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace pellor::ratelimit {
namespace {

using namespace std::chrono_literals;

TEST(ParseRate, Forms) {
  struct Case {
    std::string_view in;
    double per_second;
    double burst;
  };
  const Case kCases[] = {
      {"0", 0, 0},
      {" 0 ", 0, 0},
      {"20/m", 20.0 / 60, 10},
      {"5/s", 5, 10},
      {"3600/h", 1, 10},
      {"20/m,burst=3", 20.0 / 60, 3},
      {" 1 / h , burst = 1 ", 1.0 / 3600, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto r = ParseRate(c.in);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_DOUBLE_EQ(r->per_second, c.per_second);
    EXPECT_DOUBLE_EQ(r->burst, c.burst);
  }
  for (std::string_view bad : {"", "20", "20/d", "-1/m", "0/m", "x/m", "20/m,", "20/m,burst=0",
                               "20/m,bust=2", "1.5/s", "20/m,burst=2,burst=3", "00"}) {
    SCOPED_TRACE(bad);
    auto r = ParseRate(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "invalid rate " + std::string("\"") + std::string(bad) +
                                       "\": want N/s, N/m or N/h, optionally ,burst=B, or 0");
  }
  EXPECT_EQ(FormatRate(*ParseRate("20/m")), "20/m,burst=10");
  EXPECT_EQ(FormatRate(*ParseRate("7/h,burst=2")), "7/h,burst=2");
  EXPECT_EQ(FormatRate(*ParseRate("0")), "0");
}

// A limiter on a clock the test moves.
struct Fixture {
  explicit Fixture(std::string_view rate, std::size_t max_keys = 100'000)
      : limiter({.rate = *ParseRate(rate), .max_keys = max_keys, .now = [this] { return now; }}) {}
  Clock::time_point now{};
  Limiter limiter;
};

TEST(Limiter, BurstThenRefill) {
  Fixture f("20/m,burst=3");  // a token every 3 s
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(f.limiter.Take("a").has_value()) << i;
  auto wait = f.limiter.Take("a");
  ASSERT_TRUE(wait.has_value());
  EXPECT_EQ(std::chrono::round<std::chrono::milliseconds>(*wait), 3000ms);
  f.now += 1s;
  wait = f.limiter.Take("a");  // refused requests take nothing
  ASSERT_TRUE(wait.has_value());
  EXPECT_EQ(std::chrono::round<std::chrono::milliseconds>(*wait), 2000ms);
  f.now += 2s;
  EXPECT_FALSE(f.limiter.Take("a").has_value());
  EXPECT_TRUE(f.limiter.Take("a").has_value());
  // Other keys have buckets of their own.
  EXPECT_FALSE(f.limiter.Take("b").has_value());
  // A long pause fills the bucket, but never past the burst.
  f.now += 1h;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(f.limiter.Take("a").has_value()) << i;
  EXPECT_TRUE(f.limiter.Take("a").has_value());
}

TEST(Limiter, OffAllowsEverything) {
  Fixture f("0");
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(f.limiter.Take("a").has_value());
  EXPECT_EQ(f.limiter.Size(), 0u);
}

TEST(Limiter, IdleBucketsExpireOnceFull) {
  Fixture f("20/m,burst=10");  // full again 30 s after the last use
  f.limiter.Take("a");
  f.now += 20s;
  f.limiter.Take("b");
  EXPECT_EQ(f.limiter.Size(), 2u);
  f.now += 10s;  // a has been idle 30 s
  EXPECT_EQ(f.limiter.Size(), 1u);
  f.now += 20s;
  EXPECT_EQ(f.limiter.Size(), 0u);
  // A refused client's bucket is not dropped before it is full.
  for (int i = 0; i < 11; ++i) f.limiter.Take("c");
  f.now += 29s;
  EXPECT_EQ(f.limiter.Size(), 1u);
}

TEST(Limiter, BoundedUnderAMillionAddresses) {
  Fixture f("20/m,burst=1");
  for (int i = 0; i < 1'000'000; ++i) {
    const std::string addr = "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
                             std::to_string(i & 255);
    ASSERT_FALSE(f.limiter.Take(addr).has_value());
  }
  EXPECT_EQ(f.limiter.Size(), 100'000u);
  // The newest are kept (and still empty), the oldest were dropped first.
  EXPECT_TRUE(f.limiter.Take("10.15.66.63").has_value());  // i = 999,999
  EXPECT_TRUE(f.limiter.Take("10.13.187.160").has_value());  // i = 900,000
  EXPECT_FALSE(f.limiter.Take("10.13.187.159").has_value());  // i = 899,999, dropped
}

TEST(Limiter, RecentUseKeepsABucket) {
  Fixture f("1/h,burst=1", 3);
  f.limiter.Take("a");
  f.limiter.Take("b");
  f.limiter.Take("c");
  f.limiter.Take("a");  // a is now the most recent
  f.limiter.Take("d");  // drops b, the one used longest ago
  EXPECT_TRUE(f.limiter.Take("a").has_value());
  EXPECT_FALSE(f.limiter.Take("b").has_value());
}

}  // namespace
}  // namespace pellor::ratelimit
