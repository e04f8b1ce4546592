/*
 * Runs one background thread that waits out an interval, has the engine remove stale temporary
 * files, reports a non-zero count and waits again. Destruction sets the stop flag, wakes the wait
 * and joins the thread.
 */
#include "storage/sweep.hpp"

#include <utility>

#include "storage/engine.hpp"

namespace pellor::storage {

TempSweeper::TempSweeper(std::shared_ptr<const Engine> engine, std::chrono::seconds age,
                         std::chrono::milliseconds every,
                         std::function<void(std::size_t)> removed) {
  thread_ =
      std::thread([this, engine = std::move(engine), age, every, removed = std::move(removed)] {
        std::unique_lock lock(mu_);
        while (!cv_.wait_for(lock, every, [this] { return stop_; })) {
          // The mutex is free during the sweep and the callback, so the destructor can set the
          // flag meanwhile; the next wait then sees it without sleeping.
          lock.unlock();
          const std::size_t n = engine->RemoveStaleTempFiles(age);
          if (n > 0 && removed) removed(n);
          lock.lock();
        }
      });
}

TempSweeper::~TempSweeper() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

}  // namespace pellor::storage
