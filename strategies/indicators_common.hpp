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

// Sized first and filled by index: these copies run several times per analysis.
inline std::vector<double> closes(CandleSpan velas) {
  std::vector<double> out(velas.size());
  for (std::size_t i = 0; i < velas.size(); ++i) out[i] = velas[i].close;
  return out;
}

struct Prices {
  std::vector<double> high, low, close;
};

inline Prices prices(CandleSpan velas) {
  const std::size_t n = velas.size();
  Prices p{std::vector<double>(n), std::vector<double>(n), std::vector<double>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    p.high[i] = velas[i].max;
    p.low[i] = velas[i].min;
    p.close[i] = velas[i].close;
  }
  return p;
}

}  // namespace tarvelo::indicators_common
