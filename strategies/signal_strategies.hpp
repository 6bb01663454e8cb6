#pragma once
// Short signal rules (28, 37, 38, 39, 44, 91, 92) and SEAL (48). None of them
// catches failures: a fault reaches the dispatcher, which reports it. Trace
// records go to the logger "strategies.signal_strategies".
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "strategies/candle_record.hpp"
#include "strategies/direction.hpp"
#include "strategies/named_settings.hpp"

namespace tarvelo {

using SignalCandles = std::span<const CandleRecord>;

// Traded by the signal-list loop; asked through the registry it answers none.
Direction apply_sinais_txt_strategy(SignalCandles velas, std::string_view ativo, std::string_view arquivo_sinais = "",
                                    std::string_view delimitador = ",");
Direction apply_orion_signal_strategy(SignalCandles velas, std::string_view ativo);
Direction apply_general_signal_strategy(SignalCandles velas, std::string_view ativo);
Direction apply_winner_strategy(SignalCandles velas, std::string_view ativo);
// Reads the process clock to keep closed candles only; a candle without a
// closing time throws std::invalid_argument.
Direction apply_indicador_tendencia_strategy(SignalCandles velas, std::string_view ativo);
// Reads the `seal_` settings and `timeframe` from the request's named values.
Direction apply_seal_strategy(SignalCandles velas, std::string_view ativo, const NamedSettings& values);
Direction apply_tropical_vip_strategy(SignalCandles velas, std::string_view ativo);
Direction apply_tropical_sniper_strategy(SignalCandles velas, std::string_view ativo);

// ---- SEAL building blocks ----

// The average at the last candle: avg_type 2 the EMA of all closes, otherwise
// the mean of the last `period` closes; nullopt when the series is shorter.
std::optional<double> _seal_ma_value(SignalCandles velas, std::int64_t period, std::int64_t avg_type);
// Empty entries before `period` - 1, then the seeded EMA; an empty list when
// there are fewer prices than `period`.
std::vector<std::optional<double>> _seal_ema_series(std::span<const double> prices, std::int64_t period);

struct SealMacdPoint {
  double macd = 0.0;
  double signal = 0.0;
  double histogram = 0.0;
};
struct SealMacd {
  SealMacdPoint previous;
  SealMacdPoint last;
};
// Only for ma_avg 2 and at least slow + signal candles.
std::optional<SealMacd> _seal_macd_signal_histo_last_two(SignalCandles velas, std::int64_t ma_fast_period,
                                                         std::int64_t ma_slow_period, std::int64_t signal_period,
                                                         std::int64_t ma_avg);

bool _seal_bullish_engulfing(double c0, double o0, double c1, double o1);
bool _seal_bearish_engulfing(double c0, double o0, double c1, double o1);

struct SealBar {
  double open = 0.0;
  double close = 0.0;
};
// Three bars of filter/timeframe candles each, counted back from the last
// candle, oldest first; nullopt when they cannot be made.
std::optional<std::vector<SealBar>> _seal_aggregate_bars(SignalCandles velas, std::int64_t timeframe_sec,
                                                         std::int64_t filter_resolution_sec);

}  // namespace tarvelo
