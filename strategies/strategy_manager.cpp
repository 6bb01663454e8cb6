/*
 * Holds the strategy registry: one row per number with its display name, its code, and the named
 * values its handler takes, with their defaults. StrategyManager turns the rows into its
 * number-to-name and number-to-code maps. determine_direction follows one path: it resolves the
 * aliases 69 and 96, maps the number to a code, finds a handler (caller overrides first, then the
 * built-in table, with every MHI variant under "mhi"), builds the handler's named values from the
 * row defaults overlaid by the request, and calls it. Strategy exceptions become Direction::none
 * with a printed line; a user interrupt passes through.
 */
#include "strategies/strategy_manager.hpp"

#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "foundation/interrupt.hpp"

#include "strategies/basic_strategies.hpp"
#include "strategies/indicator_output.hpp"
#include "strategies/multi_indicator_strategy_improved.hpp"
#include "strategies/pattern_strategies.hpp"
#include "strategies/signal_strategies.hpp"
#include "strategies/stochastic_sma_strategy_fixed.hpp"
#include "strategies/velthar_strategy.hpp"
#include "strategies/strategy_context.hpp"

namespace tarvelo {
namespace {

using Arg = std::pair<std::string_view, SettingValue>;
using Args = std::vector<Arg>;

// These helpers pin the stored alternative to std::int64_t or double, so a default like W(14) is
// kept as a whole number and R(2.0) as a real.
SettingValue W(std::int64_t v) { return v; }
SettingValue R(double v) { return v; }

// Concatenates the groups in order and keeps every entry; row 4, for example, gets the five RSI
// values followed by its three own values.
Args cat(std::initializer_list<Args> parts) {
  Args out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// These RSI defaults are shared by rows 2, 4, 5, 7 and 11; changing them changes every one of
// those strategies.
const Args kRsi = {{"rsi_compra_inicio", W(0)},
                   {"rsi_compra_final", W(30)},
                   {"rsi_venda_inicio", W(70)},
                   {"rsi_venda_final", W(100)},
                   {"rsi_periodo", W(14)}};
const Args kAdx = {{"adx_periodo", W(14)}, {"adx_minimo", W(20)}, {"adx_maximo", W(100)}};
const Args kMacd = {{"macd_rapida", W(12)}, {"macd_lenta", W(26)}, {"macd_sinal", W(9)}};
const Args kKeltner = {
    {"keltner_periodo", W(20)}, {"keltner_deslocamento", R(2.0)}, {"keltner_media", std::string("ema")}};
const Args kMhi = {{"mhi_type", std::string("minoria")}, {"mhi_entry", W(1)}, {"exp", W(1)}};
// The default is a null bot; a request's bot_instance replaces it through handler_arguments.
const Args kBot = {{"bot_instance", std::shared_ptr<StrategyBot>()}};

struct Row {
  int num;
  std::string_view name;
  std::string_view code;
  Args args;
  bool all_values = false;  // the request's values as they are (SEAL)
};

// The registry: number, display name, code, and the named values of the
// handler in its order with their defaults.
const std::vector<Row>& rows() {
  // Built once on the first call. The numbers are not contiguous (52 to 90 are absent), and 69 and
  // 96 reach 91 and 92 only through resolve_alias.
  static const std::vector<Row> table = {
      {0, "Indefinida", "Indefinida", {}},
      {1, "Tendência (Trend)", "trend", {{"trend_threshold", R(0.7)}}},
      {2, "RSI", "rsi", kRsi},
      {3, "Reversão", "reversal", {{"reversal_candles", W(5)}}},
      {4, "RSI + Tendência", "rsi+trend",
       cat({kRsi, {{"trend_threshold", R(0.7)}, {"max_trend", R(1.0)}, {"reversal_candles", W(5)}}})},
      {5, "RSI + Reversão", "rsi+reversal", kRsi},
      {6, "EMA Cross", "ema_cross", {{"ema_lenta", W(21)}, {"ema_sinal", W(5)}}},
      {7, "EMA + RSI", "ema_rsi", cat({{{"ema_rapida", W(9)}, {"ema_lenta", W(21)}}, kRsi})},
      {8, "Sinal EMA", "ema_signal", {{"ema_rapida", W(9)}, {"ema_lenta", W(21)}, {"ema_sinal", W(5)}}},
      {9, "ADX + PSAR", "adx+psar", kAdx},
      {10, "MACD + ADX", "macd+adx", cat({kMacd, kAdx})},
      {11, "KELTNER + RSI", "keltner+rsi", cat({kKeltner, kRsi})},
      {12, "KELTNER + MACD", "keltner+macd", cat({kKeltner, kMacd})},
      {13, "KELTNER + ADX", "keltner+adx", cat({kKeltner, kAdx})},
      {14, "WILLIAMS FRACTALS", "fractals", {{"fractal_periodo", W(7)}}},
      {15, "Padrão GARRA (M1)", "garra", {}},
      {16, "Padrão Hx5", "hx5", {}},
      {17, "Padrão D21", "d21", {}},
      {18, "Milhão Maioria", "milhao_maioria", {}},
      {19, "Milhão Minoria", "milhao_minoria", {}},
      {20, "MHI Minoria", "mhi_minoria", kMhi},
      {21, "MHI 2 Minoria", "mhi_2_minoria", kMhi},
      {22, "MHI 3 Minoria", "mhi_3_minoria", kMhi},
      {23, "MHI Maioria", "mhi_maioria", kMhi},
      {24, "MHI 2 Maioria", "mhi_2_maioria", kMhi},
      {25, "MHI 3 Maioria", "mhi_3_maioria", kMhi},
      {26, "Padrão 23 (M1)", "padrao_23", {}},
      {27, "Melhor de 4", "melhor_de_4", {}},
      {28, "Sinais TXT", "sinais_txt", {{"arquivo_sinais", std::string()}, {"delimitador", std::string(",")}}},
      {29, "Sexta Vela", "sexta_vela", {}},
      {30, "Padrão 1x3", "padrao_1x3", {}},
      {31, "Donchian", "donchian", {{"donchian_periodo", W(20)}}},
      {32, "R7", "r7", {}},
      {33, "Chinesa", "chinesa",
       {{"chinesa_periodo", W(12)},
        {"chinesa_sma_a", W(2)},
        {"chinesa_sma_b", W(30)},
        {"chinesa_sma_a_o", W(3)},
        {"chinesa_sma_b_o", W(30)},
        {"chinesa_ema", W(2)}}},
      {34, "Seven Flip", "seven_flip", {}},
      {35, "3 Mosqueteiros", "tres_mosqueteiros", {}},
      {36, "Torres Gêmeas", "torres_gemeas", {}},
      {37, "Orion Signal", "orion_signal", {}},
      {38, "General Signal", "general_signal", {}},
      {39, "Winner Strategy", "winner_strategy", {}},
      {40, "Terceira Vela (M5)", "terceira_vela", {}},
      {41, "Stochastic + SMA 50", "stochastic_sma", kBot},
      {42, "Multi-Indicator", "multi_indicator", {}},
      {43, "Support & Resistance", "support_resistance",
       {{"sr_ma_rapida", W(9)},
        {"sr_ma_lenta", W(21)},
        {"sr_gap_percentage", R(0.1)},
        {"sr_lookback", W(20)},
        {"sr_proximity", R(0.2)},
        {"sr_use_proximity", true}}},
      {44, "Indicador de Tendência", "indicador_tendencia", {}},
      {45, "Velthar", "velthar", kBot},
      {46, "Lógica de Preço", "price_logic",
       {{"pl_lookback", W(20)},
        {"pl_proximity_pct", R(0.2)},
        {"pl_allow_breakout", true},
        {"pl_confirmar_teste_nivel", true},
        {"pl_min_channel_pct", R(0.3)},
        {"pl_exigir_comando_unico", false},
        {"pl_evitar_apos_marubozu", false},
        {"pl_wick_max_pct", R(0.08)},
        {"pl_taxa_dividida_reforca", false}}},
      {47, "FIT", "fit", {{"fit_ma_fast", W(1)}, {"fit_ma_slow", W(34)}, {"fit_signal", W(5)}}},
      {48, "SEAL", "seal", {}, true},
      {49, "ALMA", "alma", {{"alma_length", W(10)}, {"alma_sigma", R(6.0)}, {"alma_distribution_offset", R(0.85)}}},
      {50, "ALMA 2", "alma2",
       {{"alma_lenta", W(21)}, {"alma_rapida", W(9)}, {"alma_sigma", R(6.0)}, {"alma_distribution_offset", R(0.85)}}},
      {51, "ALMA Cross", "alma_cross",
       {{"alma_lenta", W(21)}, {"alma_sinal", W(5)}, {"alma_sigma", R(6.0)}, {"alma_distribution_offset", R(0.85)}}},
      {91, "Tropical VIP", "tropical_vip", {}},
      {92, "Tropical Sniper", "tropical_sniper", {}},
  };
  return table;
}

// Linear search returning the first row with that number, or null for a number such as 60 that has
// no row.
const Row* find_row(int num) {
  for (const auto& row : rows())
    if (row.num == num) return &row;
  return nullptr;
}

// Maps each row number to one column of the row; on a duplicate number, emplace keeps the first
// row's value.
template <typename F>
std::map<int, std::string> column(F&& field) {
  std::map<int, std::string> out;
  for (const auto& row : rows()) out.emplace(row.num, std::string(field(row)));
  return out;
}

// ---- Readers of a handler's named values ----

int I(const NamedSettings& s, std::string_view n) { return static_cast<int>(s.get_int(n, 0)); }
// The readers fall back to 0, 0.0 or false for a missing name; under determine_direction every
// registry name is present, because handler_arguments fills in the defaults.
double D(const NamedSettings& s, std::string_view n) { return s.get_double(n, 0.0); }
bool B(const NamedSettings& s, std::string_view n) { return s.get_bool(n, false); }

// Reads the five rsi_ values in the order the RsiZones aggregate takes them: buy start, buy end,
// sell start, sell end, then period.
RsiZones rsi(const NamedSettings& s) {
  return {D(s, "rsi_compra_inicio"), D(s, "rsi_compra_final"), D(s, "rsi_venda_inicio"), D(s, "rsi_venda_final"),
          I(s, "rsi_periodo")};
}
AdxSettings adx(const NamedSettings& s) { return {I(s, "adx_periodo"), D(s, "adx_minimo"), D(s, "adx_maximo")}; }
MacdSettings macd(const NamedSettings& s) { return {I(s, "macd_rapida"), I(s, "macd_lenta"), I(s, "macd_sinal")}; }

// Keltner settings with their average's name kept alive for the call.
struct Keltner {
  // media is declared before settings, so it is initialised first and holds the string that
  // settings is built from; swapping the two members would build settings from an empty string.
  std::string media;
  KeltnerSettings settings;
  explicit Keltner(const NamedSettings& s)
      : media(s.get_string("keltner_media", "ema")),
        settings{I(s, "keltner_periodo"), D(s, "keltner_deslocamento"), media} {}
};

using Handlers = std::map<std::string, StrategyHandler, std::less<>>;

// Handlers of this unit's own strategies, by code.
Handlers own_handlers() {
  // Each lambda turns the named values into the typed arguments of one strategy function. The
  // whole map is built once, inside handlers().
  Handlers h;
  h["trend"] = [](CandleSpan v, std::string_view a, const NamedSettings& s) {
    return apply_trend_strategy(v, a, D(s, "trend_threshold"));
  };
  h["rsi"] = [](CandleSpan v, std::string_view a, const NamedSettings& s) { return apply_rsi_strategy(v, a, rsi(s)); };
  h["reversal"] = [](CandleSpan v, std::string_view a, const NamedSettings& s) {
    return apply_reversal_strategy(v, a, I(s, "reversal_candles"));
  };
  h["rsi+trend"] = [](CandleSpan v, std::string_view a, const NamedSettings& s) {
    return apply_rsi_trend_strategy(v, a, rsi(s), D(s, "trend_threshold"), D(s, "max_trend"),
                                    I(s, "reversal_candles"));
  };
  h["rsi+reversal"] = [](CandleSpan v, std::string_view a, const NamedSettings& s) {
    return apply_rsi_reversal_strategy(v, a, rsi(s));
  };
  h["ema_cross"] = [](CandleSpan v, std::string_view a, const NamedSettings& s) {
    return apply_ema_cross_strategy(v, a, I(s, "ema_lenta"), I(s, "ema_sinal"));
  };
  h["ema_rsi"] = [](CandleSpan v, std::string_view a, const NamedSettings& s) {
    return apply_ema_rsi_strategy(v, a, I(s, "ema_rapida"), I(s, "ema_lenta"), rsi(s));
  };
  h["ema_signal"] = [](CandleSpan v, std::string_view a, const NamedSettings& s) {
    return apply_ema_signal_strategy(v, a, I(s, "ema_rapida"), I(s, "ema_lenta"), I(s, "ema_sinal"));
  };
  h["adx+psar"] = [](CandleSpan v, std::string_view a, const NamedSettings& s) {
    return apply_adx_psar_strategy(v, a, adx(s));
  };
  h["macd+adx"] = [](CandleSpan v, std::string_view a, const NamedSettings& s) {
    return apply_macd_adx_strategy(v, a, macd(s), adx(s));
  };
  h["keltner+rsi"] = [](CandleSpan v, std::string_view a, const NamedSettings& s) {
    const Keltner k(s);
    return apply_keltner_rsi_strategy(v, a, k.settings, rsi(s));
  };
  h["keltner+macd"] = [](CandleSpan v, std::string_view a, const NamedSettings& s) {
    const Keltner k(s);
    return apply_keltner_macd_strategy(v, a, k.settings, macd(s));
  };
  h["keltner+adx"] = [](CandleSpan v, std::string_view a, const NamedSettings& s) {
    const Keltner k(s);
    return apply_keltner_adx_strategy(v, a, k.settings, adx(s));
  };
  h["fractals"] = [](CandleSpan v, std::string_view a, const NamedSettings& s) {
    return apply_fractals_strategy(v, a, I(s, "fractal_periodo"));
  };
  h["donchian"] = [](CandleSpan v, std::string_view a, const NamedSettings& s) {
    return apply_donchian_strategy(v, a, I(s, "donchian_periodo"));
  };
  // This strategy takes no named values; its registry row is empty.
  h["multi_indicator"] = [](CandleSpan v, std::string_view a, const NamedSettings&) {
    return apply_multi_indicator_strategy_improved(v, a);
  };
  h["support_resistance"] = [](CandleSpan v, std::string_view a, const NamedSettings& s) {
    const SupportResistanceSettings sr{I(s, "sr_ma_rapida"), I(s, "sr_ma_lenta"), D(s, "sr_gap_percentage"),
                                       I(s, "sr_lookback"),  D(s, "sr_proximity"), B(s, "sr_use_proximity")};
    return apply_support_resistance_strategy(v, a, sr);
  };
  h["price_logic"] = [](CandleSpan v, std::string_view a, const NamedSettings& s) {
    const PriceLogicSettings pl{I(s, "pl_lookback"),
                                D(s, "pl_proximity_pct"),
                                B(s, "pl_allow_breakout"),
                                B(s, "pl_confirmar_teste_nivel"),
                                D(s, "pl_min_channel_pct"),
                                B(s, "pl_exigir_comando_unico"),
                                B(s, "pl_evitar_apos_marubozu"),
                                D(s, "pl_wick_max_pct"),
                                B(s, "pl_taxa_dividida_reforca")};
    return apply_price_logic_strategy(v, a, pl);
  };
  h["fit"] = [](CandleSpan v, std::string_view a, const NamedSettings& s) {
    return apply_fit_strategy(v, a, I(s, "fit_ma_fast"), I(s, "fit_ma_slow"), I(s, "fit_signal"));
  };
  h["alma"] = [](CandleSpan v, std::string_view a, const NamedSettings& s) {
    return apply_alma_strategy(v, a, I(s, "alma_length"), D(s, "alma_sigma"), D(s, "alma_distribution_offset"));
  };
  h["alma2"] = [](CandleSpan v, std::string_view a, const NamedSettings& s) {
    return apply_alma2_strategy(v, a, I(s, "alma_lenta"), I(s, "alma_rapida"), D(s, "alma_sigma"),
                                D(s, "alma_distribution_offset"));
  };
  h["alma_cross"] = [](CandleSpan v, std::string_view a, const NamedSettings& s) {
    return apply_alma_cross_strategy(v, a, I(s, "alma_lenta"), I(s, "alma_sinal"), D(s, "alma_sigma"),
                                     D(s, "alma_distribution_offset"));
  };
  return h;
}

// ======================================================================
// Handlers of the pattern, signal and composite units. Each line names the
// unit and its function; a null handler answers "não implementada ainda"
// until the unit is linked in here, e.g.
//   {"garra", "pattern_strategies", "apply_garra_strategy",
//    [](CandleSpan v, std::string_view a, const NamedSettings&) { return apply_garra_strategy(v, a); }},
// The handler reads its named values from `args` (see the registry rows).
// Every code beginning with "mhi" is dispatched under "mhi".
// ======================================================================
struct ExternalHandler {
  // A code here is the handler key, which for MHI is the single "mhi" entry that covers rows 20 to
  // 25.
  std::string_view code;
  std::string_view unit;
  std::string_view function;
  StrategyHandler handler;
};

// Each lambda reads its values by name, with the same defaults as the registry rows; a null
// handler would leave its code unimplemented.
const std::vector<ExternalHandler>& external_handlers() {
  static const std::vector<ExternalHandler> table = {
      // pattern_strategies
      {"garra", "pattern_strategies", "apply_garra_strategy",
       [](CandleSpan v, std::string_view a, const NamedSettings&) { return apply_garra_strategy(v, a); }},
      {"hx5", "pattern_strategies", "apply_hx5_strategy",
       [](CandleSpan v, std::string_view a, const NamedSettings&) { return apply_hx5_strategy(v, a); }},
      {"d21", "pattern_strategies", "apply_d21_strategy",
       [](CandleSpan v, std::string_view a, const NamedSettings&) { return apply_d21_strategy(v, a); }},
      {"milhao_maioria", "pattern_strategies", "apply_milhao_maioria_strategy",
       [](CandleSpan v, std::string_view a, const NamedSettings&) { return apply_milhao_maioria_strategy(v, a); }},
      {"milhao_minoria", "pattern_strategies", "apply_milhao_minoria_strategy",
       [](CandleSpan v, std::string_view a, const NamedSettings&) { return apply_milhao_minoria_strategy(v, a); }},
      {"mhi", "pattern_strategies", "apply_mhi_strategy",
       [](CandleSpan v, std::string_view a, const NamedSettings& s) { return apply_mhi_strategy(v, a, s.get_string("mhi_type", "minoria"), s.get_int("mhi_entry", 1), s.get_int("exp", 1)); }},  // mhi_type, mhi_entry, exp
      {"padrao_23", "pattern_strategies", "apply_padrao_23_strategy",
       [](CandleSpan v, std::string_view a, const NamedSettings&) { return apply_padrao_23_strategy(v, a); }},
      {"melhor_de_4", "pattern_strategies", "apply_melhor_de_4_strategy",
       [](CandleSpan v, std::string_view a, const NamedSettings&) { return apply_melhor_de_4_strategy(v, a); }},
      {"sexta_vela", "pattern_strategies", "apply_sexta_vela_strategy",
       [](CandleSpan v, std::string_view a, const NamedSettings&) { return apply_sexta_vela_strategy(v, a); }},
      {"padrao_1x3", "pattern_strategies", "apply_padrao_1x3_strategy",
       [](CandleSpan v, std::string_view a, const NamedSettings&) { return apply_padrao_1x3_strategy(v, a); }},
      {"r7", "pattern_strategies", "apply_r7_strategy",
       [](CandleSpan v, std::string_view a, const NamedSettings&) { return apply_r7_strategy(v, a); }},
      {"chinesa", "pattern_strategies", "apply_chinese_strategy",
       [](CandleSpan v, std::string_view a, const NamedSettings& s) { return apply_chinese_strategy(v, a, s.get_int("chinesa_periodo", 12), s.get_int("chinesa_sma_a", 2), s.get_int("chinesa_sma_b", 30), s.get_int("chinesa_sma_a_o", 3), s.get_int("chinesa_sma_b_o", 30), s.get_int("chinesa_ema", 2)); }},  // the six chinesa_ values
      {"seven_flip", "pattern_strategies", "apply_seven_flip_strategy",
       [](CandleSpan v, std::string_view a, const NamedSettings&) { return apply_seven_flip_strategy(v, a); }},
      {"tres_mosqueteiros", "pattern_strategies", "apply_tres_mosqueteiros_strategy",
       [](CandleSpan v, std::string_view a, const NamedSettings&) { return apply_tres_mosqueteiros_strategy(v, a); }},
      {"torres_gemeas", "pattern_strategies", "apply_torres_gemeas_strategy",
       [](CandleSpan v, std::string_view a, const NamedSettings&) { return apply_torres_gemeas_strategy(v, a); }},
      {"terceira_vela", "pattern_strategies", "apply_terceira_vela_strategy",
       [](CandleSpan v, std::string_view a, const NamedSettings&) { return apply_terceira_vela_strategy(v, a); }},
      // signal_strategies
      {"sinais_txt", "signal_strategies", "apply_sinais_txt_strategy",
       [](CandleSpan v, std::string_view a, const NamedSettings& s) { return apply_sinais_txt_strategy(v, a, s.get_string("arquivo_sinais", ""), s.get_string("delimitador", ",")); }},  // arquivo_sinais, delimitador
      {"orion_signal", "signal_strategies", "apply_orion_signal_strategy",
       [](CandleSpan v, std::string_view a, const NamedSettings&) { return apply_orion_signal_strategy(v, a); }},
      {"general_signal", "signal_strategies", "apply_general_signal_strategy",
       [](CandleSpan v, std::string_view a, const NamedSettings&) { return apply_general_signal_strategy(v, a); }},
      {"winner_strategy", "signal_strategies", "apply_winner_strategy",
       [](CandleSpan v, std::string_view a, const NamedSettings&) { return apply_winner_strategy(v, a); }},
      {"indicador_tendencia", "signal_strategies", "apply_indicador_tendencia_strategy",
       [](CandleSpan v, std::string_view a, const NamedSettings&) { return apply_indicador_tendencia_strategy(v, a); }},
      {"seal", "signal_strategies", "apply_seal_strategy",
       [](CandleSpan v, std::string_view a, const NamedSettings& s) { return apply_seal_strategy(v, a, s); }},  // every value of the request
      {"tropical_vip", "signal_strategies", "apply_tropical_vip_strategy",
       [](CandleSpan v, std::string_view a, const NamedSettings&) { return apply_tropical_vip_strategy(v, a); }},
      {"tropical_sniper", "signal_strategies", "apply_tropical_sniper_strategy",
       [](CandleSpan v, std::string_view a, const NamedSettings&) { return apply_tropical_sniper_strategy(v, a); }},
      // stochastic_sma_strategy_fixed
      {"stochastic_sma", "stochastic_sma_strategy_fixed", "apply_stochastic_sma_strategy_fixed",
       [](CandleSpan v, std::string_view a, const NamedSettings& s) { return apply_stochastic_sma_strategy_fixed(v, a, s.get_bot()); }},  // bot_instance
      // velthar_strategy
      {"velthar", "velthar_strategy", "apply_velthar_strategy",
       [](CandleSpan v, std::string_view a, const NamedSettings& s) { return apply_velthar_strategy(v, a, s.get_bot()); }},  // bot_instance
  };
  return table;
}

// Built once. emplace never overwrites, so an external entry whose code is already among the own
// handlers is ignored, and an entry with a null handler is skipped entirely.
const Handlers& handlers() {
  static const Handlers all = [] {
    Handlers h = own_handlers();
    for (const auto& e : external_handlers())
      if (e.handler) h.emplace(std::string(e.code), e.handler);
    return h;
  }();
  return all;
}

// The handler key of a code: "mhi" for every MHI variant.
std::string_view handler_key(std::string_view code) { return code.starts_with("mhi") ? "mhi" : code; }

}  // namespace

// With this set empty, entry_on_same_candle returns false for every number.
const std::set<int> StrategyManager::ENTRADA_MESMA_VELA_STRATEGIES = {};

// Both maps are copied out of the registry at construction, so later lookups by number never touch
// the table.
StrategyManager::StrategyManager()
    : strategy_list(column([](const Row& r) { return r.name; })),
      strategy_code(column([](const Row& r) { return r.code; })) {}

// The delegating call fills the name and code maps first; the overrides are then checked before
// the built-in handlers on every lookup.
StrategyManager::StrategyManager(std::map<std::string, StrategyHandler, std::less<>> handlers)
    : StrategyManager() {
  overrides_ = std::move(handlers);
}

std::string StrategyManager::get_strategy_name(int strategy_num) const {
  auto it = strategy_list.find(strategy_num);
  // Unknown numbers get a fixed placeholder name rather than an error.
  return it != strategy_list.end() ? it->second : "Estratégia Desconhecida";
}

std::string StrategyManager::get_strategy_code(int strategy_num) const {
  // An unknown number gives the code "unknown", which has no handler, so determine_direction
  // prints "não implementada" and returns none.
  auto it = strategy_code.find(strategy_num);
  return it != strategy_code.end() ? it->second : "unknown";
}

// Returns a copy, so callers cannot change the manager's map.
std::map<int, std::string> StrategyManager::list_available_strategies() const { return strategy_list; }

bool StrategyManager::entry_on_same_candle(int strategy_num) const {
  return ENTRADA_MESMA_VELA_STRATEGIES.contains(strategy_num);
}

// A single step is taken: 69 becomes 91 and 96 becomes 92; every other number is returned
// unchanged.
int StrategyManager::resolve_alias(int strategy_num) {
  if (strategy_num == 69) return 91;
  if (strategy_num == 96) return 92;
  return strategy_num;
}

// Returns empty values for a number with no row, and every request value untouched for the SEAL
// row. For any other row, it takes each of the row's names with the request's value when given,
// else the default. Example: row 2 with the request {rsi_periodo: 9, foo: 1} yields the five RSI
// values with rsi_periodo 9, and foo is dropped.
NamedSettings StrategyManager::handler_arguments(int strategy_num, const NamedSettings& request) const {
  const Row* row = find_row(resolve_alias(strategy_num));
  if (!row) return {};
  if (row->all_values) return request;
  NamedSettings args;
  for (const auto& [name, fallback] : row->args) {
    const SettingValue* given = request.find(name);
    args.set(std::string(name), given ? *given : fallback);
  }
  return args;
}

// An override holding an empty function is skipped, so the built-in handler still answers.
// "mhi_2_maioria" is looked up as "mhi".
const StrategyHandler* StrategyManager::handler_for(std::string_view code) const {
  const std::string_view key = handler_key(code);
  if (auto it = overrides_.find(key); it != overrides_.end() && it->second) return &it->second;
  if (auto it = handlers().find(key); it != handlers().end()) return &it->second;
  return nullptr;
}

Direction StrategyManager::determine_direction(CandleSpan velas, int strategy_num, std::string_view ativo,
                                               const NamedSettings& request) const {
  // The alias is resolved once here, and the same number is used for both the code and the
  // argument lookup.
  const int num = resolve_alias(strategy_num);
  const std::string code = get_strategy_code(num);
  const StrategyHandler* handler = handler_for(code);
  if (!handler) {
    // Row 0 ("Indefinida"), unknown numbers and codes with no linked handler all end up here.
    indicator_output::print_line(fmt::format("⚠️ Estratégia {} não implementada ainda", code));
    return Direction::none;
  }
  try {
    // The named values are rebuilt on every call, so a request's changes take effect at once.
    return (*handler)(velas, ativo, handler_arguments(num, request));
  } catch (const interrupt::UserInterrupt&) {
    throw;  // Ctrl+C is the main loop's to handle, not a strategy error
  } catch (const std::exception& e) {
    // The number reported is the one after alias resolution, so a failure under 69 prints as 91.
    indicator_output::print_line(fmt::format("❌ Erro ao executar estratégia {}: {}", num, e.what()));
    return Direction::none;
  }
}

}  // namespace tarvelo
