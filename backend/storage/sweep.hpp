// Removing, while the service runs, the temporary files that writes cut short left behind
// (Engine::RemoveStaleTempFiles), so that they do not pile up between start-ups.
//
//   storage::TempSweeper sweeper(engine, std::chrono::hours(1), std::chrono::hours(1),
//                                [&](std::size_t n) { log->Info("swept", {{"count", n}}); });
//
// A thread of its own sweeps every `every`, the first time one `every` after construction;
// destruction stops it, waiting for a sweep under way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace pellor::storage {

class Engine;

class TempSweeper {
 public:
  // `removed` is called on the sweeper's thread after a sweep that removed files, with how
  // many; `age` is the age past which a temporary file counts as left behind.
  TempSweeper(std::shared_ptr<const Engine> engine, std::chrono::seconds age,
              std::chrono::milliseconds every, std::function<void(std::size_t removed)> removed);
  ~TempSweeper();
  TempSweeper(const TempSweeper&) = delete;
  TempSweeper& operator=(const TempSweeper&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace pellor::storage
