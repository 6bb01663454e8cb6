// Trend, RSI, reversal, moving-average and FIT strategies.
#include "strategies/basic_strategies.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "foundation/clock.hpp"
#include "strategies/basic_strategies_common.hpp"
#include "strategies/indicator_output.hpp"
#include "strategies/talib_kernel.hpp"

namespace tarvelo {
namespace {

using namespace basic_strategies_detail;

log::Logger& logger() { return indicator_output::logger(); }

// The five-candle reversal patterns of the last five candles.
bool put_pattern(CandleSpan v) {
  // Needs at least five candles, or n - 5 wraps; every caller checks the size first. Three green
  // candles followed by two red ones read as a put, and the mirror image reads as a call.
  const std::size_t n = v.size();
  return is_green(v[n - 5]) && is_green(v[n - 4]) && is_green(v[n - 3]) && is_red(v[n - 2]) && is_red(v[n - 1]);
}
bool call_pattern(CandleSpan v) {
  const std::size_t n = v.size();
  return is_red(v[n - 5]) && is_red(v[n - 4]) && is_red(v[n - 3]) && is_green(v[n - 2]) && is_green(v[n - 1]);
}

// Crossing of a signal line over a slow line between the last-but-one (p) and
// the last (l) position; equality at p counts as "not yet crossed".
Direction crossing(double signal_p, double slow_p, double signal_l, double slow_l) {
  // Example: signal 1.0 and slow 1.0 at p, then 1.2 and 1.1 at l, gives call. A NaN on either side
  // fails every comparison, so it gives none.
  if (signal_p <= slow_p && signal_l > slow_l) return Direction::call;
  if (signal_p >= slow_p && signal_l < slow_l) return Direction::put;
  return Direction::none;
}

std::vector<double> closes_of(CandleSpan velas) {
  std::vector<double> out;
  out.reserve(velas.size());
  for (const auto& c : velas) out.push_back(c.close);
  return out;
}

// EMA seeded with the mean of the first `period` values, as TA-Lib computes it.
std::vector<double> own_ema(const std::vector<double>& values, int period) {
  // Positions before period - 1 stay NaN, and so does the whole output when period < 1 or there
  // are too few values. Example: period 3 over 1, 2, 3, 4 seeds the mean 2 at index 2; with k =
  // 0.5, index 3 becomes 4*0.5 + 2*0.5 = 3.
  std::vector<double> out(values.size(), std::nan(""));
  if (period < 1 || values.size() < static_cast<std::size_t>(period)) return out;
  double sum = 0;
  for (int i = 0; i < period; ++i) sum += values[static_cast<std::size_t>(i)];
  double ema = sum / period;
  out[static_cast<std::size_t>(period - 1)] = ema;
  const double k = 2.0 / (period + 1);
  for (std::size_t i = static_cast<std::size_t>(period); i < values.size(); ++i) {
    ema = values[i] * k + ema * (1 - k);
    out[i] = ema;
  }
  return out;
}

Direction ema_cross_on(const std::vector<double>& slow, const std::vector<double>& signal) {
  const std::size_t n = slow.size();
  // Both series come from the same closes, so they share n; only their last two positions are
  // compared.
  if (n < 2) return Direction::none;
  return crossing(signal[n - 2], slow[n - 2], signal[n - 1], slow[n - 1]);
}

// The EMA cross applied in place, for a run without the helper's library.
Direction simplified_ema_cross(CandleSpan velas, int ema_lenta, int ema_sinal) {
  Candles closed;
  if (velas.empty()) return Direction::none;
  const double now = clock().now();
  // Without close times, the last candle counts as still forming and is dropped. With close times,
  // only candles closed by now are kept, and none closed gives none.
  if (!velas.front().to) {
    closed.assign(velas.begin(), velas.end());
    if (closed.size() >= 2) closed.pop_back();
  } else {
    for (const auto& c : velas)
      if (c.to && static_cast<double>(*c.to) <= now) closed.push_back(c);
    if (closed.empty()) return Direction::none;
  }
  // Counts closed candles only. Example: lenta 21 and sinal 9 need 23 closed candles.
  if (fewer(closed.size(), std::max(ema_lenta, ema_sinal) + 2LL)) return Direction::none;
  // A last closed candle older than MAX_IDADE_VELA_EMA_CROSS_SEG seconds gives none.
  if (closed.back().to && now - static_cast<double>(*closed.back().to) > MAX_IDADE_VELA_EMA_CROSS_SEG)
    return Direction::none;
  const auto closes = closes_of(closed);
  return ema_cross_on(own_ema(closes, ema_lenta), own_ema(closes, ema_sinal));
}

// A TA-Lib average, or the library's own one when TA-Lib is missing or fails.
std::vector<double> average(bool weighted, const std::vector<double>& values, int period) {
  // Only talib::Error falls back to the library's own series; any other exception reaches the
  // caller.
  if (talib::available()) {
    try {
      return weighted ? talib::WMA(values, period) : talib::SMA(values, period);
    } catch (const talib::Error&) {
      // The library's own average below.
    }
  }
  return weighted ? wma_series(values, period) : sma_series(values, period);
}

}  // namespace

Direction apply_trend_strategy(CandleSpan velas, std::string_view, double trend_threshold) {
  // Candles that are neither green nor red count toward neither side. Example: threshold 0.6 with
  // 3 green of 5 gives 0.6 >= 0.6, so call. Call is tested first, so it wins when both counts
  // reach a low threshold.
  if (velas.size() < 5) return Direction::none;
  int green = 0;
  int red = 0;
  for (const auto& c : velas.last(5)) {
    if (is_green(c)) ++green;
    if (is_red(c)) ++red;
  }
  if (green / 5.0 >= trend_threshold) return Direction::call;
  if (red / 5.0 >= trend_threshold) return Direction::put;
  return Direction::none;
}

Direction apply_rsi_strategy(CandleSpan velas, std::string_view, const RsiZones& rsi) {
  // RSI needs periodo + 1 candles, and get_rsi_value may still answer none.
  if (fewer(velas.size(), rsi.periodo + 1LL)) return Direction::none;
  auto value = get_rsi_value(velas, rsi.periodo);
  if (!value) return Direction::none;
  if (rsi.in_buy(*value)) return Direction::call;
  if (rsi.in_sell(*value)) return Direction::put;
  return Direction::none;
}

Direction apply_reversal_strategy(CandleSpan velas, std::string_view, int) {
  if (velas.size() < 5) return Direction::none;
  // Put is tested before call.
  if (put_pattern(velas)) return Direction::put;
  if (call_pattern(velas)) return Direction::call;
  return Direction::none;
}

Direction apply_rsi_trend_strategy(CandleSpan velas, std::string_view, const RsiZones& rsi, double trend_threshold,
                                   double max_trend, int reversal_candles) {
  try {
    // The count checked here is max(periodo, reversal_candles), without the + 1 the plain RSI
    // strategy uses. A negative count throws after the RSI is read, and the catch below turns that
    // into a printed error and none.
    if (fewer(velas.size(), std::max(rsi.periodo, reversal_candles))) return Direction::none;
    auto value = get_rsi_value(velas, rsi.periodo);
    if (!value) return Direction::none;
    if (reversal_candles < 0) throw std::invalid_argument(fmt::format("reversal_candles {}", reversal_candles));
    // 0 means the whole series. The size check above guarantees that last() has enough candles.
    CandleSpan window = reversal_candles == 0 ? velas : velas.last(static_cast<std::size_t>(reversal_candles));
    int green = 0;
    int red = 0;
    for (const auto& c : window) {
      if (is_green(c)) ++green;
      if (is_red(c)) ++red;
    }
    logger().logf(log::Level::DEBUG, "RSI + TREND: rsi={} verdes={} vermelhas={} janela={}", *value, green, red,
                  window.size());
    // A window made only of candles that are neither green nor red gives none, which keeps the
    // division below from dividing by zero.
    if (green + red == 0) return Direction::none;
    // Example: 7 green and 3 red give bull 0.7. With threshold 0.6, max_trend 0.8 and the RSI in
    // the buy zone, that is a call; a bull share above max_trend is refused.
    const double bull = static_cast<double>(green) / (green + red);
    const double bear = static_cast<double>(red) / (green + red);
    if (rsi.in_buy(*value) && trend_threshold <= bull && bull <= max_trend) return Direction::call;
    if (rsi.in_sell(*value) && trend_threshold <= bear && bear <= max_trend) return Direction::put;
    return Direction::none;
  } catch (const std::exception& e) {
    print_error("RSI + TREND", e);
    return Direction::none;
  }
}

Direction apply_rsi_reversal_strategy(CandleSpan velas, std::string_view, const RsiZones& rsi) {
  try {
    // Needs both the five candles of the pattern and the periodo + 1 candles of the RSI.
    if (velas.size() < 5 || fewer(velas.size(), rsi.periodo + 1LL)) return Direction::none;
    auto value = get_rsi_value(velas, rsi.periodo);
    if (!value) return Direction::none;
    const bool put = put_pattern(velas);
    const bool call = call_pattern(velas);
    logger().logf(log::Level::DEBUG, "RSI + REVERSAL: rsi={} padrao_put={} padrao_call={}", *value, put, call);
    // A pattern counts only when the RSI agrees: put in the sell zone, call in the buy zone.
    if (put && rsi.in_sell(*value)) return Direction::put;
    if (call && rsi.in_buy(*value)) return Direction::call;
    return Direction::none;
  } catch (const std::exception& e) {
    print_error("RSI + REVERSAL", e);
    return Direction::none;
  }
}

Candles _velas_fechadas_para_cruzamento(CandleSpan velas) {
  Candles out;
  if (velas.empty()) return out;
  // When the first candle has no close time, all but the last are kept. Otherwise a candle without
  // a close time or closing after now is dropped. Unlike the simplified cross, no closed candle at
  // all falls back to the whole series.
  if (!velas.front().to) {
    out.assign(velas.begin(), velas.end());
    if (out.size() >= 2) out.pop_back();
    return out;
  }
  const double now = clock().now();
  out.reserve(velas.size());
  for (const auto& c : velas)
    if (c.to && static_cast<double>(*c.to) <= now) out.push_back(c);
  if (out.empty()) out.assign(velas.begin(), velas.end());
  return out;
}

Direction confluencia_ema_cross(CandleSpan velas, int ema_lenta, int ema_sinal) {
  const Candles closed = _velas_fechadas_para_cruzamento(velas);
  const long long needed = std::max(ema_lenta, ema_sinal) + 2LL;
  // This throws where the strategies answer none; apply_ema_cross_strategy turns the error into a
  // printed line.
  if (fewer(closed.size(), needed))
    throw std::runtime_error(fmt::format("Velas insuficientes. Necessário pelo menos {} velas, mas foram fornecidas {}",
                                         needed, closed.size()));
  if (closed.empty()) return Direction::none;
  const double now = clock().now();
  if (closed.back().to && now - static_cast<double>(*closed.back().to) > MAX_IDADE_VELA_EMA_CROSS_SEG)
    return Direction::none;
  const CandleRecord& first = closed.front();
  price(first.open, "open");
  price(first.close, "close");
  price(first.max, "max");
  price(first.min, "min");
  const auto closes = closes_of(closed);
  return ema_cross_on(talib::EMA(closes, ema_lenta), talib::EMA(closes, ema_sinal));
}

Direction apply_ema_cross_strategy(CandleSpan velas, std::string_view, int ema_lenta, int ema_sinal) {
  // This first check counts every candle, before closed ones are filtered. Without TA-Lib, every
  // call prints the warning line and runs the in-place version.
  if (velas.empty() || fewer(velas.size(), std::max(ema_lenta, ema_sinal) + 2LL)) return Direction::none;
  if (!talib::available()) {
    indicator_output::print_line("⚠️ Módulo ema_cross não encontrado, usando implementação simplificada");
    return simplified_ema_cross(velas, ema_lenta, ema_sinal);
  }
  try {
    // Too few closed candles and any other std::exception end as a printed error and none.
    return confluencia_ema_cross(velas, ema_lenta, ema_sinal);
  } catch (const std::exception& e) {
    print_error("EMA Cross", e);
    return Direction::none;
  }
}

Direction apply_ema_rsi_strategy(CandleSpan velas, std::string_view, int ema_rapida, int ema_lenta,
                                 const RsiZones& rsi) {
  if (velas.empty() || fewer(velas.size(), std::max({ema_rapida, ema_lenta, rsi.periodo}) + 1LL)) return Direction::none;
  auto value = get_rsi_value(velas, rsi.periodo);
  auto fast = get_ema_value(velas, ema_rapida);
  auto slow = get_ema_value(velas, ema_lenta);
  if (!value || !fast || !slow) return Direction::none;
  const double h = price(velas.back().max, "max");
  const double l = price(velas.back().min, "min");
  // Example: fast 1.105, slow 1.103 and high 1.100 put both EMAs above the high with fast over
  // slow, which gives put when the RSI is in the sell zone. Call mirrors this below the low.
  if (*fast > h && *slow > h && *fast > *slow && rsi.in_sell(*value)) return Direction::put;
  if (*fast < l && *slow < l && *fast < *slow && rsi.in_buy(*value)) return Direction::call;
  return Direction::none;
}

Direction apply_ema_signal_strategy(CandleSpan velas, std::string_view, int ema_rapida, int ema_lenta, int ema_sinal) {
  if (velas.empty() || fewer(velas.size(), std::max({ema_rapida, ema_lenta, ema_sinal}) + 1LL)) return Direction::none;
  auto fast = get_ema_value(velas, ema_rapida);
  auto slow = get_ema_value(velas, ema_lenta);
  auto signal = get_ema_value(velas, ema_sinal);
  if (!fast || !slow || !signal) return Direction::none;
  const double h = price(velas.back().max, "max");
  const double l = price(velas.back().min, "min");
  // Call needs all three EMAs below the last low, ordered signal > fast > slow. Put needs all
  // three above the high, ordered signal < fast < slow.
  if (*fast < l && *slow < l && *signal < l && *signal > *fast && *fast > *slow) return Direction::call;
  if (*fast > h && *slow > h && *signal > h && *signal < *fast && *fast < *slow) return Direction::put;
  return Direction::none;
}

Direction apply_fit_strategy(CandleSpan velas, std::string_view, int fast_period, int slow_period,
                             int signal_period) {
  try {
    // Example: slow 26 and signal 9 need max(26, 9) + 9 + 2 = 37 candles.
    if (velas.size() < 2 ||
        fewer(velas.size(), std::max(slow_period, signal_period) + static_cast<long long>(signal_period) + 2))
      return Direction::none;
    const auto closes = closes_of(velas);
    // A fast period of 1 uses the closes themselves. d is the fast minus the slow SMA, and s is a
    // WMA of d.
    const auto fast = fast_period == 1 ? closes : average(false, closes, fast_period);
    const auto slow = average(false, closes, slow_period);
    std::vector<double> d(closes.size());
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = fast[i] - slow[i];
    const auto s = average(true, d, signal_period);
    const std::size_t n = d.size();
    // Positions the averages could not fill are NaN and give none.
    if (std::isnan(d[n - 1]) || std::isnan(d[n - 2]) || std::isnan(s[n - 1]) || std::isnan(s[n - 2]))
      return Direction::none;
    // Both comparisons are strict, so touching at n-2 is no cross. This differs from crossing(),
    // where equality at p counts as not yet crossed. Example: d -0.2 under s -0.1, then d 0.3 over
    // s 0.1, gives call.
    if (d[n - 1] > s[n - 1] && d[n - 2] < s[n - 2]) return Direction::call;
    if (d[n - 1] < s[n - 1] && d[n - 2] > s[n - 2]) return Direction::put;
    return Direction::none;
  } catch (const std::exception& e) {
    // Errors are logged only at debug level; nothing is printed.
    logger().logf(log::Level::DEBUG, "FIT strategy error: {}", e.what());
    return Direction::none;
  }
}

Direction apply_alma_strategy(CandleSpan velas, std::string_view, int alma_length, double alma_sigma,
                              double alma_distribution_offset) {
  // An ALMA above the last candle's high gives put, and one below its low gives call.
  if (velas.empty() || fewer(velas.size(), alma_length)) return Direction::none;
  auto a = get_alma_value(velas, alma_length, alma_sigma, alma_distribution_offset);
  if (!a) return Direction::none;
  if (*a > price(velas.back().max, "max")) return Direction::put;
  if (*a < price(velas.back().min, "min")) return Direction::call;
  return Direction::none;
}

Direction apply_alma2_strategy(CandleSpan velas, std::string_view, int alma_lenta, int alma_rapida, double alma_sigma,
                               double alma_distribution_offset) {
  if (velas.empty() || fewer(velas.size(), std::max(alma_lenta, alma_rapida))) return Direction::none;
  auto slow = get_alma_value(velas, alma_lenta, alma_sigma, alma_distribution_offset);
  auto fast = get_alma_value(velas, alma_rapida, alma_sigma, alma_distribution_offset);
  if (!slow || !fast) return Direction::none;
  const double h = price(velas.back().max, "max");
  const double l = price(velas.back().min, "min");
  // Both ALMAs must sit on the same side of the last candle's range; a split gives none.
  if (*slow > h && *fast > h) return Direction::put;
  if (*slow < l && *fast < l) return Direction::call;
  return Direction::none;
}

Direction apply_alma_cross_strategy(CandleSpan velas, std::string_view, int alma_lenta, int alma_sinal,
                                    double alma_sigma, double alma_distribution_offset) {
  if (velas.empty() || fewer(velas.size(), std::max(alma_lenta, alma_sinal) + 1LL)) return Direction::none;
  // The previous position is found by recomputing over all candles but the last. The + 1 in the
  // size check leaves `before` with the longer length.
  const CandleSpan before = velas.first(velas.size() - 1);
  auto slow_l = get_alma_value(velas, alma_lenta, alma_sigma, alma_distribution_offset);
  auto signal_l = get_alma_value(velas, alma_sinal, alma_sigma, alma_distribution_offset);
  auto slow_p = get_alma_value(before, alma_lenta, alma_sigma, alma_distribution_offset);
  auto signal_p = get_alma_value(before, alma_sinal, alma_sigma, alma_distribution_offset);
  if (!slow_l || !signal_l || !slow_p || !signal_p) return Direction::none;
  return crossing(*signal_p, *slow_p, *signal_l, *slow_l);
}

}  // namespace tarvelo
