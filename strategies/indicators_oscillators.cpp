// Averages, oscillators and trend strength of the indicator library.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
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

// neutral and any value outside the listed cases give "NEUTRAL".
std::string_view to_string(Trend trend) {
  switch (trend) {
    case Trend::bull:
      return "BULL";
    case Trend::bear:
      return "BEAR";
    case Trend::neutral:
      break;
  }
  return "NEUTRAL";
}

namespace {

// The RSI and the EMA let a missing close anywhere in the series reach the caller.
double checked_close(const CandleRecord& c) {
  // The exception is not caught in get_rsi_value, get_ema_value or get_ema_series, so it reaches
  // their callers.
  if (std::isnan(c.close)) throw std::invalid_argument("candle without a close");
  return c.close;
}

// Every close in the series is checked, not only the ones the RSI reads.
void check_closes(CandleSpan velas) {
  for (const auto& c : velas) checked_close(c);
}

void check_positive(int period, const char* what) {
  if (period < 1) throw std::invalid_argument(fmt::format("{} must be at least 1, got {}", what, period));
}

// The EMA of the closes, seeded with the mean of the first `period`; `each(i,
// ema)` sees the value at every candle from the seed's on. Read in place, in
// one pass that also checks every close: the analysis asks for it many times
// over the same candles.
template <typename Each>
double ema_pass(CandleSpan velas, int period, Each&& each) {
  // This needs period ≥ 1 and at least `period` candles, which its callers check first. The seed
  // is the mean of the first `period` closes.
  double sum = 0.0;
  for (int i = 0; i < period; ++i) sum += checked_close(velas[static_cast<std::size_t>(i)]);
  double ema = sum / period;
  each(static_cast<std::size_t>(period) - 1, ema);
  // With period 9, k is 0.2, so each EMA is 0.2 × close + 0.8 × the previous EMA.
  const double k = 2.0 / (period + 1);
  for (std::size_t i = static_cast<std::size_t>(period); i < velas.size(); ++i) {
    ema = checked_close(velas[i]) * k + ema * (1 - k);
    each(i, ema);
  }
  return ema;
}

}  // namespace

std::optional<double> get_rsi_value(CandleSpan velas, int period) {
  // RSI needs period + 1 candles, so the first change read, at n − period, has a predecessor.
  if (fewer_than(velas, std::int64_t{period} + 1)) return std::nullopt;
  check_positive(period, "RSI period");
  check_closes(velas);
  const std::size_t n = velas.size();
  double gains = 0.0;
  double losses = 0.0;
  // Gains and losses are plain sums over the last `period` changes, averaged without Wilder
  // smoothing.
  for (std::size_t i = n - static_cast<std::size_t>(period); i < n; ++i) {
    double change = velas[i].close - velas[i - 1].close;
    gains += change > 0 ? change : 0.0;
    losses += change < 0 ? -change : 0.0;
  }
  double avg_gain = gains / period;
  double avg_loss = losses / period;
  // With no losses the RSI is 100, including a flat window with no gains either. Otherwise, for
  // example, gains 6 and losses 2 over period 4 give RS 3 and RSI 75.
  if (avg_loss == 0.0) return 100.0;
  double rs = avg_gain / avg_loss;
  return 100.0 - 100.0 / (1.0 + rs);
}

std::optional<double> get_ema_value(CandleSpan velas, int period) {
  if (fewer_than(velas, period)) return std::nullopt;
  check_positive(period, "EMA period");
  // The result is remembered per period under the ema kind, so repeated calls on the same candles
  // reuse one pass.
  return analysis_memo::remembered<std::optional<double>>(
      velas, AnalysisScope::Memo::Kind::ema, {static_cast<double>(period)},
      [&]() -> std::optional<double> { return ema_pass(velas, period, [](std::size_t, double) {}); });
}

std::vector<double> get_ema_series(CandleSpan velas, int period) {
  if (fewer_than(velas, period)) return {};
  check_positive(period, "EMA period");
  // The series is NaN before index period − 1 and is recomputed on every call.
  std::vector<double> out(velas.size(), kNaN);
  ema_pass(velas, period, [&out](std::size_t i, double ema) { out[i] = ema; });
  return out;
}

std::vector<double> sma_series(std::span<const double> values, int period) {
  check_positive(period, "SMA period");
  std::vector<double> out(values.size(), kNaN);
  const std::size_t p = static_cast<std::size_t>(period);
  // A series shorter than `period` leaves the loop empty and returns all NaN. A NaN input makes
  // every window containing it NaN.
  for (std::size_t i = p - 1; i < values.size(); ++i) {
    double sum = 0.0;
    for (std::size_t j = i + 1 - p; j <= i; ++j) sum += values[j];
    out[i] = sum / period;
  }
  return out;
}

std::vector<double> wma_series(std::span<const double> values, int period) {
  check_positive(period, "WMA period");
  std::vector<double> out(values.size(), kNaN);
  const std::size_t p = static_cast<std::size_t>(period);
  // Weights run from 1 for the oldest value to p for the newest, and sum to p(p + 1)/2. For
  // example, p = 3 over 1, 2, 3 gives (1 + 4 + 9)/6 ≈ 2.33.
  const double weight_sum = static_cast<double>(p) * static_cast<double>(p + 1) / 2.0;
  for (std::size_t i = p - 1; i < values.size(); ++i) {
    double sum = 0.0;
    bool missing = false;
    for (std::size_t w = 1; w <= p; ++w) {
      double v = values[i + w - p];
      if (std::isnan(v)) {
        missing = true;
        break;
      }
      sum += v * static_cast<double>(w);
    }
    // A window with any NaN leaves its output NaN.
    if (!missing) out[i] = sum / weight_sum;
  }
  return out;
}

std::optional<double> get_alma_value(CandleSpan velas, int length, double sigma, double distribution_offset) {
  if (velas.empty() || fewer_than(velas, length)) return std::nullopt;
  // Only the window of the last `length` closes is read.
  const std::vector<double> c = closes(length >= 1 ? velas.last(static_cast<std::size_t>(length)) : velas);
  try {
    // An unavailable or throwing library is logged at debug level only, and the own calculation
    // below follows.
    if (!platform_ta::available()) throw std::runtime_error("published-formula library not available");
    double value = platform_ta::alma_last(c, length, sigma, distribution_offset);
    if (std::isnan(value)) return std::nullopt;
    return value;
  } catch (const std::exception& e) {
    logger().logf(log::Level::DEBUG, "ALMA da biblioteca falhou, usando cálculo próprio: {}", e.what());
  }
  try {
    check_positive(length, "ALMA length");
    // The Gaussian weights centre on m = offset × (length − 1), with width s = length / sigma. For
    // example, length 9, offset 0.85 and sigma 6 give m = 6.8 and s = 1.5. The sigma floor avoids
    // dividing by zero.
    const double m = distribution_offset * (length - 1);
    const double s = length / std::max(sigma, 0.000001);
    std::vector<double> weights(static_cast<std::size_t>(length));
    double total = 0.0;
    for (int j = 0; j < length; ++j) {
      weights[static_cast<std::size_t>(j)] = std::exp(-((j - m) * (j - m)) / (2 * s * s));
      total += weights[static_cast<std::size_t>(j)];
    }
    if (total == 0.0 || !std::isfinite(total)) throw std::domain_error("ALMA weights sum to zero");
    // `c` holds exactly `length` closes here, so `first` is 0.
    const std::size_t first = c.size() - static_cast<std::size_t>(length);
    double value = 0.0;
    for (std::size_t j = 0; j < weights.size(); ++j) value += weights[j] / total * c[first + j];
    if (std::isnan(value)) return std::nullopt;
    return value;
  } catch (const std::exception& e) {
    logger().error(fmt::format("Erro ao calcular ALMA: {}", e.what()));
    return std::nullopt;
  }
}

AdxValue get_adx_value(CandleSpan velas, int period) {
  // ADX needs period + 1 candles on the TA-Lib path, but the simplified path asks for 2 × period.
  if (fewer_than(velas, std::int64_t{period} + 1)) return {};
  if (!talib::available()) return _get_adx_simplified(velas, period);
  try {
    // The result is remembered per period. The kernel's plus_dm and minus_dm fields fill the two
    // remaining values.
    return analysis_memo::remembered<AdxValue>(velas, AnalysisScope::Memo::Kind::adx, {static_cast<double>(period)},
                                               [&]() -> AdxValue {
                                                 Prices own;
                                                 const Prices& p = analysis_memo::prices(velas, own);
                                                 const talib::AdxDmOutput r =
                                                     talib::ADX_DM(p.high, p.low, p.close, period);
                                                 return {last_value(r.adx), r.plus_dm, r.minus_dm};
                                               });
  } catch (const std::exception& e) {
    print_line(fmt::format("❌ Erro ao calcular ADX: {}", e.what()));
    return {};
  }
}

namespace {

// Wilder smoothing with NaN as the missing value: the seed at p - 1 is the mean
// of the first p values, or 0 when one of them is missing; a missing input or
// predecessor leaves a position missing.
std::vector<double> wilder(const std::vector<double>& values, int period) {
  check_positive(period, "ADX period");
  const std::size_t p = static_cast<std::size_t>(period);
  std::vector<double> out(values.size(), kNaN);
  if (values.size() < p) return out;
  double sum = 0.0;
  bool missing = false;
  for (std::size_t i = 0; i < p; ++i) {
    if (std::isnan(values[i])) missing = true;
    sum += values[i];
  }
  out[p - 1] = missing ? 0.0 : sum / period;
  for (std::size_t i = p; i < values.size(); ++i) {
    // Once a position is missing, every later one stays missing, because each value needs its
    // predecessor.
    if (std::isnan(out[i - 1]) || std::isnan(values[i])) continue;
    out[i] = (out[i - 1] * (period - 1) + values[i]) / period;
  }
  return out;
}

}  // namespace

AdxValue _get_adx_simplified(CandleSpan velas, int period) {
  if (fewer_than(velas, 2 * std::int64_t{period})) return {};
  try {
    const std::size_t n = velas.size();
    std::vector<double> tr, plus_dm, minus_dm;
    tr.reserve(n);
    plus_dm.reserve(n);
    minus_dm.reserve(n);
    // The true-range and DM arrays are one shorter than the candles: entry i − 1 belongs to candle
    // i.
    for (std::size_t i = 1; i < n; ++i) {
      const CandleRecord& c = velas[i];
      const CandleRecord& prev = velas[i - 1];
      tr.push_back(std::max({c.max - c.min, std::fabs(c.max - prev.close), std::fabs(c.min - prev.close)}));
      double up = c.max - prev.max;
      double down = prev.min - c.min;
      // Only the larger of the two moves counts, and only when positive. Equal moves give zero for
      // both. For example, up 3 and down 1 give +DM 3 and −DM 0.
      plus_dm.push_back(up > down && up > 0 ? up : 0.0);
      minus_dm.push_back(down > up && down > 0 ? down : 0.0);
    }
    std::vector<double> atr = wilder(tr, period);
    std::vector<double> plus_s = wilder(plus_dm, period);
    std::vector<double> minus_s = wilder(minus_dm, period);
    std::vector<double> plus_di(atr.size(), kNaN), minus_di(atr.size(), kNaN), dx(atr.size(), kNaN);
    for (std::size_t i = 0; i < atr.size(); ++i) {
      // A zero or missing ATR leaves the DI and DX values at that index missing.
      if (std::isnan(atr[i]) || atr[i] == 0.0) continue;
      plus_di[i] = plus_s[i] / atr[i] * 100;
      minus_di[i] = minus_s[i] / atr[i] * 100;
      if (std::isnan(plus_di[i]) || std::isnan(minus_di[i])) continue;
      double sum = plus_di[i] + minus_di[i];
      // DX = |+DI − −DI| / (+DI + −DI) × 100. For example, 30 and 10 give 50.
      dx[i] = sum == 0.0 ? 0.0 : std::fabs(plus_di[i] - minus_di[i]) / sum * 100;
    }
    // DX is missing before index p − 1, where the ATR smoothing begins. The ADX seed at p − 1 is
    // therefore 0, and the smoothing grows from there.
    std::vector<double> adx = wilder(dx, period);
    double a = last_value(adx), p = last_value(plus_di), m = last_value(minus_di);
    // A missing final ADX or DI returns the default AdxValue.
    if (std::isnan(a) || std::isnan(p) || std::isnan(m)) return {};
    return {a, p, m};
  } catch (const std::exception& e) {
    print_line(fmt::format("❌ Erro no cálculo ADX simplificado: {}", e.what()));
    return {};
  }
}

namespace {

Trend label_against_close(double sar, double close) {
  if (sar < close) return Trend::bull;
  if (sar > close) return Trend::bear;
  return Trend::neutral;
}

}  // namespace

// The chain tries TA-Lib, then the platform library, then the manual series. Each stage that is
// absent or throws prints a notice and falls through to the next.
std::optional<Trend> get_parabolic_sar_value(CandleSpan velas, double acceleration, double maximum) {
  if (velas.size() < 2) return std::nullopt;
  Prices own;
  const Prices& p = analysis_memo::prices(velas, own);
  const double last_close = p.close.back();
  if (!talib::available()) {
    print_line("⚠️ TA-Lib não disponível para o Parabolic SAR, usando a biblioteca de fórmulas publicadas");
  } else {
    try {
      return label_against_close(last_value(talib::SAR(p.high, p.low, acceleration, maximum)), last_close);
    } catch (const std::exception& e) {
      print_line(fmt::format("⚠️ Erro no Parabolic SAR do TA-Lib ({}), usando a biblioteca de fórmulas publicadas",
                             e.what()));
    }
  }
  if (!platform_ta::available()) {
    print_line("⚠️ Biblioteca de fórmulas publicadas não disponível para o Parabolic SAR, usando cálculo próprio");
  } else {
    try {
      return label_against_close(last_value(platform_ta::psar(p.high, p.low, acceleration, maximum)), last_close);
    } catch (const std::exception& e) {
      print_line(fmt::format("⚠️ Erro no Parabolic SAR da biblioteca de fórmulas publicadas ({}), usando cálculo próprio",
                             e.what()));
    }
  }
  try {
    return get_parabolic_sar_correct(velas, acceleration, maximum).label;
  } catch (const std::exception& e) {
    print_line(fmt::format("❌ Erro na implementação manual do Parabolic SAR: {}", e.what()));
    return std::nullopt;
  }
}

// The first candle seeds an uptrend, with SAR at its low and the extreme point at its high.
ParabolicSar get_parabolic_sar_correct(CandleSpan velas, double acceleration, double maximum) {
  ParabolicSar result;
  if (velas.size() < 2) return result;
  bool up = true;
  double sar = velas[0].min;
  double ep = velas[0].max;
  double af = acceleration;
  result.series.reserve(velas.size());
  result.series.push_back(sar);
  for (std::size_t i = 1; i < velas.size(); ++i) {
    const CandleRecord& c = velas[i];
    // The projected SAR moves a fraction af of the gap toward the extreme point. For example, SAR
    // 10, EP 12 and af 0.02 give 10.04.
    double next = sar + af * (ep - sar);
    if (up) {
      // A low touching or piercing the projection reverses to a downtrend. SAR jumps to the old
      // extreme high, the extreme point becomes this low, and af resets.
      if (c.min <= next) {
        up = false;
        sar = ep;
        ep = c.min;
        af = acceleration;
      } else {
        sar = next;
        if (c.max > ep) {
          ep = c.max;
          // Each new extreme raises af by `acceleration`, capped at `maximum`. With steps of 0.02
          // and a maximum of 0.2, it stops after nine raises.
          af = std::min(af + acceleration, maximum);
        }
      }
    } else {
      if (c.max >= next) {
        up = true;
        sar = ep;
        ep = c.max;
        af = acceleration;
      } else {
        sar = next;
        if (c.min < ep) {
          ep = c.min;
          af = std::min(af + acceleration, maximum);
        }
      }
    }
    result.series.push_back(sar);
  }
  const double last_close = velas.back().close;
  result.last = sar;
  // A label needs the trend direction and the close's side of the SAR to agree. Any other case is
  // neutral.
  if (up && last_close > sar)
    result.label = Trend::bull;
  else if (!up && last_close < sar)
    result.label = Trend::bear;
  else
    result.label = Trend::neutral;
  return result;
}

MacdValue get_macd_value(CandleSpan velas, int fast_period, int slow_period, int signal_period) {
  // MACD needs slow_period + signal_period candles on both paths.
  if (fewer_than(velas, std::int64_t{slow_period} + signal_period)) return {};
  if (!talib::available()) return _get_macd_simplified(velas, fast_period, slow_period, signal_period);
  try {
    const AnalysisScope::Memo::Key key{static_cast<double>(fast_period), static_cast<double>(slow_period),
                                       static_cast<double>(signal_period)};
    return analysis_memo::remembered<MacdValue>(velas, AnalysisScope::Memo::Kind::macd, key, [&]() -> MacdValue {
      Prices own;
      const std::vector<double>& c = analysis_memo::prices(velas, own).close;
      talib::MacdOutput r = talib::MACD(c, fast_period, slow_period, signal_period);
      const std::size_t n = c.size();
      const double h = last_value(r.macdhist);
      // With a single candle the previous histogram is 0, so neither label can fire.
      const double h_prev = n >= 2 ? r.macdhist[n - 2] : 0.0;
      const double line = r.macd[n - 1];
      const double signal = r.macdsignal[n - 1];
      Trend label = Trend::neutral;
      // Bull needs a positive, rising histogram with the line above the signal. Bear is the
      // mirror. For example, a histogram going from 0.2 to 0.5 with line > signal gives bull.
      if (h > 0 && h_prev > 0 && h_prev < h && line > signal)
        label = Trend::bull;
      else if (h < 0 && h_prev < 0 && h_prev > h && line < signal)
        label = Trend::bear;
      return {label, line, signal, h};
    });
  } catch (const std::exception& e) {
    print_line(fmt::format("❌ Erro ao calcular MACD: {}", e.what()));
    return {};
  }
}

namespace {

// EMA series of present values: missing before p - 1, the mean of the first p
// values at p - 1, then (value - previous) x 2 / (p + 1) + previous.
std::vector<double> ema_series(std::span<const double> values, int period) {
  check_positive(period, "MACD period");
  const std::size_t p = static_cast<std::size_t>(period);
  std::vector<double> out(values.size(), kNaN);
  if (values.size() < p) return out;
  double sum = 0.0;
  for (std::size_t i = 0; i < p; ++i) sum += values[i];
  double ema = sum / period;
  out[p - 1] = ema;
  for (std::size_t i = p; i < values.size(); ++i) {
    ema = (values[i] - ema) * 2 / (period + 1) + ema;
    out[i] = ema;
  }
  return out;
}

}  // namespace

MacdValue _get_macd_simplified(CandleSpan velas, int fast_period, int slow_period, int signal_period) {
  if (fewer_than(velas, std::int64_t{slow_period} + signal_period)) return {};
  try {
    const std::vector<double> c = closes(velas);
    const std::vector<double> fast = ema_series(c, fast_period);
    const std::vector<double> slow = ema_series(c, slow_period);
    const std::size_t n = c.size();
    std::vector<double> line(n, kNaN);
    // `first` becomes the first index where both EMAs exist, which is slow_period − 1 when
    // slow_period ≥ fast_period.
    std::size_t first = n;
    for (std::size_t i = 0; i < n; ++i) {
      if (std::isnan(fast[i]) || std::isnan(slow[i])) continue;
      line[i] = fast[i] - slow[i];
      if (first == n) first = i;
    }
    if (first == n) return {};
    // The signal EMA runs over the line from `first` onward. Its last element belongs to candle n
    // − 1, like the last line value.
    const std::vector<double> signal_tail =
        ema_series(std::span<const double>(line).subspan(first), signal_period);
    const double l = line[n - 1];
    const double s = signal_tail.back();
    if (std::isnan(l) || std::isnan(s)) return {};
    const double h = l - s;
    Trend label = Trend::neutral;
    // The label follows only the sign of line − signal, with no check of histogram growth as on
    // the TA-Lib path.
    if (l > s && h > 0)
      label = Trend::bull;
    else if (l < s && h < 0)
      label = Trend::bear;
    return {label, l, s, h};
  } catch (const std::exception&) {
    return {};
  }
}

StochasticValue get_stochastic_value(CandleSpan velas, int k_period, int d_period, int smooth_k, int smooth_d) {
  if (fewer_than(velas, std::int64_t{k_period} + d_period)) return {};
  if (talib::available()) {
    try {
      // d_period only decides how many candles are enough (checked above).
      const AnalysisScope::Memo::Key key{static_cast<double>(k_period), static_cast<double>(smooth_k),
                                         static_cast<double>(smooth_d)};
      return analysis_memo::remembered<StochasticValue>(
          velas, AnalysisScope::Memo::Kind::stochastic, key, [&]() -> StochasticValue {
            Prices own;
            const Prices& p = analysis_memo::prices(velas, own);
            talib::StochOutput r = talib::STOCH(p.high, p.low, p.close, k_period, smooth_k, talib::MAType::SMA,
                                                smooth_d, talib::MAType::SMA);
            const double k = last_value(r.slowk);
            // A missing %K returns the default value. A missing %D is kept as an empty optional
            // beside a valid %K.
            if (std::isnan(k)) return {};
            const double d = last_value(r.slowd);
            return {k, std::isnan(d) ? std::nullopt : std::optional<double>(d)};
          });
    } catch (const std::exception& e) {
      // A TA-Lib error is logged, then the manual calculation below runs.
      logger().error(fmt::format("❌ Erro ao calcular Stochastic: {}", e.what()));
    }
  }
  return _get_stochastic_manual(velas, k_period, d_period, smooth_k, smooth_d);
}

StochasticValue _get_stochastic_manual(CandleSpan velas, int k_period, int d_period, int smooth_k, int smooth_d) {
  if (fewer_than(velas, std::int64_t{k_period} + d_period)) return {};
  try {
    check_positive(k_period, "k_period");
    check_positive(smooth_d, "smooth_d");
    if (d_period < 0) throw std::invalid_argument(fmt::format("d_period must not be negative, got {}", d_period));
    const std::size_t n = velas.size();
    const std::size_t k = static_cast<std::size_t>(k_period);
    // Raw %K of the window of k candles ending at i; none for a flat window.
    auto raw = [&](std::size_t i) -> std::optional<double> {
      double highest = velas[i + 1 - k].max;
      double lowest = velas[i + 1 - k].min;
      for (std::size_t j = i + 2 - k; j <= i; ++j) {
        highest = std::max(highest, velas[j].max);
        lowest = std::min(lowest, velas[j].min);
      }
      if (highest == lowest) return std::nullopt;
      return (velas[i].close - lowest) / (highest - lowest) * 100;
    };
    auto mean_of_last = [](const std::vector<double>& values, std::size_t count) {
      std::size_t take = std::min(count, values.size());
      double sum = 0.0;
      for (std::size_t i = values.size() - take; i < values.size(); ++i) sum += values[i];
      return sum / static_cast<double>(take);
    };

    // A flat window at the last candle gives the default result.
    std::optional<double> last = raw(n - 1);
    if (!last) return {};
    double percent_k = *last;
    // Smoothed %K is the mean of the last smooth_k raw values taken over the last k candles,
    // skipping flat windows. For example, k 14 with smooth_k 3 averages the raw %K at n − 3, n − 2
    // and n − 1. A smooth_k of 1 or less keeps the raw value.
    if (smooth_k > 1) {
      std::vector<double> values;
      for (std::size_t i = n - k; i < n; ++i) {
        if (i + 1 < k) continue;  // window would reach before the first candle
        if (auto r = raw(i)) values.push_back(*r);
      }
      if (!values.empty()) percent_k = mean_of_last(values, static_cast<std::size_t>(smooth_k));
    }
    // %D averages the last smooth_d raw, unsmoothed %K values over the last d_period candles. A
    // d_period of 0, or only flat windows, makes %D equal %K. Since n ≥ k + d_period, each window
    // here starts inside the series.
    std::vector<double> d_values;
    for (std::size_t i = n - static_cast<std::size_t>(d_period); i < n; ++i)
      if (auto r = raw(i)) d_values.push_back(*r);
    double percent_d = d_values.empty() ? percent_k : mean_of_last(d_values, static_cast<std::size_t>(smooth_d));
    return {percent_k, percent_d};
  } catch (const std::exception& e) {
    logger().error(fmt::format("❌ Erro no cálculo manual do Stochastic: {}", e.what()));
    return {};
  }
}

}  // namespace tarvelo
