#pragma once
// The candle series of the last "candles" answer.
#include <mutex>
#include <optional>
#include <string>

#include "broker_client/ws/objects/base.hpp"

namespace tarvelo::broker {

// Reads one candle by position: 0 time, 1 open, 2 close, 3 high, 4 low.
class Candle {
 public:
  explicit Candle(Json data) : data_(std::move(data)) {}
  Json candle_time() const { return data_.at(0); }
  Json candle_open() const { return data_.at(1); }
  Json candle_close() const { return data_.at(2); }
  Json candle_high() const { return data_.at(3); }
  Json candle_low() const { return data_.at(4); }
  // "green" when open < close, "red" when open > close, nothing when equal.
  std::optional<std::string> candle_type() const;

 private:
  Json data_;
};

class Candles : public objects::Base {
 public:
  Json candles_data() const {
    std::lock_guard lock(mutex_);
    return candles_data_;
  }
  void candles_data(Json v) {
    std::lock_guard lock(mutex_);
    candles_data_ = std::move(v);
  }
  // Elements 0, 1 and the last of the stored list.
  Candle first_candle() const { return Candle(candles_data().at(0)); }
  Candle second_candle() const { return Candle(candles_data().at(1)); }
  Candle current_candle() const;

 private:
  mutable std::mutex mutex_;
  Json candles_data_;
};

}  // namespace tarvelo::broker
