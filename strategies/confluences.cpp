/*
 * Runs a named list of confluence checks over a candle series and reduces their answers to one.
 * Each name is matched case-insensitively to a row of a static table, which lists the settings
 * that check may read and calls it with its own defaults for the rest; Forwarded hides every other
 * setting. check_confluences runs the rows in list order and stops at an unknown name, an error, a
 * refusal, or a direction against the expected one, writing each step through Output to the
 * dashboard or the console. The collected answers must then agree on one direction. The check
 * functions below compute their indicators from the candles and answer call, put, approval or
 * refusal.
 */
#include "strategies/confluences.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <stdexcept>

#include <fmt/format.h>

#include "foundation/clock.hpp"
#include "foundation/i18n.hpp"
#include "foundation/logging.hpp"
#include "foundation/symbols.hpp"
#include "strategies/analysis_memo.hpp"
#include "strategies/indicator_output.hpp"
#include "strategies/strategy_context.hpp"

namespace tarvelo {
namespace {

using A = ConfluenceAnswer;

// The reference is bound once, on the first call, and reused after.
log::Logger& logger() {
  static log::Logger& instance = log::get_logger("strategies.confluences");
  return instance;
}

// The count is compared in long long, so a zero or negative requirement is never short.
bool fewer(CandleSpan v, long long needed) { return static_cast<long long>(v.size()) < needed; }

// A direction without a signal becomes a refusal, never an approval.
A from(Direction d) {
  switch (d) {
    case Direction::call:
      return A::call;
    case Direction::put:
      return A::put;
    case Direction::none:
      break;
  }
  return A::refusal;
}

// A missing or neutral trend becomes a refusal.
A from(const std::optional<Trend>& t) {
  if (t == Trend::bull) return A::call;
  if (t == Trend::bear) return A::put;
  return A::refusal;
}

double high_of_last(CandleSpan v) { return v.back().max; }
double low_of_last(CandleSpan v) { return v.back().min; }

// "put" when every average lies above the last high, "call" when every one
// lies below the last low.
A against_last_candle(CandleSpan v, std::initializer_list<std::optional<double>> averages) {
  // Any missing average refuses outright. An average equal to the last high or low counts as
  // neither above nor below. Worked case: last high 1.10, low 1.05, averages 1.12 and 1.11 are
  // both above, giving put.
  bool above = true;
  bool below = true;
  for (const auto& a : averages) {
    if (!a) return A::refusal;
    above = above && *a > high_of_last(v);
    below = below && *a < low_of_last(v);
  }
  if (above) return A::put;
  if (below) return A::call;
  return A::refusal;
}

// Mean of the `n` closes ending `skip` candles before the last one.
std::optional<double> mean_close(CandleSpan v, int n, std::size_t skip = 0) {
  // A period below one throws; inside guarded this becomes a logged refusal.
  if (n < 1) throw std::invalid_argument(fmt::format("período inválido: {}", n));
  // Example: n 5 and skip 1 over 10 candles averages positions 4 to 8; fewer than n plus skip
  // candles give no value.
  if (v.size() < static_cast<std::size_t>(n) + skip) return std::nullopt;
  const auto window = v.first(v.size() - skip).last(static_cast<std::size_t>(n));
  double sum = 0;
  for (const auto& c : window) sum += c.close;
  return sum / n;
}

// The candles whose close time has come, in order: a view of the series when
// they lead it, as they do but for the forming one; else copied into `copy`.
CandleSpan closed_at(CandleSpan v, double now, Candles& copy) {
  // A candle without a close time never counts as closed.
  auto closed = [now](const CandleRecord& c) { return c.to && static_cast<double>(*c.to) <= now; };
  const auto lead_end = std::find_if_not(v.begin(), v.end(), closed);
  // When the closed candles form an unbroken prefix and none follow, a view of that prefix is
  // returned: closed, closed, closed, forming gives the first three without copying.
  if (std::none_of(lead_end, v.end(), closed)) return v.first(static_cast<std::size_t>(lead_end - v.begin()));
  copy.reserve(v.size());
  std::copy_if(v.begin(), v.end(), std::back_inserter(copy), closed);
  // The returned span may point into `copy`, so the caller must keep `copy` alive while it uses
  // the span.
  return copy;
}

// Call when the signal average was at or below the slow one and is now above it; put is the
// mirror. Example: signal 1.00 against slow 1.01 before, 1.02 against 1.01 now gives call. Equal
// values before and now match neither test and refuse.
A crossing(double signal_p, double slow_p, double signal_l, double slow_l) {
  if (signal_p <= slow_p && signal_l > slow_l) return A::call;
  if (signal_p >= slow_p && signal_l < slow_l) return A::put;
  return A::refusal;
}

// Checks that report their own errors: an error record and a refusal.
template <typename Fn>
A guarded(std::string_view name, Fn&& fn) {
  // Turns any exception thrown by the check into an error record and a refusal, so one failing
  // indicator does not abort the caller.
  try {
    return fn();
  } catch (const std::exception& e) {
    logger().error(fmt::format("❌ Erro na confluência {}: {}", name, e.what()));
    return A::refusal;
  }
}

// The settings one check reads: those its row forwards, read in place (every
// check of every analysis reads them); any other name reads as missing.
class Forwarded {
 public:
  // Only references are kept: the settings and the name list must outlive this object, which
  // check_confluences builds as a temporary for one call.
  Forwarded(const NamedSettings& all, const std::vector<std::string_view>& names) : all_(all), names_(names) {}
  std::int64_t get_int(std::string_view name, std::int64_t fallback) const {
    // A name not forwarded by the row returns the fallback even if the settings hold a value for
    // it.
    return forwarded(name) ? all_.get_int(name, fallback) : fallback;
  }
  double get_double(std::string_view name, double fallback) const {
    return forwarded(name) ? all_.get_double(name, fallback) : fallback;
  }
  bool get_bool(std::string_view name, bool fallback) const {
    return forwarded(name) ? all_.get_bool(name, fallback) : fallback;
  }
  std::string get_string(std::string_view name, std::string_view fallback) const {
    return forwarded(name) ? all_.get_string(name, fallback) : std::string(fallback);
  }

 private:
  // The rows and their checks name settings with the same literals, which
  // the compiler keeps once: the same address answers before any compare.
  bool forwarded(std::string_view name) const {
    for (std::string_view n : names_)
      if (n.data() == name.data() && n.size() == name.size()) return true;
    // The content comparison still matches a name built elsewhere, whose characters live at
    // another address.
    return std::find(names_.begin(), names_.end(), name) != names_.end();
  }
  const NamedSettings& all_;
  const std::vector<std::string_view>& names_;
};

// One row of CONFLUENCE_FUNCTIONS: the settings forwarded and the call that
// reads them, each missing one taking the check's own default.
struct Row {
  // Upper-case key that find_row compares against.
  std::string_view name;
  // The only setting names this row's check may read.
  std::vector<std::string_view> forwarded;
  // Reads its settings through Forwarded and returns the check's answer.
  std::function<A(CandleSpan, const Forwarded&)> check;
};

// Narrows the stored 64-bit integer to int with a plain cast.
int I(const Forwarded& s, std::string_view name, int fallback) {
  return static_cast<int>(s.get_int(name, fallback));
}
double D(const Forwarded& s, std::string_view name, double fallback) { return s.get_double(name, fallback); }

// The table is built once, on the first call; its row order is also the order confluence_names
// reports.
const std::vector<Row>& table() {
  static const std::vector<Row> rows = [] {
    // Shared by the FRACTAIS and FRACTALS rows, so both names run the same check.
    auto fractals = [](CandleSpan v, const Forwarded& s) {
      return check_fractals_confluence(v, I(s, "fractal_periodo", 5));
    };
    std::vector<Row> r;
    r.push_back({"TREND",
                 {"trend_threshold", "max_trend", "reversal_candles", "max_sequencia", "min_sequencia"},
                 [](CandleSpan v, const Forwarded& s) {
                   return check_trend_confluence(v, D(s, "trend_threshold", 0.7), D(s, "max_trend", 1.0),
                                                 I(s, "reversal_candles", 5), I(s, "max_sequencia", 0),
                                                 I(s, "min_sequencia", 0));
                 }});
    r.push_back({"EMA", {"ema_lenta"},
                 [](CandleSpan v, const Forwarded& s) { return check_ema_confluence(v, I(s, "ema_lenta", 21)); }});
    r.push_back({"EMA2", {"ema_rapida"}, [](CandleSpan v, const Forwarded& s) {
                   return check_ema2_confluence(v, I(s, "ema_rapida", 9));
                 }});
    r.push_back({"EMA3", {"ema_sinal"}, [](CandleSpan v, const Forwarded& s) {
                   return check_ema3_confluence(v, I(s, "ema_sinal", 5));
                 }});
    r.push_back({"PSAR", {}, [](CandleSpan v, const Forwarded&) { return check_psar_confluence(v); }});
    r.push_back({"MACD", {"macd_rapida", "macd_lenta", "macd_sinal"}, [](CandleSpan v, const Forwarded& s) {
                   return check_macd_confluence(v, I(s, "macd_rapida", 12), I(s, "macd_lenta", 26),
                                                I(s, "macd_sinal", 9));
                 }});
    r.push_back({"ADX", {"adx_periodo", "adx_minimo", "adx_maximo"}, [](CandleSpan v, const Forwarded& s) {
                   return check_adx_confluence(v, I(s, "adx_periodo", 14), D(s, "adx_minimo", 20),
                                               D(s, "adx_maximo", 100));
                 }});
    r.push_back({"KELTNER", {"keltner_periodo", "keltner_deslocamento"}, [](CandleSpan v, const Forwarded& s) {
                   return check_keltner_confluence(v, I(s, "keltner_periodo", 20), D(s, "keltner_deslocamento", 2.0));
                 }});
    // Forwards the channel's average type as well, whereas the KELTNER row's check always uses
    // "ema".
    r.push_back({"SAFE_KELTNER",
                 {"keltner_periodo", "keltner_deslocamento", "keltner_media"},
                 [](CandleSpan v, const Forwarded& s) {
                   // The string is owned here so the view passed to the check stays valid for the
                   // whole call.
                   const std::string media = s.get_string("keltner_media", "ema");
                   return check_safe_keltner_confluence(v, I(s, "keltner_periodo", 20),
                                                        D(s, "keltner_deslocamento", 2.0), media);
                 }});
    r.push_back({"FRACTAIS", {"fractal_periodo"}, fractals});
    r.push_back({"FRACTALS", {"fractal_periodo"}, fractals});
    r.push_back({"RSI",
                 {"rsi_compra_inicio", "rsi_compra_final", "rsi_venda_inicio", "rsi_venda_final", "rsi_periodo"},
                 [](CandleSpan v, const Forwarded& s) {
                   // Aggregate initialisation follows RsiZones' member order: buy start, buy end,
                   // sell start, sell end, period.
                   RsiZones z{D(s, "rsi_compra_inicio", 0), D(s, "rsi_compra_final", 30),
                              D(s, "rsi_venda_inicio", 70), D(s, "rsi_venda_final", 100), I(s, "rsi_periodo", 14)};
                   return check_rsi_confluence(v, z);
                 }});
    r.push_back({"SMA", {"sma_lenta"},
                 [](CandleSpan v, const Forwarded& s) { return check_sma_confluence(v, I(s, "sma_lenta", 21)); }});
    r.push_back({"SMA2", {"sma_rapida"}, [](CandleSpan v, const Forwarded& s) {
                   return check_sma2_confluence(v, I(s, "sma_rapida", 9));
                 }});
    r.push_back({"SMA3", {"sma_sinal"}, [](CandleSpan v, const Forwarded& s) {
                   return check_sma3_confluence(v, I(s, "sma_sinal", 5));
                 }});
    r.push_back({"DONCHIAN", {"donchian_periodo"}, [](CandleSpan v, const Forwarded& s) {
                   return check_donchian_confluence(v, I(s, "donchian_periodo", 20));
                 }});
    r.push_back({"SMA_CROSS", {"sma_lenta", "sma_sinal"}, [](CandleSpan v, const Forwarded& s) {
                   return check_sma_cross_confluence(v, I(s, "sma_lenta", 21), I(s, "sma_sinal", 5));
                 }});
    r.push_back({"EMA_CROSS", {"ema_lenta", "ema_sinal"}, [](CandleSpan v, const Forwarded& s) {
                   return check_ema_cross_confluence(v, I(s, "ema_lenta", 21), I(s, "ema_sinal", 5));
                 }});
    r.push_back({"ALMA", {"alma_length", "alma_sigma", "alma_distribution_offset"},
                 [](CandleSpan v, const Forwarded& s) {
                   return check_alma_confluence(v, I(s, "alma_length", 10), D(s, "alma_sigma", 6.0),
                                                D(s, "alma_distribution_offset", 0.85));
                 }});
    r.push_back({"ALMA2", {"alma_lenta", "alma_rapida", "alma_sigma", "alma_distribution_offset"},
                 [](CandleSpan v, const Forwarded& s) {
                   return check_alma2_confluence(v, I(s, "alma_lenta", 21), I(s, "alma_rapida", 9),
                                                 D(s, "alma_sigma", 6.0), D(s, "alma_distribution_offset", 0.85));
                 }});
    r.push_back({"ALMA_CROSS", {"alma_lenta", "alma_sinal", "alma_sigma", "alma_distribution_offset"},
                 [](CandleSpan v, const Forwarded& s) {
                   return check_alma_cross_confluence(v, I(s, "alma_lenta", 21), I(s, "alma_sinal", 5),
                                                      D(s, "alma_sigma", 6.0), D(s, "alma_distribution_offset", 0.85));
                 }});
    r.push_back({"SUPPORT_RESISTANCE",
                 {"sr_ma_rapida", "sr_ma_lenta", "sr_gap_percentage", "sr_lookback", "sr_proximity",
                  "sr_use_proximity"},
                 [](CandleSpan v, const Forwarded& s) {
                   // Aggregate initialisation follows SupportResistanceSettings' member order; the
                   // boolean is read directly through get_bool.
                   SupportResistanceSettings sr{I(s, "sr_ma_rapida", 9),      I(s, "sr_ma_lenta", 21),
                                                D(s, "sr_gap_percentage", 0.1), I(s, "sr_lookback", 20),
                                                D(s, "sr_proximity", 0.2),      s.get_bool("sr_use_proximity", true)};
                   return check_support_resistance_confluence(v, sr);
                 }});
    r.push_back({"CHOP", {"chop_periodo", "chop_atr_periodo", "chop_minimo", "chop_maximo"},
                 [](CandleSpan v, const Forwarded& s) {
                   return check_chop_confluence(v, I(s, "chop_periodo", 14), I(s, "chop_atr_periodo", 1),
                                                D(s, "chop_minimo", 38.2), D(s, "chop_maximo", 61.8));
                 }});
    r.push_back({"PEARSON",
                 {"pearson_periodo", "pearson_minimo", "pearson_source1", "pearson_source2", "pearson_shift"},
                 [](CandleSpan v, const Forwarded& s) {
                   // Both source names are owned strings, kept alive through the check's
                   // string_view parameters.
                   const std::string s1 = s.get_string("pearson_source1", "close");
                   const std::string s2 = s.get_string("pearson_source2", "close");
                   return check_pearson_confluence(v, I(s, "pearson_periodo", 30), D(s, "pearson_minimo", 0.5), s1,
                                                   s2, I(s, "pearson_shift", 0));
                 }});
    r.push_back({"STOCHASTIC",
                 {"stoch_k_periodo", "stoch_d_periodo", "stoch_smooth_k", "stoch_smooth_d", "stoch_sobrecompra",
                  "stoch_sobrevenda"},
                 [](CandleSpan v, const Forwarded& s) {
                   return check_stochastic_confluence(v, I(s, "stoch_k_periodo", 14), I(s, "stoch_d_periodo", 3),
                                                      I(s, "stoch_smooth_k", 1), I(s, "stoch_smooth_d", 3),
                                                      D(s, "stoch_sobrecompra", 80), D(s, "stoch_sobrevenda", 20));
                 }});
    return r;
  }();
  return rows;
}

// The row of `name` in any case. Upper-cased once into a buffer as long as
// the longest row name (a longer name has no row), then compared whole.
const Row* find_row(std::string_view name) {
  constexpr std::size_t kLongest = 32;
  if (name.size() > kLongest) return nullptr;
  // The buffer is not zero-terminated; only its first name.size() bytes are used, through the view
  // below.
  char buffer[kLongest];
  for (std::size_t i = 0; i < name.size(); ++i)
    buffer[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
  const std::string_view upper(buffer, name.size());
  for (const auto& row : table())
    if (row.name == upper) return &row;
  return nullptr;
}

// The pieces in one string, allocated once: every check builds a line.
std::string joined(std::initializer_list<std::string_view> parts) {
  // Summing the sizes first lets the string reserve once and append without regrowing.
  std::size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  std::string out;
  out.reserve(size);
  for (std::string_view part : parts) out += part;
  return out;
}

// Where the filter's lines go: the dashboard when the bot shows it, else the console.
class Output {
 public:
  // A null bot, a bot not in modern mode, or an exception while asking sends every line to the
  // console.
  explicit Output(const std::shared_ptr<StrategyBot>& bot) {
    if (!bot) return;
    try {
      if (bot->modo_moderno()) dashboard_ = bot->interface_moderna();
    } catch (const std::exception&) {
      dashboard_.reset();
    }
  }
  // A failing add_log sends just that line to the console; the dashboard is still tried for later
  // lines.
  void line(std::string_view text) const {
    if (dashboard_) {
      try {
        dashboard_->add_log(text);
        return;
      } catch (const std::exception&) {
        // This line goes to the console instead.
      }
    }
    indicator_output::print_line(text);
  }

 private:
  std::shared_ptr<StrategyDashboard> dashboard_;
};

}  // namespace

// Approval and refusal both map to no signal.
Direction direction_of(ConfluenceAnswer a) {
  if (a == A::call) return Direction::call;
  if (a == A::put) return Direction::put;
  return Direction::none;
}

// Approval prints "True" and refusal "False".
std::string_view to_string(ConfluenceAnswer a) {
  switch (a) {
    case A::call:
      return "call";
    case A::put:
      return "put";
    case A::approval:
      return "True";
    case A::refusal:
      break;
  }
  return "False";
}

// Names in table order, copied once on the first call.
const std::vector<std::string>& confluence_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& row : table()) out.emplace_back(row.name);
    return out;
  }();
  return names;
}

// Case-insensitive, through the same lookup check_confluences uses.
bool is_known_confluence(std::string_view name) { return find_row(name) != nullptr; }

// An empty list approves. The answer is a refusal when any step refused; otherwise the single
// direction the checks gave, or else the expected direction, or approval when none is expected.
ConfluenceAnswer check_confluences(CandleSpan velas, const std::vector<std::string>& confluences_list,
                                   Direction expected_direction, const std::shared_ptr<StrategyBot>& bot_instance,
                                   const NamedSettings& settings) {
  if (confluences_list.empty()) return A::approval;
  // Checks that ask for one indicator compute it once (the analysis's scope
  // when the strategy's candles are these).
  std::optional<AnalysisScope> scope;
  // When the candles have no analysis memo yet, a scope is opened for the rest of this call so
  // checks asking for the same indicator share one computation; an existing memo is reused.
  if (!analysis_memo::of(velas)) scope.emplace(velas);
  const Output out(bot_instance);
  // Held by reference; no copy of the symbol is made.
  const std::string& stop = ASCII_SYMBOLS::STOP;
  std::vector<A> answers;
  // One extra slot because the disagreement path stores a second answer for the same name.
  answers.reserve(confluences_list.size() + 1);
  for (const std::string& name : confluences_list) {
    const Row* row = find_row(name);
    // An unknown name prints two lines, stores a refusal and stops; the names after it are never
    // run.
    if (!row) {
      out.line(fmt::format("⚠️ Confluência {} não encontrada", name));
      out.line(fmt::format("⏹️  Confluência {} não encontrada. Parando verificação.", name));
      answers.push_back(A::refusal);
      break;
    }
    try {
      const A answer = row->check(velas, Forwarded(settings, row->forwarded));
      answers.push_back(answer);
      // A refusal stops the loop, so later checks are not run.
      if (answer == A::refusal) {
        out.line(joined({stop, " ", t("confluence_not_confirmed", {{"confluence", name}})}));
        break;
      }
      // An approval is shown as OK.
      const std::string_view shown = answer == A::call ? "CALL" : answer == A::put ? "PUT" : "OK";
      out.line(joined({"🔍 Confluência ", name, ": ", t("confluence_confirmed", {{"direction", shown}})}));
      const Direction d = direction_of(answer);
      // Only two real directions can disagree; an approval, or no expected direction, never stops
      // here. Example: expected call and a check answering put stores a refusal and stops.
      if (has_signal(expected_direction) && has_signal(d) && d != expected_direction) {
        out.line(joined({stop, " ",
                         t("confluence_disagrees_signal", {{"confluence", name},
                                                           {"result", to_string(d)},
                                                           {"expected", to_string(expected_direction)}})}));
        answers.push_back(A::refusal);
        break;
      }
    } catch (const std::exception& e) {
      out.line(fmt::format("❌ Erro na confluência {}: {}", name, e.what()));
      out.line(fmt::format("⏹️  Erro na confluência {}. Parando verificação.", name));
      answers.push_back(A::refusal);
      break;
    }
  }

  // Every early stop stores a refusal, so any stop ends as a refusal here.
  if (std::find(answers.begin(), answers.end(), A::refusal) != answers.end()) return A::refusal;
  std::optional<A> direction;
  // Directions must agree even when nothing was expected: with no expected direction, one check
  // answering call and a later one put ends as a refusal.
  for (A a : answers) {
    if (a != A::call && a != A::put) continue;
    if (direction && *direction != a) return A::refusal;
    direction = a;
  }
  if (direction) return *direction;
  // Only approvals, as from CHOP, yield the expected direction when it has a signal, else a plain
  // approval.
  return has_signal(expected_direction) ? from(expected_direction) : A::approval;
}

// ---- Checks ----

ConfluenceAnswer check_trend_confluence(CandleSpan velas, double trend_threshold, double max_trend,
                                        int reversal_candles, int, int) {
  // This check is not wrapped in guarded, so its throws reach check_confluences' catch. A negative
  // count passes the size test and throws below; zero uses the whole series.
  if (fewer(velas, reversal_candles)) return A::refusal;
  if (reversal_candles < 0) throw std::invalid_argument(fmt::format("reversal_candles {}", reversal_candles));
  const CandleSpan window = reversal_candles == 0 ? velas : velas.last(static_cast<std::size_t>(reversal_candles));
  int green = 0;
  int red = 0;
  for (const auto& c : window) {
    if (std::isnan(c.open) || std::isnan(c.close)) throw std::invalid_argument("candle without 'open' or 'close'");
    // A candle whose close equals its open counts as neither green nor red.
    green += c.close > c.open;
    red += c.close < c.open;
  }
  if (green + red == 0) return A::refusal;
  // Example: five candles, four green and one red, give bull 0.8, within 0.7 to 1.0, so call.
  const double bull = static_cast<double>(green) / (green + red);
  const double bear = static_cast<double>(red) / (green + red);
  if (trend_threshold <= bull && bull <= max_trend) return A::call;
  if (trend_threshold <= bear && bear <= max_trend) return A::put;
  return A::refusal;
}

// Exceptions here are swallowed into a refusal without any error record, unlike the guarded
// checks.
ConfluenceAnswer check_ema_confluence(CandleSpan velas, int ema_lenta) {
  try {
    if (velas.empty() || fewer(velas, ema_lenta)) return A::refusal;
    return against_last_candle(velas, {get_ema_value(velas, ema_lenta)});
  } catch (const std::exception&) {
    return A::refusal;
  }
}

ConfluenceAnswer check_ema2_confluence(CandleSpan velas, int ema_rapida) {
  try {
    // The slow average is fixed at 21; the configured one is added alongside it.
    if (velas.empty() || fewer(velas, std::max(21, ema_rapida))) return A::refusal;
    return against_last_candle(velas, {get_ema_value(velas, 21), get_ema_value(velas, ema_rapida)});
  } catch (const std::exception&) {
    return A::refusal;
  }
}

ConfluenceAnswer check_ema3_confluence(CandleSpan velas, int ema_sinal) {
  try {
    if (velas.empty() || fewer(velas, std::max(21, ema_sinal))) return A::refusal;
    // All three averages, fixed 21 and 9 plus the configured one, must lie on the same side of the
    // last candle.
    return against_last_candle(velas,
                               {get_ema_value(velas, 21), get_ema_value(velas, 9), get_ema_value(velas, ema_sinal)});
  } catch (const std::exception&) {
    return A::refusal;
  }
}

ConfluenceAnswer check_psar_confluence(CandleSpan velas) {
  return guarded("PSAR", [&] {
    if (fewer(velas, 2)) return A::refusal;
    // The SAR step and maximum are passed explicitly as 0.02 and 0.2.
    return from(get_parabolic_sar_value(velas, 0.02, 0.2));
  });
}

ConfluenceAnswer check_macd_confluence(CandleSpan velas, int macd_rapida, int macd_lenta, int macd_sinal) {
  return guarded("MACD", [&] {
    if (fewer(velas, macd_lenta)) return A::refusal;
    return from(get_macd_value(velas, macd_rapida, macd_lenta, macd_sinal).label);
  });
}

ConfluenceAnswer check_adx_confluence(CandleSpan velas, int adx_periodo, double adx_minimo, double adx_maximo) {
  return guarded("ADX", [&] {
    if (fewer(velas, adx_periodo)) return A::refusal;
    const AdxValue a = get_adx_value(velas, adx_periodo);
    // A missing reading or an ADX above the maximum refuses; below the minimum, or a tie between
    // plus and minus, also refuses.
    if (!a.adx || !a.plus || !a.minus || *a.adx > adx_maximo) return A::refusal;
    if (*a.adx >= adx_minimo) {
      if (*a.plus > *a.minus) return A::call;
      if (*a.minus > *a.plus) return A::put;
    }
    return A::refusal;
  });
}

ConfluenceAnswer check_keltner_confluence(CandleSpan velas, int keltner_periodo, double keltner_deslocamento) {
  return guarded("KELTNER", [&] {
    if (fewer(velas, keltner_periodo)) return A::refusal;
    // This check always builds the channel on an EMA.
    return from(get_keltner_channels_value(velas, keltner_periodo, keltner_deslocamento, "ema").label);
  });
}

ConfluenceAnswer check_safe_keltner_confluence(CandleSpan velas, int keltner_periodo, double keltner_deslocamento,
                                               std::string_view keltner_media) {
  return guarded("SAFE_KELTNER", [&] {
    if (velas.empty() || fewer(velas, keltner_periodo)) return A::refusal;
    const ChannelValue k = get_keltner_channels_value(velas, keltner_periodo, keltner_deslocamento, keltner_media);
    if (!k.label || !k.upper || !k.lower) return A::refusal;
    const double u = *k.upper;
    const double b = *k.lower;
    const double close = velas.back().close;
    // The whole last candle must lie inside the channel.
    if (close >= u || close <= b || high_of_last(velas) > u || low_of_last(velas) < b) return A::refusal;
    const double du = u - close;
    const double db = close - b;
    // The test above already keeps both distances positive; equal distances refuse.
    if (du <= 0 || db <= 0) return A::refusal;
    if (du < db) return A::call;
    if (db < du) return A::put;
    return A::refusal;
  });
}

ConfluenceAnswer check_fractals_confluence(CandleSpan velas, int) {
  return guarded("FRACTAIS", [&] {
    if (fewer(velas, 5)) return A::refusal;
    const WilliamsFractals f = get_williams_fractals(velas, 5);
    // A neutral label refuses even if the helper also reports a direction.
    if (f.label == Trend::neutral) return A::refusal;
    return from(f.direction);
  });
}

ConfluenceAnswer check_rsi_confluence(CandleSpan velas, const RsiZones& rsi) {
  return guarded("RSI", [&] {
    if (fewer(velas, rsi.periodo)) return A::refusal;
    const auto value = get_rsi_value(velas, rsi.periodo);
    if (!value) return A::refusal;
    if (rsi.in_buy(*value)) return A::call;
    if (rsi.in_sell(*value)) return A::put;
    return A::refusal;
  });
}

ConfluenceAnswer check_sma_confluence(CandleSpan velas, int sma_lenta) {
  return guarded("SMA", [&] {
    if (velas.empty() || fewer(velas, sma_lenta)) return A::refusal;
    return against_last_candle(velas, {mean_close(velas, sma_lenta)});
  });
}

ConfluenceAnswer check_sma2_confluence(CandleSpan velas, int sma_rapida) {
  return guarded("SMA2", [&] {
    if (velas.empty() || fewer(velas, std::max(21, sma_rapida))) return A::refusal;
    return against_last_candle(velas, {mean_close(velas, 21), mean_close(velas, sma_rapida)});
  });
}

ConfluenceAnswer check_sma3_confluence(CandleSpan velas, int sma_sinal) {
  return guarded("SMA3", [&] {
    if (velas.empty() || fewer(velas, std::max(21, sma_sinal))) return A::refusal;
    return against_last_candle(velas, {mean_close(velas, 21), mean_close(velas, 9), mean_close(velas, sma_sinal)});
  });
}

ConfluenceAnswer check_donchian_confluence(CandleSpan velas, int donchian_periodo) {
  return guarded("DONCHIAN", [&] {
    if (fewer(velas, donchian_periodo)) return A::refusal;
    return from(get_donchian_channels_value(velas, donchian_periodo).label);
  });
}

ConfluenceAnswer check_sma_cross_confluence(CandleSpan velas, int sma_lenta, int sma_sinal) {
  return guarded("SMA_CROSS", [&] {
    // Two extra candles so both the current windows and those one candle earlier exist.
    if (fewer(velas, std::max(sma_lenta, sma_sinal) + 2LL)) return A::refusal;
    const auto slow_l = mean_close(velas, sma_lenta);
    const auto signal_l = mean_close(velas, sma_sinal);
    // Skip one gives the averages ending at the previous candle, the "before" side of the
    // crossing.
    const auto slow_p = mean_close(velas, sma_lenta, 1);
    const auto signal_p = mean_close(velas, sma_sinal, 1);
    if (!slow_l || !signal_l || !slow_p || !signal_p) return A::refusal;
    return crossing(*signal_p, *slow_p, *signal_l, *slow_l);
  });
}

ConfluenceAnswer check_ema_cross_confluence(CandleSpan velas, int ema_lenta, int ema_sinal) {
  return guarded("EMA_CROSS", [&] {
    const int longest = std::max(ema_lenta, ema_sinal);
    if (velas.empty() || fewer(velas, longest)) return A::refusal;
    Candles copy;
    CandleSpan closed;
    const double now = clock().now();
    // Candles with close times are filtered by the clock; without them the last candle is taken as
    // forming and dropped. `copy` stays alive in this lambda while `closed` may point into it.
    if (velas.front().to) {
      closed = closed_at(velas, now, copy);
      if (closed.empty()) return A::refusal;
    } else {
      closed = velas.size() >= 2 ? velas.first(velas.size() - 1) : velas;
    }
    // A last closed candle older than MAX_IDADE_VELA_EMA_CROSS_SEG seconds refuses.
    if (closed.back().to && now - static_cast<double>(*closed.back().to) > MAX_IDADE_VELA_EMA_CROSS_SEG)
      return A::refusal;
    // One candle beyond the longest period so the previous index l - 1 also has a value: 21 needs
    // 22 closed candles.
    if (fewer(closed, longest + 1LL)) return A::refusal;
    // One pass per average gives its value at the last closed candle and the one before.
    const std::vector<double> slow = get_ema_series(closed, ema_lenta);
    const std::vector<double> signal = get_ema_series(closed, ema_sinal);
    const std::size_t l = closed.size() - 1;
    return crossing(signal[l - 1], slow[l - 1], signal[l], slow[l]);
  });
}

ConfluenceAnswer check_alma_confluence(CandleSpan velas, int alma_length, double alma_sigma,
                                       double alma_distribution_offset) {
  return guarded("ALMA", [&] {
    // The strategy gets an empty asset name; it catches its own errors and answers no signal,
    // which maps to a refusal.
    return from(apply_alma_strategy(velas, "", alma_length, alma_sigma, alma_distribution_offset));
  });
}

ConfluenceAnswer check_alma2_confluence(CandleSpan velas, int alma_lenta, int alma_rapida, double alma_sigma,
                                        double alma_distribution_offset) {
  return guarded("ALMA2", [&] {
    return from(apply_alma2_strategy(velas, "", alma_lenta, alma_rapida, alma_sigma, alma_distribution_offset));
  });
}

ConfluenceAnswer check_alma_cross_confluence(CandleSpan velas, int alma_lenta, int alma_sinal, double alma_sigma,
                                             double alma_distribution_offset) {
  return guarded("ALMA_CROSS", [&] {
    return from(apply_alma_cross_strategy(velas, "", alma_lenta, alma_sinal, alma_sigma, alma_distribution_offset));
  });
}

ConfluenceAnswer check_support_resistance_confluence(CandleSpan velas, const SupportResistanceSettings& sr) {
  return guarded("SUPPORT_RESISTANCE", [&] {
    // Repeats the strategy's own size requirement before calling it.
    if (fewer(velas, std::max(sr.ma_lenta, sr.lookback) + 1LL)) return A::refusal;
    return from(apply_support_resistance_strategy(velas, "", sr));
  });
}

ConfluenceAnswer check_chop_confluence(CandleSpan velas, int chop_periodo, int chop_atr_periodo, double,
                                       double chop_maximo) {
  return guarded("CHOP", [&] {
    if (fewer(velas, chop_periodo)) return A::refusal;
    // Only the maximum is compared: a missing, nan or too high index refuses, anything else
    // approves without a direction.
    const auto c = get_chop_value(velas, chop_periodo, chop_atr_periodo, 100);
    if (!c || std::isnan(*c) || *c > chop_maximo) return A::refusal;
    return A::approval;
  });
}

ConfluenceAnswer check_pearson_confluence(CandleSpan velas, int pearson_periodo, double pearson_minimo,
                                          std::string_view pearson_source1, std::string_view pearson_source2,
                                          int pearson_shift) {
  return guarded("PEARSON", [&] {
    // The shift, in either direction, adds to the candles needed: period 30 with shift -3 needs
    // 33.
    if (fewer(velas, pearson_periodo + std::llabs(pearson_shift))) return A::refusal;
    const auto r = get_pearson_value(velas, pearson_periodo, pearson_source1, pearson_source2, pearson_shift);
    if (!r) return A::refusal;
    // A correlation at or above the minimum answers call, at or below its negative put, and in
    // between refuses.
    if (*r >= pearson_minimo) return A::call;
    if (*r <= -pearson_minimo) return A::put;
    return A::refusal;
  });
}

ConfluenceAnswer check_stochastic_confluence(CandleSpan velas, int stoch_k_periodo, int stoch_d_periodo,
                                             int stoch_smooth_k, int stoch_smooth_d, double stoch_sobrecompra,
                                             double stoch_sobrevenda) {
  return guarded("STOCHASTIC", [&] {
    // The K and D periods together set the minimum candle count, summed in long long.
    if (fewer(velas, static_cast<long long>(stoch_k_periodo) + stoch_d_periodo)) return A::refusal;
    const StochasticValue s = get_stochastic_value(velas, stoch_k_periodo, stoch_d_periodo, stoch_smooth_k,
                                                   stoch_smooth_d);
    if (!s.k || std::isnan(*s.k)) return A::refusal;
    // K and D are averaged when D is present, else K alone: K 85 with D 79 gives 82, at or above
    // 80, so put; 15 would be at or below 20 and give call.
    const double v = s.d && !std::isnan(*s.d) ? (*s.k + *s.d) / 2 : *s.k;
    if (v >= stoch_sobrecompra) return A::put;
    if (v <= stoch_sobrevenda) return A::call;
    return A::refusal;
  });
}

}  // namespace tarvelo
