#pragma once
#include <cstdint>
#include <optional>
#include <vector>

namespace tarvelo {

// One candle of a series as the broker delivers it, oldest first in a series.
// `max` is the high and `min` the low. A price the broker left out is NaN;
// `from`, `to` and `time` may be absent altogether.
struct CandleRecord {
  double open = 0.0;
  double close = 0.0;
  double max = 0.0;
  double min = 0.0;
  double volume = 0.0;
  std::optional<std::int64_t> from;  // opening time, epoch seconds
  std::optional<std::int64_t> to;    // closing time, epoch seconds
  std::optional<std::int64_t> time;  // optional label, used by fractal records
};

using Candles = std::vector<CandleRecord>;

}  // namespace tarvelo
