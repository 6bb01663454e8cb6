#pragma once
// The broker clock as the trading engine reads it: the offset between the
// broker's clock and the local one is kept for a while, so that a reading is
// arithmetic on the local clock instead of a facade call. A reading always
// answers: without a manager, or when the server clock cannot be read, it
// falls back to the local clock (plus the last known offset when there is one).
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tarvelo {

namespace broker {
class BrokerFacade;
}

struct TimestampCacheInfo {
  bool has_cache = false;
  bool is_valid = false;
  std::optional<double> offset;
  std::optional<double> cached_at;   // local epoch seconds
  std::optional<double> expires_at;  // local epoch seconds
  // Seconds from now to the expiry, negative once expired.
  std::optional<double> time_until_expiry;
};

struct TimestampManagerStatus {
  TimestampCacheInfo cache;
  int error_count = 0;
  std::optional<std::string> last_error;  // ISO 8601 local time
  bool api_available = false;
};

// get_timestamp_status(): the manager's status, or the single `error` entry
// when no manager is installed.
struct TimestampStatus {
  std::optional<TimestampManagerStatus> status;
  std::optional<std::string> error;
};

// A reading: broker epoch seconds and whether it came from a valid cached offset.
using BrokerReading = std::pair<double, bool>;

// The offset store; times are those of the clock seam.
class TimestampCache {
 public:
  explicit TimestampCache(int cache_duration_minutes = 10);

  // An offset is stored and now is strictly before the expiry.
  bool is_cache_valid() const;
  // The offset while valid, else none.
  std::optional<double> get_cached_offset() const;
  void set_cache(double offset);
  void clear_cache();
  TimestampCacheInfo get_cache_info() const;

  double cache_duration;  // seconds
  std::optional<double> cached_offset;
  std::optional<double> cache_timestamp;
  std::optional<double> cache_expires_at;
};

// The clock of one facade. Readings and status may come from any thread.
class BrokerTimestampManager {
 public:
  explicit BrokerTimestampManager(std::shared_ptr<broker::BrokerFacade> api, int cache_duration_minutes = 10);

  // Throws std::runtime_error on a failed read when `fallback_to_local` is off.
  BrokerReading get_broker_timestamp(bool fallback_to_local = true);
  // Reads the server clock and stores the offset whatever the validity; false
  // with no facade or on an error (not counted).
  bool force_refresh_cache();
  TimestampManagerStatus get_status() const;

  int error_count() const;
  std::optional<double> last_error_time() const;
  TimestampCache cache() const;

  // The broker's time with its fraction: the local clock plus the offset
  // kept with its fraction (read from the server when none is kept).
  double precise_now();

 private:
  std::optional<double> precise_offset_;
  // Server time and the offset against the local whole seconds.
  std::pair<double, double> read_server() const;

  std::shared_ptr<broker::BrokerFacade> api_;
  mutable std::mutex mutex_;
  TimestampCache cache_;
  int error_count_ = 0;
  std::optional<double> last_error_time_;
};

// Creates a manager for the facade and installs it in the process-wide slot,
// replacing any earlier one.
std::shared_ptr<BrokerTimestampManager> initialize_timestamp_manager(
    std::shared_ptr<broker::BrokerFacade> api_instance = nullptr, int cache_duration_minutes = 10);
// The installed manager, or null.
std::shared_ptr<BrokerTimestampManager> timestamp_manager();
// Empties the slot (tests).
void reset_timestamp_manager();

// The process-wide reading; local whole seconds and false without a manager.
BrokerReading get_broker_timestamp(bool fallback_to_local = true);
// The bot's reading: never fails. `show_cache_info` has no visible effect.
double get_broker_timestamp_with_log(bool show_cache_info = false);
// The broker's time with its fraction, for waiting until an exact instant;
// never fails (the local clock without a manager or a reading).
double get_broker_time_precise();
TimestampStatus get_timestamp_status();

}  // namespace tarvelo
