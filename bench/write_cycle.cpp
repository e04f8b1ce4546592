// The disk's write-cycle limit: how many times a second this machine can durably replace a file
// the way the comment store does it (create a temporary file, write, fsync, close, chmod, rename
// over the target, fsync the directory). A POST that appends one comment runs that cycle once,
// so the figure is the ceiling of one writer that rewrites the whole file per comment.
//
//   write_cycle -dir DIR [-size BYTES] [-threads N] [-seconds S]
//
// Each thread replaces a file of its own (DIR/cycle-<n>.json) with BYTES bytes, over and over,
// for S seconds; all threads share DIR, as all slugs share the comments directory. Prints one
// line of key=value pairs: cycles_per_sec (all threads together), cycles, seconds, threads,
// size, and the p50 and p99 of one cycle in milliseconds.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "write_cycle: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

[[noreturn]] void usage(const char* msg) {
  std::fprintf(stderr, "write_cycle: %s\nusage: write_cycle -dir DIR [-size BYTES] [-threads N] [-seconds S]\n", msg);
  std::exit(2);
}

void writeAll(int fd, std::string_view data, const std::string& path) {
  for (std::size_t off = 0; off < data.size();) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      die("write " + path);
    }
    off += static_cast<std::size_t>(n);
  }
}

// One replacement of target by data, step for step as the store does it.
void cycle(const std::string& dir, const std::string& target, const std::string& tmp, std::string_view data) {
  const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) die("open " + tmp);
  writeAll(fd, data, tmp);
  if (::fsync(fd) != 0) die("fsync " + tmp);
  if (::close(fd) != 0) die("close " + tmp);
  if (::chmod(tmp.c_str(), 0644) != 0) die("chmod " + tmp);
  if (::rename(tmp.c_str(), target.c_str()) != 0) die("rename " + tmp);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (dfd < 0) die("open " + dir);
  if (::fsync(dfd) != 0) die("fsync " + dir);
  ::close(dfd);
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  std::size_t size = 2048;
  int threads = 1;
  double seconds = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) usage("missing value");
    const char* v = argv[++i];
    if (a == "-dir") {
      dir = v;
    } else if (a == "-size") {
      size = std::strtoull(v, nullptr, 10);
    } else if (a == "-threads") {
      threads = std::atoi(v);
    } else if (a == "-seconds") {
      seconds = std::atof(v);
    } else {
      usage("unknown flag");
    }
  }
  if (dir.empty()) usage("-dir is required");
  if (threads < 1 || seconds <= 0) usage("-threads and -seconds must be positive");

  // Comment-file-like bytes: the content does not matter to the disk, only the length.
  std::string data;
  data.reserve(size);
  const std::string_view line = "    \"content\": \"The steps in this section worked as written.\",\n";
  while (data.size() < size) data.append(line.substr(0, std::min(line.size(), size - data.size())));

  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> lat(static_cast<std::size_t>(threads));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const std::string target = dir + "/cycle-" + std::to_string(t) + ".json";
      auto& mine = lat[static_cast<std::size_t>(t)];
      mine.reserve(1 << 16);
      while (!go.load()) std::this_thread::yield();
      for (unsigned long n = 0; !stop.load(std::memory_order_relaxed); ++n) {
        const std::string tmp = dir + "/.pellor-tmp-" + std::to_string(t) + "-" + std::to_string(n);
        const auto t0 = Clock::now();
        cycle(dir, target, tmp, data);
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  const auto start = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : pool) th.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  const std::size_t cycles = all.size();
  const double p50 = percentile(all, 0.50);
  const double p99 = percentile(all, 0.99);
  std::printf("cycles_per_sec=%.1f cycles=%zu seconds=%.3f threads=%d size=%zu p50_ms=%.3f p99_ms=%.3f\n",
              static_cast<double>(cycles) / elapsed, cycles, elapsed, threads, size, p50, p99);
  for (int t = 0; t < threads; ++t) ::unlink((dir + "/cycle-" + std::to_string(t) + ".json").c_str());
  return 0;
}
