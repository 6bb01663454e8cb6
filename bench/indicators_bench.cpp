// Indicator library over 200 candles: each get_* function, and the whole set
// one analysis may call (strategy plus every confluence). The analysis itself,
// against its 50 us goal, is timed by analysis_bench. Figures only; nothing is
// asserted.
#include <benchmark/benchmark.h>

#include <cmath>

#include "strategies/indicators.hpp"

namespace {

using namespace tarvelo;

// Deterministic series with no random source, so every run times the same input. Each candle opens
// at the previous close; the close is two waves plus a rise of 0.00002 per candle, and the wicks
// reach at least 0.0003 beyond the body. Worked for i = 0: open 1.10, close 1.10 + 0 + 0.0007 =
// 1.1007, max 1.1007 + 0.0003 = 1.1010, min 1.10 - 0.0003 - 0.0001 = 1.0996. Candles are one
// minute apart, and volume is left unset.
Candles make_candles(std::size_t n) {
  Candles out;
  double prev = 1.10;
  for (std::size_t i = 0; i < n; ++i) {
    double x = static_cast<double>(i);
    double close = 1.10 + 0.002 * std::sin(x * 0.21) + 0.0007 * std::cos(x * 1.3) + 0.00002 * x;
    CandleRecord c;
    c.open = prev;
    c.close = close;
    c.max = std::max(prev, close) + 0.0003 + 0.0001 * std::fabs(std::sin(x));
    c.min = std::min(prev, close) - 0.0003 - 0.0001 * std::fabs(std::cos(x));
    c.from = 1700000000 + static_cast<std::int64_t>(i) * 60;
    c.to = *c.from + 60;
    out.push_back(c);
    prev = close;
  }
  return out;
}

// The function-local static is built on first use and shared by every benchmark, so building the
// candles never falls inside a timed loop.
const Candles& candles() {
  static const Candles c = make_candles(200);
  return c;
}

// The call expression is pasted inside the body and must name the candles `velas`. DoNotOptimize
// keeps its result alive so that the call is not dropped. Each use supplies the semicolon after
// BENCHMARK.
#define INDICATOR_BENCH(name, call)                    \
  void BM_##name(benchmark::State& state) {            \
    const Candles& velas = candles();                  \
    for (auto _ : state) benchmark::DoNotOptimize(call); \
  }                                                    \
  BENCHMARK(BM_##name)

INDICATOR_BENCH(get_rsi_value, get_rsi_value(velas, 14));
INDICATOR_BENCH(get_ema_value, get_ema_value(velas, 21));
INDICATOR_BENCH(get_alma_value, get_alma_value(velas, 10, 6.0, 0.85));
INDICATOR_BENCH(get_adx_value, get_adx_value(velas, 14));
INDICATOR_BENCH(_get_adx_simplified, _get_adx_simplified(velas, 14));
INDICATOR_BENCH(get_parabolic_sar_value, get_parabolic_sar_value(velas));
INDICATOR_BENCH(get_parabolic_sar_correct, get_parabolic_sar_correct(velas));
INDICATOR_BENCH(get_macd_value, get_macd_value(velas));
INDICATOR_BENCH(_get_macd_simplified, _get_macd_simplified(velas));
INDICATOR_BENCH(get_stochastic_value, get_stochastic_value(velas));
INDICATOR_BENCH(_get_stochastic_manual, _get_stochastic_manual(velas, 14, 3, 3, 3));
INDICATOR_BENCH(get_keltner_channels_value, get_keltner_channels_value(velas));
INDICATOR_BENCH(get_donchian_channels_value, get_donchian_channels_value(velas));
INDICATOR_BENCH(get_williams_fractals, get_williams_fractals(velas));
INDICATOR_BENCH(get_support_resistance_value, get_support_resistance_value(velas));
INDICATOR_BENCH(detect_gap, detect_gap(velas));
INDICATOR_BENCH(get_chop_value, get_chop_value(velas));
INDICATOR_BENCH(_get_chop_manual, _get_chop_manual(velas));
INDICATOR_BENCH(get_pearson_value, get_pearson_value(velas));

// The closes are copied once, outside the timed loop. The loop times two SMA series, their
// difference and a WMA over it.
void BM_sma_wma_series(benchmark::State& state) {
  std::vector<double> closes;
  for (const auto& c : candles()) closes.push_back(c.close);
  for (auto _ : state) {
    auto fast = sma_series(closes, 1);
    auto slow = sma_series(closes, 34);
    std::vector<double> diff(closes.size());
    // Reads fast and slow at every index below closes.size(), so each series must be at least as
    // long as its input.
    for (std::size_t i = 0; i < diff.size(); ++i) diff[i] = fast[i] - slow[i];
    benchmark::DoNotOptimize(wma_series(diff, 5));
  }
}
BENCHMARK(BM_sma_wma_series);

// Everything a single analysis may ask of the library: the strategy's own
// indicators and every confluence check, each once, over the same candles.
void BM_whole_set(benchmark::State& state) {
  // The total is the library's share of one analysis; analysis_bench compares the whole analysis
  // with the 50 us goal.
  const Candles& velas = candles();
  for (auto _ : state) {
    benchmark::DoNotOptimize(get_rsi_value(velas, 14));
    // EMA is asked for at two periods, 9 and 21, and each one counts toward the total.
    benchmark::DoNotOptimize(get_ema_value(velas, 9));
    benchmark::DoNotOptimize(get_ema_value(velas, 21));
    benchmark::DoNotOptimize(get_alma_value(velas, 10, 6.0, 0.85));
    benchmark::DoNotOptimize(get_adx_value(velas, 14));
    benchmark::DoNotOptimize(get_parabolic_sar_value(velas));
    benchmark::DoNotOptimize(get_macd_value(velas));
    benchmark::DoNotOptimize(get_stochastic_value(velas));
    benchmark::DoNotOptimize(get_keltner_channels_value(velas));
    benchmark::DoNotOptimize(get_donchian_channels_value(velas));
    benchmark::DoNotOptimize(get_williams_fractals(velas));
    benchmark::DoNotOptimize(get_support_resistance_value(velas));
    benchmark::DoNotOptimize(detect_gap(velas));
    benchmark::DoNotOptimize(get_chop_value(velas));
    benchmark::DoNotOptimize(get_pearson_value(velas));
  }
}
BENCHMARK(BM_whole_set);

}  // namespace
