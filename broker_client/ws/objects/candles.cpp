/*
 * Derives a candle's colour from its open and close, and takes the last stored candle as the
 * current one. A stored value that is not a non-empty array throws.
 */
#include "broker_client/ws/objects/candles.hpp"

#include <stdexcept>

namespace tarvelo::broker {

std::optional<std::string> Candle::candle_type() const {
  double open = candle_open().get<double>();
  double close = candle_close().get<double>();
  if (open < close) return "green";
  if (open > close) return "red";
  return std::nullopt;
}

Candle Candles::current_candle() const {
  Json data = candles_data();
  if (!data.is_array() || data.empty()) throw std::out_of_range("no candles stored");
  return Candle(data.back());
}

}  // namespace tarvelo::broker
