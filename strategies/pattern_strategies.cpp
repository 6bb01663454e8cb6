/*
 * Candle-colour trading rules, each mapping recent candles to call, put or none. Most rules first
 * test a minute remainder and a second range of the broker or local clock. They then read candles
 * by negative place through at and run inside guarded, which logs a fault as no signal but
 * rethrows a user interrupt. Output goes three ways: debug records to the module logger,
 * PrintedBlock buffers written to standard output in one write, and the interface log used by the
 * Chinese rule. Padrão 23 sleeps until near the candle's end and fetches fresh candles from the
 * broker API; calculate_sma and calculate_ema are standalone moving averages.
 */
#include "strategies/pattern_strategies.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>

#include "foundation/clock.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/logging.hpp"

namespace tarvelo {

namespace {

// Thin forwarders: each call reads the shared strategy context again.
std::shared_ptr<StrategyBroker> _bot_api() { return strategy_context()._bot_api(); }
std::pair<int, int> _bot_timeframe_qnt_velas() { return strategy_context()._bot_timeframe_qnt_velas(); }
std::tm _broker_datetime() { return strategy_context()._broker_datetime(); }
void _log_to_interface(std::string_view message) { strategy_context()._log_to_interface(message); }

}  // namespace

namespace {

log::Logger& plog() {
  // Function-local static, so the logger lookup runs once, on first use.
  static log::Logger& logger = log::get_logger("strategies.pattern_strategies");
  return logger;
}

enum class Colour { green, red, doji };

// close == open is a doji. A NaN price also falls through both comparisons to doji.
Colour colour_of(const CandleRecord& c) {
  if (c.close > c.open) return Colour::green;
  if (c.close < c.open) return Colour::red;
  return Colour::doji;
}

std::string_view upper(Colour c) {
  switch (c) {
    case Colour::green:
      return "GREEN";
    case Colour::red:
      return "RED";
    case Colour::doji:
      break;
  }
  return "DOJI";
}

// Candle `place` counted from the end (-1 is the last); a place beyond the
// series fails like any other analysis fault.
const CandleRecord& at(PatternCandles v, int place) {
  // Valid places run from -1 to -size. For example, with 5 candles place -5 is index 0. Place 0, a
  // positive place or a place beyond the series throws std::out_of_range, which the callers'
  // catchers treat as an analysis fault.
  if (place < 0 && static_cast<std::size_t>(-place) <= v.size())
    return v[v.size() - static_cast<std::size_t>(-place)];
  throw std::out_of_range("list index out of range");
}

std::string hms(const std::tm& t) { return fmt::format("{:02}:{:02}:{:02}", t.tm_hour, t.tm_min, t.tm_sec); }
std::string hm(const std::tm& t) { return fmt::format("{:02}:{:02}", t.tm_hour, t.tm_min); }

std::optional<std::tm> opening_time(const CandleRecord& c) {
  if (!c.from) return std::nullopt;
  // A candle without an opening timestamp has no time and prints as "N/A".
  return clock().local_time(static_cast<std::time_t>(*c.from));
}

std::string candle_hora(const CandleRecord& c) {
  auto t = opening_time(c);
  return t ? hms(*t) : std::string("N/A");
}

std::string candle_line(const CandleRecord& c) {
  return fmt::format("{} - {} ({:.6f} -> {:.6f})", candle_hora(c), upper(colour_of(c)), c.open, c.close);
}

std::tm local_now() {
  // The current time is floored to whole seconds before the local conversion.
  return clock().local_time(static_cast<std::time_t>(std::floor(clock().now())));
}

// Minute remainder and an inclusive range of seconds.
struct Window {
  // Divisor for tm_min. Every window here uses 4, 5 or 10.
  int modulo;
  int remainder;
  int first_second;
  int last_second;
};

bool inside(const std::tm& t, Window w) {
  // For example {5, 4, 10, 49} accepts minutes 4, 9, 14 and so on, at seconds 10 through 49
  // inclusive.
  return t.tm_min % w.modulo == w.remainder && t.tm_sec >= w.first_second && t.tm_sec <= w.last_second;
}

void trace_window_missed(std::string_view name, const std::tm& t) {
  plog().logf(log::Level::DEBUG, "{}: fora da janela ({:02}:{:02})", name, t.tm_min, t.tm_sec);
}

void trace_candles(std::string_view name, PatternCandles v, std::initializer_list<int> places) {
  // Skips the formatting when debug is off. Every caller has checked the series length, so at does
  // not throw here.
  if (!plog().is_enabled_for(log::Level::DEBUG)) return;
  for (int p : places) plog().debug(fmt::format("{}: vela {}: {}", name, p, candle_line(at(v, p))));
}

Direction follow(Colour c) {
  if (c == Colour::green) return Direction::call;
  if (c == Colour::red) return Direction::put;
  return Direction::none;
}

Direction oppose(Colour c) {
  if (c == Colour::green) return Direction::put;
  if (c == Colour::red) return Direction::call;
  return Direction::none;
}

void trace_decision(std::string_view name, Direction d) {
  plog().logf(log::Level::DEBUG, "{}: decisão {}", name, d == Direction::none ? "sem sinal" : to_string(d));
}

// Runs one analysis; a fault gives the strategy's error record and no signal.
template <typename Fn>
Direction guarded(std::string_view error_prefix, Fn&& fn) {
  // UserInterrupt is caught first and rethrown so Ctrl+C still reaches the main loop even if it
  // derives from std::exception. Exceptions not derived from std::exception pass through.
  try {
    return fn();
  } catch (const interrupt::UserInterrupt&) {
    throw;
  } catch (const std::exception& e) {
    plog().error(fmt::format("{}{}", error_prefix, e.what()));
  }
  return Direction::none;
}

// Lines of one analysis, written to standard output together when the block
// ends (also when it ends by an exception): one write and one flush instead
// of one per line, as each is a system call.
class PrintedBlock {
 public:
  PrintedBlock() = default;
  PrintedBlock(const PrintedBlock&) = delete;
  PrintedBlock& operator=(const PrintedBlock&) = delete;
  // Runs on every exit of the block, early returns included. An empty buffer writes nothing.
  ~PrintedBlock() {
    if (text_.empty()) return;
    std::fwrite(text_.data(), 1, text_.size(), stdout);
    std::fflush(stdout);
  }
  void line(std::string_view text) {
    text_.append(text);
    text_.push_back('\n');
  }

 private:
  std::string text_;
};

// The analysis block of strategies 18, 19 and 27, on standard output.
void print_block(std::string_view head, std::string_view ativo, PatternCandles v, int count, const std::tm& broker) {
  PrintedBlock out;
  out.line("");
  out.line(fmt::format("🎯 {}: Análise para {}:", head, ativo));
  // Candles are numbered 6 + place. With count 5, places -5..-1 print as 1..5; with count 4
  // (MelhorDeQuatro) they print as 2..5.
  for (int place = -count; place <= -1; ++place)
    out.line(fmt::format("\t📊 Vela {}: {}", 6 + place, candle_line(at(v, place))));
  out.line(fmt::format("\t⏰ Hora corretora: {}", hms(broker)));
}

struct Counts {
  int green = 0;
  int red = 0;
  int doji = 0;
};

// Tallies the colours of the last `count` candles. at throws if fewer exist.
Counts count_last(PatternCandles v, int count) {
  Counts n;
  for (int place = -count; place <= -1; ++place) {
    switch (colour_of(at(v, place))) {
      case Colour::green:
        ++n.green;
        break;
      case Colour::red:
        ++n.red;
        break;
      case Colour::doji:
        ++n.doji;
        break;
    }
  }
  return n;
}

Direction milhao(PatternCandles velas, std::string_view ativo, bool majority) {
  const std::string_view name = majority ? "MilhãoMaioria" : "MilhãoMinoria";
  // The size check keeps the five-candle reads in range, and the window is minute % 5 == 4 at
  // seconds 10–49.
  if (velas.size() < 5) return Direction::none;
  return guarded(majority ? "❌ MilhãoMaioria: Erro na análise: " : "❌ MilhãoMinoria: Erro na análise: ", [&] {
    std::tm t = _broker_datetime();
    if (!inside(t, {5, 4, 10, 49})) {
      trace_window_missed(name, t);
      return Direction::none;
    }
    print_block(name, ativo, velas, 5, t);
    Counts n = count_last(velas, 5);
    Direction d = Direction::none;
    // Any doji gives no signal. With five coloured candles there is no tie.
    if (n.doji == 0) {
      bool green_majority = n.green > n.red;
      // Majority follows the larger colour and minority takes the smaller one. For example 3 green
      // and 2 red give call for majority and put for minority.
      d = green_majority == majority ? Direction::call : Direction::put;
    }
    trace_decision(name, d);
    return d;
  });
}

std::tm broker_time_of(const std::shared_ptr<StrategyBroker>& api) {
  try {
    // A server timestamp that is non-finite or that throws falls back to the local clock.
    double ts = api->get_server_timestamp();
    if (std::isfinite(ts)) return clock().local_time(static_cast<std::time_t>(std::floor(ts)));
  } catch (const std::exception&) {
    // the local clock stands in
  }
  return local_now();
}

// Strategies 34, 35 and 36: one candle read inside a broker-clock window.
struct ReferenceRule {
  std::string_view name;       // as printed
  std::string_view minute_hint;  // "múltiplo de 10 + 7"
  Window window;
  // Negative place of the reference candle, as read by at.
  int place;
  bool reverse;          // green gives put
  bool local_countdown;  // the wait hint reads the local clock's second (up to 57)
};

Direction reference_strategy(PatternCandles velas, std::string_view ativo, const ReferenceRule& r,
                             std::size_t minimum) {
  // `minimum` covers the reference place: 1 for place -1, 4 for place -4.
  if (velas.size() < minimum) return Direction::none;
  try {
    PrintedBlock out;
    std::tm t = _broker_datetime();
    if (!inside(t, r.window)) {
      out.line(fmt::format("\n⏰ {}: Momento inapropriado para operar {}", r.name, ativo));
      out.line(fmt::format("\t📅 Minuto: {} (precisa ser {})", t.tm_min, r.minute_hint));
      out.line(fmt::format("\t⏱️ Segundo: {} (precisa estar entre 5-50)", t.tm_sec));
      if (r.local_countdown) out.line("\t🎯 Timeframe: Apenas M1 suportado");
      return Direction::none;
    }
    const CandleRecord& c = at(velas, r.place);
    const Colour colour = colour_of(c);
    out.line(fmt::format("\n🎯 {}: Análise para {}:", r.name, ativo));
    out.line(fmt::format("\t📊 Referência: {}", candle_line(c)));
    out.line(fmt::format("\t⏰ Hora corretora: {}", hm(t)));
    if (r.local_countdown) {
      // Local-countdown hint. For example local second 40 prints 18 s, and nothing is printed past
      // second 57 or for a doji.
      int second = local_now().tm_sec;
      if (colour != Colour::doji && second <= 57)
        out.line(fmt::format("\t⏳ {}: Aguardando finalização da vela atual... ({}s)", r.name, 58 - second));
    } else {
      auto opened = opening_time(c);
      std::string candle_hm = opened ? hm(*opened) : std::string("N/A");
      // The zero-padded "HH:MM" strings compare in time order within a day. "N/A" sorts after any
      // digit, so with no opening time the hint prints whenever the second is at most 53.
      if (hm(t) <= candle_hm && t.tm_sec <= 53)
        out.line(fmt::format("\t⏳ {}: Aguardando finalização da vela atual... ({}s)", r.name, 54 - t.tm_sec));
    }
    const std::string_view suffix = r.reverse ? " (reversão)" : "";
    // Green follows as call and red as put, both swapped when reverse is set. A doji falls through
    // to the no-signal line.
    switch (colour) {
      case Colour::green:
        out.line(fmt::format("\n✅ {}: Vela verde → Sinal {}{}", r.name, r.reverse ? "PUT" : "CALL", suffix));
        return r.reverse ? Direction::put : Direction::call;
      case Colour::red:
        out.line(fmt::format("\n✅ {}: Vela vermelha → Sinal {}{}", r.name, r.reverse ? "CALL" : "PUT", suffix));
        return r.reverse ? Direction::call : Direction::put;
      case Colour::doji:
        break;
    }
    out.line(fmt::format("\n⚠️ {}: DOJI detectado - sem sinal", r.name));
  } catch (const std::exception& e) {
    print_strategy_line(fmt::format("❌ {}: Erro na análise: {}", r.name, e.what()));
  }
  return Direction::none;
}

// A zero or negative period throws before it can wrap in the size_t conversions of calculate_sma
// and sma_at.
void require_period(std::int64_t period) {
  if (period < 1) throw std::invalid_argument(fmt::format("período inválido: {}", period));
}

}  // namespace

void print_strategy_line(std::string_view text) {
  // Each line is written and flushed on its own.
  std::string line(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Lower-case colour names for callers outside this file.
std::string_view get_candle_color(const CandleRecord& candle) {
  switch (colour_of(candle)) {
    case Colour::green:
      return "green";
    case Colour::red:
      return "red";
    case Colour::doji:
      break;
  }
  return "doji";
}

// ---- Strategies 15 to 27 ----

Direction apply_garra_strategy(PatternCandles velas, std::string_view /*ativo*/) {
  // Window minute % 5 == 1 at seconds 11–49. Two greens give put and two reds give call; mixed
  // colours or a doji give none.
  if (velas.size() < 2) return Direction::none;
  return guarded("❌ GARRA: Erro na análise: ", [&] {
    std::tm t = _broker_datetime();
    if (!inside(t, {5, 1, 11, 49})) {
      trace_window_missed("GARRA", t);
      return Direction::none;
    }
    trace_candles("GARRA", velas, {-2, -1});
    Colour a = colour_of(at(velas, -2));
    Colour b = colour_of(at(velas, -1));
    Direction d = Direction::none;
    if (a == Colour::green && b == Colour::green) d = Direction::put;
    if (a == Colour::red && b == Colour::red) d = Direction::call;
    trace_decision("GARRA", d);
    return d;
  });
}

// Window minute % 5 == 3 at seconds 10–49. Candles -9 and -5 of one colour follow candle -4,
// different colours oppose it. For example green, green, red follows the red for put. A doji at -4
// gives none through follow/oppose.
Direction apply_hx5_strategy(PatternCandles velas, std::string_view /*ativo*/) {
  if (velas.size() < 9) return Direction::none;
  return guarded("❌ Hx5: Erro na análise: ", [&] {
    std::tm t = _broker_datetime();
    if (!inside(t, {5, 3, 10, 49})) {
      trace_window_missed("Hx5", t);
      return Direction::none;
    }
    trace_candles("Hx5", velas, {-9, -5, -4});
    Colour first = colour_of(at(velas, -9));
    Colour fifth = colour_of(at(velas, -5));
    Colour entry = colour_of(at(velas, -4));
    Direction d = Direction::none;
    if (first != Colour::doji && fifth != Colour::doji) d = first == fifth ? follow(entry) : oppose(entry);
    trace_decision("Hx5", d);
    return d;
  });
}

// Reads candles -5, -3 and -2, skipping -4 and -1. Two greens and one red give put, the reverse
// gives call, and three of a colour or any doji give none.
Direction apply_d21_strategy(PatternCandles velas, std::string_view /*ativo*/) {
  if (velas.size() < 5) return Direction::none;
  return guarded("❌ D21: Erro na análise: ", [&] {
    std::tm t = _broker_datetime();
    if (!inside(t, {5, 4, 10, 49})) {
      trace_window_missed("D21", t);
      return Direction::none;
    }
    trace_candles("D21", velas, {-5, -3, -2});
    int green = 0;
    int red = 0;
    for (int place : {-5, -3, -2}) {
      Colour c = colour_of(at(velas, place));
      if (c == Colour::doji) return Direction::none;
      (c == Colour::green ? green : red)++;
    }
    Direction d = Direction::none;
    if (green == 2 && red == 1) d = Direction::put;
    if (red == 2 && green == 1) d = Direction::call;
    trace_decision("D21", d);
    return d;
  });
}

Direction apply_milhao_maioria_strategy(PatternCandles velas, std::string_view ativo) {
  return milhao(velas, ativo, true);
}

Direction apply_milhao_minoria_strategy(PatternCandles velas, std::string_view ativo) {
  return milhao(velas, ativo, false);
}

Direction apply_mhi_strategy(PatternCandles velas, std::string_view /*ativo*/, std::string_view mhi_type,
                             std::int64_t mhi_entry, std::int64_t exp) {
  if (velas.size() < 5) return Direction::none;
  return guarded("❌ Erro na estratégia MHI: ", [&] {
    if (exp != 1 && exp != 5 && exp != 15) return Direction::none;
    // The local clock, not the broker's.
    std::tm t = local_now();
    // The entry picks the minute slot. With exp 1, entry 1 gives p = 4, so minute % 5 == 4; entry
    // 2 gives p = 0 and entry 3 gives p = 1. With exp 5 the slots are minutes of a 25-minute
    // cycle.
    const std::int64_t p = mhi_entry == 1 ? 4 : mhi_entry - 2;
    const bool minute_ok = t.tm_min % (5 * exp) == exp * p;
    if (!minute_ok || t.tm_sec < 10 || t.tm_sec > 50) {
      trace_window_missed("MHI", t);
      return Direction::none;
    }
    // Three candles end at place -n. Entry 1 reads -3..-1 and entry 2 reads -4..-2. With three
    // coloured candles the counts cannot tie.
    const std::int64_t n = mhi_entry == 1 ? 1 : mhi_entry;
    int green = 0;
    int red = 0;
    for (std::int64_t place = -(n + 2); place <= -n; ++place) {
      const CandleRecord& c = at(velas, static_cast<int>(place));
      // The line is formatted only for a record that goes out.
      if (plog().is_enabled_for(log::Level::DEBUG))
        plog().debug(fmt::format("MHI: vela {}: {}", place, candle_line(c)));
      Colour colour = colour_of(c);
      if (colour == Colour::doji) return Direction::none;
      (colour == Colour::green ? green : red)++;
    }
    Direction d = Direction::none;
    // Any type other than "minoria" or "maioria" leaves no signal.
    if (mhi_type == "minoria") {
      if (green < red) d = Direction::call;
      else if (red < green) d = Direction::put;
    } else if (mhi_type == "maioria") {
      if (green > red) d = Direction::call;
      else if (red > green) d = Direction::put;
    }
    trace_decision("MHI", d);
    return d;
  });
}

Direction apply_padrao_23_strategy(PatternCandles velas, std::string_view ativo) {
  // The input candles are only checked for being non-empty. The decision uses candles fetched
  // after the wait.
  if (velas.empty()) return Direction::none;
  auto api = _bot_api();
  if (!api) return Direction::none;
  try {
    std::tm t = broker_time_of(api);
    // Window minute % 5 == 0 at seconds 10–50.
    if (!inside(t, {5, 0, 10, 50})) {
      trace_window_missed("Padrão 23", t);
      return Direction::none;
    }
    // Read again so the sleep is measured from the latest broker second, e.g. second 12 sleeps 42
    // s to reach second 54.
    t = broker_time_of(api);
    // Up to 44 s: Ctrl+C ends the wait at once and reaches the main loop.
    if (t.tm_sec <= 53) interrupt::sleep(54 - t.tm_sec);
    auto [timeframe, count] = _bot_timeframe_qnt_velas();
    Candles fresh;
    try {
      // The fetch asks for the context's timeframe and count ending at the current whole second. A
      // fetch that yields nothing leaves `fresh` empty and gives no signal.
      if (auto got = api->get_candles(std::string(ativo), timeframe, count, std::floor(clock().now())))
        fresh = std::move(*got);
    } catch (const interrupt::UserInterrupt&) {
      throw;
    } catch (const std::exception& e) {
      plog().error(fmt::format("Padrão 23: erro ao obter candles para {}: {}", ativo, e.what()));
      return Direction::none;
    }
    if (fresh.empty()) return Direction::none;
    trace_candles("Padrão 23", fresh, {-1});
    // Follows the colour of the newest fetched candle; a doji gives none.
    Direction d = follow(colour_of(fresh.back()));
    trace_decision("Padrão 23", d);
    return d;
  } catch (const interrupt::UserInterrupt&) {
    throw;
  } catch (const std::exception& e) {
    plog().error(fmt::format("Padrão 23: erro na análise ({}): {}", ativo, e.what()));
  }
  return Direction::none;
}

Direction apply_melhor_de_4_strategy(PatternCandles velas, std::string_view ativo) {
  if (velas.size() < 4) return Direction::none;
  return guarded("❌ MelhorDeQuatro: Erro na análise: ", [&] {
    std::tm t = _broker_datetime();
    // Window minute % 4 == 3 at seconds 10–49. A 2–2 split or any doji gives none.
    if (!inside(t, {4, 3, 10, 49})) {
      trace_window_missed("MelhorDeQuatro", t);
      return Direction::none;
    }
    print_block("MelhorDeQuatro", ativo, velas, 4, t);
    Counts n = count_last(velas, 4);
    Direction d = Direction::none;
    if (n.doji == 0 && n.green > n.red) d = Direction::call;
    if (n.doji == 0 && n.red > n.green) d = Direction::put;
    trace_decision("MelhorDeQuatro", d);
    return d;
  });
}

// ---- Strategies 29, 30, 32 to 36 and 40 ----

Direction apply_sexta_vela_strategy(PatternCandles velas, std::string_view /*ativo*/) {
  // No time window. It follows the colour of the sixth candle from the end.
  if (velas.size() < 6) return Direction::none;
  return guarded("❌ Sexta Vela: Erro na análise: ", [&] {
    trace_candles("Sexta Vela", velas, {-6});
    Direction d = follow(colour_of(at(velas, -6)));
    trace_decision("Sexta Vela", d);
    return d;
  });
}

Direction apply_padrao_1x3_strategy(PatternCandles velas, std::string_view /*ativo*/) {
  if (velas.size() < 4) return Direction::none;
  return guarded("❌ Padrão 1x3: Erro na análise: ", [&] {
    trace_candles("Padrão 1x3", velas, {-4, -3, -2, -1});
    Colour isolated = colour_of(at(velas, -4));
    Counts three = count_last(velas, 3);
    Direction d = Direction::none;
    // Candle -4 against the three after it. Green then three reds gives call, and red then three
    // greens gives put.
    if (isolated == Colour::green && three.red == 3) d = Direction::call;
    if (isolated == Colour::red && three.green == 3) d = Direction::put;
    trace_decision("Padrão 1x3", d);
    return d;
  });
}

Direction apply_r7_strategy(PatternCandles velas, std::string_view /*ativo*/) {
  if (velas.size() < 7) return Direction::none;
  return guarded("❌ R7: Erro na análise: ", [&] {
    Counts n = count_last(velas, 7);
    plog().logf(log::Level::DEBUG, "R7: verdes {}, vermelhas {}, doji {}", n.green, n.red, n.doji);
    Direction d = Direction::none;
    // Seven coloured candles with at least five of one colour reverse it. A 4–3 split or any doji
    // gives none.
    if (n.doji == 0 && n.green >= 5) d = Direction::put;
    if (n.doji == 0 && n.red >= 5) d = Direction::call;
    trace_decision("R7", d);
    return d;
  });
}

namespace {

// The mean of the `period` values ending at `i`, summed oldest first.
double window_mean(std::span<const double> values, std::int64_t period, std::size_t i) {
  double sum = 0.0;
  // Sums indices i + 1 − period through i. Callers ensure i + 1 >= period, so the start does not
  // wrap.
  for (std::size_t j = i + 1 - static_cast<std::size_t>(period); j <= i; ++j) sum += values[j];
  return sum / static_cast<double>(period);
}

// calculate_sma(values, period)[i] alone: the analysis reads a value or two
// of series whose whole computation grows with the period.
std::optional<double> sma_at(std::span<const double> values, std::int64_t period, std::size_t i) {
  require_period(period);
  // No value when i is past the end or fewer than `period` values end at i. For example period 3
  // at i = 1 gives nullopt.
  if (i >= values.size() || i + 1 < static_cast<std::size_t>(period)) return std::nullopt;
  return window_mean(values, period, i);
}

}  // namespace

std::vector<std::optional<double>> calculate_sma(std::span<const double> values, std::int64_t period) {
  require_period(period);
  std::vector<std::optional<double>> out(values.size());
  const auto p = static_cast<std::size_t>(period);
  // The first period − 1 entries stay empty. A period longer than the series leaves every entry
  // empty. Each entry sums its whole window, so the cost grows with n × period.
  for (std::size_t i = p - 1; i < values.size(); ++i) out[i] = window_mean(values, period, i);
  return out;
}

std::vector<std::optional<double>> calculate_ema(std::span<const double> values, std::int64_t period) {
  require_period(period);
  std::vector<std::optional<double>> out(values.size());
  const auto p = static_cast<std::size_t>(period);
  if (values.size() < p) return out;
  double sum = 0.0;
  for (std::size_t i = 0; i < p; ++i) sum += values[i];
  // Seeded with the mean of the first `period` values, then smoothed with k = 2/(period+1). For
  // example period 3 gives k = 0.5, and values 1, 2, 3, 4 give 2 at index 2 then 2 + 0.5·(4 − 2) =
  // 3.
  double ema = sum / static_cast<double>(period);
  out[p - 1] = ema;
  const double k = 2.0 / (static_cast<double>(period) + 1.0);
  for (std::size_t i = p; i < values.size(); ++i) {
    ema = ema + k * (values[i] - ema);
    out[i] = ema;
  }
  return out;
}

Direction apply_chinese_strategy(PatternCandles velas, std::string_view ativo, std::int64_t chinesa_periodo,
                                 std::int64_t chinesa_sma_a, std::int64_t chinesa_sma_b, std::int64_t chinesa_sma_a_o,
                                 std::int64_t chinesa_sma_b_o, std::int64_t chinesa_ema) {
  // The minimum covers the longer averages and the MAD mean plus two for the previous point. The
  // short SMAs and the EMA are not part of it and can still be undefined, which leads to the
  // insufficient-data message.
  const std::int64_t minimum = std::max({chinesa_sma_b, chinesa_sma_b_o, chinesa_periodo}) + 2;
  if (static_cast<std::int64_t>(velas.size()) < minimum) return Direction::none;
  try {
    std::vector<double> closes;
    std::vector<double> opens;
    closes.reserve(velas.size());
    opens.reserve(velas.size());
    for (const auto& c : velas) {
      closes.push_back(c.close);
      opens.push_back(c.open);
    }
    const std::size_t last = closes.size() - 1;
    // Needs two candles. With every period at least 1 the minimum is at least 3.
    const std::size_t prev = last - 1;
    const auto sma_a = sma_at(closes, chinesa_sma_a, last);
    const auto sma_b = sma_at(closes, chinesa_sma_b, last);
    const auto sma_a_o = sma_at(opens, chinesa_sma_a_o, last);
    const auto sma_b_o = sma_at(opens, chinesa_sma_b_o, last);
    // The whole EMA series is built because each value depends on all earlier ones; only the last
    // is read.
    auto ema = calculate_ema(closes, chinesa_ema);
    const auto mean = sma_at(closes, chinesa_periodo, last);
    const auto mean_prev = sma_at(closes, chinesa_periodo, prev);
    if (!mean || !mean_prev || !sma_a || !sma_b || !sma_a_o || !sma_b_o || !ema[last]) {
      _log_to_interface(fmt::format("⚠️ CHINESA: Dados insuficientes para análise de {}", ativo));
      return Direction::none;
    }
    // MAD is the signed gap of the close from its `chinesa_periodo` mean, compared with the same
    // gap one candle earlier.
    const double mad = closes[last] - *mean;
    const double mad_anterior = closes[prev] - *mean_prev;
    const double a = *sma_a;
    const double b = *sma_b;
    const double ao = *sma_a_o;
    const double bo = *sma_b_o;
    const double e = *ema[last];
    const double close = closes[last];
    _log_to_interface(fmt::format("🎯 CHINESA V2: Análise para {}", ativo));
    _log_to_interface(fmt::format("📊 MAD atual: {:.6f}, anterior: {:.6f}", mad, mad_anterior));
    _log_to_interface(fmt::format("📈 SMA Close: {:.6f} vs {:.6f}", a, b));
    _log_to_interface(fmt::format("📊 SMA Open: {:.6f} vs {:.6f}", ao, bo));
    _log_to_interface(fmt::format("📉 EMA Close: {:.6f}, Close atual: {:.6f}", e, close));
    // PUT needs all five: non-positive and falling MAD, the short close SMA below the long one,
    // the short open SMA above the long one, and close at or below the EMA.
    if (mad <= 0 && mad_anterior > mad && a < b && ao > bo && close <= e) {
      _log_to_interface("✅ CHINESA: Condições para PUT atendidas");
      _log_to_interface(fmt::format("• MAD <= 0: {:.6f} ✓", mad));
      _log_to_interface(fmt::format("• MAD decrescente: {:.6f} > {:.6f} ✓", mad_anterior, mad));
      _log_to_interface(fmt::format("• SMA Close: {:.6f} < {:.6f} ✓", a, b));
      _log_to_interface(fmt::format("• SMA Open: {:.6f} > {:.6f} ✓", ao, bo));
      _log_to_interface(fmt::format("• Close <= EMA: {:.6f} <= {:.6f} ✓", close, e));
      return Direction::put;
    }
    // CALL is the mirror: non-negative and rising MAD, short close SMA above long, close at or
    // above the EMA, short open SMA below long.
    if (mad >= 0 && mad > mad_anterior && a > b && close >= e && ao < bo) {
      _log_to_interface("✅ CHINESA: Condições para CALL atendidas");
      _log_to_interface(fmt::format("• MAD >= 0: {:.6f} ✓", mad));
      _log_to_interface(fmt::format("• MAD crescente: {:.6f} > {:.6f} ✓", mad, mad_anterior));
      _log_to_interface(fmt::format("• SMA Close: {:.6f} > {:.6f} ✓", a, b));
      _log_to_interface(fmt::format("• Close >= EMA: {:.6f} >= {:.6f} ✓", close, e));
      _log_to_interface(fmt::format("• SMA Open: {:.6f} < {:.6f} ✓", ao, bo));
      return Direction::call;
    }
    _log_to_interface(fmt::format("⚠️ CHINESA: Condições não atendidas para {}", ativo));
  } catch (const std::exception& e) {
    _log_to_interface(fmt::format("❌ CHINESA: Erro na análise: {}", e.what()));
  }
  return Direction::none;
}

Direction apply_seven_flip_strategy(PatternCandles velas, std::string_view ativo) {
  // Window minute % 10 == 7 at seconds 6–49. The last candle is reversed.
  static const ReferenceRule rule{"SevenFlip", "múltiplo de 10 + 7", {10, 7, 6, 49}, -1, true, false};
  return reference_strategy(velas, ativo, rule, 1);
}

Direction apply_tres_mosqueteiros_strategy(PatternCandles velas, std::string_view ativo) {
  // Window minute % 5 == 2 at seconds 6–49. The last candle is reversed.
  static const ReferenceRule rule{"3 Mosqueteiros", "múltiplo de 5 + 2", {5, 2, 6, 49}, -1, true, false};
  return reference_strategy(velas, ativo, rule, 1);
}

Direction apply_torres_gemeas_strategy(PatternCandles velas, std::string_view ativo) {
  // Window minute % 5 == 3 at seconds 6–49. Candle -4 is followed, with the local-clock countdown
  // hint.
  static const ReferenceRule rule{"Torres Gêmeas", "múltiplo de 5 + 3", {5, 3, 6, 49}, -4, false, true};
  return reference_strategy(velas, ativo, rule, 4);
}

Direction apply_terceira_vela_strategy(PatternCandles velas, std::string_view ativo) {
  // No time window. It follows the colour of the third candle from the end; a doji gives none.
  if (velas.size() < 3) return Direction::none;
  try {
    PrintedBlock out;
    const CandleRecord& c = at(velas, -3);
    out.line(fmt::format("\n🎯 Terceira Vela (M5): Análise para {}:", ativo));
    out.line(fmt::format("\t📊 Terceira vela: {}", candle_line(c)));
    out.line("\t🎯 Timeframe: M5 (5 minutos)");
    switch (colour_of(c)) {
      case Colour::green:
        out.line("\t✅ Terceira Vela: Verde → Sinal CALL (seguimento M5)");
        return Direction::call;
      case Colour::red:
        out.line("\t✅ Terceira Vela: Vermelha → Sinal PUT (seguimento M5)");
        return Direction::put;
      case Colour::doji:
        break;
    }
    out.line("\t⚠️ Terceira Vela: DOJI detectado - sem sinal");
  } catch (const std::exception& e) {
    print_strategy_line(fmt::format("❌ Terceira Vela: Erro na análise: {}", e.what()));
  }
  return Direction::none;
}

}  // namespace tarvelo
