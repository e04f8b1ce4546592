#include "storage/ready.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/errors/error.hpp"
#include "storage/files.hpp"

namespace pellor::storage {

namespace {

using Clock = std::chrono::steady_clock;

std::string probeName() {
  unsigned char b[8] = {};
  if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
    const auto t = Clock::now().time_since_epoch().count();
    std::memcpy(b, &t, sizeof b);
  }
  return fmt::format(".pellor-tmp-ready-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3],
                     b[4], b[5], b[6], b[7]);
}

std::string seconds(std::chrono::nanoseconds d) {
  return fmt::format("{:.1f}s", std::chrono::duration<double>(d).count());
}

// Writes `token` into the file at `path`, flushes it to stable storage and reads it back; the
// failing step, or nothing.
std::optional<std::string> probeOnce(const std::string& path, const std::string& token) {
  auto failed = [&](std::string_view op) { return errors::FromErrno(errno, op, path).message(); };
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failed("open probe");
  for (std::size_t at = 0; at < token.size();) {
    const ssize_t n = ::write(fd, token.data() + at, token.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto why = failed("write probe");
      ::close(fd);
      return why;
    }
    at += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    auto why = failed("sync probe");
    ::close(fd);
    return why;
  }
  if (::close(fd) != 0) return failed("close probe");
  auto back = files::ReadFile(path);
  if (!back) return "read back probe: " + back.error().message();
  if (*back != token) return "read probe " + path + ": the data read back is not what was written";
  return std::nullopt;
}

}  // namespace

struct ReadyProbe::State {
  std::string path;
  std::chrono::milliseconds deadline;
  std::chrono::milliseconds keep;
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;
  Clock::time_point started;       // of the probe running
  std::optional<Readiness> last;   // of the last probe that ended
  Clock::time_point ended;
  std::uint64_t count = 0;         // probes started, for the token
};

ReadyProbe::ReadyProbe(std::string dir, std::chrono::milliseconds deadline, std::chrono::milliseconds keep)
    : state_(std::make_shared<State>()) {
  state_->path = files::Join(dir, probeName());
  state_->deadline = deadline;
  state_->keep = keep;
}

ReadyProbe::~ReadyProbe() {
  // Only a file that answered a moment ago is removed: a stuck filesystem would hold the
  // process at its exit. One left behind goes with the sweep of temporary files.
  std::lock_guard lock(state_->mu);
  if (!state_->running && state_->last && state_->last->ready) ::unlink(state_->path.c_str());
}

const std::string& ReadyProbe::path() const { return state_->path; }

Readiness ReadyProbe::Check() {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  const auto now = Clock::now();
  if (!s.running) {
    if (s.last && now - s.ended < s.keep) return *s.last;
    s.running = true;
    s.started = now;
    const std::string token = fmt::format("pellor ready probe {} {}\n", ::getpid(), ++s.count);
    // Detached, holding the state: a probe stuck in the filesystem must not hold up its
    // caller, nor the destruction of the probe object.
    std::thread([state = state_, token] {
      const auto began = Clock::now();
      auto why = probeOnce(state->path, token);
      std::lock_guard lock(state->mu);
      state->ended = Clock::now();
      state->last = Readiness{!why, why.value_or(""), state->ended - began};
      state->running = false;
      state->cv.notify_all();
    }).detach();
  }
  const auto until = s.started + s.deadline;
  if (s.cv.wait_until(lock, until, [&] { return !s.running; })) return *s.last;
  const auto waited = Clock::now() - s.started;
  return Readiness{false,
                   fmt::format("the data root has not answered for {} (a write and read of {} within {})",
                               seconds(waited), s.path, seconds(s.deadline)),
                   waited};
}

}  // namespace pellor::storage
