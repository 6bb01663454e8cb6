#pragma once
// The server clock, as the last "timeSync" frame gave it in milliseconds.
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "broker_client/ws/objects/base.hpp"

namespace tarvelo::broker {

// No server clock arrived within the read's bound.
class ServerClockTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TimeSync : public objects::Base {
 public:
  static constexpr double kDefaultWaitSeconds = 15.0;

  // Starts with the local clock, so a read before the first "timeSync" answers
  // the time of creation.
  TimeSync();

  // Seconds (with fraction). While no value is stored it waits for one, at
  // most the wait limit, then throws ServerClockTimeout. Never call it on the
  // websocket thread: only that thread stores the clock.
  double server_timestamp() const;
  // Stores the milliseconds as received; null unsets the clock.
  void server_timestamp(Json milliseconds);
  void unset_server_timestamp() { server_timestamp(Json(nullptr)); }
  // Answers at once.
  bool has_server_timestamp() const;
  // The stored milliseconds as received, without waiting.
  std::optional<Json> stored_milliseconds() const;
  // Waits at most `seconds` for a stored value; true when one is there.
  bool wait_for_server_timestamp(double seconds) const;
  // The server clock minus the local clock at the moment the last value
  // arrived (with its fraction): the server's time now is the local time
  // plus this. None before a value arrived.
  std::optional<double> offset_at_arrival() const;

  // Test seam for the read's bound (15 s).
  void set_wait_limit(double seconds);

  // The server clock as local calendar time; the expiry length in minutes
  // (1); that time plus the expiry; and the latter in whole epoch seconds.
  std::tm server_datetime() const;
  int expiration_time() const;
  void expiration_time(int minutes);
  std::tm expiration_datetime() const;
  long long expiration_timestamp() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<double> milliseconds_;  // numeric value for reads
  Json raw_;                            // as received
  std::optional<double> arrived_local_;  // local clock when it arrived
  double wait_limit_ = kDefaultWaitSeconds;
  int expiration_time_ = 1;
};

}  // namespace tarvelo::broker
