/*
 * Computes a slow stochastic and a simple moving average over a candle span, reads a buy, sell or
 * neutral verdict with a strength from the last two points of each, and merges the two verdicts
 * into one decision. analyze_combined_signals drives the path: it checks the candle count, splits
 * highs, lows and closes into separate series, calls the two calculators, then passes their full
 * series to the two analysers. apply_stochastic_sma_strategy_fixed builds a default-parameter
 * instance on every call, logs the result through the process-wide strategy context, and maps buy
 * to call and sell to put.
 */
#include "strategies/stochastic_sma_strategy_fixed.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>

#include "strategies/pattern_strategies.hpp"
#include "strategies/strategy_context.hpp"
#include "strategies/talib_kernel.hpp"

namespace tarvelo {
namespace {

using Analysis = StochasticSMAStrategyFixed::SignalAnalysis;
using Combined = StochasticSMAStrategyFixed::CombinedSignalAnalysis;

// A neutral verdict always carries strength 0; only the reason text varies.
Analysis neutral(std::string description) { return {"neutral", 0.0, std::move(description)}; }

// Converting each byte through unsigned char keeps std::toupper defined for bytes above 127; it is
// used only to print the signal, for example "buy" as "BUY".
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Returns 0 for an empty series or a NaN last point, so a line still in its warm-up never reaches
// the log as NaN.
double last_or_zero(const std::vector<double>& v) { return v.empty() || std::isnan(v.back()) ? 0.0 : v.back(); }

}  // namespace

StochasticSMAStrategyFixed::StochasticSMAStrategyFixed(int k_period, int d_period, int smooth_k, int smooth_d,
                                                       int rsi_period, int sma)
    : stoch_k_period(k_period),
      stoch_d_period(d_period),
      stoch_smooth_k(smooth_k),
      stoch_smooth_d(smooth_d),
      stoch_rsi_period(rsi_period),
      sma_period(sma) {}

// The periods go in TA-Lib's order: fast K over stoch_k_period, then K smoothed over
// stoch_smooth_k and D over stoch_smooth_d, both as simple averages.
StochasticSMAStrategyFixed::StochasticLines StochasticSMAStrategyFixed::calculate_stochastic(std::span<const double> high,
                                                                 std::span<const double> low,
                                                                 std::span<const double> close) const {
  try {
    auto out = talib::STOCH(high, low, close, stoch_k_period, stoch_smooth_k, talib::MAType::SMA, stoch_smooth_d,
                            talib::MAType::SMA);
    return {std::move(out.slowk), std::move(out.slowd)};
  } catch (const std::exception& e) {
    print_strategy_line(fmt::format("❌ Erro no cálculo do Stochastic: {}", e.what()));
  }
  return {};
}

std::vector<double> StochasticSMAStrategyFixed::calculate_sma(std::span<const double> close) const {
  // Unlike the stochastic, this call has no guard, so a throw here reaches the catch in
  // apply_stochastic_sma_strategy_fixed.
  return talib::SMA(close, sma_period);
}

Analysis StochasticSMAStrategyFixed::analyze_stochastic_signal(std::span<const double> k_values,
                                                                     std::span<const double> d_values) const {
  // A cross needs two points of each line: the previous pair and the current pair.
  if (k_values.size() < 2 || d_values.size() < 2) return neutral("Dados insuficientes");
  const double k = k_values[k_values.size() - 1];
  const double kp = k_values[k_values.size() - 2];
  const double d = d_values[d_values.size() - 1];
  const double dp = d_values[d_values.size() - 2];
  if (std::isnan(k) || std::isnan(kp) || std::isnan(d) || std::isnan(dp)) return neutral("Valores inválidos");
  const std::string values = fmt::format("(K={:.2f}, D={:.2f})", k, d);
  // The 10 to 90 band gates only the two cross rules; a cross at K=8 falls through to the zone
  // rules below.
  const bool mid_range = k >= 10 && k <= 90;
  // Example: kp=25, dp=30, k=35, d=32 is an upward cross inside the band, so the result is buy
  // with strength |35-32| = 3.
  if (kp < dp && k >= d && mid_range)
    return {"buy", std::fabs(k - d), "Stochastic: K cruza D de baixo para cima " + values};
  if (kp > dp && k <= d && mid_range)
    return {"sell", std::fabs(k - d), "Stochastic: K cruza D de cima para baixo " + values};
  // Example: k=12, d=15, kp=10 fails the cross (12 < 15) but is rising in the oversold zone, so
  // the result is buy with strength (20-12)/20*100 = 40.
  if (k < 20 && d < 20 && k > kp)
    return {"buy", (20 - k) / 20 * 100, "Stochastic: K subindo em zona de sobrevenda " + values};
  // Example: k=88, d=85, kp=92, dp=84 is no cross (88 > 85) but is falling in the overbought zone,
  // so the result is sell with strength (88-80)/20*100 = 40.
  if (k > 80 && d > 80 && k < kp)
    return {"sell", (k - 80) / 20 * 100, "Stochastic: K descendo em zona de sobrecompra " + values};
  return neutral("Stochastic sem sinal claro");
}

Analysis StochasticSMAStrategyFixed::analyze_sma_signal(std::span<const double> close,
                                                              std::span<const double> sma_values) const {
  if (close.size() < 2 || sma_values.size() < 2) return neutral("Valores inválidos");
  const double c = close[close.size() - 1];
  const double cp = close[close.size() - 2];
  const double s = sma_values[sma_values.size() - 1];
  const double sp = sma_values[sma_values.size() - 2];
  if (std::isnan(c) || std::isnan(cp) || std::isnan(s) || std::isnan(sp)) return neutral("Valores inválidos");
  // The strength is the percent distance of price from the SMA. It is evaluated only inside the
  // branch that fires, so a zero SMA throws only when a signal would be given. Example: c=1.1011,
  // s=1.1000 gives a strength of 0.1.
  auto strength = [&] {
    if (s == 0) throw std::domain_error("float division by zero");
    return std::fabs(c - s) / s * 100;
  };
  const std::string values = fmt::format("(Preço={:.5f}, SMA={:.5f})", c, s);
  if (cp < sp && c >= s) return {"buy", strength(), "SMA: Preço cruza SMA de baixo para cima " + values};
  if (cp > sp && c <= s) return {"sell", strength(), "SMA: Preço cruza SMA de cima para baixo " + values};
  // The two trend rules give a signal without a cross: price sits on the side of an SMA that is
  // rising (or falling) since the previous candle.
  if (c > s && s > sp) return {"buy", strength(), "SMA: Preço acima da SMA em tendência de alta " + values};
  if (c < s && s < sp) return {"sell", strength(), "SMA: Preço abaixo da SMA em tendência de baixa " + values};
  return neutral("SMA sem sinal claro");
}

Combined StochasticSMAStrategyFixed::analyze_combined_signals(
    std::span<const CandleRecord> candles) const {
  Combined out;
  // With the defaults this is max(50, 14) + 10 = 60 candles; with fewer, the result stays neutral
  // with confidence 0 and no indicator values.
  const std::size_t minimum = static_cast<std::size_t>(std::max(sma_period, stoch_k_period) + 10);
  if (candles.size() < minimum) {
    out.description = "Dados insuficientes para análise";
    return out;
  }
  std::vector<double> high, low, close;
  high.reserve(candles.size());
  low.reserve(candles.size());
  close.reserve(candles.size());
  for (const auto& c : candles) {
    high.push_back(c.max);
    low.push_back(c.min);
    close.push_back(c.close);
  }
  StochasticLines stoch = calculate_stochastic(high, low, close);
  std::vector<double> sma = calculate_sma(close);
  // Empty lines mean the stochastic failed and was caught, or the SMA came back empty.
  if (stoch.k.empty() || stoch.d.empty() || sma.empty()) {
    out.description = "Erro no cálculo dos indicadores";
    return out;
  }
  // The indicator values are filled even when both verdicts later turn out neutral.
  out.stoch_k = last_or_zero(stoch.k);
  out.stoch_d = last_or_zero(stoch.d);
  out.sma_value = last_or_zero(sma);
  out.current_price = close.back();

  Analysis st = analyze_stochastic_signal(stoch.k, stoch.d);
  Analysis sm = analyze_sma_signal(close, sma);
  out.stochastic_analysis = st;
  out.sma_analysis = sm;
  // Example: stochastic buy with strength 3 and SMA buy with strength 0.1 give a strong buy with
  // confidence (3 + 0.1) / 2 = 1.55.
  if (st.signal == sm.signal && st.signal != "neutral") {
    out.signal = st.signal;
    out.confidence = (st.strength + sm.strength) / 2;
    out.description = fmt::format("✅ SINAL FORTE: {} | {}", st.description, sm.description);
  } else if (st.signal != "neutral" || sm.signal != "neutral") {
    // When the two disagree the stochastic verdict wins.
    const Analysis& chosen = st.signal != "neutral" ? st : sm;
    out.signal = chosen.signal;
    out.confidence = chosen.strength;
    out.description = "⚠️ SINAL MODERADO: " + chosen.description;
  } else {
    // Signal stays "neutral" and confidence stays 0.
    out.description = fmt::format("⏳ Aguardando: Stochastic={}, SMA={}", st.signal, sm.signal);
  }
  return out;
}

// The bot argument is ignored; the log lines go to whatever bot the strategy context holds.
Direction apply_stochastic_sma_strategy_fixed(std::span<const CandleRecord> velas, std::string_view ativo,
                                              const std::shared_ptr<StrategyBot>& /*bot_instance*/) {
  auto _log_to_interface = [](std::string_view m) { strategy_context()._log_to_interface(m); };
  try {
    StochasticSMAStrategyFixed strategy;
    Combined result = strategy.analyze_combined_signals(velas);
    _log_to_interface(fmt::format("📊 STOCHASTIC+SMA [{}]: {}", ativo, result.description));
    // A neutral result logs only the summary line, with no detail lines.
    if (result.signal == "neutral") return Direction::none;
    _log_to_interface(fmt::format("   🎯 Sinal: {}", upper(result.signal)));
    _log_to_interface(fmt::format("   📈 Confiança: {:.2f}", result.confidence));
    _log_to_interface(
        fmt::format("   📊 Stochastic K: {:.2f}, D: {:.2f}", result.stoch_k.value_or(0), result.stoch_d.value_or(0)));
    _log_to_interface(fmt::format("   📊 SMA 50: {:.5f}", result.sma_value.value_or(0)));
    _log_to_interface(fmt::format("   💰 Preço atual: {:.5f}", result.current_price.value_or(0)));
    if (result.stochastic_analysis && !result.stochastic_analysis->description.empty())
      _log_to_interface(fmt::format("   🔍 Stochastic: {}", result.stochastic_analysis->description));
    if (result.sma_analysis && !result.sma_analysis->description.empty())
      _log_to_interface(fmt::format("   🔍 SMA: {}", result.sma_analysis->description));
    // Reached only after all the detail lines are logged; any other signal string falls through to
    // none.
    if (result.signal == "buy") return Direction::call;
    if (result.signal == "sell") return Direction::put;
  } catch (const std::exception& e) {
    _log_to_interface(fmt::format("❌ STOCHASTIC+SMA [{}]: Erro na análise: {}", ativo, e.what()));
    std::fprintf(stderr, "%s\n", fmt::format("Stochastic+SMA analysis of {} failed: {}", ativo, e.what()).c_str());
  }
  return Direction::none;
}

}  // namespace tarvelo
