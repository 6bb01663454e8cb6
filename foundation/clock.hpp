#pragma once
// One clock seam for the whole process: production uses the system clocks,
// tests install a Clock of their own to drive windows and time-outs.
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>

namespace tarvelo {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time in epoch seconds (with fraction).
  virtual double now() const = 0;
  // Monotonic seconds, for time-outs.
  virtual double monotonic() const = 0;
  virtual void sleep_for(double seconds) = 0;
  // Local calendar time of an epoch time, and the epoch of a local calendar time
  // (the process time zone, with its daylight-saving rules).
  virtual std::tm local_time(std::time_t epoch) const;
  virtual std::time_t make_local(std::tm local) const;
};

class SystemClock final : public Clock {
 public:
  double now() const override;
  double monotonic() const override;
  void sleep_for(double seconds) override;
};

// The clock in force; the system clock unless a test installed another.
Clock& clock();
// Installs `c` (nullptr restores the system clock). Returns the previous one.
std::shared_ptr<Clock> set_clock(std::shared_ptr<Clock> c);

// A clock that moves only when told to; sleeping advances it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double start = 0.0) : now_(start), mono_(0.0) {}
  double now() const override;
  double monotonic() const override;
  void sleep_for(double seconds) override;
  void set(double epoch);
  void advance(double seconds);

 private:
  std::atomic<double> now_;
  std::atomic<double> mono_;
};

}  // namespace tarvelo
