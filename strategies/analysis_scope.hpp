#pragma once
// One analysis of one candle series: the strategy and then the confluence
// checks. Several of them ask for the same indicator on the same candles (the
// two Keltner checks, the EMA checks, both fractal names); while a scope lives
// on a thread, the indicator library computes each such value once for its
// candles (an inner scope over other candles leaves the outer one's values
// in use). Other candles, other threads and code outside a scope compute as
// always.
#include <memory>

#include "strategies/indicators.hpp"

namespace tarvelo {

class AnalysisScope {
 public:
  // `candles` must stay alive and unchanged while the scope lives: values are
  // told apart by the series' place in memory, not by its contents.
  explicit AnalysisScope(CandleSpan candles);
  ~AnalysisScope();
  AnalysisScope(const AnalysisScope&) = delete;
  AnalysisScope& operator=(const AnalysisScope&) = delete;

  struct Memo;

 private:
  std::unique_ptr<Memo> memo_;
};

}  // namespace tarvelo
