#pragma once
// Strategy 42: the SMA 6/13 crossing, a smoothed balance of power and the
// Parabolic SAR vote; two agreeing and none against propose a trade, which
// must then pass RSI and ATR quality filters and a least confidence.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "strategies/candle_record.hpp"
#include "strategies/direction.hpp"
#include "strategies/indicators.hpp"

namespace tarvelo {

struct AnalysisRecord {
  std::string signal = "neutral";  // "buy", "sell" or "neutral"
  double strength = 0.0;
  std::string description;
};

struct CombinedRecord {
  std::string signal = "neutral";
  double confidence = 0.0;
  std::string description;
  std::optional<AnalysisRecord> sma_analysis;
  std::optional<AnalysisRecord> bop_analysis;
  std::optional<AnalysisRecord> psar_analysis;
  // Values at the last candle (NaN shown as 0); absent when the series was too short.
  std::optional<double> sma_6, sma_13, bop_value, psar_value, current_price;
};

class MultiIndicatorStrategyImproved {
 public:
  using Series = std::vector<double>;
  using Span = std::span<const double>;

  explicit MultiIndicatorStrategyImproved(int sma_6_period = 6, int sma_13_period = 13, int bop_period = 6,
                                          double psar_acceleration = 0.02, double psar_maximum = 0.2,
                                          int rsi_period = 14, int atr_period = 14);

  int sma_6_period, sma_13_period, bop_period;
  double psar_acceleration, psar_maximum;
  int rsi_period, atr_period;
  double min_confidence = 30.0;
  double min_volatility = 0.0001;
  double max_rsi_overbought = 75;
  double min_rsi_oversold = 25;

  Series calculate_sma(Span close, int period) const;
  // Smoothed balance of power: EMA over 3 of the defined values of the EMA
  // over `bop_period` of the raw (close - open) / (high - low).
  Series calculate_balance_of_power(Span open_prices, Span high, Span low, Span close) const;
  // SAR series and a "BULL"/"BEAR" mark per candle.
  std::pair<Series, std::vector<std::string>> calculate_parabolic_sar(Span high, Span low) const;
  Series calculate_rsi(Span close) const;
  Series calculate_atr(Span high, Span low, Span close) const;

  AnalysisRecord analyze_sma_signals(Span close, Span sma_6, Span sma_13) const;
  AnalysisRecord analyze_bop_signals(Span bop_values) const;
  AnalysisRecord analyze_psar_signals(Span close, Span sar_values, std::span<const std::string> psar_signals) const;
  // (passed, reason) for a proposed "buy" or "sell".
  std::pair<bool, std::string> apply_quality_filters(Span close, Span rsi_values, Span atr_values,
                                                     std::string_view signal) const;
  // Steps after the three analyses: the vote, the filters and the confidence.
  CombinedRecord combine(const AnalysisRecord& sma, const AnalysisRecord& bop, const AnalysisRecord& psar, Span close,
                         Span rsi_values, Span atr_values) const;
  CombinedRecord analyze_combined_signals(CandleSpan candles) const;
};

Direction apply_multi_indicator_strategy_improved(CandleSpan velas, std::string_view ativo);

}  // namespace tarvelo
