// Channels, levels, fractals, gaps, choppiness and correlation of the indicator library.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "strategies/analysis_memo.hpp"
#include "strategies/indicator_output.hpp"
#include "strategies/indicators.hpp"
#include "strategies/indicators_common.hpp"
#include "strategies/platform_indicators.hpp"
#include "strategies/talib_kernel.hpp"

namespace tarvelo {

using indicator_output::logger;
using indicator_output::print_line;
using namespace indicators_common;

namespace {

// Last close C and previous close P (P = C for a single candle).
struct LastCloses {
  double last;
  double previous;
};

// The span must not be empty, because back() is read unconditionally. Every caller in this file
// checks for emptiness before calling.
LastCloses last_closes(CandleSpan velas) {
  const double c = velas.back().close;
  return {c, velas.size() >= 2 ? velas[velas.size() - 2].close : c};
}

// The last values of TA-Lib's MAX of the highs and MIN of the lows over
// `length` candles. Without a NaN in the series TA-Lib's sliding search ends
// on the extremes of the last window, and without a zero there equal values
// share one bit pattern: those are read straight from the window. Otherwise
// (and for a length TA-Lib refuses) the kernel computes the whole series.
std::pair<double, double> last_extremes(CandleSpan candles, int length) {
  // The NaN test runs over every candle in the series, not only the final window. A NaN anywhere
  // therefore sends the call to the kernel, even when the window itself is complete.
  const bool plain = length >= 2 && length <= talib::kMaxPeriod &&
                     std::none_of(candles.begin(), candles.end(),
                                  [](const CandleRecord& c) { return std::isnan(c.max) || std::isnan(c.min); });
  if (plain) {
    // last(length) needs at least `length` candles. The callers guarantee length + 1 through
    // fewer_than.
    const CandleSpan window = candles.last(static_cast<std::size_t>(length));
    double upper = window.front().max;
    double lower = window.front().min;
    // Any zero high or low in the window forces the kernel path, even one that is not the extreme.
    bool zero = false;
    for (const auto& c : window) {
      upper = std::max(upper, c.max);
      lower = std::min(lower, c.min);
      zero = zero || c.max == 0.0 || c.min == 0.0;
    }
    if (!zero) return {upper, lower};
  }
  // `p` may refer to `own`, so `own` is declared in the same scope as every use of `p`.
  Prices own;
  const Prices& p = analysis_memo::prices(candles, own);
  // last_value throws out_of_range on an empty kernel series. The exception propagates to the
  // caller's try block.
  return {last_value(talib::MAX(p.high, length)), last_value(talib::MIN(p.low, length))};
}

// The fractals of a series of at least the minimum length.
WilliamsFractals williams_fractals(CandleSpan candles) {
  WilliamsFractals result;
  const std::size_t n = candles.size();
  // Each fractal gets the candle's time stamp, or its index when the candle has no time, so there
  // is always an ordering value.
  auto record = [&](std::size_t i, double price) {
    const CandleRecord& c = candles[i];
    return Fractal{i, price, c.time ? *c.time : static_cast<std::int64_t>(i)};
  };
  // The last two candles are never centres: they lack two followers.
  for (std::size_t i = 2; i + 2 < n; ++i) {
    const double h = candles[i].max;
    const double l = candles[i].min;
    // The comparisons are strict, so a high tied with any of its two neighbours on either side is
    // not a fractal. For example, highs 1, 2, 5, 5, 3 give no upper fractal at i = 2.
    const bool upper = h > candles[i - 2].max && h > candles[i - 1].max && h > candles[i + 1].max &&
                       h > candles[i + 2].max;
    const bool lower = l < candles[i - 2].min && l < candles[i - 1].min && l < candles[i + 1].min &&
                       l < candles[i + 2].min;
    // An outside bar can be an upper and a lower fractal at once. It is then pushed to both lists.
    if (upper) result.upper.push_back(record(i, h));
    if (lower) result.lower.push_back(record(i, l));
  }
  // The label and direction come from analyze_fractal_trend over the fractals just found.
  FractalTrend trend = analyze_fractal_trend(candles, result.upper, result.lower);
  result.label = trend.label;
  result.direction = trend.direction;
  return result;
}

}  // namespace

ChannelValue get_keltner_channels_value(CandleSpan velas, int length, double deslocamento, std::string_view media) {
  (void)media;  // the middle line is always the EMA
  // Keltner needs length + 1 candles. The sum is taken in int64 so that a large length cannot
  // overflow int.
  if (velas.empty() || fewer_than(velas, std::int64_t{length} + 1)) return {};
  // Without TA-Lib, the percentage approximation below is returned in place of EMA and ATR bands.
  if (!talib::available()) return _get_keltner_simplified(velas, length, deslocamento);
  try {
    // The memo key holds length and offset only, so calls that differ only in `media` share one
    // remembered result.
    const AnalysisScope::Memo::Key key{static_cast<double>(length), deslocamento};
    auto compute = [&]() -> ChannelValue {
      Prices own;
      const Prices& p = analysis_memo::prices(velas, own);
      const double ema = last_value(talib::EMA(p.close, length));
      const double atr = last_value(talib::ATR(p.high, p.low, p.close, length));
      // The bands are EMA ± offset × ATR. For example, EMA 100, ATR 2 and offset 1.5 give 103 and
      // 97.
      const double upper = ema + deslocamento * atr;
      const double lower = ema - deslocamento * atr;
      const auto [c, prev] = last_closes(velas);
      // A bear label needs the previous close above the upper band and the last close back below
      // it. A bull label is the mirror through the lower band. Both comparisons are strict, so a
      // close exactly on a band stays neutral. For example, upper 103, previous 103.5 and close
      // 102.8 give bear.
      Trend label = Trend::neutral;
      if (prev > upper && c < upper)
        label = Trend::bear;
      else if (prev < lower && c > lower)
        label = Trend::bull;
      return {label, upper, lower};
    };
    return analysis_memo::remembered<ChannelValue>(velas, AnalysisScope::Memo::Kind::keltner, key, compute);
  } catch (const std::exception& e) {
    // Any exception from the kernel or from last_value is printed, and the default ChannelValue is
    // returned.
    print_line(fmt::format("❌ Erro ao calcular Keltner Channels: {}", e.what()));
    return {};
  }
}

// The band width is `deslocamento` percent of the last close, and the label is always neutral. For
// example, close 200 with offset 2 gives 204 and 196. `length` only gates the candle count.
ChannelValue _get_keltner_simplified(CandleSpan velas, int length, double deslocamento) {
  if (velas.empty() || fewer_than(velas, std::int64_t{length} + 1)) return {};
  print_line("⚠️ Usando valores simulados para Keltner Channels (implementação simplificada)");
  const double c = velas.back().close;
  return {Trend::neutral, c * (1 + deslocamento * 0.01), c * (1 - deslocamento * 0.01)};
}

ChannelValue get_donchian_channels_value(CandleSpan candles, int length) {
  if (candles.empty() || fewer_than(candles, std::int64_t{length} + 1)) return {};
  if (!talib::available()) return _get_donchian_simplified(candles, length);
  try {
    const auto [upper, lower] = last_extremes(candles, length);
    const auto [c, prev] = last_closes(candles);
    Trend label = Trend::neutral;
    // Unlike Keltner, the test on the previous close is non-strict. The upper band is the highest
    // high of a window that includes the previous candle, so the previous close can at most equal
    // it. For example, band 50, previous close 50 and close 49 give bear.
    if (prev >= upper && c < upper)
      label = Trend::bear;
    else if (prev <= lower && c > lower)
      label = Trend::bull;
    return {label, upper, lower};
  } catch (const std::exception& e) {
    print_line(fmt::format("❌ Erro ao calcular canais de Donchian: {}", e.what()));
    return {};
  }
}

// The bands are fixed at ±2% of the last close whatever `length` is. For example, close 100 gives
// 102 and 98.
ChannelValue _get_donchian_simplified(CandleSpan candles, int length) {
  if (candles.empty() || fewer_than(candles, std::int64_t{length} + 1)) return {};
  print_line("⚠️ Usando valores simulados para canais de Donchian (implementação simplificada)");
  const double c = candles.back().close;
  return {Trend::neutral, c * 1.02, c * 0.98};
}

// The memo key is empty, so one fractal result is remembered per candle series whatever min_bars
// is.
WilliamsFractals get_williams_fractals(CandleSpan candles, int min_bars) {
  if (fewer_than(candles, min_bars)) return {};
  return analysis_memo::remembered<WilliamsFractals>(candles, AnalysisScope::Memo::Kind::fractals, {},
                                                     [&] { return williams_fractals(candles); });
}

FractalTrend analyze_fractal_trend(CandleSpan candles, std::span<const Fractal> upper_fractals,
                                   std::span<const Fractal> lower_fractals) {
  if (candles.empty() || (upper_fractals.empty() && lower_fractals.empty())) return {};
  // "Latest" means the highest candle index, not the most extreme price.
  auto by_index = [](const Fractal& a, const Fractal& b) { return a.index < b.index; };
  const double c = candles.back().close;
  const Fractal* upper =
      upper_fractals.empty() ? nullptr : &*std::max_element(upper_fractals.begin(), upper_fractals.end(), by_index);
  const Fractal* lower =
      lower_fractals.empty() ? nullptr : &*std::max_element(lower_fractals.begin(), lower_fractals.end(), by_index);
  const FractalTrend bull{Trend::bull, Direction::call};
  const FractalTrend bear{Trend::bear, Direction::put};
  // When both kinds exist, only the more recent fractal decides. A later lower fractal gives bull
  // if the close is above its price, and otherwise no trend. An upper fractal at a later or equal
  // index gives bear if the close is below its price. For example, upper at index 10 with price
  // 55, lower at 12 with price 48, and close 50 give bull.
  if (upper && lower) {
    if (lower->index > upper->index) return c > lower->price ? bull : FractalTrend{};
    return c < upper->price ? bear : FractalTrend{};
  }
  if (lower) return c > lower->price ? bull : FractalTrend{};
  // Only an upper fractal remains here. It is non-null because both lists being empty returned
  // earlier.
  return c < upper->price ? bear : FractalTrend{};
}

SupportResistance get_support_resistance_value(CandleSpan velas, int lookback_period) {
  // A lookback above the candle count returns the default early. A lookback below 1 passes
  // fewer_than, then throws inside the try, is logged, and also gives the default.
  if (velas.empty() || fewer_than(velas, lookback_period)) return {};
  try {
    if (lookback_period < 1)
      throw std::invalid_argument(fmt::format("lookback_period must be at least 1, got {}", lookback_period));
    // The window is the last lookback_period candles. For example, 10 candles with lookback 3 scan
    // indices 7 to 9.
    const std::size_t first = velas.size() - static_cast<std::size_t>(lookback_period);
    double resistance = velas[first].max;
    double support = velas[first].min;
    for (std::size_t i = first; i < velas.size(); ++i) {
      resistance = std::max(resistance, velas[i].max);
      support = std::min(support, velas[i].min);
    }
    return {resistance, support};
  } catch (const std::exception& e) {
    logger().error(fmt::format("Erro ao calcular S&R: {}", e.what()));
    return {};
  }
}

// lateral and any value outside the listed cases give "Lateral".
std::string_view to_string(MaTrend trend) {
  switch (trend) {
    case MaTrend::alta:
      return "Alta";
    case MaTrend::baixa:
      return "Baixa";
    case MaTrend::lateral:
      break;
  }
  return "Lateral";
}

MaTrend calculate_trend_from_ma(CandleSpan velas, std::span<const double> ma_values, int periods) {
  (void)velas;
  // A trend needs at least two values to compare.
  if (periods < 2 || ma_values.size() < static_cast<std::size_t>(periods)) return MaTrend::lateral;
  // The trend must be strictly monotonic over every consecutive pair of the last `periods` values.
  // One equal pair, one reversal or a NaN gives lateral. For example, 1, 2, 3 gives alta, while 1,
  // 2, 2, 3 gives lateral.
  const auto last = ma_values.subspan(ma_values.size() - static_cast<std::size_t>(periods));
  bool rising = true;
  bool falling = true;
  for (std::size_t i = 1; i < last.size(); ++i) {
    rising = rising && last[i] > last[i - 1];
    falling = falling && last[i] < last[i - 1];
  }
  if (rising) return MaTrend::alta;
  if (falling) return MaTrend::baixa;
  return MaTrend::lateral;
}

std::optional<GapRecord> detect_gap(CandleSpan velas) {
  if (velas.size() < 2) return std::nullopt;
  try {
    const CandleRecord& last = velas.back();
    const CandleRecord& before = velas[velas.size() - 2];
    const double open = last.open;
    const double prev_open = before.open;
    const double prev_close = before.close;
    // A NaN in these fields throws and is caught below. The call logs the error and returns
    // nullopt, the same result as fewer than two candles.
    if (std::isnan(open) || std::isnan(prev_open) || std::isnan(prev_close))
      throw std::invalid_argument("candle without open or close");
    GapRecord gap;
    const double size = std::fabs(open - prev_close);
    // The gap is |open − previous close| / previous close × 1000. For example, previous close 100
    // and open 101 give 10. A previous close of zero or below gives 0.
    gap.gap_percentage = prev_close > 0 ? size / prev_close * 1000 : 0.0;
    const bool up = open > prev_close;
    const bool down = open < prev_close;
    // Only an open above the previous close gives "GAPA". An equal or lower open gives "GAPB".
    gap.gap_type = up ? "GAPA" : "GAPB";
    // The previous candle is green when its close is above its open and red when below. A doji is
    // neither.
    gap.last_candle_green = prev_close > prev_open;
    gap.last_candle_red = prev_close < prev_open;
    // A gap in the direction of the previous candle's colour is forward, and a gap against it is
    // downward. With a doji or no gap, both are false.
    gap.gap_forward = (gap.last_candle_green && up) || (gap.last_candle_red && down);
    gap.gap_downward = (gap.last_candle_green && down) || (gap.last_candle_red && up);
    return gap;
  } catch (const std::exception& e) {
    logger().error(fmt::format("Erro ao detectar gap: {}", e.what()));
    return std::nullopt;
  }
}

std::optional<double> get_chop_value(CandleSpan velas, int period, int atr_period, double scalar) {
  // CHOP needs period + atr_period candles for both paths.
  if (fewer_than(velas, std::int64_t{period} + atr_period)) return std::nullopt;
  // A NaN from the platform library returns nullopt without the manual fallback. Only an exception
  // is logged and falls through to _get_chop_manual.
  if (platform_ta::available()) {
    try {
      Prices own;
      const Prices& p = analysis_memo::prices(velas, own);
      const double value = platform_ta::chop_last(p.high, p.low, p.close, period, atr_period, scalar);
      if (std::isnan(value)) return std::nullopt;
      return value;
    } catch (const std::exception& e) {
      logger().error(fmt::format("❌ Erro ao calcular CHOP: {}", e.what()));
    }
  }
  return _get_chop_manual(velas, period, atr_period, scalar);
}

std::optional<double> _get_chop_manual(CandleSpan velas, int period, int atr_period, double scalar) {
  if (fewer_than(velas, std::int64_t{period} + atr_period)) return std::nullopt;
  try {
    if (period < 1 || atr_period < 1)
      throw std::invalid_argument(fmt::format("period and atr_period must be at least 1, got {} and {}", period,
                                              atr_period));
    const std::size_t n = velas.size();
    const std::size_t len = static_cast<std::size_t>(period);
    const std::size_t atr_len = static_cast<std::size_t>(atr_period);
    auto true_range = [&](std::size_t i) {
      const CandleRecord& c = velas[i];
      const double prev_close = velas[i - 1].close;
      return std::max({c.max - c.min, std::fabs(c.max - prev_close), std::fabs(c.min - prev_close)});
    };
    double sum_atr = 0.0;
    // The sum adds, for each of the last `period` candles, a simple mean of the atr_period true
    // ranges ending there. A true range at j reads candle j − 1, so the first range index i + 1 −
    // atr_len must be at least 1, which is the guard on the next line. With atr_period 1, this is
    // simply the sum of the last `period` true ranges.
    for (std::size_t i = n - len; i < n; ++i) {
      if (i < atr_len) return std::nullopt;  // fewer true ranges than the ATR needs
      double sum_tr = 0.0;
      for (std::size_t j = i + 1 - atr_len; j <= i; ++j) sum_tr += true_range(j);
      sum_atr += sum_tr / atr_period;
    }
    // The highest high and lowest low span the same last `period` candles as the ATR sum.
    double highest = velas[n - len].max;
    double lowest = velas[n - len].min;
    for (std::size_t i = n - len; i < n; ++i) {
      highest = std::max(highest, velas[i].max);
      lowest = std::min(lowest, velas[i].min);
    }
    // A flat range returns nullopt before any logarithm is taken.
    if (highest == lowest) return std::nullopt;
    const double log_period = std::log10(static_cast<double>(period));
    // A period of 1 makes log10(period) zero. That case throws here and is caught, logged and
    // returned as nullopt.
    if (log_period == 0.0) throw std::domain_error("float division by zero");
    // The comparisons are negated so that a NaN sum or range also throws.
    if (!(sum_atr > 0.0) || !(highest - lowest > 0.0)) throw std::domain_error("math domain error");
    // CHOP = scalar × log10(ΣATR / range) / log10(period), clamped to 0..100. For example, scalar
    // 100, period 10, ΣATR 50 and range 10 give about 69.9.
    const double chop = scalar * (std::log10(sum_atr) - std::log10(highest - lowest)) / log_period;
    if (std::isnan(chop)) return std::nullopt;
    return std::clamp(chop, 0.0, 100.0);
  } catch (const std::exception& e) {
    logger().error(fmt::format("❌ Erro no cálculo manual do CHOP: {}", e.what()));
    return std::nullopt;
  }
}

namespace {

// A present stamp becomes its value as a double, and a missing one becomes NaN.
double stamp(const std::optional<std::int64_t>& v) { return v ? static_cast<double>(*v) : kNaN; }

// Reads a candle field, NaN where it is missing (a time stamp never is NaN).
using FieldReader = double (*)(const CandleRecord&);

// The reader of a named candle field, chosen once per series; names that are
// not fields read the close.
FieldReader field(std::string_view name) {
  // Each reader is a captureless lambda converted to a plain function pointer. Calls through it in
  // the Pearson loop need no name comparison.
  if (name == "open") return [](const CandleRecord& c) { return c.open; };
  if (name == "max") return [](const CandleRecord& c) { return c.max; };
  if (name == "min") return [](const CandleRecord& c) { return c.min; };
  if (name == "volume") return [](const CandleRecord& c) { return c.volume; };
  if (name == "from") return [](const CandleRecord& c) { return stamp(c.from); };
  if (name == "to") return [](const CandleRecord& c) { return stamp(c.to); };
  // A candle without a time stamp reads its close under "time", not NaN.
  if (name == "time") return [](const CandleRecord& c) { return c.time ? stamp(c.time) : c.close; };
  return [](const CandleRecord& c) { return c.close; };
}

}  // namespace

std::optional<double> get_pearson_value(CandleSpan velas, int period, std::string_view source1,
                                        std::string_view source2, int shift) {
  return _get_pearson_manual(velas, period, source1, source2, shift);
}

std::optional<double> _get_pearson_manual(CandleSpan velas, int period, std::string_view source1,
                                          std::string_view source2, int shift) {
  const std::int64_t s = shift;
  // Pearson needs period + |shift| candles. The absolute value is taken in int64.
  if (fewer_than(velas, std::int64_t{period} + (s < 0 ? -s : s))) return std::nullopt;
  try {
    if (period < 1) throw std::invalid_argument(fmt::format("period must be at least 1, got {}", period));
    const std::int64_t n = static_cast<std::int64_t>(velas.size());
    const FieldReader x_of = field(source1);
    const FieldReader y_of = field(source2);
    // Only the last `period` pairs with both values count: read from the end.
    const std::size_t p = static_cast<std::size_t>(period);
    std::vector<double> xs(p), ys(p);
    std::size_t found = 0;
    const std::int64_t begin = std::max<std::int64_t>(0, -s);
    // Each pair is x at candle i and y at candle i + shift. The bounds keep both indices inside
    // the series. For example, with n = 10 and shift 2, i runs 7 down to 0 and y is read at 9 down
    // to 2. With shift −2, i runs 9 down to 2.
    for (std::int64_t i = n - std::max<std::int64_t>(s, 0) - 1; i >= begin && found < p; --i) {
      const double x = x_of(velas[static_cast<std::size_t>(i)]);
      const double y = y_of(velas[static_cast<std::size_t>(i + s)]);
      // Pairs with a missing value are skipped, so the scan can reach further back than `period`
      // candles.
      if (std::isnan(x) || std::isnan(y)) continue;
      ++found;
      // The arrays are filled from the back, so xs and ys end up in chronological order.
      xs[p - found] = x;
      ys[p - found] = y;
    }
    // Too few complete pairs in the whole series gives nullopt.
    if (found < p) return std::nullopt;
    double mean_x = 0.0, mean_y = 0.0;
    for (std::size_t i = 0; i < p; ++i) {
      mean_x += xs[i];
      mean_y += ys[i];
    }
    mean_x /= period;
    mean_y /= period;
    double sxy = 0.0, sxx = 0.0, syy = 0.0;
    for (std::size_t i = 0; i < p; ++i) {
      const double dx = xs[i] - mean_x;
      const double dy = ys[i] - mean_y;
      sxy += dx * dy;
      sxx += dx * dx;
      syy += dy * dy;
    }
    // A zero or NaN variance in either series gives nullopt instead of a division.
    const double denominator = std::sqrt(sxx * syy);
    if (denominator == 0.0 || std::isnan(denominator)) return std::nullopt;
    return sxy / denominator;
  } catch (const std::exception& e) {
    logger().error(fmt::format("❌ Erro no cálculo manual do Pearson: {}", e.what()));
    return std::nullopt;
  }
}

}  // namespace tarvelo
