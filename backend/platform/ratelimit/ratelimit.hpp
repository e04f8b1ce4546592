// Token buckets per key (a client's address, a user's id), with bounded memory.
//
//   auto rate = ratelimit::ParseRate("20/m");              // 20 a minute, bursts of 10
//   ratelimit::Limiter limiter({.rate = *rate});
//   if (auto wait = limiter.Take("192.0.2.1")) refuse(*wait);  // else go ahead
//
// Each key has a bucket of `burst` tokens that refills at the rate; a request takes one token
// and is refused while none is left. A bucket that has been idle long enough to be full again
// carries no information and is dropped; at most `max_keys` buckets are kept, and when a new
// key comes while that many are kept, the one used longest ago is dropped first. A Limiter is
// safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/errors/error.hpp"

namespace pellor::ratelimit {

struct Rate {
  double per_second = 0;  // 0: no limit
  double burst = 0;       // tokens of a full bucket, at least 1 when limited

  bool Off() const { return per_second <= 0; }
};

// The default burst when a rate names none.
inline constexpr double kDefaultBurst = 10;

// Parses "0" (no limit), "N/s", "N/m" or "N/h" (N a positive whole number of requests a
// second, minute or hour), optionally followed by ",burst=B" (B a positive whole number;
// 10 when left out). Blanks around the parts are ignored. Errors read
// `invalid rate "x": want N/s, N/m or N/h, optionally ,burst=B, or 0`.
errors::Result<Rate> ParseRate(std::string_view text);

// The rate as ParseRate reads it back ("20/m,burst=10", "0").
std::string FormatRate(const Rate& rate);

using Clock = std::chrono::steady_clock;

struct Options {
  Rate rate{};
  std::size_t max_keys = 100'000;
  std::function<Clock::time_point()> now{};  // nullptr: Clock::now
};

class Limiter {
 public:
  explicit Limiter(Options opts);
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Takes one token from `key`'s bucket: nullopt when there was one (the request may go
  // ahead), else how long until the next token comes. Always nullopt when the rate is off.
  std::optional<Clock::duration> Take(std::string_view key);

  // The buckets kept now (idle ones dropped first).
  std::size_t Size();

  const Rate& rate() const { return opts_.rate; }

 private:
  struct Bucket {
    std::string key;
    double tokens = 0;
    Clock::time_point last;  // when tokens was last brought up to date
  };
  using List = std::list<Bucket>;  // most recently used first

  Clock::time_point Now() const { return opts_.now ? opts_.now() : Clock::now(); }
  void expireLocked(Clock::time_point now);

  Options opts_;
  Clock::duration full_after_;  // an empty bucket is full again after this long
  std::mutex mu_;
  List lru_;
  std::unordered_map<std::string_view, List::iterator> index_;  // keys point into lru_
};

}  // namespace pellor::ratelimit
