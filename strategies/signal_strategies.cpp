/*
 * Turns a candle span (newest last) into a Direction for the signal-style strategies. These are
 * momentum and colour-vote rules, a Winner average cross, a five-candle pattern on closed candles,
 * and SEAL. SEAL combines moving-average levels, engulfing checks, aggregated filter bars and a
 * MACD. Candles are read backwards through at(), where 1 is the newest. Any NaN open or close
 * throws std::invalid_argument through price(). SEAL settings are read with seal_int and
 * seal_switch, and each rule logs its outcome at DEBUG level.
 */
#include "strategies/signal_strategies.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "foundation/clock.hpp"
#include "foundation/logging.hpp"
#include "strategies/indicators.hpp"

namespace tarvelo {
namespace {

log::Logger& slog() {
  static log::Logger& logger = log::get_logger("strategies.signal_strategies");
  return logger;
}

// back counts from the end: 1 is the last candle and size() is the first. Callers keep back within
// 1..size().
const CandleRecord& at(SignalCandles v, std::size_t back) { return v[v.size() - back]; }

// A price the broker left out (NaN) fails the analysis; the dispatcher reports it.
double price(double value, std::string_view field) {
  if (std::isnan(value)) throw std::invalid_argument(fmt::format("candle without '{}'", field));
  return value;
}
double open_of(const CandleRecord& c) { return price(c.open, "open"); }
double close_of(const CandleRecord& c) { return price(c.close, "close"); }

bool green(const CandleRecord& c) { return close_of(c) > open_of(c); }
bool red(const CandleRecord& c) { return close_of(c) < open_of(c); }

// An exact zero, such as a close equal to the reference open, gives none.
Direction by_sign(double momentum) {
  if (momentum > 0) return Direction::call;
  if (momentum < 0) return Direction::put;
  return Direction::none;
}

// Close of the last candle minus the open of candle -`back`.
Direction momentum_rule(SignalCandles velas, std::size_t back, std::string_view name) {
  // The size check keeps at() in range, because back is at most size().
  if (velas.size() < back) return Direction::none;
  // With back 3, an open of 1.10 on the third-newest candle and a last close of 1.12 give momentum
  // +0.02, which is call.
  const double momentum = close_of(at(velas, 1)) - open_of(at(velas, back));
  Direction d = by_sign(momentum);
  slog().logf(log::Level::DEBUG, "{}: momentum {} -> {}", name, momentum, to_string(d));
  return d;
}

// More green than red among the last `count` candles gives call.
Direction colour_vote(SignalCandles velas, std::size_t count, std::string_view name) {
  if (velas.size() < count) return Direction::none;
  int g = 0;
  int r = 0;
  // A doji counts for neither side. For colours g, g, r, doji, r the count is 2 to 2, which gives
  // none.
  for (std::size_t back = count; back >= 1; --back) {
    if (green(at(velas, back))) ++g;
    if (red(at(velas, back))) ++r;
  }
  Direction d = g > r ? Direction::call : (r > g ? Direction::put : Direction::none);
  slog().logf(log::Level::DEBUG, "{}: verdes {}, vermelhas {} -> {}", name, g, r, to_string(d));
  return d;
}

// Whole-number reading of a SEAL setting: whole numbers, reals cut to whole,
// switches as 0/1 and texts that spell a whole number.
std::int64_t seal_int(const NamedSettings& values, std::string_view name, std::int64_t fallback) {
  const SettingValue* v = values.find(name);
  if (!v) return fallback;
  if (auto* i = std::get_if<std::int64_t>(v)) return *i;
  if (auto* b = std::get_if<bool>(v)) return *b ? 1 : 0;
  if (auto* d = std::get_if<double>(v)) {
    // The 9.0e18 bound keeps the cast inside the int64 range, and trunc rounds toward zero, so
    // -2.7 reads as -2. NaN, infinities and larger values fall through to the type error.
    if (std::isfinite(*d) && std::fabs(*d) < 9.0e18) return static_cast<std::int64_t>(std::trunc(*d));
  }
  if (auto* s = std::get_if<std::string>(v)) {
    std::string_view text = *s;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    // std::from_chars takes no leading '+', so it is stripped here. " +12 " reads as 12, while
    // "7.5" leaves text after the digits and is rejected.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t out = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec == std::errc() && ptr == text.data() + text.size() && !text.empty()) return out;
  }
  // This is also reached for any other variant alternative, and for a real outside the bound
  // above.
  throw SettingTypeError(fmt::format("setting '{}' is not a whole number", name));
}

bool seal_switch(const NamedSettings& values, std::string_view name) {
  const SettingValue* v = values.find(name);
  // A missing setting switches the rule off. A real number also gives false, since only bools,
  // texts and whole numbers are read.
  if (!v) return false;
  if (auto* b = std::get_if<bool>(v)) return *b;
  std::string text;
  if (auto* s = std::get_if<std::string>(v)) text = *s;
  else if (auto* i = std::get_if<std::int64_t>(v)) text = std::to_string(*i);
  else return false;
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The comparison ignores case after upper-casing, so "sim" and "Yes" are true. The whole number
  // 1 is true, but 2 is false.
  return text == "S" || text == "SIM" || text == "Y" || text == "YES" || text == "TRUE" || text == "1";
}

void require_period(std::int64_t period, std::string_view what) {
  if (period < 1) throw std::invalid_argument(fmt::format("{} period must be at least 1, got {}", what, period));
}

}  // namespace

// Every argument is ignored, and the answer is always none.
Direction apply_sinais_txt_strategy(SignalCandles, std::string_view, std::string_view, std::string_view) {
  return Direction::none;
}

Direction apply_orion_signal_strategy(SignalCandles velas, std::string_view) {
  return momentum_rule(velas, 3, "Orion");
}

Direction apply_tropical_vip_strategy(SignalCandles velas, std::string_view) {
  return momentum_rule(velas, 7, "Tropical VIP");
}

Direction apply_general_signal_strategy(SignalCandles velas, std::string_view) {
  return colour_vote(velas, 5, "General Signal");
}

Direction apply_tropical_sniper_strategy(SignalCandles velas, std::string_view) {
  return colour_vote(velas, 4, "Tropical Sniper");
}

Direction apply_winner_strategy(SignalCandles velas, std::string_view) {
  // Fewer than 34 candles cannot give a 34-period average at the last close, so no signal is
  // possible.
  if (velas.size() < 34) return Direction::none;
  std::vector<double> closes;
  closes.reserve(velas.size());
  for (const auto& c : velas) closes.push_back(close_of(c));
  const std::vector<double> fast = sma_series(closes, 1);
  const std::vector<double> slow = sma_series(closes, 34);
  std::vector<double> diff(closes.size());
  for (std::size_t i = 0; i < closes.size(); ++i) diff[i] = fast[i] - slow[i];  // NaN where slow is undefined
  // A five-period weighted signal line runs over the fast-minus-slow difference.
  const std::vector<double> signal = wma_series(diff, 5);
  const std::size_t i = closes.size() - 1;
  // A cross needs defined values at both of the last two positions. Any NaN there, as in a series
  // just long enough for the slow average, gives none.
  if (std::isnan(diff[i]) || std::isnan(diff[i - 1]) || std::isnan(signal[i]) || std::isnan(signal[i - 1]))
    return Direction::none;
  // A cross means the difference moved from below the signal line to above it, which is call, or
  // the reverse, which is put. Touching the line exactly does not count.
  if (diff[i] > signal[i] && diff[i - 1] < signal[i - 1]) return Direction::call;
  if (diff[i] < signal[i] && diff[i - 1] > signal[i - 1]) return Direction::put;
  return Direction::none;
}

Direction apply_indicador_tendencia_strategy(SignalCandles velas, std::string_view ativo) {
  const double now = clock().now();
  std::vector<const CandleRecord*> closed;
  for (const auto& c : velas) {
    if (!c.to) throw std::invalid_argument("candle without closing time 'to'");
    // A candle counts as closed once its closing time 'to' is at or before the broker clock, so
    // the forming candle is left out. Any candle lacking 'to' throws, even when it would not be
    // used.
    if (static_cast<double>(*c.to) <= now) closed.push_back(&c);
  }
  if (closed.size() < 5) return Direction::none;
  const double age = now - static_cast<double>(*closed.back()->to);
  // If the newest closed candle ended more than 5 s ago, the data is stale and gives no signal.
  if (age > 5) {
    slog().logf(log::Level::DEBUG, "Indicador de Tendência: última vela fechada há {:.1f}s em {}", age, ativo);
    return Direction::none;
  }
  // 'g', 'r' or '=' for the last five closed candles, oldest first.
  std::string pattern;
  for (std::size_t k = closed.size() - 5; k < closed.size(); ++k)
    pattern.push_back(green(*closed[k]) ? 'g' : (red(*closed[k]) ? 'r' : '='));
  Direction d = Direction::none;
  // Only these two exact sequences fire. A doji ('=') anywhere in the five breaks both.
  if (pattern == "rrrgr") d = Direction::call;
  if (pattern == "gggrg") d = Direction::put;
  slog().logf(log::Level::DEBUG, "Indicador de Tendência: sequência {} em {} -> {}", pattern, ativo, to_string(d));
  return d;
}

// ---- SEAL ----

std::optional<double> _seal_ma_value(SignalCandles velas, std::int64_t period, std::int64_t avg_type) {
  require_period(period, "SEAL average");
  if (static_cast<std::int64_t>(velas.size()) < period) return std::nullopt;
  // The 2 selects the exponential average; every other value gives the simple mean below. The
  // period is capped so it fits the int parameter.
  if (avg_type == 2) return get_ema_value(velas, static_cast<int>(std::min<std::int64_t>(period, 1'000'000'000)));
  double sum = 0.0;
  // Simple mean of the last `period` closes, forming candle included.
  for (std::size_t back = static_cast<std::size_t>(period); back >= 1; --back) sum += close_of(at(velas, back));
  return sum / static_cast<double>(period);
}

std::vector<std::optional<double>> _seal_ema_series(std::span<const double> prices, std::int64_t period) {
  require_period(period, "SEAL EMA");
  if (static_cast<std::int64_t>(prices.size()) < period) return {};
  const auto p = static_cast<std::size_t>(period);
  // The first period - 1 slots stay empty. The series is seeded with the simple mean of the first
  // `period` prices, then smoothed with k = 2 / (period + 1). For period 3 and prices 1, 2, 3, 4
  // this gives empty, empty, 2, 3.
  std::vector<std::optional<double>> out(p - 1);
  out.reserve(prices.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < p; ++i) sum += prices[i];
  double ema = sum / static_cast<double>(period);
  out.push_back(ema);
  const double k = 2.0 / (static_cast<double>(period) + 1.0);
  for (std::size_t i = p; i < prices.size(); ++i) {
    ema = prices[i] * k + ema * (1 - k);
    out.push_back(ema);
  }
  return out;
}

std::optional<SealMacd> _seal_macd_signal_histo_last_two(SignalCandles velas, std::int64_t ma_fast_period,
                                                         std::int64_t ma_slow_period, std::int64_t signal_period,
                                                         std::int64_t ma_avg) {
  // The MACD is formed only with the exponential average type. Otherwise the three MACD rules of
  // SEAL never fire.
  if (ma_avg != 2) return std::nullopt;
  // This gives the slow series enough room to reach the signal line's seed.
  if (static_cast<std::int64_t>(velas.size()) < ma_slow_period + signal_period) return std::nullopt;
  std::vector<double> closes;
  closes.reserve(velas.size());
  for (const auto& c : velas) closes.push_back(close_of(c));
  const auto fast = _seal_ema_series(closes, ma_fast_period);
  const auto slow = _seal_ema_series(closes, ma_slow_period);
  const std::size_t n = closes.size();
  std::vector<std::optional<double>> macd(n);
  std::optional<std::size_t> first;
  for (std::size_t i = 0; i < n; ++i) {
    // The bounds check covers an empty series returned for a period longer than the data. The MACD
    // starts where both averages are defined, that is at the larger period minus one.
    if (i < fast.size() && i < slow.size() && fast[i] && slow[i]) {
      macd[i] = *fast[i] - *slow[i];
      if (!first) first = i;
    }
  }
  if (!first) return std::nullopt;
  // The signal line runs over the MACD values from the first defined one on.
  std::vector<double> tail;
  for (std::size_t i = *first; i < n; ++i) {
    if (!macd[i]) return std::nullopt;  // a gap would shift the signal line
    tail.push_back(*macd[i]);
  }
  const auto sig_tail = _seal_ema_series(tail, signal_period);
  std::vector<std::optional<double>> signal(n);
  // sig_tail index k lines up with series index first + k. This leaves the signal empty over the
  // signal line's own warm-up.
  for (std::size_t k = 0; k < sig_tail.size(); ++k) signal[*first + k] = sig_tail[k];
  if (!macd[n - 1] || !macd[n - 2] || !signal[n - 1] || !signal[n - 2]) return std::nullopt;
  SealMacd out;
  out.previous = {*macd[n - 2], *signal[n - 2], *macd[n - 2] - *signal[n - 2]};
  out.last = {*macd[n - 1], *signal[n - 1], *macd[n - 1] - *signal[n - 1]};
  return out;
}

bool _seal_bullish_engulfing(double c0, double o0, double c1, double o1) {
  // c0/o0 belong to the newer candle and c1/o1 to the one before. The newer candle must be green
  // over a red one, close above that candle's open, open at or below its close, and have the
  // larger body. An example is previous 1.20 to 1.10 and current 1.10 to 1.25, with bodies 0.15
  // against 0.10.
  return c0 > o0 && c1 < o1 && c0 > o1 && o0 <= c1 && std::fabs(c0 - o0) > std::fabs(c1 - o1);
}

bool _seal_bearish_engulfing(double c0, double o0, double c1, double o1) {
  return c0 < o0 && c1 > o1 && c0 < o1 && o0 >= c1 && std::fabs(c0 - o0) > std::fabs(c1 - o1);
}

std::optional<std::vector<SealBar>> _seal_aggregate_bars(SignalCandles velas, std::int64_t timeframe_sec,
                                                         std::int64_t filter_resolution_sec) {
  if (timeframe_sec <= 0 || filter_resolution_sec <= 0 || filter_resolution_sec < timeframe_sec) return std::nullopt;
  // Integer division: a 60 s timeframe and a 300 s filter give 5 candles per bar, and 90 s with
  // 300 s gives 3.
  const std::int64_t ratio = filter_resolution_sec / timeframe_sec;
  if (ratio <= 0 || ratio > static_cast<std::int64_t>(velas.size())) return std::nullopt;
  const auto n = static_cast<std::size_t>(3 * ratio);
  if (velas.size() < n) return std::nullopt;
  std::vector<SealBar> bars;
  // The last 3 x ratio candles, forming candle included, are split into three consecutive groups.
  // Each bar takes the open of its group's first candle and the close of its last.
  const std::size_t start = velas.size() - n;
  for (std::size_t g = 0; g < 3; ++g) {
    const std::size_t first = start + g * static_cast<std::size_t>(ratio);
    const std::size_t last = first + static_cast<std::size_t>(ratio) - 1;
    bars.push_back({open_of(velas[first]), close_of(velas[last])});
  }
  return bars;
}

Direction apply_seal_strategy(SignalCandles velas, std::string_view ativo, const NamedSettings& values) {
  // Three candles are the most the engulfing checks read back. The average checks below apply
  // their own period limits.
  if (velas.size() < 3) return Direction::none;
  const std::int64_t fast_period = seal_int(values, "seal_ma_fast_period", 5);
  const std::int64_t slow_period = seal_int(values, "seal_ma_slow_period", 8);
  const std::int64_t trend_period = seal_int(values, "seal_ma_trend_period", 100);
  const std::int64_t ma_avg = seal_int(values, "seal_ma_avg", 2);
  const std::int64_t signal_period = seal_int(values, "seal_signal_period", 5);
  const std::int64_t sync_resolution = seal_int(values, "seal_sync_resolution", 300);
  const std::int64_t filter_resolution = seal_int(values, "seal_filter_resolution", 300);
  const std::int64_t timeframe = seal_int(values, "timeframe", 60);
  const bool use_aligned = seal_switch(values, "seal_use_engulfing_ma_aligned");
  const bool use_macd_cross = seal_switch(values, "seal_use_macd_cross");
  const bool use_macd_zero = seal_switch(values, "seal_use_macd_zero");
  const bool use_histo_zero = seal_switch(values, "seal_use_histo_zero");

  const auto fast = _seal_ma_value(velas, fast_period, ma_avg);
  const auto slow = _seal_ma_value(velas, slow_period, ma_avg);
  const auto trend = _seal_ma_value(velas, trend_period, ma_avg);
  // If any average lacks candles, for example fewer than 100 with the default trend period, SEAL
  // stays silent.
  if (!fast || !slow || !trend) return Direction::none;

  const double c0 = close_of(at(velas, 1)), o0 = open_of(at(velas, 1));
  const double c1 = close_of(at(velas, 2)), o1 = open_of(at(velas, 2));
  const double c2 = close_of(at(velas, 3)), o2 = open_of(at(velas, 3));
  const bool bull0 = _seal_bullish_engulfing(c0, o0, c1, o1);
  const bool bear0 = _seal_bearish_engulfing(c0, o0, c1, o1);

  auto fired = [&](Direction d, std::string_view rule) {
    slog().logf(log::Level::DEBUG, "SEAL: Sinal {} ({}) em {}", d == Direction::call ? "COMPRA" : "VENDA", rule,
                ativo);
    return d;
  };

  // Arrow rule, on sync bars only.
  const CandleRecord& last = at(velas, 1);
  if (!last.from) throw std::invalid_argument("candle without opening time 'from'");
  // A sync bar is one whose opening time is a multiple of the sync resolution. With 300, an open
  // of 600 qualifies and 660 does not. A resolution of 0 or less makes every bar a sync bar.
  const bool sync = sync_resolution <= 0 || *last.from % sync_resolution == 0;
  // The rules are tried in a fixed order: arrow, double engulfing, aligned averages, MACD cross,
  // MACD zero, histogram zero. The first that fires decides.
  if (sync) {
    if (bull0 && c0 > *fast && c0 > *slow && c0 > *trend) return fired(Direction::call, "Seta");
    if (bear0 && c0 < *fast && c0 < *slow && c0 < *trend) return fired(Direction::put, "Seta");
  }

  // Double engulfing: on the series itself, or on the filter bars.
  if (timeframe >= filter_resolution) {
    if (_seal_bullish_engulfing(c1, o1, c2, o2) && bull0) return fired(Direction::call, "Double Engulfing");
    if (_seal_bearish_engulfing(c1, o1, c2, o2) && bear0) return fired(Direction::put, "Double Engulfing");
  } else if (auto bars = _seal_aggregate_bars(velas, timeframe, filter_resolution)) {
    const SealBar& oldest = (*bars)[0];
    const SealBar& middle = (*bars)[1];
    if (_seal_bullish_engulfing(middle.close, middle.open, oldest.close, oldest.open) && bull0)
      return fired(Direction::call, "Double Engulfing");
    if (_seal_bearish_engulfing(middle.close, middle.open, oldest.close, oldest.open) && bear0)
      return fired(Direction::put, "Double Engulfing");
  }

  if (use_aligned) {
    // This rule needs strictly ordered averages, fast above slow above trend for call, on top of
    // the engulfing candle.
    if (bull0 && c0 > *fast && *fast > *slow && *slow > *trend) return fired(Direction::call, "MA Aligned");
    if (bear0 && c0 < *fast && *fast < *slow && *slow < *trend) return fired(Direction::put, "MA Aligned");
  }

  if (use_macd_cross || use_macd_zero || use_histo_zero) {
    // The MACD reuses the fast and slow average periods, so it exists only when ma_avg is 2.
    if (auto m = _seal_macd_signal_histo_last_two(velas, fast_period, slow_period, signal_period, ma_avg)) {
      const SealMacdPoint& p = m->previous;
      const SealMacdPoint& l = m->last;
      if (use_macd_cross) {
        // The cross also requires the close to be beyond the fast average, and the fast average
        // beyond the trend one, on the same side as the cross.
        if (l.macd > l.signal && p.macd < p.signal && c0 > *fast && *fast > *trend)
          return fired(Direction::call, "MACD Cross");
        if (l.macd < l.signal && p.macd > p.signal && c0 < *fast && *fast < *trend)
          return fired(Direction::put, "MACD Cross");
      }
      if (use_macd_zero) {
        // A move from exactly zero does not count, because both inequalities are strict.
        if (p.macd < 0 && l.macd > 0) return fired(Direction::call, "MACD Zero");
        if (p.macd > 0 && l.macd < 0) return fired(Direction::put, "MACD Zero");
      }
      if (use_histo_zero) {
        if (p.histogram < 0 && l.histogram > 0) return fired(Direction::call, "Histo Zero");
        if (p.histogram > 0 && l.histogram < 0) return fired(Direction::put, "Histo Zero");
      }
    }
  }
  return Direction::none;
}

}  // namespace tarvelo
