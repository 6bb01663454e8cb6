#pragma once
// Bounded calls: a blocking call runs on a short-lived detached worker that the
// caller waits for with a time-out and then abandons. The worker owns what it
// needs (capture shared pointers); it only hands its outcome over through its
// own shared state and never touches the caller's objects after a time-out.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "bot/core/run_end.hpp"
#include "foundation/interrupt.hpp"

namespace tarvelo {

enum class BoundedState { value, error, timeout };

template <typename T>
struct Bounded {
  BoundedState state = BoundedState::timeout;
  std::optional<T> value;  // set with state value
  std::string error;       // set with state error
  bool ok() const { return state == BoundedState::value; }
};

namespace bounded_detail {
template <typename T>
struct Shared {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::optional<T> value;
  std::optional<std::string> error;
};
}  // namespace bounded_detail

// Runs `fn` on a worker and waits at most `timeout_seconds`. On the main
// thread an interrupt ends the wait with interrupt::UserInterrupt (the worker
// is abandoned like after a time-out). With `end`, the run's end cuts the
// wait as a time-out does.
template <typename T>
Bounded<T> run_bounded(std::function<T()> fn, double timeout_seconds, RunEnd* end = nullptr) {
  auto shared = std::make_shared<bounded_detail::Shared<T>>();
  // The worker owns what it reads (the shared record, its function); it is
  // joined once it answered and left to end on its own only when the wait gave up.
  std::thread worker([shared, fn = std::move(fn)]() noexcept {
    std::optional<T> value;
    std::optional<std::string> error;
    try {
      value = fn();
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown error";
    }
    std::lock_guard lock(shared->mutex);
    shared->value = std::move(value);
    shared->error = std::move(error);
    shared->done = true;
    shared->cv.notify_all();
  });

  const bool main = interrupt::is_main_thread();
  const auto wake = [shared] {
    std::lock_guard lock(shared->mutex);
    shared->cv.notify_all();
  };
  interrupt::WakeScope wake_user(wake);
  RunEnd::Watch wake_end(end, wake);
  std::unique_lock lock(shared->mutex);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeout_seconds > 0 ? timeout_seconds : 0));
  shared->cv.wait_until(lock, deadline, [&] {
    return shared->done || (main && interrupt::requested()) || (end && end->begun());
  });
  Bounded<T> out;
  if (!shared->done) {
    lock.unlock();
    worker.detach();
    if (main) interrupt::check();
    return out;
  }
  lock.unlock();
  worker.join();  // it has answered: only its return is left
  lock.lock();
  if (shared->error) {
    out.state = BoundedState::error;
    out.error = *shared->error;
  } else {
    out.state = BoundedState::value;
    out.value = std::move(shared->value);
  }
  return out;
}

}  // namespace tarvelo
