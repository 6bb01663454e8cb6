/*
 * Maps real steady-clock time since construction onto virtual time: each real second counts
 * `scale` virtual seconds, jumps add on top, and sleeps shrink by the same factor.
 */
#include "support/scaled_clock.hpp"

#include <thread>

namespace tarvelo::testing {

ScaledClock::ScaledClock(double start_epoch, double scale)
    : start_epoch_(start_epoch), scale_(scale > 0 ? scale : 1.0), origin_(std::chrono::steady_clock::now()) {}

double ScaledClock::real_elapsed() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - origin_).count();
}

double ScaledClock::now() const { return start_epoch_ + real_elapsed() * scale_ + jumped_.load(); }

double ScaledClock::monotonic() const { return real_elapsed() * scale_ + jumped_.load(); }

void ScaledClock::sleep_for(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds / scale_));
}

std::tm ScaledClock::local_time(std::time_t epoch) const {
  std::tm out{};
  gmtime_r(&epoch, &out);
  return out;
}

std::time_t ScaledClock::make_local(std::tm local) const { return timegm(&local); }

// The compare-exchange loop reloads v on failure, so concurrent jumps all add up.
void ScaledClock::jump(double virtual_seconds) {
  double v = jumped_.load();
  while (!jumped_.compare_exchange_weak(v, v + virtual_seconds)) {
  }
}

}  // namespace tarvelo::testing
