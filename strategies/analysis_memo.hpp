#pragma once
// The indicator library's side of an analysis scope: values remembered for the
// scope's candles, keyed by what was asked and its parameters.
#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "strategies/analysis_scope.hpp"
#include "strategies/indicators_common.hpp"

namespace tarvelo {

struct AnalysisScope::Memo {
  enum class Kind { ema, keltner, adx, macd, stochastic, fractals };
  using Key = std::array<double, 4>;
  using Value =
      std::variant<std::optional<double>, ChannelValue, AdxValue, MacdValue, StochasticValue, WilliamsFractals>;
  struct Entry {
    Kind kind;
    Key key;
    Value value;
  };

  CandleSpan candles;
  Memo* outer = nullptr;  // the scope this one opened in, if any
  std::optional<indicators_common::Prices> prices;
  std::vector<Entry> entries;

  template <typename T>
  const T* find(Kind kind, const Key& key) const {
    for (const Entry& e : entries)  // a few dozen at most
      if (e.kind == kind && same(e.key, key)) return std::get_if<T>(&e.value);
    return nullptr;
  }

  // Bit for bit, so that a NaN parameter finds its own value.
  static bool same(const Key& a, const Key& b) {
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
    return true;
  }
};

namespace analysis_memo {

// The memo of this thread's analysis when `velas` are its candles, else null.
AnalysisScope::Memo* of(CandleSpan velas);

// The candles' highs, lows and closes: the scope's copy, or one made in `own`.
const indicators_common::Prices& prices(CandleSpan velas, indicators_common::Prices& own);

// `compute()`'s value, computed once per scope for these candles and key. A
// computation that throws is not remembered: its error reaches the caller
// every time, as it would without a scope.
template <typename T, typename Compute>
T remembered(CandleSpan velas, AnalysisScope::Memo::Kind kind, const AnalysisScope::Memo::Key& key,
             Compute&& compute) {
  AnalysisScope::Memo* memo = of(velas);
  if (!memo) return compute();
  if (const T* hit = memo->find<T>(kind, key)) return *hit;
  T value = compute();
  memo->entries.push_back({kind, key, value});
  return value;
}

}  // namespace analysis_memo
}  // namespace tarvelo
