/*
 * Turns a candle series into a call, a put or no trade. It builds SMA 6/13, a doubly smoothed
 * balance of power, a Parabolic SAR with a mark per candle, RSI and ATR through the TA-Lib kernel,
 * and three of these feed one analysis each. analyze_combined_signals extracts the four price
 * columns, builds every series and hands the three AnalysisRecords, with the RSI and ATR series,
 * to combine. combine asks for two agreeing votes and none against, then the quality filters, then
 * a mean strength of at least min_confidence. The free function runs a default-configured
 * analyser, logs the outcome to the interface and maps "buy"/"sell" to call/put.
 */
#include "strategies/multi_indicator_strategy_improved.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>

#include "strategies/strategy_context.hpp"
#include "strategies/talib_kernel.hpp"

namespace tarvelo {
namespace {

bool nan(double v) { return std::isnan(v); }
// Display value for the CombinedRecord fields: a NaN from an indicator's warm-up reads as 0.
double shown(double v) { return nan(v) ? 0.0 : v; }

// Each byte is passed as unsigned char because std::toupper takes only values representable as
// unsigned char. Here it only converts the "buy"/"sell" signals.
std::string upper(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// Strength 0 means a neutral analysis still pulls down the three-way mean in combine.
AnalysisRecord neutral(std::string description) { return {"neutral", 0.0, std::move(description)}; }

// A NaN field throws, naming the field. From analyze_combined_signals this reaches
// apply_multi_indicator_strategy_improved, which logs it and returns no trade.
double price(double v, std::string_view field) {
  if (nan(v)) throw std::invalid_argument(fmt::format("candle without '{}'", field));
  return v;
}

}  // namespace

// Only stores the periods and SAR parameters as given. The thresholds (min_confidence, RSI bounds,
// min_volatility) keep the defaults set in the class.
MultiIndicatorStrategyImproved::MultiIndicatorStrategyImproved(int sma_6_period_, int sma_13_period_, int bop_period_,
                                                               double psar_acceleration_, double psar_maximum_,
                                                               int rsi_period_, int atr_period_)
    : sma_6_period(sma_6_period_),
      sma_13_period(sma_13_period_),
      bop_period(bop_period_),
      psar_acceleration(psar_acceleration_),
      psar_maximum(psar_maximum_),
      rsi_period(rsi_period_),
      atr_period(atr_period_) {}

MultiIndicatorStrategyImproved::Series MultiIndicatorStrategyImproved::calculate_sma(Span close, int period) const {
  return talib::SMA(close, period);
}

MultiIndicatorStrategyImproved::Series MultiIndicatorStrategyImproved::calculate_balance_of_power(
    Span open_prices, Span high, Span low, Span close) const {
  // Raw balance of power per candle. For example open 1.0, close 1.2, high 1.3 and low 0.9 give
  // 0.2 / 0.4 = 0.5.
  Series raw(close.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    double range = high[i] - low[i];
    // A flat candle (high == low) would divide by zero. The tiny range keeps the ratio finite, and
    // it is 0 when close equals open.
    if (range == 0) range = 0.0000000001;
    raw[i] = (close[i] - open_prices[i]) / range;
  }
  // Every NaN the first EMA returns is dropped before the 3-period EMA. The result can therefore
  // be shorter than the candle series, and only its tail lines up with the last candles.
  const Series first = talib::EMA(raw, bop_period);
  Series defined;
  defined.reserve(first.size());
  for (double v : first)
    if (!nan(v)) defined.push_back(v);
  // An empty result makes analyze_bop_signals report insufficient data and bop_value read 0.
  if (defined.empty()) return defined;
  return talib::EMA(defined, 3);
}

std::pair<MultiIndicatorStrategyImproved::Series, std::vector<std::string>>
MultiIndicatorStrategyImproved::calculate_parabolic_sar(Span high, Span low) const {
  Series sar = talib::SAR(high, low, psar_acceleration, psar_maximum);
  std::vector<std::string> marks;
  marks.reserve(sar.size());
  // A mark is BULL when the SAR is below that candle's high. A NaN SAR compares false and is
  // marked BEAR.
  for (std::size_t i = 0; i < sar.size(); ++i) marks.emplace_back(sar[i] < high[i] ? "BULL" : "BEAR");
  return {std::move(sar), std::move(marks)};
}

MultiIndicatorStrategyImproved::Series MultiIndicatorStrategyImproved::calculate_rsi(Span close) const {
  return talib::RSI(close, rsi_period);
}

MultiIndicatorStrategyImproved::Series MultiIndicatorStrategyImproved::calculate_atr(Span high, Span low,
                                                                                     Span close) const {
  return talib::ATR(high, low, close, atr_period);
}

AnalysisRecord MultiIndicatorStrategyImproved::analyze_sma_signals(Span close, Span sma_6, Span sma_13) const {
  // Three values are required although only the last two of each series are read.
  if (close.size() < 3 || sma_6.size() < 3 || sma_13.size() < 3) return neutral("Dados insuficientes");
  const double c = close.back();
  const double p = close[close.size() - 2];
  const double fast = sma_6.back();
  const double slow = sma_13.back();
  const double fast_p = sma_6[sma_6.size() - 2];
  const double slow_p = sma_13[sma_13.size() - 2];
  // A previous close of 0 cannot scale the move: treated like a missing value.
  if (nan(c) || nan(fast) || nan(slow) || nan(p) || p == 0) return neutral("Valores inválidos");
  // The relative move must reach 0.01%. For example p = 1.1000 and c = 1.10005 give about
  // 0.0000455, which is neutral.
  if (std::fabs(c - p) / p < 0.0001) return neutral("Movimento insuficiente");
  // Percentage gap between the averages. For example fast 1.1010 and slow 1.1005 give about 0.045.
  // It stays small at usual prices, so it adds little to the confidence mean.
  const double strength = std::fabs(fast - slow) / slow * 100;
  // The fast average must go from below to at-or-above the slow one between the last two points,
  // with the close above the slow one. For example fast_p 1.0990 < slow_p 1.1000, fast 1.1010 >=
  // slow 1.1005 and close 1.1020.
  if (fast_p < slow_p && fast >= slow && c > slow)
    return {"buy", strength,
            fmt::format("SMA: SMA 6 cruza SMA 13 de baixo para cima (SMA6={:.5f}, SMA13={:.5f})", fast, slow)};
  if (fast_p > slow_p && fast <= slow && c < slow)
    return {"sell", strength,
            fmt::format("SMA: SMA 6 cruza SMA 13 de cima para baixo (SMA6={:.5f}, SMA13={:.5f})", fast, slow)};
  return neutral("SMA sem cruzamento significativo");
}

AnalysisRecord MultiIndicatorStrategyImproved::analyze_bop_signals(Span bop_values) const {
  if (bop_values.size() < 5) return neutral("Dados insuficientes");
  const double b = bop_values.back();
  if (nan(b)) return neutral("Valores inválidos");
  // The last three values include b itself. A NaN among the other two counts as neither above nor
  // below.
  const auto last3 = bop_values.last(3);
  const auto above = std::count_if(last3.begin(), last3.end(), [](double v) { return v > 0; });
  const auto below = std::count_if(last3.begin(), last3.end(), [](double v) { return v < 0; });
  // Strength is |b| × 100, so b = 0.25 gives 25.
  if (b > 0.1 && above >= 2) return {"buy", std::fabs(b) * 100, fmt::format("BOP: Forte sinal de alta (BOP={:.4f})", b)};
  if (b < -0.1 && below >= 2)
    return {"sell", std::fabs(b) * 100, fmt::format("BOP: Forte sinal de baixa (BOP={:.4f})", b)};
  return neutral("BOP sem força suficiente");
}

AnalysisRecord MultiIndicatorStrategyImproved::analyze_psar_signals(Span close, Span sar_values,
                                                                    std::span<const std::string> psar_signals) const {
  if (close.size() < 6 || sar_values.size() < 6 || psar_signals.size() < 6) return neutral("Dados insuficientes");
  const double c = close.back();
  const double s = sar_values.back();
  if (nan(c) || nan(s)) return neutral("Valores inválidos");
  const auto last6 = psar_signals.last(6);
  // The marks are counted anywhere among the last six, including the last candle. Five of six is
  // therefore enough, and the strength comes out as 50 or 60.
  const auto bull = std::count(last6.begin(), last6.end(), "BULL");
  const auto bear = std::count(last6.begin(), last6.end(), "BEAR");
  if (s < c && bull >= 5)
    return {"buy", static_cast<double>(bull) * 10,
            fmt::format("PSAR: {} marcas de alta consecutivas (SAR={:.5f} < Preço={:.5f})", bull, s, c)};
  if (s > c && bear >= 5)
    return {"sell", static_cast<double>(bear) * 10,
            fmt::format("PSAR: {} marcas de baixa consecutivas (SAR={:.5f} > Preço={:.5f})", bear, s, c)};
  return neutral("PSAR sem sinal forte (menos de 5 marcas)");
}

std::pair<bool, std::string> MultiIndicatorStrategyImproved::apply_quality_filters(Span close, Span rsi_values,
                                                                                   Span atr_values,
                                                                                   std::string_view signal) const {
  if (close.size() < 2 || rsi_values.size() < 2 || atr_values.size() < 2)
    return {false, "Dados insuficientes para filtros"};
  const double r = rsi_values.back();
  const double a = atr_values.back();
  const double c = close.back();
  if (nan(r) || nan(a) || nan(c)) return {false, "Valores inválidos nos filtros"};
  // The checks run in order: outer RSI bounds, then volatility, then the inner RSI bounds. A buy
  // passes only with RSI in [30, 75] and a sell only with RSI in [25, 70]. ATR is in price units
  // and is compared with min_volatility.
  if (signal == "buy" && r > max_rsi_overbought) return {false, fmt::format("RSI sobrecompra: {:.2f}", r)};
  if (signal == "sell" && r < min_rsi_oversold) return {false, fmt::format("RSI sobrevenda: {:.2f}", r)};
  if (a < min_volatility) return {false, fmt::format("Volatilidade insuficiente: {:.6f}", a)};
  if (signal == "buy" && r < 30) return {false, fmt::format("RSI muito baixo para compra: {:.2f}", r)};
  if (signal == "sell" && r > 70) return {false, fmt::format("RSI muito alto para venda: {:.2f}", r)};
  return {true, "Filtros aprovados"};
}

CombinedRecord MultiIndicatorStrategyImproved::combine(const AnalysisRecord& sma, const AnalysisRecord& bop,
                                                       const AnalysisRecord& psar, Span close, Span rsi_values,
                                                       Span atr_values) const {
  CombinedRecord out;
  out.sma_analysis = sma;
  out.bop_analysis = bop;
  out.psar_analysis = psar;
  int buys = 0;
  int sells = 0;
  // With exactly three analyses, the vote below proposes a side for 2 or 3 votes on it and none on
  // the other. One buy and one sell give no proposal.
  for (const auto* a : {&sma, &bop, &psar}) {
    buys += a->signal == "buy";
    sells += a->signal == "sell";
  }
  std::string proposal;
  if (buys >= 2 && sells == 0) proposal = "buy";
  if (sells >= 2 && buys == 0) proposal = "sell";
  if (proposal.empty()) {
    out.description = fmt::format("⏳ SMA={}, BOP={}, PSAR={}", sma.signal, bop.signal, psar.signal);
    return out;
  }
  // The filters run before the confidence. A rejected proposal keeps confidence at 0 and signal
  // "neutral".
  auto [passed, reason] = apply_quality_filters(close, rsi_values, atr_values, proposal);
  if (!passed) {
    out.description = "❌ FILTROS REJEITARAM: " + reason;
    return out;
  }
  // The mean covers all three strengths, neutral zeros included. SMA buy 0.05, BOP buy 40 and PSAR
  // neutral 0 give 13.35, which is rejected. With a PSAR buy of 60 the mean is 33.35, which passes
  // the default 30.
  const double confidence = (sma.strength + bop.strength + psar.strength) / 3;
  if (confidence < min_confidence) {
    out.confidence = confidence;
    out.description = fmt::format("❌ CONFIANÇA INSUFICIENTE: {:.2f} < {:.1f}", confidence, min_confidence);
    return out;
  }
  out.signal = proposal;
  out.confidence = confidence;
  out.description = "✅ SINAL " + upper(proposal) + " CONFIRMADO";
  return out;
}

CombinedRecord MultiIndicatorStrategyImproved::analyze_combined_signals(CandleSpan candles) const {
  // With the defaults this is 14 + 10 = 24 candles. bop_period and atr_period are not part of the
  // minimum.
  const std::size_t needed = static_cast<std::size_t>(std::max({sma_13_period, sma_6_period, rsi_period})) + 10;
  if (candles.size() < needed) {
    CombinedRecord out;
    out.description = "Dados insuficientes para análise";
    return out;
  }
  Series open, high, low, close;
  open.reserve(candles.size());
  high.reserve(candles.size());
  low.reserve(candles.size());
  close.reserve(candles.size());
  // A single NaN price anywhere fails the whole analysis through price().
  for (const auto& c : candles) {
    open.push_back(price(c.open, "open"));
    high.push_back(price(c.max, "max"));
    low.push_back(price(c.min, "min"));
    close.push_back(price(c.close, "close"));
  }
  const Series sma6 = calculate_sma(close, sma_6_period);
  const Series sma13 = calculate_sma(close, sma_13_period);
  const Series bop = calculate_balance_of_power(open, high, low, close);
  const auto [sar, marks] = calculate_parabolic_sar(high, low);
  const Series rsi = calculate_rsi(close);
  const Series atr = calculate_atr(high, low, close);

  CombinedRecord out = combine(analyze_sma_signals(close, sma6, sma13), analyze_bop_signals(bop),
                               analyze_psar_signals(close, sar, marks), close, rsi, atr);
  out.sma_6 = shown(sma6.back());
  out.sma_13 = shown(sma13.back());
  // The BOP series is checked for emptiness because calculate_balance_of_power can return none.
  out.bop_value = bop.empty() ? 0.0 : shown(bop.back());
  out.psar_value = shown(sar.back());
  // The close was validated by price(), so it needs no NaN mapping.
  out.current_price = close.back();
  return out;
}

Direction apply_multi_indicator_strategy_improved(CandleSpan velas, std::string_view) {
  // The analysis has no computation of its own without TA-Lib: the request fails.
  if (!talib::available()) throw std::runtime_error("TA-Lib indisponível para o Multi-Indicator");
  // The asset argument is not read.
  const StrategyContext& context = strategy_context();
  try {
    // Default construction, so every period and threshold is the class default.
    const MultiIndicatorStrategyImproved analyser;
    const CombinedRecord r = analyser.analyze_combined_signals(velas);
    context._log_to_interface("📊 MULTI-INDICATOR: " + r.description);
    // A neutral result logs only its description line.
    if (r.signal == "neutral") return Direction::none;
    context._log_to_interface("   🎯 Sinal: " + upper(r.signal));
    context._log_to_interface(fmt::format("   📈 Confiança: {:.2f}", r.confidence));
    context._log_to_interface(
        fmt::format("   📊 SMA 6: {:.5f}, SMA 13: {:.5f}", r.sma_6.value_or(0), r.sma_13.value_or(0)));
    context._log_to_interface(
        fmt::format("   📊 BOP: {:.4f}, PSAR: {:.5f}", r.bop_value.value_or(0), r.psar_value.value_or(0)));
    context._log_to_interface(fmt::format("   💰 Preço atual: {:.5f}", r.current_price.value_or(0)));
    return r.signal == "buy" ? Direction::call : Direction::put;
  } catch (const std::exception& e) {
    context._log_to_interface(fmt::format("❌ MULTI-INDICATOR: Erro na análise: {}", e.what()));
    std::fprintf(stderr, "MULTI-INDICATOR: %s\n", e.what());
    return Direction::none;
  }
}

}  // namespace tarvelo
