/*
 * Implements the run's end as a flag set once plus a map of wake callbacks. Watch adds and removes
 * its wake under the same mutex that begin() holds while calling them, so a wake never runs after
 * its watch is gone. wait() first checks the cut, then either sleeps through a test clock or
 * blocks on a local condition variable. Both the end and the user interrupt can notify that
 * condition variable.
 */
#include "bot/core/run_end.hpp"

#include <chrono>
#include <condition_variable>

#include "foundation/clock.hpp"
#include "foundation/interrupt.hpp"

namespace tarvelo {

void RunEnd::begin() {
  std::lock_guard lock(mutex_);
  // exchange returns the old flag, so only the first call reaches the wakes; later calls return at
  // once.
  if (begun_.exchange(true)) return;
  // Under the lock: a wait's watch cannot go while its wake runs.
  for (auto& [id, wake] : wakes_) {
    try {
      // A throwing wake is swallowed so the remaining waits are still woken.
      wake();
    } catch (...) {
    }
  }
}

bool RunEnd::unless_begun(const std::function<void()>& fn) {
  std::lock_guard lock(mutex_);
  // The check and `fn` share the lock with begin(), so `fn` either runs entirely before the end
  // begins or not at all.
  if (begun_.load()) return false;
  fn();
  return true;
}

bool RunEnd::wait(double seconds) {
  const bool main = interrupt::is_main_thread();
  const auto cut = [&] { return begun() || (main && interrupt::requested()); };
  if (cut()) return false;
  if (seconds <= 0) return true;
  // Only the system clock gets a real blocking wait; any other clock is told to advance, and the
  // cut is checked once afterwards.
  if (dynamic_cast<SystemClock*>(&clock()) == nullptr) {
    // A test clock: time moves when it is told to.
    clock().sleep_for(seconds);
    return !cut();
  }
  std::mutex mutex;
  std::condition_variable cv;
  const auto wake = [&] {
    std::lock_guard lock(mutex);
    cv.notify_all();
  };
  interrupt::WakeScope user(wake);
  Watch end(this, wake);
  std::unique_lock lock(mutex);
  // wait_for returns the predicate, so true means cut; the negation reports a full wait.
  return !cv.wait_for(lock, std::chrono::duration<double>(seconds), cut);
}

RunEnd::Watch::Watch(RunEnd* end, std::function<void()> wake) : end_(end) {
  if (!end_) return;
  std::lock_guard lock(end_->mutex_);
  id_ = end_->next_id_++;
  end_->wakes_.emplace(id_, std::move(wake));
}

RunEnd::Watch::~Watch() {
  if (!end_) return;
  std::lock_guard lock(end_->mutex_);
  end_->wakes_.erase(id_);
}

}  // namespace tarvelo
