#pragma once
// A clock for whole sessions that run in seconds: virtual time runs `scale`
// times faster than real time, sleeps last the scaled-down real time, and the
// local calendar is UTC so that minutes and seconds do not depend on the
// machine's zone.
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>

#include "foundation/clock.hpp"

namespace tarvelo::testing {

class ScaledClock final : public Clock {
 public:
  // Virtual wall time starts at `start_epoch` now.
  ScaledClock(double start_epoch, double scale);

  double now() const override;
  double monotonic() const override;
  void sleep_for(double seconds) override;
  std::tm local_time(std::time_t epoch) const override;
  std::time_t make_local(std::tm local) const override;

  double scale() const { return scale_; }
  // Real seconds that `virtual_seconds` of this clock take.
  double real_seconds(double virtual_seconds) const { return virtual_seconds / scale_; }
  // Moves virtual time forward at once (wall and monotonic alike).
  void jump(double virtual_seconds);

 private:
  double real_elapsed() const;

  const double start_epoch_;
  const double scale_;
  const std::chrono::steady_clock::time_point origin_;
  std::atomic<double> jumped_{0};
};

}  // namespace tarvelo::testing
