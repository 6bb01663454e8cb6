/*
 * Keeps the offset between the broker's clock and the local one so that most readings are
 * arithmetic on the local clock rather than facade calls. A TimestampCache holds the offset
 * against local whole seconds with an expiry, and BrokerTimestampManager fills it from
 * read_server, counts failures and also keeps a fractional precise_offset_ for precise_now. The
 * manager's mutex guards the cache and counters but is released around the facade call, so two
 * threads that find the cache expired may both read the server. One manager sits in a process-wide
 * slot; each free function copies its shared_ptr under slot_mutex and then works without that
 * lock, so a replaced manager lives until its readers finish.
 */
#include "bot/connection/broker_clock.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <utility>

#include "broker_client/broker_client.hpp"
#include "broker_client/broker_facade.hpp"
#include "broker_client/ws/objects/websocket_objects.hpp"
#include "foundation/clock.hpp"

namespace tarvelo {
namespace {

// The cached offset is measured against these whole seconds, so a reading built from it is whole
// seconds as well.
double local_whole_seconds() { return std::trunc(clock().now()); }

// Python's isoformat of a naive local date-time: microseconds only when not 0.
std::string iso_local(double epoch) {
  // Rounding can carry into the next second: a fraction of 0.9999996 rounds to 1000000 micros,
  // which becomes one more whole second with 0 micros, and then no fraction is printed.
  double whole = std::floor(epoch);
  auto micros = static_cast<long>(std::llround((epoch - whole) * 1e6));
  if (micros >= 1000000) {
    whole += 1;
    micros -= 1000000;
  }
  std::tm tm = clock().local_time(static_cast<std::time_t>(whole));
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (micros != 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%06ld", micros);
    out += frac;
  }
  return out;
}

std::mutex slot_mutex;
// Never destroyed: a manager left here at exit would take its facade (and the
// facade's threads) into the static destructors; the run empties it instead.
std::shared_ptr<BrokerTimestampManager>& slot() {
  static auto* manager = new std::shared_ptr<BrokerTimestampManager>();
  return *manager;
}

}  // namespace

// --- TimestampCache ------------------------------------------------------------

TimestampCache::TimestampCache(int cache_duration_minutes) : cache_duration(cache_duration_minutes * 60.0) {}

bool TimestampCache::is_cache_valid() const {
  return cached_offset.has_value() && cache_expires_at.has_value() && clock().now() < *cache_expires_at;
}

std::optional<double> TimestampCache::get_cached_offset() const {
  if (!is_cache_valid()) return std::nullopt;
  return cached_offset;
}

void TimestampCache::set_cache(double offset) {
  double now = clock().now();
  cached_offset = offset;
  cache_timestamp = now;
  // With the default 10 minutes, cache_duration is 600 s, so an offset stored at now 1000 expires
  // at 1600.
  cache_expires_at = now + cache_duration;
}

void TimestampCache::clear_cache() {
  cached_offset.reset();
  cache_timestamp.reset();
  cache_expires_at.reset();
}

TimestampCacheInfo TimestampCache::get_cache_info() const {
  TimestampCacheInfo info;
  info.has_cache = cached_offset.has_value();
  info.is_valid = is_cache_valid();
  info.offset = cached_offset;
  info.cached_at = cache_timestamp;
  info.expires_at = cache_expires_at;
  if (cache_expires_at) info.time_until_expiry = *cache_expires_at - clock().now();
  return info;
}

// --- BrokerTimestampManager ------------------------------------------------------

BrokerTimestampManager::BrokerTimestampManager(std::shared_ptr<broker::BrokerFacade> api,
                                               int cache_duration_minutes)
    : api_(std::move(api)), cache_(cache_duration_minutes) {}

namespace {

// The broker's clock minus the local one with its fraction: from the moment
// the broker client received the last server time when it is ours, else
// against the local clock now (late by the value's age).
double precise_offset_of(const std::shared_ptr<broker::BrokerFacade>& api, double server) {
  // Only the concrete BrokerClient has the websocket timesync arrival offset; any other facade, or
  // a client without that offset, falls back to the server value minus the local clock now.
  if (dynamic_cast<broker::BrokerClient*>(api.get())) {
    if (auto offset = broker::websocket_objects().timesync.offset_at_arrival()) return *offset;
  }
  return server - clock().now();
}

}  // namespace

std::pair<double, double> BrokerTimestampManager::read_server() const {
  if (!api_) throw std::runtime_error("API instance not available");
  double server = api_->get_server_timestamp();
  // A broken value would poison every cached reading for ten minutes.
  if (!std::isfinite(server)) throw std::runtime_error("server timestamp is not a number");
  // Example: server 1700.6 and local whole seconds 1690 give an offset of 10.6.
  return {server, server - local_whole_seconds()};
}

BrokerReading BrokerTimestampManager::get_broker_timestamp(bool fallback_to_local) {
  {
    std::lock_guard lock(mutex_);
    // Cached path: local 1690 plus offset 10.6 is 1700.6, truncated to 1700 and flagged true.
    if (auto offset = cache_.get_cached_offset())
      return {std::trunc(local_whole_seconds() + *offset), true};
  }
  try {
    // The facade call runs outside the lock: it may wait on the broker.
    auto [server, offset] = read_server();
    // Both offsets and the error reset are stored under one lock, so readers never see a new cache
    // with an old precise offset.
    std::lock_guard lock(mutex_);
    cache_.set_cache(offset);
    precise_offset_ = precise_offset_of(api_, server);
    error_count_ = 0;
    last_error_time_.reset();
    // A fresh read returns the server value with its fraction and false, even though it has just
    // filled the cache.
    return {server, false};
  } catch (...) {
    std::optional<double> old_offset;
    {
      std::lock_guard lock(mutex_);
      ++error_count_;
      last_error_time_ = clock().now();
      // This reads the stored offset directly rather than through get_cached_offset, so the
      // fallback still uses the last known offset after it has expired.
      old_offset = cache_.cached_offset;
    }
    // The failure is counted before the rethrow, so error_count_ grows whether or not the caller
    // wants a fallback.
    if (!fallback_to_local) throw;
    double local = local_whole_seconds();
    if (old_offset) return {std::trunc(local + *old_offset), false};
    return {local, false};
  }
}

// Success here does not clear error_count_ or last_error_time_, unlike a successful
// get_broker_timestamp.
bool BrokerTimestampManager::force_refresh_cache() {
  try {
    auto [server, offset] = read_server();
    std::lock_guard lock(mutex_);
    cache_.set_cache(offset);
    precise_offset_ = precise_offset_of(api_, server);
    return true;
  } catch (...) {
    return false;
  }
}

TimestampManagerStatus BrokerTimestampManager::get_status() const {
  std::lock_guard lock(mutex_);
  TimestampManagerStatus s;
  s.cache = cache_.get_cache_info();
  s.error_count = error_count_;
  if (last_error_time_) s.last_error = iso_local(*last_error_time_);
  s.api_available = api_ != nullptr;
  return s;
}

int BrokerTimestampManager::error_count() const {
  std::lock_guard lock(mutex_);
  return error_count_;
}

std::optional<double> BrokerTimestampManager::last_error_time() const {
  std::lock_guard lock(mutex_);
  return last_error_time_;
}

TimestampCache BrokerTimestampManager::cache() const {
  std::lock_guard lock(mutex_);
  return cache_;
}

// --- process-wide slot --------------------------------------------------------------

std::shared_ptr<BrokerTimestampManager> initialize_timestamp_manager(std::shared_ptr<broker::BrokerFacade> api_instance,
                                                                     int cache_duration_minutes) {
  auto manager = std::make_shared<BrokerTimestampManager>(std::move(api_instance), cache_duration_minutes);
  // Because old is declared before the lock_guard, it is destroyed after the lock is released, so
  // the previous manager's destructor never runs while slot_mutex is held.
  std::shared_ptr<BrokerTimestampManager> old;  // goes after the lock
  std::lock_guard lock(slot_mutex);
  old = std::exchange(slot(), manager);
  return manager;
}

std::shared_ptr<BrokerTimestampManager> timestamp_manager() {
  std::lock_guard lock(slot_mutex);
  return slot();
}

void reset_timestamp_manager() {
  std::shared_ptr<BrokerTimestampManager> old;
  std::lock_guard lock(slot_mutex);
  // The swap leaves the slot empty, and the old manager is released only once the lock is gone, as
  // in initialize_timestamp_manager.
  old.swap(slot());
}

BrokerReading get_broker_timestamp(bool fallback_to_local) {
  // The reader keeps the manager it fetched for the whole reading.
  auto manager = timestamp_manager();
  if (!manager) return {local_whole_seconds(), false};
  return manager->get_broker_timestamp(fallback_to_local);
}

double get_broker_timestamp_with_log(bool /*show_cache_info*/) {
  try {
    // The catch covers throws from outside the manager's own fallback, so this always returns a
    // value.
    return get_broker_timestamp(true).first;
  } catch (...) {
    return local_whole_seconds();
  }
}

double BrokerTimestampManager::precise_now() {
  {
    std::lock_guard lock(mutex_);
    // The precise offset is used only while the cache stored alongside it is still valid.
    if (cache_.is_cache_valid() && precise_offset_) return clock().now() + *precise_offset_;
  }
  (void)get_broker_timestamp(true);  // refreshes both offsets when it reads the server
  std::lock_guard lock(mutex_);
  // After a failed read, an older precise offset is still used even though its cache has expired;
  // the bare local clock is returned only when none was ever stored.
  if (precise_offset_) return clock().now() + *precise_offset_;
  return clock().now();
}

double get_broker_time_precise() {
  auto manager = timestamp_manager();
  if (!manager) return clock().now();
  try {
    return manager->precise_now();
  } catch (...) {
    // A throw from precise_now, such as a failed lock, falls back to the local clock with its
    // fraction.
    return clock().now();
  }
}

TimestampStatus get_timestamp_status() {
  auto manager = timestamp_manager();
  TimestampStatus out;
  if (!manager) {
    // Only error is set, and status stays empty.
    out.error = "Timestamp manager not initialized";
    return out;
  }
  out.status = manager->get_status();
  return out;
}

}  // namespace tarvelo
