#pragma once
// One holder at a time, with a bounded wait to enter. A flag under a plain
// mutex and a condition variable rather than std::timed_mutex: ThreadSanitizer
// does not see timed_mutex's timed lock and reports its unlock as a fault.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tarvelo {

class BusyGate {
 public:
  // True once entered; false when still busy after `wait`.
  template <class Rep, class Period>
  bool enter_for(std::chrono::duration<Rep, Period> wait) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, wait, [this] { return !busy_; })) return false;
    busy_ = true;
    return true;
  }
  void leave() {
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool busy_ = false;
};

// Leaves the gate it entered when it goes.
class BusyGatePass {
 public:
  template <class Rep, class Period>
  BusyGatePass(BusyGate& gate, std::chrono::duration<Rep, Period> wait)
      : gate_(gate.enter_for(wait) ? &gate : nullptr) {}
  ~BusyGatePass() {
    if (gate_) gate_->leave();
  }
  BusyGatePass(const BusyGatePass&) = delete;
  BusyGatePass& operator=(const BusyGatePass&) = delete;
  explicit operator bool() const { return gate_ != nullptr; }

 private:
  BusyGate* gate_;
};

}  // namespace tarvelo
