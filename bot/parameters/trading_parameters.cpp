/*
 * Derives the run's trading parameters from the configuration into the shared
 * TradingParametersStore. One table of indicator settings, with per-row defaults, bounds and a
 * first-derivation rule, drives reading, naming and exporting the analysis values. The three
 * derivations each start from a snapshot of the store, fill a local copy and write it back through
 * commit, which keeps the login and session fields. The first derivation runs before any broker
 * connection, and the connection derivation runs after each connection. The hot reload runs the
 * connection derivation again when the configuration file's modification time changes. Masaniello
 * plan building, the minimum-stake check and the notice texts are read from that same record.
 */
#include "bot/parameters/trading_parameters.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "bot/money/masaniello.hpp"
#include "broker_client/broker_facade.hpp"
#include "foundation/clock.hpp"
#include "foundation/currency.hpp"
#include "foundation/i18n.hpp"
#include "foundation/symbols.hpp"

namespace tarvelo {
namespace {

using F = IndicatorSetting::First;
using P = TradingParameters;
// Marks an absent bound in the table below. Each row gives the key, field, first-derivation
// default, connection default, lower bound, upper bound, text default, whether it is a confluence
// setting, and the first-derivation rule.
constexpr std::optional<double> kNone = std::nullopt;

// key, field, first default, connection default, lower bound, upper bound,
// text default, confluence, first-derivation rule.
const std::array<IndicatorSetting, 87> kIndicatorSettings{{
    // trend
    {"trend_threshold", &P::trend_threshold, 0.7, 0.5, kNone, kNone, "", true, F::Fixed},
    {"reversal_candles", &P::reversal_candles, 5, 3, kNone, kNone, "", true, F::Fixed},
    // RSI
    {"rsi_minimo", &P::rsi_minimo, 0, 30, 0, kNone, "", false, F::Unbounded},
    {"rsi_maximo", &P::rsi_maximo, 0, 70, 0, kNone, "", false, F::Unbounded},
    {"rsi_compra_inicio", &P::rsi_compra_inicio, 0, 0, 0, kNone, "", true, F::RsiZone},
    {"rsi_compra_final", &P::rsi_compra_final, 30, 30, 0, kNone, "", true, F::RsiZone},
    {"rsi_venda_inicio", &P::rsi_venda_inicio, 70, 70, 0, kNone, "", true, F::RsiZone},
    {"rsi_venda_final", &P::rsi_venda_final, 100, 100, 0, kNone, "", true, F::RsiZone},
    {"rsi_periodo", &P::rsi_periodo, 14, 14, 0, kNone, "", true},
    // EMA, SMA
    {"ema_rapida", &P::ema_rapida, 9, 9, 0, kNone, "", true},
    {"ema_lenta", &P::ema_lenta, 21, 21, 0, kNone, "", true},
    {"ema_sinal", &P::ema_sinal, 5, 5, 0, kNone, "", true},
    {"sma_rapida", &P::sma_rapida, 9, 9, 1, kNone, "", true},
    {"sma_lenta", &P::sma_lenta, 21, 21, 1, kNone, "", true},
    {"sma_sinal", &P::sma_sinal, 5, 5, 1, kNone, "", true},
    // ADX, MACD
    {"adx_periodo", &P::adx_periodo, 14, 14, 0, kNone, "", true},
    {"adx_minimo", &P::adx_minimo, 20, 20, 0, kNone, "", true},
    {"adx_maximo", &P::adx_maximo, 100, 100, 0, kNone, "", true},
    {"macd_rapida", &P::macd_rapida, 12, 12, 0, kNone, "", true},
    {"macd_lenta", &P::macd_lenta, 26, 26, 0, kNone, "", true},
    {"macd_sinal", &P::macd_sinal, 9, 9, 0, kNone, "", true},
    // Keltner, fractals, Donchian
    {"keltner_periodo", &P::keltner_periodo, 20, 20, 0, kNone, "", true},
    {"keltner_deslocamento", &P::keltner_deslocamento, 2.0, 2.0, 0, kNone, "", true},
    {"keltner_media", &P::keltner_media, 0, 0, kNone, kNone, "ema", true},
    {"fractal_periodo", &P::fractal_periodo, 7, 7, 0, kNone, "", true},
    {"donchian_periodo", &P::donchian_periodo, 20, 20, 0, kNone, "", true},
    // Choppiness
    {"chop_periodo", &P::chop_periodo, 14, 14, 0, kNone, "", true},
    {"chop_atr_periodo", &P::chop_atr_periodo, 1, 1, 0, kNone, "", true},
    {"chop_minimo", &P::chop_minimo, 38.2, 38.2, 0, kNone, "", true},
    {"chop_maximo", &P::chop_maximo, 61.8, 61.8, 0, kNone, "", true},
    // Pearson
    {"pearson_periodo", &P::pearson_periodo, 30, 30, 0, kNone, "", true},
    {"pearson_minimo", &P::pearson_minimo, 0.5, 0.5, 0, kNone, "", true},
    {"pearson_source1", &P::pearson_source1, 0, 0, kNone, kNone, "close", true},
    {"pearson_source2", &P::pearson_source2, 0, 0, kNone, kNone, "close", true},
    {"pearson_shift", &P::pearson_shift, 0, 0, kNone, kNone, "", true},
    // stochastic
    {"stoch_k_periodo", &P::stoch_k_periodo, 14, 14, 0, kNone, "", true},
    {"stoch_d_periodo", &P::stoch_d_periodo, 3, 3, 0, kNone, "", true},
    {"stoch_smooth_k", &P::stoch_smooth_k, 1, 1, 0, kNone, "", true},
    {"stoch_smooth_d", &P::stoch_smooth_d, 3, 3, 0, kNone, "", true},
    {"stoch_sobrecompra", &P::stoch_sobrecompra, 80.0, 80.0, 0, kNone, "", true},
    {"stoch_sobrevenda", &P::stoch_sobrevenda, 20.0, 20.0, 0, kNone, "", true},
    // ALMA
    {"alma_length", &P::alma_length, 10, 10, 1, kNone, "", true},
    {"alma_sigma", &P::alma_sigma, 6.0, 6.0, 0.1, kNone, "", true},
    {"alma_distribution_offset", &P::alma_distribution_offset, 0.85, 0.85, 0, 1, "", true},
    {"alma_lenta", &P::alma_lenta, 21, 21, 1, kNone, "", true},
    {"alma_rapida", &P::alma_rapida, 9, 9, 1, kNone, "", true},
    {"alma_sinal", &P::alma_sinal, 5, 5, 1, kNone, "", true},
    // Chinesa
    {"chinesa_periodo", &P::chinesa_periodo, 12, 12, 0, kNone, "", false},
    {"chinesa_sma_a", &P::chinesa_sma_a, 2, 2, 0, kNone, "", false},
    {"chinesa_sma_b", &P::chinesa_sma_b, 30, 30, 0, kNone, "", false},
    {"chinesa_ema", &P::chinesa_ema, 2, 2, 0, kNone, "", false},
    {"chinesa_sma_a_o", &P::chinesa_sma_a_o, 3, 3, 0, kNone, "", false},
    {"chinesa_sma_b_o", &P::chinesa_sma_b_o, 30, 30, 0, kNone, "", false},
    // trend counting
    {"fator_tendencia", &P::fator_tendencia, 0.85, 1.0, kNone, kNone, "", false},
    {"max_tendencia", &P::max_tendencia, 1.0, 1.0, kNone, kNone, "", false},
    {"max_sequencia", &P::max_sequencia, 7, 5, 0, kNone, "", false},
    {"min_sequencia", &P::min_sequencia, 3, 2, 0, kNone, "", false},
    {"velas_tendencia", &P::velas_tendencia, 10, 5, 0, kNone, "", false},
    // support and resistance
    {"sr_ma_rapida", &P::sr_ma_rapida, 9, 9, 0, kNone, "", false},
    {"sr_ma_lenta", &P::sr_ma_lenta, 21, 21, 0, kNone, "", false},
    {"sr_lookback", &P::sr_lookback, 20, 20, 0, kNone, "", false},
    {"sr_gap_percentage", &P::sr_gap_percentage, 0.1, 0.1, 0, kNone, "", false},
    {"sr_proximity", &P::sr_proximity, 0.2, 0.2, 0, kNone, "", false},
    {"sr_use_proximity", &P::sr_use_proximity, 1, 1, kNone, kNone, "", false},
    // price logic
    {"pl_lookback", &P::pl_lookback, 20, 20, 0, kNone, "", false},
    {"pl_proximity_pct", &P::pl_proximity_pct, 0.2, 0.2, 0, kNone, "", false},
    {"pl_min_channel_pct", &P::pl_min_channel_pct, 0.3, 0.3, 0, kNone, "", false},
    {"pl_wick_max_pct", &P::pl_wick_max_pct, 0.08, 0.08, 0, kNone, "", false},
    {"pl_allow_breakout", &P::pl_allow_breakout, 1, 1, kNone, kNone, "", false},
    {"pl_confirmar_teste_nivel", &P::pl_confirmar_teste_nivel, 1, 1, kNone, kNone, "", false},
    {"pl_exigir_comando_unico", &P::pl_exigir_comando_unico, 0, 0, kNone, kNone, "", false},
    {"pl_evitar_apos_marubozu", &P::pl_evitar_apos_marubozu, 0, 0, kNone, kNone, "", false},
    {"pl_taxa_dividida_reforca", &P::pl_taxa_dividida_reforca, 0, 0, kNone, kNone, "", false},
    // FIT
    {"fit_ma_fast", &P::fit_ma_fast, 1, 1, 1, kNone, "", false},
    {"fit_ma_slow", &P::fit_ma_slow, 34, 34, 1, kNone, "", false},
    {"fit_signal", &P::fit_signal, 5, 5, 1, kNone, "", false},
    // SEAL
    {"seal_ma_fast_period", &P::seal_ma_fast_period, 5, 5, 1, kNone, "", false},
    {"seal_ma_slow_period", &P::seal_ma_slow_period, 8, 8, 1, kNone, "", false},
    {"seal_ma_trend_period", &P::seal_ma_trend_period, 100, 100, 1, kNone, "", false},
    {"seal_ma_avg", &P::seal_ma_avg, 2, 2, 1, kNone, "", false},
    {"seal_signal_period", &P::seal_signal_period, 5, 5, 1, kNone, "", false},
    {"seal_sync_resolution", &P::seal_sync_resolution, 300, 300, 60, kNone, "", false},
    {"seal_filter_resolution", &P::seal_filter_resolution, 300, 300, 60, kNone, "", false},
    {"seal_use_engulfing_ma_aligned", &P::seal_use_engulfing_ma_aligned, 0, 0, kNone, kNone, "", false},
    {"seal_use_macd_cross", &P::seal_use_macd_cross, 0, 0, kNone, kNone, "", false},
    {"seal_use_macd_zero", &P::seal_use_macd_zero, 0, 0, kNone, kNone, "", false},
    {"seal_use_histo_zero", &P::seal_use_histo_zero, 0, 0, kNone, kNone, "", false},
}};

std::string text_value(const ConfigSource& config, std::string_view section, std::string_view key,
                       std::string_view default_value) {
  // The default is used both as the configuration's own fallback and when the configuration
  // answers nothing at all.
  auto v = config.get(section, key, ConfigValue(default_value));
  return v ? v->to_text() : std::string(default_value);
}

std::optional<int> to_int_bound(std::optional<double> v) {
  if (!v) return std::nullopt;
  // Truncates toward zero, so a bound of 0.1 becomes 0.
  return static_cast<int>(*v);
}

// Reads one setting into `p` with the given default; `bounded` off drops the bounds.
void read_setting(const ConfigSource& config, const IndicatorSetting& row, double default_value, bool bounded,
                  TradingParameters& p) {
  // Integer settings get only the lower bound, since get_int takes no upper bound.
  auto min = bounded ? row.min_value : std::nullopt;
  auto max = bounded ? row.max_value : std::nullopt;
  std::visit(
      [&](auto member) {
        using T = std::remove_reference_t<decltype(p.*member)>;
        // Picks the typed getter from the member's type. A bool takes true when the numeric
        // default is non-zero, and text ignores default_value in favour of the row's text default.
        if constexpr (std::is_same_v<T, int>)
          p.*member = config.get_int("AJUSTES", row.key, static_cast<int>(default_value), to_int_bound(min));
        else if constexpr (std::is_same_v<T, double>)
          p.*member = config.get_float("AJUSTES", row.key, default_value, min, max);
        else if constexpr (std::is_same_v<T, bool>)
          p.*member = config.get_bool("AJUSTES", row.key, default_value != 0);
        else
          p.*member = text_value(config, "AJUSTES", row.key, row.text_default);
      },
      row.field);
}

// The Fixed rule ignores the file: trend_threshold always starts at 0.7 and reversal_candles at 5
// in the first derivation.
void set_fixed(const IndicatorSetting& row, TradingParameters& p) {
  std::visit(
      [&](auto member) {
        using T = std::remove_reference_t<decltype(p.*member)>;
        if constexpr (std::is_same_v<T, std::string>)
          p.*member = std::string(row.text_default);
        else if constexpr (std::is_same_v<T, bool>)
          p.*member = row.first_default != 0;
        else
          p.*member = static_cast<T>(row.first_default);
      },
      row.field);
}

SettingValue setting_value(const IndicatorSetting& row, const TradingParameters& p) {
  return std::visit(
      [&](auto member) -> SettingValue {
        using T = std::remove_cvref_t<decltype(p.*member)>;
        // Integers are widened to int64 so NamedSettings sees a single integer type.
        if constexpr (std::is_same_v<T, int>)
          return static_cast<std::int64_t>(p.*member);
        else
          return p.*member;
      },
      row.field);
}

// The first derivation's rule: both limits positive give the zones.
// Answers true when the rule applied.
bool read_indicators(const ConfigSource& config, TradingParameters& p, bool first, const ParameterSink& out) {
  // Example: rsi_minimo 25 and rsi_maximo 75 give a buy zone of 0–25 and a sell zone of 75–100,
  // and the four RsiZone rows are not read. If either limit is 0, the zones come from the file.
  // Both limits are read here without bounds and with default 0, which is why the loop skips the
  // Unbounded rows.
  bool zones_from_limits = false;
  if (first) {
    p.rsi_minimo = config.get_int("AJUSTES", "rsi_minimo", 0);
    p.rsi_maximo = config.get_int("AJUSTES", "rsi_maximo", 0);
    zones_from_limits = p.rsi_minimo > 0 && p.rsi_maximo > 0;
    if (zones_from_limits) {
      p.rsi_compra_inicio = 0;
      p.rsi_compra_final = p.rsi_minimo;
      p.rsi_venda_inicio = p.rsi_maximo;
      p.rsi_venda_final = 100;
      out(ASCII_SYMBOLS::ANALYSIS + " RSI: " +
          t("rsi_zones_calculated", {{"min", p.rsi_minimo}, {"max", p.rsi_maximo}}));
    }
  }
  for (const auto& row : kIndicatorSettings) {
    // The connection derivation reads every row with its connection default and bounds, and never
    // applies the zone rule. For example, rsi_minimo defaults to 30 there, not 0.
    if (!first) {
      read_setting(config, row, row.connection_default, true, p);
      continue;
    }
    switch (row.first) {
      case F::Read:
        read_setting(config, row, row.first_default, true, p);
        break;
      case F::Fixed:
        set_fixed(row, p);
        break;
      case F::Unbounded:
        break;  // read above
      case F::RsiZone:
        if (!zones_from_limits) read_setting(config, row, row.first_default, true, p);
        break;
    }
  }
  return zones_from_limits;
}

void read_strategy(const ConfigSource& config, TradingParameters& p, const std::string& chosen) {
  auto sc = config.get_strategy_config();
  std::optional<long long> chosen_num;
  // The chosen strategy wins only when it is a whole number that fits an int. "7" gives 7; an
  // empty choice, "abc" or a number out of int range falls back to the configured strategy.
  // p.estrategia keeps the chosen text as given.
  if (!chosen.empty()) chosen_num = parse_whole_number(chosen);
  if (chosen_num && *chosen_num >= INT32_MIN && *chosen_num <= INT32_MAX) {
    p.estrategia = chosen;
    p.estrategia_num = static_cast<int>(*chosen_num);
  } else {
    p.estrategia = std::to_string(sc.estrategia);
    p.estrategia_num = sc.estrategia;
  }
  p.timeframe = sc.timeframe;
  p.tipo = sc.tipo;
  p.qnt_velas = sc.qnt_velas;
}

void read_money_management(const ConfigSource& config, TradingParameters& p) {
  auto mg = config.get_martingale_config();
  // Levels are zero whenever martingale is off, and the management text tests exactly that.
  p.martingale = mg.usar_martingale ? mg.niveis_martingale : 0;
  p.fator_mg = mg.fator_martingale;
  p.inverter_gale = mg.inverter_gale;
  p.gale_oposto = mg.gale_oposto;
  p.somente_recuperacao = mg.somente_recuperacao;
  auto ms = config.get_masaniello_config();
  p.usar_masaniello = ms.usar_masaniello;
  p.masaniello_num_eventos = ms.num_eventos;
  p.masaniello_vitorias_esperadas = ms.vitorias_esperadas;
  p.masaniello_payout_medio = ms.payout_medio;
  p.masaniello_reiniciar_ciclos = ms.reiniciar_ciclos;
}

void read_soros(const ConfigSource& config, TradingParameters& p) {
  auto s = config.get_soros_config();
  p.usar_soros = s.usar_soros;
  p.niveis_soros = s.niveis_soros;
  p.usar_protecao = s.usar_protecao;
  p.niveis_protecao = s.niveis_protecao;
  p.fator_protecao = s.fator_protecao;
}

// A zero or negative timeframe gives a 60-second expiry.
int expiry_of(int timeframe) { return timeframe > 0 ? timeframe : 60; }

// Writes a derived record into the shared one. Login and session fields
// belong to the dialogue and the connection: they stay as the shared record
// has them (the broker is taken only when the shared one is still empty).
void commit(TradingParametersStore& store, const TradingParameters& derived) {
  // The merge happens inside one update, so the kept fields are the ones the store holds at write
  // time, not at snapshot time. A derivation therefore cannot undo a login or mode change made
  // while it ran.
  store.update([&](TradingParameters& cur) {
    TradingParameters next = derived;
    next.conta = cur.conta;
    next.email = cur.email;
    next.senha = cur.senha;
    next.automatic_mode = cur.automatic_mode;
    next.bot_start_time = cur.bot_start_time;
    // The derived broker is used only while the shared record has none.
    if (!cur.broker.empty()) next.broker = cur.broker;
    cur = std::move(next);
  });
}

std::string two_decimals(double v) { return fmt::format("{:.2f}", v); }

// Only ASCII letters change; other bytes pass through unchanged.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

std::string format_local(std::time_t epoch) {
  std::tm tm = clock().local_time(epoch);
  char buf[32];
  // strftime answers 0 when the text does not fit, which is turned into an error; the 19-character
  // stamp fits in 32 bytes.
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0) throw std::runtime_error("time not formattable");
  return buf;
}

// The balance of step 1: none when the facade answers no balance at all.
std::optional<double> read_balance(const std::shared_ptr<broker::BrokerFacade>& facade) {
  // No facade and a failing balance call both give 1000.0. A facade that answers no balance, or a
  // non-finite one, gives none.
  if (!facade) return 1000.0;
  try {
    auto b = facade->get_balance();
    if (b && !std::isfinite(*b)) return std::nullopt;
    return b;
  } catch (...) {
    return 1000.0;
  }
}

// The Masaniello step of the connection and reload derivations.
void derive_masaniello(const ConfigSource& config, const TradingParameters& p, ParameterBotState& state,
                       const DerivationContext& ctx, const ParameterSink& out, std::optional<double> balance,
                       bool is_reload) {
  // A plan needs Masaniello switched on with positive events and expected wins; otherwise any
  // existing plan is dropped.
  if (!(p.usar_masaniello && p.masaniello_num_eventos > 0 && p.masaniello_vitorias_esperadas > 0)) {
    state.masaniello_instance.reset();
    return;
  }
  // Catches none, zero, negative and NaN (since NaN > 0 is false) alike, dropping the plan until a
  // usable balance arrives.
  if (!balance || !(*balance > 0)) {
    out(ASCII_SYMBOLS::WARNING +
        " ⚠️ Masaniello desativado temporariamente: não foi possível obter saldo da conta");
    out(ASCII_SYMBOLS::INFO + " " + t("masaniello_will_init_after_connection"));
    state.masaniello_instance.reset();
    return;
  }
  // The absolute value keeps the plan's risk positive even when the stop loss resolves to a
  // negative amount.
  double risk = std::fabs(config.get_percentage_value("AJUSTES", "stop_loss", 50.0, *balance));
  auto& plan = state.masaniello_instance;
  // The plan counts as unchanged only when its events, expected wins and mean odds all match the
  // record.
  bool same = plan && plan->num_events == p.masaniello_num_eventos &&
              plan->expected_wins == p.masaniello_vitorias_esperadas &&
              plan->odds_mean == p.masaniello_payout_medio;
  // A match is kept on a reload, or when the caller asks to keep plans. On a reload only the stop
  // loss is refreshed to the new risk, while a kept plan on a connection keeps its old stop loss.
  if ((is_reload || ctx.keep_masaniello_plan) && same) {
    if (is_reload) plan->stop_loss = risk;
    out(ASCII_SYMBOLS::MASANIELLO + fmt::format(" Masaniello preservado (Step: {}/{}, Wins: {}/{})",
                                                plan->current_step, plan->num_events, plan->current_wins,
                                                plan->expected_wins));
    return;
  }
  // Only a reload that replaces an existing plan is reported as a restart.
  bool restarted = is_reload && plan;
  try {
    auto fresh = std::make_shared<Masaniello>(*balance, risk, p.masaniello_num_eventos,
                                              p.masaniello_vitorias_esperadas, p.masaniello_payout_medio);
    // The replay runs on the new plan before it is installed, so readers never see a plan without
    // the resumed results. The stake scale is cleared because it belonged to the old plan.
    if (ctx.replay_masaniello) ctx.replay_masaniello(*fresh);
    plan = std::move(fresh);
    state._masaniello_stake_scale.reset();
  } catch (const std::exception& e) {
    // No plan rather than a half-built one: the dispatch falls to the next management.
    plan.reset();
    out(ASCII_SYMBOLS::WARNING + " " + t("error_masaniello_value", {{"e", e}}));
    return;
  }
  std::string line = ASCII_SYMBOLS::MASANIELLO + " " +
                     t("masaniello_initialized",
                       {{"events", p.masaniello_num_eventos}, {"wins", p.masaniello_vitorias_esperadas}}) +
                     " - Saldo: " + format_money(state.cifrao, *balance);
  if (restarted) line += " (Reiniciado: configuração alterada)";
  out(line);
}

void refuse_stake(ParameterBotState& state, const ParameterSink& out, std::string_view key, double stake,
                  const MinimumStake& min) {
  std::string text = t(key, {{"entry_value", two_decimals(stake)},
                             {"min_stake", two_decimals(min.min_stake)},
                             {"account_type", min.account_word}});
  // The dashboard gets the raw text behind a stop sign and the console gets the formatted error.
  // Both paths record the closure reason.
  out(out.dashboard ? "⛔ " + text : format_error(text));
  state.motivo_encerramento = t("closure_config_invalid_entry_value");
}

// True when the stake meets the broker's minimum.
bool check_minimum_stake(const TradingParameters& p, ParameterBotState& state, const DerivationContext& ctx,
                         const ParameterSink& out) {
  // Without a plan the fixed stake is checked. A non-finite stake counts as 0, and 0 or less is
  // not refused. Example: the demo minimum of 1.0 refuses 0.5 but lets 0 through. With a plan, its
  // stake at the mean odds is checked instead.
  auto min = minimum_stake(ctx.account_type, state.currency_code);
  if (!state.masaniello_instance) {
    double stake = std::isfinite(p.valor_entrada) ? p.valor_entrada : 0.0;
    if (stake > 0 && stake < min.min_stake) {
      refuse_stake(state, out, "entry_value_below_minimum_startup", stake, min);
      return false;
    }
    return true;
  }
  try {
    auto& plan = *state.masaniello_instance;
    auto stake = plan.calculate_stake(plan.odds_mean);
    // A plan that yields no positive stake prints N/A and passes the check.
    if (!stake || !(*stake > 0)) {
      out("   " + ASCII_SYMBOLS::MASANIELLO + " " + t("masaniello_entry_value", {{"valor", "N/A"}}));
      return true;
    }
    out("   " + ASCII_SYMBOLS::MASANIELLO + " " + t("masaniello_entry_value", {{"valor", *stake}}));
    if (*stake < min.min_stake) {
      refuse_stake(state, out, "masaniello_entry_below_minimum_startup", *stake, min);
      return false;
    }
  } catch (const std::exception& e) {
    // A failed stake calculation is reported, and the check still passes.
    out("   " + ASCII_SYMBOLS::WARNING + " " + t("error_masaniello_value", {{"e", e}}));
  }
  return true;
}

void print_confluences(const ConfigSource& config, const ParameterSink& out) {
  // Valid names come back upper-cased, and sorting gives a stable display order. Rejected names
  // are shown as the user wrote them.
  auto [valid, invalid] = _validar_confluencias(config.get_strategy_config().confluencias);
  std::sort(valid.begin(), valid.end());
  if (!valid.empty())
    out("   " + ASCII_SYMBOLS::CONFLUENCE + " " + t("confluences_display", {{"confluences", join(valid, ", ")}}));
  else
    out("   " + ASCII_SYMBOLS::CONFLUENCE + " " + t("confluences") + ": " + t("no_confluences"));
  if (!invalid.empty())
    out("   " + format_warning(t("invalid_confluences_ignored", {{"confluences", join(invalid, ", ")}})));
}

}  // namespace

// --- record helpers ------------------------------------------------------------

std::string mask_password(std::string_view senha) { return senha.empty() ? std::string() : std::string(8, '*'); }

// The same rows the derivations use, for code that needs to walk every setting.
std::span<const IndicatorSetting> indicator_settings() { return kIndicatorSettings; }

NamedSettings analysis_settings(const TradingParameters& params) {
  NamedSettings out;
  // Every row plus the timeframe, keyed by the configuration key.
  for (const auto& row : kIndicatorSettings) out.set(std::string(row.key), setting_value(row, params));
  out.set("timeframe", static_cast<std::int64_t>(params.timeframe));
  return out;
}

NamedSettings confluence_settings(const TradingParameters& params) {
  NamedSettings out;
  // Only rows marked as confluence settings, plus the timeframe.
  for (const auto& row : kIndicatorSettings)
    if (row.confluence) out.set(std::string(row.key), setting_value(row, params));
  out.set("timeframe", static_cast<std::int64_t>(params.timeframe));
  return out;
}

TradingParametersStore& trading_parameters() {
  // One store per process, built on first use; C++ makes the initialisation of a function-local
  // static thread-safe.
  static TradingParametersStore store;
  return store;
}

ParameterSink stdout_sink() {
  // endl flushes after each line; the dashboard flag is off.
  return ParameterSink{[](const std::string& line) { std::cout << line << std::endl; }, false};
}

// --- small helpers --------------------------------------------------------------

std::string language_display_name(std::string_view code) {
  if (code == "pt-BR") return "Português (Brasil)";
  if (code == "en-US") return "English (United States)";
  if (code == "es-ES") return "Español";
  // Any other code is shown as given.
  return std::string(code);
}

std::string _configure_language(const ConfigSource& config, const ParameterSink& out) {
  try {
    // A failing language setting falls back to pt-BR with a warning. The answer is the language
    // now active, not the one requested.
    i18n().set_language(normalize_language(text_value(config, "AJUSTES", "idioma", "pt-BR")));
  } catch (const std::exception& e) {
    i18n().set_language("pt-BR");
    out(ASCII_SYMBOLS::WARNING + " " + t("using_default_language") + ": " + e.what());
  }
  return i18n().language();
}

std::pair<std::vector<std::string>, std::vector<std::string>> _validar_confluencias(
    const std::vector<std::string>& names) {
  static constexpr std::array<std::string_view, 25> kAccepted{
      "TREND", "EMA",  "EMA2",     "EMA3",      "PSAR",      "MACD",      "ADX",  "KELTNER",  "SAFE_KELTNER",
      "FRACTAIS", "FRACTALS", "RSI", "SMA",     "SMA2",      "SMA3",      "DONCHIAN", "SMA_CROSS", "EMA_CROSS",
      "ALMA",  "ALMA2", "ALMA_CROSS", "SUPPORT_RESISTANCE", "CHOP", "PEARSON", "STOCHASTIC"};
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const auto& name : names) {
    // Matching ignores case: "rsi" is accepted as "RSI", while "foo" lands among the rejected
    // names unchanged.
    std::string u = upper(name);
    if (std::find(kAccepted.begin(), kAccepted.end(), u) != kAccepted.end())
      out.first.push_back(std::move(u));
    else
      out.second.push_back(name);
  }
  return out;
}

std::string _obter_texto_gerenciamento(const TradingParameters& p, bool has_masaniello_plan) {
  try {
    // The precedence is Martingale, then Masaniello, then Soros, then a fixed stake. A martingale
    // with levels hides any Masaniello or Soros setting.
    if (p.martingale > 0) {
      std::string s = "Martingale, " + std::to_string(p.martingale) + " níveis, fator " + TValue::format_float(p.fator_mg);
      if (p.inverter_gale) s += ", gale invertido";
      if (p.gale_oposto) s += ", gale oposto";
      if (p.somente_recuperacao) s += ", somente recuperação";
      return s;
    }
    if (p.usar_masaniello) {
      // Masaniello switched on without a built plan, for example when no balance was available, is
      // reported as unavailable.
      if (!has_masaniello_plan) return "Masaniello (instância não disponível)";
      return "Masaniello, " + std::to_string(p.masaniello_num_eventos) + " eventos, " +
             std::to_string(p.masaniello_vitorias_esperadas) + " vitórias";
    }
    if (p.usar_soros) {
      std::string s = "Soros, " + std::to_string(p.niveis_soros) + " níveis";
      // Protection shows only when it is explicitly on. Missing levels show as 0.
      if (p.usar_protecao.value_or(false))
        s += " + Proteção (" + std::to_string(p.niveis_protecao.value_or(0)) + " níveis)";
      return s;
    }
    return "Mão fixa";
  } catch (...) {
    return "Erro ao obter gerenciamento";
  }
}

NotificationInfo _obter_info_telegram(const ConfigSource& config, const TradingParameters& params,
                                      const std::string& estrategia_escolhida, const std::string& broker,
                                      const std::string& account_type,
                                      const std::function<std::string(int)>& strategy_name,
                                      bool has_masaniello_plan) {
  try {
    int number = params.estrategia_num;
    // A chosen strategy overrides the record's number, but it must be a whole number within int
    // range. Anything else throws, and the catch below answers only the broker and account type
    // with the other three fields empty.
    if (!estrategia_escolhida.empty()) {
      auto chosen = parse_whole_number(estrategia_escolhida);
      if (!chosen || *chosen < INT32_MIN || *chosen > INT32_MAX)
        throw std::invalid_argument("strategy is not a number");
      number = static_cast<int>(*chosen);
    }
    NotificationInfo info;
    info.broker = broker;
    info.conta = account_type;
    info.estrategia = strategy_name ? strategy_name(number) : std::string();
    // Unlike the console listing, these names are sorted but not validated or upper-cased.
    auto confluences = config.get_strategy_config().confluencias;
    std::sort(confluences.begin(), confluences.end());
    info.confluencias = join(confluences, ", ");
    info.gerenciamento = _obter_texto_gerenciamento(params, has_masaniello_plan);
    return info;
  } catch (...) {
    return NotificationInfo{broker, account_type, "", "", ""};
  }
}

MinimumStake minimum_stake(std::string_view account_type, std::string_view currency_code) {
  static constexpr std::array<std::string_view, 10> kStrong{"AUD", "CAD", "CHF", "EUR", "GBP",
                                                            "HKD", "JPY", "NZD", "SGD", "USD"};
  std::string account = upper(account_type);
  std::string currency = upper(currency_code);
  // REAL and TOURNAMENT accounts need 1.0 in the listed currencies and 2.0 in any other, so REAL
  // with BRL needs 2.0. Every other account type, PRACTICE included, needs 1.0 and is named DEMO.
  if (account == "REAL" || account == "TOURNAMENT") {
    bool strong = std::find(kStrong.begin(), kStrong.end(), currency) != kStrong.end();
    return {strong ? 1.0 : 2.0, account == "REAL" ? "REAL" : "TORNEIO"};
  }
  return {1.0, "DEMO"};
}

std::string config_file_timestamp(const std::string& path) {
  std::error_code ec;
  auto mtime = std::filesystem::last_write_time(path, ec);
  // A missing or unreadable file becomes an exception, which the reload turns into an error line.
  if (ec) throw std::runtime_error(ec.message());
  auto sys = std::chrono::file_clock::to_sys(mtime);
  // The stamp is in whole seconds of local time, and the reload compares these strings directly.
  auto secs = std::chrono::floor<std::chrono::seconds>(sys).time_since_epoch().count();
  return format_local(static_cast<std::time_t>(secs));
}

std::string expiry_label(int timeframe) {
  // 0 and anything under 60 give M1. Otherwise the label is whole minutes: 300 gives M5, and 90
  // gives M1 through integer division.
  int tf = timeframe == 0 ? 60 : timeframe;
  if (tf >= 60) return "M" + std::to_string(tf / 60);
  return "M1";
}

// --- derivations ---------------------------------------------------------------------

void inicializar_variaveis(const ConfigSource& config, TradingParametersStore& store, ParameterBotState& state,
                           const DerivationContext& ctx, const ParameterSink& out) {
  // Works on a local copy, so nothing reaches the store until the commit at the end, and an
  // exception before it leaves the store unchanged.
  TradingParameters p = store.snapshot();
  out(ASCII_SYMBOLS::CONFIG + " " + t("initializing_variables"));
  if (p.broker.empty()) p.broker = text_value(config, "LOGIN", "corretora", "");
  read_strategy(config, p, ctx.estrategia_escolhida);
  // The amounts are asked with a basis of 0.0, since no balance is known before a connection.
  auto amounts = config.get_ajustes_config(0.0);
  p.valor_entrada = amounts.valor_entrada;
  p.stop_win = amounts.stop_win;
  p.stop_loss = amounts.stop_loss;
  // The first derivation applies the RSI zone rule and the Fixed and Unbounded rules.
  read_indicators(config, p, true, out);
  p.exp = expiry_of(p.timeframe);
  read_money_management(config, p);
  // Holds at least 11 entries, and one more than the martingale levels when that is larger: 3
  // levels give 11, 12 levels give 13.
  state.won_step.assign(static_cast<std::size_t>(std::max(p.martingale + 1, 11)), 0);
  read_soros(config, p);

  state.recarregar_config = config.get_bool("AJUSTES", "recarregar_config", false);
  state.config_timestamp.reset();
  // The current modification time becomes the reference for the hot reload. If it cannot be read,
  // auto-reload is switched off for the run.
  if (state.recarregar_config) {
    try {
      state.config_timestamp = config_file_timestamp(config.config_file());
      out(ASCII_SYMBOLS::CONFIG + " " + t("auto_config_reload_enabled"));
    } catch (const std::exception& e) {
      out(format_error(t("error_timestamp_from_file", {{"e", e}})));
      state.recarregar_config = false;
    }
  } else {
    out(ASCII_SYMBOLS::CONFIG + " " + t("auto_config_reload_disabled"));
  }

  auto display = config.get_display_config();
  state.hide_amounts = display.ocultar_valores;
  state.atualizar_pares_intervalo = display.atualizar_pares;
  if (state.hide_amounts) out(ASCII_SYMBOLS::CONFIG + " " + t("hide_amounts_mode_enabled"));
  // The assets update clock starts now, so the first update falls one interval later.
  if (state.atualizar_pares_intervalo > 0) {
    out(ASCII_SYMBOLS::CONFIG + " " + t("assets_update_interval", {{"minutes", state.atualizar_pares_intervalo}}));
    state.last_assets_update = clock().now();
    out(ASCII_SYMBOLS::TIME + " " + t("first_assets_update", {{"minutes", state.atualizar_pares_intervalo}}));
  }

  auto limits = config.get_limite_config();
  state.limite_win = limits.limite_win;
  state.limite_loss = limits.limite_loss;
  state.limite_duracao = limits.limite_duracao;
  state.max_win_consecutivo = limits.max_win_consecutivo;
  state.max_loss_consecutivo = limits.max_loss_consecutivo;
  if (state.limite_win > 0)
    out(ASCII_SYMBOLS::LIMIT_WIN + " " + t("limit_wins") + ": " + std::to_string(state.limite_win));
  if (state.limite_loss > 0)
    out(ASCII_SYMBOLS::LIMIT_LOSS + " " + t("limit_losses") + ": " + std::to_string(state.limite_loss));
  if (state.limite_duracao > 0)
    out(ASCII_SYMBOLS::LIMIT_TIME + " " + t("limit_duration") + ": " + std::to_string(state.limite_duracao) + " min");
  if (state.max_win_consecutivo > 0)
    out(ASCII_SYMBOLS::LIMIT_WIN + " " + t("limit_max_win_consecutivo") + ": " +
        std::to_string(state.max_win_consecutivo));
  if (state.max_loss_consecutivo > 0)
    out(ASCII_SYMBOLS::LIMIT_LOSS + " " + t("limit_max_loss_consecutivo") + ": " +
        std::to_string(state.max_loss_consecutivo));

  // The plan needs a balance, which only the connection derivation has.
  state.masaniello_instance.reset();  // no facade yet: the connection builds the plan
  state.nivel_soros = 0;
  state.valor_soros = 0.0;
  if (p.usar_soros && p.niveis_soros > 0)
    out(ASCII_SYMBOLS::SOROS + " " + t("soros_initialized", {{"niveis", p.niveis_soros}}));
  else
    out(ASCII_SYMBOLS::SOROS + " " + t("soros_disabled"));

  commit(store, p);
  out(format_success(t("variables_initialized")));
}

bool _reconfigurar_variaveis_dinamicas(const ConfigSource& config, TradingParametersStore& store,
                                       ParameterBotState& state, const DerivationContext& ctx, const ParameterSink& out,
                                       std::optional<double> saldo_conta, bool is_reload) {
  // The context's facade wins; otherwise the current one is asked.
  auto facade = ctx.facade ? ctx.facade : broker::current_facade();
  std::optional<double> balance;
  // A balance passed in is used only when finite. Without one, read_balance asks the facade, which
  // gives 1000.0 when there is no facade.
  if (saldo_conta)
    balance = std::isfinite(*saldo_conta) ? saldo_conta : std::nullopt;
  else
    balance = read_balance(facade);
  // A missing balance makes percentages fall back to their defaults.
  const std::optional<double> of = ctx.percent_basis && *ctx.percent_basis > 0 ? ctx.percent_basis : balance;
  const double basis = of.value_or(std::numeric_limits<double>::quiet_NaN());

  // The language is switched before anything else is written, so the reload's own messages already
  // use the new language.
  if (is_reload) {
    std::string before = i18n().language();
    std::string after = _configure_language(config, out);
    if (after != before)
      out(ASCII_SYMBOLS::CONFIG + " " + t("language_changed_to", {{"language", language_display_name(after)}}));
  }

  TradingParameters p = store.snapshot();
  auto amounts = config.get_ajustes_config(basis);
  p.valor_entrada = amounts.valor_entrada;
  p.stop_win = amounts.stop_win;
  p.stop_loss = amounts.stop_loss;
  // A reload ignores the start-up choice, so an edited strategy number in the file takes effect.
  read_strategy(config, p, is_reload ? std::string() : ctx.estrategia_escolhida);
  read_money_management(config, p);
  // The plan is sized on the percentage basis, which may be the resumed balance rather than the
  // account balance.
  derive_masaniello(config, p, state, ctx, out, of, is_reload);
  read_soros(config, p);
  if (p.broker.empty()) p.broker = text_value(config, "LOGIN", "corretora", "");
  read_indicators(config, p, false, out);
  p.exp = expiry_of(p.timeframe);

  // Reset on every derivation so a facade that answers no currency leaves USD and $.
  state.currency_code = "USD";
  state.cifrao = "$";
  if (facade) {
    try {
      if (auto code = facade->get_currency(); code && !code->empty()) {
        state.currency_code = *code;
        state.cifrao = currency_symbol(CurrencyTable::Long, *code);
      }
    } catch (const std::exception& e) {
      out(format_error(t("error_account_currency", {{"e", e}})));
    }
  }
  // Committed before the stake check, so a refused stake still leaves the new values in the store.
  commit(store, p);

  out(ASCII_SYMBOLS::MONEY + " " + t("account_balance") + ": " +
      (balance ? format_money(state.cifrao, *balance) : state.cifrao + " N/A"));
  out(ASCII_SYMBOLS::MONEY + " " + t("entry_value") + " " + t("entry_value_calculated", {{"value", p.valor_entrada}}));
  out(ASCII_SYMBOLS::CONFIG + " " + t("variables_reconfigured"));
  std::string name = ctx.strategy_name ? ctx.strategy_name(p.estrategia_num) : std::string();
  out("   " + format_strategy("[STRAT] " + t("strategy_display",
                                             {{"strategy", std::to_string(p.estrategia_num) + " - " + name}})));
  print_confluences(config, out);
  out("   " + ASCII_SYMBOLS::MONEY + " " + t("entry_value_display_reconfig", {{"valor", p.valor_entrada}}));
  out("   " + ASCII_SYMBOLS::TARGET + " " + t("stop_win_display_reconfig", {{"valor", p.stop_win}}));
  out("   " + ASCII_SYMBOLS::STOP_LOSS + " " + t("stop_loss_display_reconfig", {{"valor", p.stop_loss}}));

  if (!check_minimum_stake(p, state, ctx, out)) return false;
  // The prompt runs only on a first connection, never on a reload, and only after the stake
  // passed. It receives 0 when no balance is known.
  if (!is_reload && ctx.first_connection && ctx.post_connection_dialogue)
    ctx.post_connection_dialogue(balance.value_or(0.0));
  return true;
}

ReloadResult verificar_e_recarregar_config(ConfigSource& config, TradingParametersStore& store,
                                           ParameterBotState& state, const DerivationContext& ctx,
                                           const ParameterSink& out, const HotReloadHooks& hooks) {
  if (!state.recarregar_config) return ReloadResult::NotReloaded;
  try {
    std::string stamp = config_file_timestamp(config.config_file());
    // The first check after reload was enabled without a stamp only records the current time.
    if (!state.config_timestamp) {
      state.config_timestamp = stamp;
      return ReloadResult::NotReloaded;
    }
    if (stamp == *state.config_timestamp) return ReloadResult::NotReloaded;

    out("🔄 " + t("config_file_changed"));
    // The stamp is stored only after the file has been re-read. If the stamp read or the re-read
    // throws, the catch answers NotReloaded and the same change is tried again next time.
    config.reload_config();
    // Stored before re-deriving: a failed derivation waits for the next change.
    state.config_timestamp = stamp;
    if (!_reconfigurar_variaveis_dinamicas(config, store, state, ctx, out, std::nullopt, true))
      return ReloadResult::FatalError;

    // A line is logged only when the rebuilt Telegram is enabled and answers a chat id.
    if (hooks.rebuild_telegram)
      if (auto chat_id = hooks.rebuild_telegram())
        out("📱 Telegram reconfigurado após reload - chat_id: " + std::to_string(*chat_id));

    // On the dashboard the success line is followed by a refresh and the strategy now in force.
    // The line shows its name, or its number when the name is empty.
    if (out.dashboard) {
      out(format_success(t("config_reloaded")));
      if (hooks.update_dashboard) hooks.update_dashboard();
      int number = store.read([](const TradingParameters& p) { return p.estrategia_num; });
      std::string name = ctx.strategy_name ? ctx.strategy_name(number) : std::string();
      out(ASCII_SYMBOLS::INFO + " " + t("strategy_updated_to", {{"strategy", name.empty() ? std::to_string(number) : name}}));
    } else {
      out(format_success(t("config_reloaded")));
    }
    return ReloadResult::Reloaded;
  } catch (const std::exception& e) {
    out(format_error(t("config_reload_error", {{"error", e}})));
    return ReloadResult::NotReloaded;
  }
}

}  // namespace tarvelo
