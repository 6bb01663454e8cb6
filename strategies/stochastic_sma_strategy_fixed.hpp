#pragma once
// Strategy 41: a slow stochastic and a 50-period SMA, each giving buy, sell or
// neutral with a strength, combined into one decision. Fixed parameters.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "strategies/candle_record.hpp"
#include "strategies/direction.hpp"

namespace tarvelo {

class StrategyBot;

class StochasticSMAStrategyFixed {
 public:
  // Verdicts are nested: other strategies have records of the same names.
  struct SignalAnalysis {
    std::string signal = "neutral";  // "buy", "sell" or "neutral"
    double strength = 0.0;
    std::string description;
  };

  struct CombinedSignalAnalysis {
    std::string signal = "neutral";
    double confidence = 0.0;
    std::string description;
    std::optional<SignalAnalysis> stochastic_analysis;  // empty when not computed
    std::optional<SignalAnalysis> sma_analysis;
    // Set whenever the indicators were computed; 0 where a line is undefined.
    std::optional<double> stoch_k;
    std::optional<double> stoch_d;
    std::optional<double> sma_value;
    std::optional<double> current_price;
  };

  struct StochasticLines {
    std::vector<double> k;  // NaN where undefined; both empty after a failure
    std::vector<double> d;
  };

  StochasticSMAStrategyFixed(int stoch_k_period = 14, int stoch_d_period = 1, int stoch_smooth_k = 4,
                             int stoch_smooth_d = 80, int stoch_rsi_period = 15, int sma_period = 50);

  StochasticLines calculate_stochastic(std::span<const double> high, std::span<const double> low,
                                       std::span<const double> close) const;
  std::vector<double> calculate_sma(std::span<const double> close) const;
  SignalAnalysis analyze_stochastic_signal(std::span<const double> k_values, std::span<const double> d_values) const;
  SignalAnalysis analyze_sma_signal(std::span<const double> close, std::span<const double> sma_values) const;
  CombinedSignalAnalysis analyze_combined_signals(std::span<const CandleRecord> candles) const;

  int stoch_k_period;
  int stoch_d_period;  // not used by any computation
  int stoch_smooth_k;
  int stoch_smooth_d;
  int stoch_rsi_period;  // not used by any computation
  int sma_period;
};

// Lines go to the dashboard's log while it is active, else to standard output.
Direction apply_stochastic_sma_strategy_fixed(std::span<const CandleRecord> velas, std::string_view ativo,
                                              const std::shared_ptr<StrategyBot>& bot_instance = nullptr);

}  // namespace tarvelo
