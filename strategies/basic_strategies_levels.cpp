// ADX, MACD, Keltner, fractal, Donchian, support-and-resistance and
// price-logic strategies.
#include <algorithm>
#include <cmath>
#include <exception>
#include <vector>

#include <fmt/format.h>

#include "strategies/basic_strategies.hpp"
#include "strategies/basic_strategies_common.hpp"
#include "strategies/indicator_output.hpp"

namespace tarvelo {
namespace {

using namespace basic_strategies_detail;

// Every strategy in this file writes its debug and error records through the logger that
// indicator_output keeps, so they all share one destination.
log::Logger& logger() { return indicator_output::logger(); }

// Gives the text of a trend label for debug records; an empty label prints as "None", so a missing
// indicator reading still logs without dereferencing it.
std::string_view label(const std::optional<Trend>& t) { return t ? to_string(*t) : std::string_view("None"); }

// ADX direction: a strong enough ADX and the dominant directional movement.
// The caller has already refused an ADX above the maximum.
bool adx_up(const AdxValue& a, const AdxSettings& s) { return *a.adx >= s.minimo && *a.plus > *a.minus; }
// Mirror of adx_up; when plus and minus are equal neither helper holds, so a tie yields no signal
// even with a strong ADX.
bool adx_down(const AdxValue& a, const AdxSettings& s) { return *a.adx >= s.minimo && *a.minus > *a.plus; }
// Both helpers above dereference all three optionals, so every caller must pass this check before
// using them.
bool adx_complete(const AdxValue& a) { return a.adx && a.plus && a.minus; }

}  // namespace

// Checks run in order: enough candles, a complete ADX reading, ADX not above the maximum, a
// parabolic SAR label, then agreement. A call needs ADX at or above the minimum, plus above minus
// and a bull SAR; a put is the mirror with a bear SAR. Any exception from an indicator or a
// missing price is printed and answered with no signal.
Direction apply_adx_psar_strategy(CandleSpan velas, std::string_view, const AdxSettings& adx) {
  try {
    // The sum is taken in long long so a large period cannot overflow int; with the default period
    // 14 the series needs 15 candles.
    if (fewer(velas.size(), adx.periodo + 1LL)) return Direction::none;
    const AdxValue a = get_adx_value(velas, adx.periodo);
    if (!adx_complete(a)) return Direction::none;
    // An ADX above the maximum is refused before the SAR is computed, so that work is skipped.
    if (*a.adx > adx.maximo) return Direction::none;
    const auto sar = get_parabolic_sar_value(velas);
    if (!sar) return Direction::none;
    if (adx_up(a, adx) && *sar == Trend::bull) return Direction::call;
    if (adx_down(a, adx) && *sar == Trend::bear) return Direction::put;
    return Direction::none;
  } catch (const std::exception& e) {
    print_error("ADX + PSAR", e);
    return Direction::none;
  }
}

Direction apply_macd_adx_strategy(CandleSpan velas, std::string_view, const MacdSettings& macd,
                                  const AdxSettings& adx) {
  try {
    // Needs the longer of the slow MACD and ADX periods plus two; the defaults 26 and 14 ask for
    // 28 candles.
    if (fewer(velas.size(), std::max(macd.lenta, adx.periodo) + 2LL)) return Direction::none;
    const MacdValue m = get_macd_value(velas, macd.rapida, macd.lenta, macd.sinal);
    const AdxValue a = get_adx_value(velas, adx.periodo);
    // value_or(NAN) logs a missing reading as nan; the record is written before the checks below,
    // so refused readings are logged too.
    logger().logf(log::Level::DEBUG, "MACD + ADX: macd={} adx={} +dm={} -dm={}", label(m.label), a.adx.value_or(NAN),
                  a.plus.value_or(NAN), a.minus.value_or(NAN));
    if (!m.label || !adx_complete(a) || *a.adx > adx.maximo) return Direction::none;
    if (adx_up(a, adx) && *m.label == Trend::bull) return Direction::call;
    if (adx_down(a, adx) && *m.label == Trend::bear) return Direction::put;
    return Direction::none;
  } catch (const std::exception& e) {
    print_error("MACD + ADX", e);
    return Direction::none;
  }
}

Direction apply_keltner_rsi_strategy(CandleSpan velas, std::string_view, const KeltnerSettings& keltner,
                                     const RsiZones& rsi) {
  try {
    // With the defaults 20 and 14 the series needs 21 candles.
    if (fewer(velas.size(), std::max(keltner.periodo, rsi.periodo) + 1LL)) return Direction::none;
    const ChannelValue k = get_keltner_channels_value(velas, keltner.periodo, keltner.deslocamento, keltner.media);
    const auto value = get_rsi_value(velas, rsi.periodo);
    logger().logf(log::Level::DEBUG, "KELTNER + RSI: keltner={} rsi={}", label(k.label), value.value_or(NAN));
    if (!k.label || !value) return Direction::none;
    // Worked case with the default zones: an RSI of 25 with a bull channel label gives a call; an
    // RSI of 50 lies in neither zone and gives no signal.
    if (rsi.in_buy(*value) && *k.label == Trend::bull) return Direction::call;
    // The sell side asks for the same channel break as the buy side.
    if (rsi.in_sell(*value) && *k.label == Trend::bull) return Direction::put;
    return Direction::none;
  } catch (const std::exception& e) {
    print_error("KELTNER + RSI", e);
    return Direction::none;
  }
}

Direction apply_keltner_macd_strategy(CandleSpan velas, std::string_view, const KeltnerSettings& keltner,
                                      const MacdSettings& macd) {
  try {
    // With the defaults 20 and 26 the series needs 27 candles.
    if (fewer(velas.size(), std::max(keltner.periodo, macd.lenta) + 1LL)) return Direction::none;
    const MacdValue m = get_macd_value(velas, macd.rapida, macd.lenta, macd.sinal);
    const ChannelValue k = get_keltner_channels_value(velas, keltner.periodo, keltner.deslocamento, keltner.media);
    logger().logf(log::Level::DEBUG, "KELTNER + MACD: keltner={} macd={}", label(k.label), label(m.label));
    if (!m.label || !k.label) return Direction::none;
    // Both labels must agree; a neutral, missing or mixed pair gives no signal.
    if (*m.label == Trend::bull && *k.label == Trend::bull) return Direction::call;
    if (*m.label == Trend::bear && *k.label == Trend::bear) return Direction::put;
    return Direction::none;
  } catch (const std::exception& e) {
    print_error("KELTNER + MACD", e);
    return Direction::none;
  }
}

Direction apply_keltner_adx_strategy(CandleSpan velas, std::string_view, const KeltnerSettings& keltner,
                                     const AdxSettings& adx) {
  try {
    // The ADX is read and refused first, so a weak or over-maximum reading never pays for the
    // channel computation.
    if (fewer(velas.size(), std::max(keltner.periodo, adx.periodo) + 1LL)) return Direction::none;
    const AdxValue a = get_adx_value(velas, adx.periodo);
    if (!adx_complete(a) || *a.adx > adx.maximo) return Direction::none;
    const ChannelValue k = get_keltner_channels_value(velas, keltner.periodo, keltner.deslocamento, keltner.media);
    // The ADX values are dereferenced directly because the check above has already returned on any
    // missing one.
    logger().logf(log::Level::DEBUG, "KELTNER + ADX: keltner={} adx={} +dm={} -dm={}", label(k.label), *a.adx,
                  *a.plus, *a.minus);
    if (!k.label) return Direction::none;
    if (adx_up(a, adx) && *k.label == Trend::bull) return Direction::call;
    if (adx_down(a, adx) && *k.label == Trend::bear) return Direction::put;
    return Direction::none;
  } catch (const std::exception& e) {
    print_error("KELTNER + ADX", e);
    return Direction::none;
  }
}

// Needs at least five candles; the answer is the direction get_williams_fractals reports for a
// five-candle window, and the debug record is written only when that direction carries a signal.
Direction apply_fractals_strategy(CandleSpan velas, std::string_view, int) {
  try {
    if (velas.size() < 5) return Direction::none;
    const WilliamsFractals f = get_williams_fractals(velas, 5);
    if (has_signal(f.direction))
      logger().logf(log::Level::DEBUG, "WILLIAMS FRACTALS: superiores={} inferiores={} sinal={}", f.upper.size(),
                    f.lower.size(), to_string(f.direction));
    return f.direction;
  } catch (const std::exception& e) {
    print_error("WILLIAMS FRACTALS", e);
    return Direction::none;
  }
}

Direction apply_donchian_strategy(CandleSpan velas, std::string_view, int donchian_periodo) {
  try {
    // The channel needs the period plus one candle; the default 20 asks for 21.
    if (fewer(velas.size(), donchian_periodo + 1LL)) return Direction::none;
    const ChannelValue d = get_donchian_channels_value(velas, donchian_periodo);
    logger().logf(log::Level::DEBUG, "DONCHIAN: tendencia={} superior={} inferior={}", label(d.label),
                  d.upper.value_or(NAN), d.lower.value_or(NAN));
    // A label other than bull or bear, such as neutral, falls through to no signal.
    if (!d.label) return Direction::none;
    if (*d.label == Trend::bull) return Direction::call;
    if (*d.label == Trend::bear) return Direction::put;
    return Direction::none;
  } catch (const std::exception& e) {
    print_error("DONCHIAN", e);
    return Direction::none;
  }
}

// A signal needs both moving averages trending the same way over their last four usable values, a
// gap at least as large as the setting, and both support and resistance levels present; the side
// then follows the candle colours the gap helper reports and whether the last candle opened above
// the previous close.
Direction apply_support_resistance_strategy(CandleSpan velas, std::string_view,
                                            const SupportResistanceSettings& sr) {
  try {
    // With the defaults 21 and 20 the series needs 22 candles, but the window below asks for more.
    if (fewer(velas.size(), std::max(sr.ma_lenta, sr.lookback) + 1LL)) return Direction::none;
    const std::vector<double> fast_ema = get_ema_series(velas, sr.ma_rapida);
    if (fast_ema.empty()) return Direction::none;
    const std::vector<double> slow_ema = get_ema_series(velas, sr.ma_lenta);
    if (slow_ema.empty()) return Direction::none;

    // Both averages at each of the last five candles that has a full window.
    const long long longest = std::max(sr.ma_rapida, sr.ma_lenta);
    std::vector<double> fast;
    std::vector<double> slow;
    const std::size_t n = velas.size();
    // Walks the last five candle positions, or the whole series when it is shorter.
    for (std::size_t i = n >= 5 ? n - 5 : 0; i < n; ++i) {
      // Positions before the longest period are skipped, so four values need at least the longest
      // period plus four candles: with 21, a 25-candle series keeps positions 21 to 24, while 22
      // candles keep only position 21 and the check below returns no signal.
      if (static_cast<long long>(i) < longest) continue;
      fast.push_back(fast_ema[i]);
      slow.push_back(slow_ema[i]);
    }
    if (fast.size() < 4 || slow.size() < 4) return Direction::none;
    // Each trend is judged from the four-value window; anything other than alta in both or baixa
    // in both leaves neither up nor down true.
    const MaTrend fast_trend = calculate_trend_from_ma(velas, fast, 4);
    const MaTrend slow_trend = calculate_trend_from_ma(velas, slow, 4);
    const bool up = fast_trend == MaTrend::alta && slow_trend == MaTrend::alta;
    const bool down = fast_trend == MaTrend::baixa && slow_trend == MaTrend::baixa;

    const auto gap = detect_gap(velas);
    // No gap, or one smaller than the setting, gives no signal before the levels are computed.
    if (!gap || gap->gap_percentage < sr.gap_percentage) return Direction::none;
    const SupportResistance levels = get_support_resistance_value(velas, sr.lookback);
    // The levels only have to exist; their values take no further part in the decision.
    if (!levels.resistance || !levels.support) return Direction::none;

    // The size check above, with positive periods, leaves at least two candles, so the previous
    // candle exists.
    const bool gap_up = velas[n - 1].open > velas[n - 2].close;
    const bool prev_green = gap->last_candle_green;
    const bool prev_red = gap->last_candle_red;
    // Call when both averages rise and the gap helper reports a green candle, or a red one without
    // an upward gap; put is the mirror, with a red candle or a green one after an upward gap.
    if (up && (prev_green || (prev_red && !gap_up))) return Direction::call;
    if (down && (prev_red || (prev_green && gap_up))) return Direction::put;
    return Direction::none;
  } catch (const std::exception& e) {
    // Unlike the other strategies here, a failure goes out as an error record instead of through
    // print_error.
    logger().error(fmt::format("❌ Erro na estratégia SUPPORT_RESISTANCE: {}", e.what()));
    return Direction::none;
  }
}

// All four prices are required, each missing one throws. A zero or negative range flags only
// marubozu. Worked case: open 10, close 11, high 11.05, low 9.9 gives range 1.15 and, at 0.08, a
// limit of 0.092; the upper wick 0.05 counts as none, the lower wick 0.1 does not, so marubozu and
// single_command_up are both false.
CandleShape _pl_wick_pct(const CandleRecord& candle, double wick_max_pct) {
  const double o = price(candle.open, "open");
  const double c = price(candle.close, "close");
  const double h = price(candle.max, "max");
  const double l = price(candle.min, "min");
  const double range = h - l;
  CandleShape shape;
  if (range <= 0) {
    shape.marubozu = true;
    return shape;
  }
  // The wick limit is a fraction of the candle's own range, so it scales with each candle's size.
  const double limit = range * wick_max_pct;
  shape.no_upper_wick = h - std::max(o, c) <= limit;
  shape.no_lower_wick = std::min(o, c) - l <= limit;
  shape.marubozu = shape.no_upper_wick && shape.no_lower_wick;
  // A single upward command is a green body with no lower wick; the downward one is a red body
  // with no upper wick.
  shape.single_command_up = c > o && shape.no_lower_wick;
  shape.single_command_down = c < o && shape.no_upper_wick;
  return shape;
}

// A bullish split: the previous candle is red and closed at its low, and the last one is green and
// closed at its high, both judged by the same wick fraction.
bool _pl_taxa_dividida_reversao_alta(const CandleRecord& prev, const CandleRecord& last, double wick_max_pct) {
  const CandleShape p = _pl_wick_pct(prev, wick_max_pct);
  const CandleShape l = _pl_wick_pct(last, wick_max_pct);
  return is_red(prev) && p.no_lower_wick && is_green(last) && l.no_upper_wick;
}

// Mirror of the bullish case: a green previous candle closing at its high followed by a red one
// closing at its low.
bool _pl_taxa_dividida_reversao_baixa(const CandleRecord& prev, const CandleRecord& last, double wick_max_pct) {
  const CandleShape p = _pl_wick_pct(prev, wick_max_pct);
  const CandleShape l = _pl_wick_pct(last, wick_max_pct);
  return is_green(prev) && p.no_upper_wick && is_red(last) && l.no_lower_wick;
}

// Builds a channel from the lookback candles before the last one, refuses flat, non-positive or
// too narrow channels and, when asked, a marubozu last candle, then tries a bounce off support or
// resistance before an optional breakout. The optional settings each turn a requirement on; when
// off, their flags below read as true.
Direction apply_price_logic_strategy(CandleSpan velas, std::string_view, const PriceLogicSettings& pl) {
  try {
    // lookback plus one candles are needed so the window and the previous candle exist; a zero or
    // negative lookback is refused by the second test.
    if (fewer(velas.size(), pl.lookback + 1LL) || pl.lookback <= 0) return Direction::none;
    const std::size_t n = velas.size();
    // The window ends just before the last candle: with 25 candles and lookback 20 it covers
    // positions 4 to 23, leaving position 24 out of the channel.
    const CandleSpan window = velas.subspan(n - 1 - static_cast<std::size_t>(pl.lookback),
                                            static_cast<std::size_t>(pl.lookback));
    // Starting from the first window candle avoids sentinel values for the running maximum and
    // minimum.
    double resistance = price(window.front().max, "max");
    double support = price(window.front().min, "min");
    for (const auto& c : window) {
      resistance = std::max(resistance, price(c.max, "max"));
      support = std::min(support, price(c.min, "min"));
    }
    if (support >= resistance) return Direction::none;
    const double mid = (resistance + support) / 2;
    if (mid <= 0) return Direction::none;

    const CandleRecord& last = velas.back();
    const CandleShape shape = _pl_wick_pct(last, pl.wick_max_pct);
    if (pl.evitar_apos_marubozu && shape.marubozu) return Direction::none;
    // Channel width as a percentage of its midpoint: resistance 101 and support 99 give mid 100
    // and 2 percent, above the default 0.3.
    if ((resistance - support) / mid * 100 < pl.min_channel_pct) return Direction::none;

    // The proximity band in price units: mid 100 at 0.2 percent gives 0.2.
    const double t = mid * pl.proximity_pct / 100;
    // Raw fields are read here because _pl_wick_pct has already thrown on any missing price of the
    // last candle.
    const double c = last.close;
    const double h = last.max;
    const double l = last.min;
    // Near support when the close lies within the band of it, or the low reached support plus the
    // band; resistance is the mirror.
    const bool near_support = std::fabs(c - support) <= t || l <= support + t;
    const bool near_resistance = std::fabs(c - resistance) <= t || h >= resistance - t;
    // With level confirmation on, the low must have reached the support band (the high the
    // resistance band).
    const bool support_tested = !pl.confirmar_teste_nivel || l <= support + t;
    const bool resistance_tested = !pl.confirmar_teste_nivel || h >= resistance - t;

    const CandleRecord& prev = velas[n - 2];
    // With the split option on, a bounce must also match the two-candle split reversal.
    const bool split_call = !pl.taxa_dividida_reforca || _pl_taxa_dividida_reversao_alta(prev, last, pl.wick_max_pct);
    const bool split_put = !pl.taxa_dividida_reforca || _pl_taxa_dividida_reversao_baixa(prev, last, pl.wick_max_pct);
    const bool single_call = !pl.exigir_comando_unico || shape.single_command_up;
    const bool single_put = !pl.exigir_comando_unico || shape.single_command_down;
    const bool green = is_green(last);
    const bool red = is_red(last);

    // Worked bounce: support 99, band 0.2, a green last candle with low 99.1 and close 99.5 is
    // near and has tested support, giving a call.
    if (near_support && support_tested && green && c > support && split_call && single_call) return Direction::call;
    if (near_resistance && resistance_tested && red && c < resistance && split_put && single_put)
      return Direction::put;
    // Breakouts are tried only when no bounce matched: a green close above the earlier candles'
    // resistance is a call, a red close below their support a put.
    if (pl.allow_breakout) {
      if (c > resistance && green && single_call) return Direction::call;
      if (c < support && red && single_put) return Direction::put;
    }
    return Direction::none;
  } catch (const std::exception& e) {
    logger().error(fmt::format("❌ Erro na estratégia LÓGICA DE PREÇO: {}", e.what()));
    return Direction::none;
  }
}

}  // namespace tarvelo
