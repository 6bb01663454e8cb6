#pragma once
// Strategy 45: a fast/slow SMA difference crossing its weighted signal line on
// closed candles, with settings from the section VELTHAR. One object per
// parameter set lives for the whole process and signals at most once per
// closed candle (for every asset analysed with that set).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "strategies/candle_record.hpp"
#include "strategies/direction.hpp"
#include "strategies/named_settings.hpp"
#include "strategies/pattern_strategies.hpp"
#include "strategies/strategy_context.hpp"

namespace tarvelo {

struct VeltharSignals {
  bool buy_signal = false;
  bool sell_signal = false;
  std::optional<double> resistance;
  std::optional<double> support;
  // As long as the closed candles, NaN where undefined; all empty when there
  // are too few candles.
  std::vector<double> ma_fast;
  std::vector<double> ma_slow;
  std::vector<double> buffer1;
  std::vector<double> buffer2;
};

class VeltharStrategy {
 public:
  VeltharStrategy(int ma_fast_period = 1, int ma_slow_period = 34, int signal_period = 5,
                  std::string ma_value = "close", int sr_timeframe = 15, int sr_candles_count = 1);

  // Period below 1 throws std::invalid_argument.
  std::vector<double> sma(std::span<const double> data, int period) const;
  std::vector<double> wma(std::span<const double> data, int period) const;
  std::vector<double> get_source_data(std::span<const CandleRecord> candles) const;
  // (resistance, support) of the last sr_candles_count candles.
  std::pair<std::optional<double>, std::optional<double>> get_support_resistance_levels(
      std::span<const CandleRecord> candles_sr) const;
  std::optional<Candles> fetch_sr_candles(std::string_view ativo,
                                          const std::shared_ptr<StrategyBroker>& api_instance,
                                          int current_timeframe);
  VeltharSignals calculate_signals(std::span<const CandleRecord> candles,
                                   const std::optional<Candles>& candles_sr = std::nullopt);
  // current_timeframe in minutes.
  Direction get_signal(std::span<const CandleRecord> candles, std::string_view ativo,
                       const std::shared_ptr<StrategyBroker>& api_instance = nullptr,
                       int current_timeframe = 1);

  int ma_fast_period;
  int ma_slow_period;
  int signal_period;
  std::string ma_value;
  int sr_timeframe;  // minutes
  int sr_candles_count;

 private:
  std::map<std::string, Candles> _sr_candles_cache;
  double _sr_cache_timestamp = 0.0;
  double _sr_cache_ttl = 60.0;
  std::optional<std::int64_t> _last_signal_candle_timestamp;
};

// Settings from the bot's VELTHAR section when the bot has a configuration
// source, else from `values` (ma_fast_period ... sr_candles_count), with the
// defaults 1, 34, 5, "close", 15, 1.
Direction apply_velthar_strategy(std::span<const CandleRecord> velas, std::string_view ativo,
                                 const std::shared_ptr<StrategyBot>& bot_instance = nullptr,
                                 const NamedSettings& values = {});

}  // namespace tarvelo
