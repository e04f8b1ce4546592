// Whether the data root can be read and written right now, for GET /api/ready: a small probe
// file in comments/ is written, flushed and read back, within a deadline.
//
//   storage::ReadyProbe probe(engine->CommentsDir());
//   storage::Readiness r = probe.Check();   // at most kReadyDeadline, usually far less
//   if (!r.ready) answer503(r.reason);
//
// A data root on a network filesystem can stop answering altogether (a machine cut off from
// its file servers): a read or write then waits in the kernel until the filesystem gives up.
// So the probe runs on a thread of its own, and Check waits for it no longer than the
// deadline; a probe still waiting then makes every check "not ready" until it ends, and no
// second one is started beside it. An outcome serves the checks of the next second, so a
// load balancer polling every replica costs the filesystem one probe a second per process.
//
// The probe file is ".pellor-tmp-ready-" and 16 hex digits of this probe's own: one per
// process, rewritten in place by every probe, removed on destruction. Its name is that of a
// temporary file, so one left by a process that died goes with the hourly sweep
// (Engine::RemoveStaleTempFiles) once it has not been written for an hour. Safe for
// concurrent use.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace pellor::storage {

// How long a check waits for its probe, and how long an outcome is kept.
inline constexpr std::chrono::milliseconds kReadyDeadline{2000};
inline constexpr std::chrono::milliseconds kReadyKeep{1000};

struct Readiness {
  bool ready = false;
  // Why not ready: the failing step with the operating system's reason ("write probe
  // <path>: Read-only file system"), or that the data root did not answer within the
  // deadline. Empty when ready.
  std::string reason;
  // How long the last probe that ended took (a probe still waiting: how long it has waited).
  std::chrono::nanoseconds took{0};
};

class ReadyProbe {
 public:
  // Probes in `dir` (comments/ of the data root), which must exist.
  explicit ReadyProbe(std::string dir, std::chrono::milliseconds deadline = kReadyDeadline,
                      std::chrono::milliseconds keep = kReadyKeep);
  ~ReadyProbe();
  ReadyProbe(const ReadyProbe&) = delete;
  ReadyProbe& operator=(const ReadyProbe&) = delete;

  // The outcome of a probe that ended less than `keep` ago, else of a new one, waiting for
  // it at most `deadline`.
  Readiness Check();
  // The probe file's path.
  const std::string& path() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace pellor::storage
