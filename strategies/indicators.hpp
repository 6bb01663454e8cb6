#pragma once
// The indicator library of the strategies and confluence checks. Every call
// takes the candle series (oldest first, the forming candle included) and
// answers the indicator at the last candle. A value that cannot be computed is
// std::nullopt; a value TA-Lib leaves undefined for the last candle is passed
// on as NaN, so every comparison with it is false. Too few candles give
// missing values silently; other failures print or log the texts of each
// function. Error and debug records go to the logger "strategies.basic_strategies".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "strategies/candle_record.hpp"
#include "strategies/direction.hpp"

namespace tarvelo {

using CandleSpan = std::span<const CandleRecord>;

enum class Trend { bull, bear, neutral };
// "BULL", "BEAR", "NEUTRAL".
std::string_view to_string(Trend trend);

// ---- Averages, oscillators and trend strength ----

// Plain means of the last `period` gains and losses (not Wilder's smoothing).
// A period below 1 or a candle without a close throws std::invalid_argument.
std::optional<double> get_rsi_value(CandleSpan velas, int period = 14);

// Seeded with the mean of the first `period` closes. Same errors as the RSI.
std::optional<double> get_ema_value(CandleSpan velas, int period = 14);
// get_ema_value for every leading part of the series in one pass: entry i is
// its value for the candles up to i, NaN before the first full window. Empty
// where get_ema_value gives nothing; the same errors.
std::vector<double> get_ema_series(CandleSpan velas, int period);

// Series as long as the input, NaN until a full window; a WMA window holding
// NaN stays NaN. A period below 1 throws std::invalid_argument.
std::vector<double> sma_series(std::span<const double> values, int period);
std::vector<double> wma_series(std::span<const double> values, int period);

std::optional<double> get_alma_value(CandleSpan velas, int length = 10, double sigma = 6.0,
                                     double distribution_offset = 0.85);

// (ADX, smoothed +DM, smoothed -DM) from TA-Lib; the own computation answers
// (ADX, +DI, -DI). All three missing together.
struct AdxValue {
  std::optional<double> adx;
  std::optional<double> plus;
  std::optional<double> minus;
};
AdxValue get_adx_value(CandleSpan velas, int period = 14);
AdxValue _get_adx_simplified(CandleSpan velas, int period = 14);

std::optional<Trend> get_parabolic_sar_value(CandleSpan velas, double acceleration = 0.02, double maximum = 0.2);

struct ParabolicSar {
  std::vector<double> series;
  std::optional<double> last;
  Trend label = Trend::neutral;
};
ParabolicSar get_parabolic_sar_correct(CandleSpan velas, double acceleration = 0.02, double maximum = 0.2);

struct MacdValue {
  std::optional<Trend> label;
  std::optional<double> line;
  std::optional<double> signal;
  std::optional<double> histogram;
};
MacdValue get_macd_value(CandleSpan velas, int fast_period = 12, int slow_period = 26, int signal_period = 9);
MacdValue _get_macd_simplified(CandleSpan velas, int fast_period = 12, int slow_period = 26, int signal_period = 9);

struct StochasticValue {
  std::optional<double> k;
  std::optional<double> d;
};
StochasticValue get_stochastic_value(CandleSpan velas, int k_period = 14, int d_period = 3, int smooth_k = 1,
                                     int smooth_d = 3);
StochasticValue _get_stochastic_manual(CandleSpan velas, int k_period = 14, int d_period = 3, int smooth_k = 1,
                                       int smooth_d = 3);

// ---- Channels, levels, fractals, gaps, choppiness and correlation ----

struct ChannelValue {
  std::optional<Trend> label;
  std::optional<double> upper;
  std::optional<double> lower;
};
// `media` is accepted and not used: the middle line is always the EMA.
ChannelValue get_keltner_channels_value(CandleSpan velas, int length = 20, double deslocamento = 2.0,
                                        std::string_view media = "ema");
ChannelValue _get_keltner_simplified(CandleSpan velas, int length = 20, double deslocamento = 2.0);
ChannelValue get_donchian_channels_value(CandleSpan candles, int length = 20);
ChannelValue _get_donchian_simplified(CandleSpan candles, int length = 20);

struct Fractal {
  std::size_t index = 0;  // position in the series
  double price = 0.0;     // the high of an upper fractal, the low of a lower one
  std::int64_t time = 0;  // the candle's `time`, else its position
};

struct FractalTrend {
  Trend label = Trend::neutral;
  Direction direction = Direction::none;
};
FractalTrend analyze_fractal_trend(CandleSpan candles, std::span<const Fractal> upper_fractals,
                                   std::span<const Fractal> lower_fractals);

struct WilliamsFractals {
  std::vector<Fractal> upper;
  std::vector<Fractal> lower;
  Trend label = Trend::neutral;
  Direction direction = Direction::none;
};
WilliamsFractals get_williams_fractals(CandleSpan candles, int min_bars = 5);

struct SupportResistance {
  std::optional<double> resistance;
  std::optional<double> support;
};
SupportResistance get_support_resistance_value(CandleSpan velas, int lookback_period = 20);

enum class MaTrend { alta, baixa, lateral };
// "Alta", "Baixa", "Lateral".
std::string_view to_string(MaTrend trend);
// The candles are not read.
MaTrend calculate_trend_from_ma(CandleSpan velas, std::span<const double> ma_values, int periods = 4);

struct GapRecord {
  double gap_percentage = 0.0;  // thousandths of the previous close
  std::string_view gap_type;    // "GAPA" (up) or "GAPB"
  bool gap_forward = false;
  bool gap_downward = false;
  bool last_candle_green = false;  // these two describe the candle before the last
  bool last_candle_red = false;
};
std::optional<GapRecord> detect_gap(CandleSpan velas);

std::optional<double> get_chop_value(CandleSpan velas, int period = 14, int atr_period = 1, double scalar = 100);
std::optional<double> _get_chop_manual(CandleSpan velas, int period = 14, int atr_period = 1, double scalar = 100);

// Sources name candle fields ("open", "close", "max", "min", "volume", "from",
// "to", "time"); any other name reads the close.
std::optional<double> get_pearson_value(CandleSpan velas, int period = 30, std::string_view source1 = "close",
                                        std::string_view source2 = "close", int shift = 0);
std::optional<double> _get_pearson_manual(CandleSpan velas, int period = 30, std::string_view source1 = "close",
                                          std::string_view source2 = "close", int shift = 0);

}  // namespace tarvelo
