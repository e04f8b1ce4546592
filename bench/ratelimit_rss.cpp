// The memory of the rate limiter's buckets: 1,000,000 distinct client addresses, each taking
// one token, all within the time a bucket is kept (none expires), once with the limiter's own
// bound of 100,000 buckets and once with the bound lifted to hold all of them. Prints the
// resident set before and after each, and the time per Take.
//
//   build/bench/ratelimit_rss
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/ratelimit/ratelimit.hpp"

namespace {

long rssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void run(std::size_t max_keys, int addresses) {
  using namespace pellor::ratelimit;
  const long before = rssKiB();
  {
    Limiter limiter({.rate = *ParseRate("20/m"), .max_keys = max_keys, .now = nullptr});
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < addresses; ++i) {
      // Addresses as the router sees them: dotted quads of 12 to 15 characters.
      const std::string addr = "10." + std::to_string(100 + (i >> 16)) + "." + std::to_string((i >> 8) & 255) +
                               "." + std::to_string(i & 255);
      (void)limiter.Take("addr " + addr);
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long after = rssKiB();
    std::printf("max_keys %7zu: %d addresses, %zu buckets kept, RSS %ld KiB -> %ld KiB (+%.1f MiB, %.0f B a bucket), "
                "%.0f ns a Take\n",
                max_keys, addresses, limiter.Size(), before, after, (after - before) / 1024.0,
                (after - before) * 1024.0 / static_cast<double>(limiter.Size()), secs * 1e9 / addresses);
  }
}

}  // namespace

int main() {
  run(100'000, 1'000'000);
  run(1'000'000, 1'000'000);
  return 0;
}
