/*
 * Keeps the server clock under a mutex, with a condition variable that wakes readers whenever a
 * value is stored or cleared. server_timestamp blocks until a value exists or the wait limit
 * passes. The calendar and expiry reads are built on it, so they can block and throw in the same
 * way. A stored value is kept twice: as a double for arithmetic and as the JSON that was received.
 */
#include "broker_client/ws/objects/time_sync.hpp"

#include <chrono>
#include <cmath>

#include "foundation/clock.hpp"

namespace tarvelo::broker {

TimeSync::TimeSync() {
  // Whole milliseconds of the local clock are stored as both the number and the raw JSON, so the
  // clock reads as set from the moment of creation.
  auto ms = static_cast<long long>(tarvelo::clock().now() * 1000.0);
  milliseconds_ = static_cast<double>(ms);
  raw_ = ms;
}

void TimeSync::server_timestamp(Json milliseconds) {
  {
    std::lock_guard lock(mutex_);
    // Null clears the value, its raw form and its arrival time together, so the waits and
    // offset_at_arrival all see no clock.
    if (milliseconds.is_null()) {
      milliseconds_.reset();
      raw_ = nullptr;
      arrived_local_.reset();
    } else if (milliseconds.is_number()) {
      milliseconds_ = milliseconds.get<double>();
      raw_ = std::move(milliseconds);
      // The arrival time is taken under the same lock as the value, so offset_at_arrival never
      // pairs a new value with an old arrival.
      arrived_local_ = tarvelo::clock().now();
    } else {
      // The lock_guard's scope releases the lock as this throws, and no notify follows.
      throw std::invalid_argument("server clock must be a number of milliseconds");
    }
  }
  // Notifies after the lock is released, so woken readers do not block at once on the mutex.
  changed_.notify_all();
}

bool TimeSync::has_server_timestamp() const {
  std::lock_guard lock(mutex_);
  return milliseconds_.has_value();
}

std::optional<Json> TimeSync::stored_milliseconds() const {
  std::lock_guard lock(mutex_);
  if (!milliseconds_) return std::nullopt;
  return raw_;
}

std::optional<double> TimeSync::offset_at_arrival() const {
  std::lock_guard lock(mutex_);
  if (!milliseconds_ || !arrived_local_) return std::nullopt;
  // Example: 5000 ms arriving at local time 4.0 s gives an offset of 1.0 s.
  return *milliseconds_ / 1000.0 - *arrived_local_;
}

bool TimeSync::wait_for_server_timestamp(double seconds) const {
  std::unique_lock lock(mutex_);
  // A negative or zero bound becomes zero, so the call only checks for a value that is already
  // stored.
  auto limit = std::chrono::duration<double>(seconds > 0 ? seconds : 0);
  return changed_.wait_for(lock, limit, [&] { return milliseconds_.has_value(); });
}

double TimeSync::server_timestamp() const {
  std::unique_lock lock(mutex_);
  auto limit = std::chrono::duration<double>(wait_limit_);
  // The predicate makes a stored value return at once and ignores spurious wake-ups.
  if (!changed_.wait_for(lock, limit, [&] { return milliseconds_.has_value(); }))
    throw ServerClockTimeout("no server clock received in time");
  return *milliseconds_ / 1000.0;
}

void TimeSync::set_wait_limit(double seconds) {
  std::lock_guard lock(mutex_);
  wait_limit_ = seconds;
}

std::tm TimeSync::server_datetime() const {
  // Floors to whole seconds before converting; it blocks and throws as server_timestamp does.
  return tarvelo::clock().local_time(static_cast<std::time_t>(std::floor(server_timestamp())));
}

int TimeSync::expiration_time() const {
  std::lock_guard lock(mutex_);
  return expiration_time_;
}

void TimeSync::expiration_time(int minutes) {
  std::lock_guard lock(mutex_);
  expiration_time_ = minutes;
}

std::tm TimeSync::expiration_datetime() const {
  // Adds the expiry minutes as seconds (1 minute adds 60). The mutex is taken separately for each
  // of the two reads.
  auto t = static_cast<std::time_t>(std::floor(server_timestamp())) + expiration_time() * 60;
  return tarvelo::clock().local_time(t);
}

long long TimeSync::expiration_timestamp() const {
  // Converts back through local calendar time, so the result is in whole seconds.
  return static_cast<long long>(tarvelo::clock().make_local(expiration_datetime()));
}

}  // namespace tarvelo::broker
