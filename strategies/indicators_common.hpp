#pragma once
// Small helpers shared by the indicator library's sources.
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "strategies/indicators.hpp"

namespace tarvelo::indicators_common {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// True when the series holds fewer than `needed` candles (never for a needed count below 1).
inline bool fewer_than(CandleSpan velas, std::int64_t needed) {
  return needed > 0 && static_cast<std::int64_t>(velas.size()) < needed;
}

// The value at the last candle of a computed series; an empty one is an error.
inline double last_value(const std::vector<double>& series) {
  if (series.empty()) throw std::out_of_range("index out of range");
  return series.back();
}

inline std::vector<double> closes(CandleSpan velas) {
  std::vector<double> out;
  out.reserve(velas.size());
  for (const auto& c : velas) out.push_back(c.close);
  return out;
}

struct Prices {
  std::vector<double> high, low, close;
};

inline Prices prices(CandleSpan velas) {
  Prices p;
  p.high.reserve(velas.size());
  p.low.reserve(velas.size());
  p.close.reserve(velas.size());
  for (const auto& c : velas) {
    p.high.push_back(c.max);
    p.low.push_back(c.min);
    p.close.push_back(c.close);
  }
  return p;
}

}  // namespace tarvelo::indicators_common
