#pragma once
// The broker client library's connection state for the whole process. Shared by
// every transport, websocket client and facade; survives reconnection. Every
// field is read and written whole, atomically.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace tarvelo::broker {

// A text that may be unset, read and written as one value from any thread.
class AtomicText {
 public:
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(std::optional<std::string> v) {
    std::lock_guard lock(mutex_);
    value_ = std::move(v);
  }
  void reset() { set(std::nullopt); }
  bool has_value() const {
    std::lock_guard lock(mutex_);
    return value_.has_value();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> value_;
};

// An integer that may be unset.
class AtomicOptionalInt {
 public:
  static constexpr int64_t kUnset = INT64_MIN;
  std::optional<int64_t> get() const {
    int64_t v = value_.load();
    if (v == kUnset) return std::nullopt;
    return v;
  }
  void set(std::optional<int64_t> v) { value_.store(v ? *v : kUnset); }
  void reset() { value_.store(kUnset); }
  bool has_value() const { return value_.load() != kUnset; }
  // Sets `v` only while unset; true when it did.
  bool set_if_unset(int64_t v) {
    int64_t expected = kUnset;
    return value_.compare_exchange_strong(expected, v);
  }

 private:
  std::atomic<int64_t> value_{kUnset};
};

struct GlobalValue {
  // 1 open, 0 closed or failed, unset: neither seen since the last reset.
  AtomicOptionalInt check_websocket_if_connect;
  // Dispatch flag: a received frame is being handed to the handlers.
  // Shown only: no writer waits for it.
  std::atomic<bool> ssl_Mutual_exclusion{false};
  // Send flag: a frame is being handed to the websocket. Shown only.
  std::atomic<bool> ssl_Mutual_exclusion_write{false};
  // Session id of the last successful login. Never logged.
  AtomicText SSID;
  std::atomic<bool> check_websocket_if_error{false};
  AtomicText websocket_error_reason;
  AtomicOptionalInt balance_id;
};

GlobalValue& global_value();

// Sets or clears the dispatch flag.
void set_dispatch_flag(bool on);

}  // namespace tarvelo::broker
