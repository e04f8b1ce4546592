/*
 * Parses and formats rates such as 100/m,burst=20 and limits calls per key with token buckets. The
 * limiter keeps its buckets in a list, most recently used first, with an index from key to list
 * position; both change together under one mutex. Take drops buckets that have had time to refill,
 * then refills and charges the one asked for, or starts a new one.
 */
#include "platform/ratelimit/ratelimit.hpp"

#include <charconv>
#include <cmath>

#include "platform/text/text.hpp"

namespace pellor::ratelimit {

namespace {

constexpr std::uint64_t kMaxCount = 1'000'000'000;

// A whole number 1..kMaxCount, blanks around it ignored.
std::optional<std::uint64_t> count(std::string_view s) {
  s = text::TrimSpace(s);
  std::uint64_t n = 0;
  // from_chars takes no sign, stops at the first non-digit and reports overflow through ec, so
  // "+5", "5x" and overlong numbers are all refused.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || n == 0 || n > kMaxCount) {
    return std::nullopt;
  }
  return n;
}

std::string formatCount(double v) { return std::to_string(static_cast<std::uint64_t>(v)); }

}  // namespace

// The burst part is cut off first, then the number and unit are read. "100/m, burst=20" gives
// about 1.667 tokens a second and a burst of 20; a bare "0" gives a default Rate.
errors::Result<Rate> ParseRate(std::string_view text) {
  auto fail = [&] {
    return errors::Fail(errors::Error("invalid rate " + text::Quote(text) +
                                      ": want N/s, N/m or N/h, optionally ,burst=B, or 0"));
  };
  std::string_view s = text::TrimSpace(text);
  if (s == "0") return Rate{};
  Rate rate{.per_second = 0, .burst = kDefaultBurst};
  if (std::size_t comma = s.find(','); comma != std::string_view::npos) {
    std::string_view extra = text::TrimSpace(s.substr(comma + 1));
    s = text::TrimSpace(s.substr(0, comma));
    std::size_t eq = extra.find('=');
    if (eq == std::string_view::npos || text::TrimSpace(extra.substr(0, eq)) != "burst") return fail();
    auto burst = count(extra.substr(eq + 1));
    if (!burst) return fail();
    rate.burst = static_cast<double>(*burst);
  }
  std::size_t slash = s.find('/');
  if (slash == std::string_view::npos) return fail();
  auto n = count(s.substr(0, slash));
  if (!n) return fail();
  std::string_view unit = text::TrimSpace(s.substr(slash + 1));
  double seconds = 0;
  if (unit == "s") {
    seconds = 1;
  } else if (unit == "m") {
    seconds = 60;
  } else if (unit == "h") {
    seconds = 3600;
  } else {
    return fail();
  }
  rate.per_second = static_cast<double>(*n) / seconds;
  return rate;
}

std::string FormatRate(const Rate& rate) {
  if (rate.Off()) return "0";
  // Whole numbers per hour, minute or second, whichever reads exactly.
  std::string out;
  for (auto [unit, seconds] : {std::pair{"s", 1.0}, {"m", 60.0}, {"h", 3600.0}}) {
    double n = rate.per_second * seconds;
    // The tolerance absorbs rounding from the division in ParseRate. 100/m fails as 1.667 a second
    // and matches as 100 a minute; 120/m comes out as 2/s.
    if (std::abs(n - std::round(n)) < 1e-9 && n >= 1) {
      out = formatCount(std::round(n)) + "/" + unit;
      break;
    }
  }
  if (out.empty()) out = formatCount(std::round(rate.per_second * 3600)) + "/h";
  return out + ",burst=" + formatCount(rate.burst);
}

Limiter::Limiter(Options opts) : opts_(std::move(opts)) {
  if (opts_.rate.burst < 1) opts_.rate.burst = 1;
  if (opts_.max_keys == 0) opts_.max_keys = 1;
  // The time an empty bucket needs to fill: a burst of 20 at 100/m takes 12 seconds. A key idle
  // that long has a full bucket again, so forgetting it changes nothing.
  full_after_ = opts_.rate.Off() ? Clock::duration::zero()
                                 : std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                       opts_.rate.burst / opts_.rate.per_second));
}

// Call with mu_ held. Works from the least recently used end and stops at the first bucket still
// too young.
void Limiter::expireLocked(Clock::time_point now) {
  while (!lru_.empty() && now - lru_.back().last >= full_after_) {
    // The index entry goes first, because the key is read from the list node that pop_back
    // destroys.
    index_.erase(lru_.back().key);
    lru_.pop_back();
  }
}

std::optional<Clock::duration> Limiter::Take(std::string_view key) {
  if (opts_.rate.Off()) return std::nullopt;
  const Clock::time_point now = Now();
  std::lock_guard lock(mu_);
  expireLocked(now);
  if (auto it = index_.find(key); it != index_.end()) {
    Bucket& b = *it->second;
    const double elapsed = std::chrono::duration<double>(now - b.last).count();
    // now was read before the lock, so another thread may already have stored a later time; then
    // nothing is refilled and last does not move back.
    if (elapsed > 0) {
      b.tokens = std::min(opts_.rate.burst, b.tokens + elapsed * opts_.rate.per_second);
      b.last = now;
    }
    // splice moves the node without invalidating its iterator, so the index stays right.
    lru_.splice(lru_.begin(), lru_, it->second);
    if (b.tokens >= 1) {
      b.tokens -= 1;
      return std::nullopt;
    }
    // The wait until one whole token is there: with 0.25 tokens at 0.5 a second it is 1.5 seconds.
    // A refused call costs no token.
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>((1 - b.tokens) / opts_.rate.per_second));
  }
  // Makes room by evicting the least recently used keys; one that returns later starts with a full
  // bucket.
  while (lru_.size() >= opts_.max_keys) {
    index_.erase(lru_.back().key);
    lru_.pop_back();
  }
  lru_.push_front(Bucket{std::string(key), opts_.rate.burst - 1, now});
  index_.emplace(lru_.front().key, lru_.begin());
  return std::nullopt;
}

// Expires first, so idle keys whose buckets have refilled are not counted.
std::size_t Limiter::Size() {
  if (opts_.rate.Off()) return 0;
  const Clock::time_point now = Now();
  std::lock_guard lock(mu_);
  expireLocked(now);
  return lru_.size();
}

}  // namespace pellor::ratelimit
