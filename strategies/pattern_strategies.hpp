#pragma once
// Candle-pattern and clock-window strategies (15 to 27, 29, 30, 32 to 36 and
// 40) and the helpers they share with the composite strategies. Each entry
// takes the candle series (oldest first, the forming candle last) and the
// asset name and answers a Direction. Trace and error records go to the logger
// "strategies.pattern_strategies". What they read of the running bot (broker
// clock, candle download, timeframe, dashboard log) comes through
// strategy_context().
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "strategies/candle_record.hpp"
#include "strategies/direction.hpp"
#include "strategies/strategy_context.hpp"

namespace tarvelo {

using PatternCandles = std::span<const CandleRecord>;

// "green" (close above open), "red" (below) or "doji" (exactly equal).
std::string_view get_candle_color(const CandleRecord& candle);

// One line on standard output, flushed.
void print_strategy_line(std::string_view text);

Direction apply_garra_strategy(PatternCandles velas, std::string_view ativo);
Direction apply_hx5_strategy(PatternCandles velas, std::string_view ativo);
Direction apply_d21_strategy(PatternCandles velas, std::string_view ativo);
Direction apply_milhao_maioria_strategy(PatternCandles velas, std::string_view ativo);
Direction apply_milhao_minoria_strategy(PatternCandles velas, std::string_view ativo);
// mhi_type "minoria" or "maioria"; mhi_entry 1 to 3; exp the candle size in
// minutes (1, 5 or 15). Reads the local clock.
Direction apply_mhi_strategy(PatternCandles velas, std::string_view ativo, std::string_view mhi_type = "minoria",
                             std::int64_t mhi_entry = 1, std::int64_t exp = 1);
// Blocks up to 44 s (through the process clock) and downloads candles itself.
Direction apply_padrao_23_strategy(PatternCandles velas, std::string_view ativo);
Direction apply_melhor_de_4_strategy(PatternCandles velas, std::string_view ativo);

Direction apply_sexta_vela_strategy(PatternCandles velas, std::string_view ativo);
Direction apply_padrao_1x3_strategy(PatternCandles velas, std::string_view ativo);
Direction apply_r7_strategy(PatternCandles velas, std::string_view ativo);
Direction apply_chinese_strategy(PatternCandles velas, std::string_view ativo, std::int64_t chinesa_periodo = 12,
                                 std::int64_t chinesa_sma_a = 2, std::int64_t chinesa_sma_b = 30,
                                 std::int64_t chinesa_sma_a_o = 3, std::int64_t chinesa_sma_b_o = 30,
                                 std::int64_t chinesa_ema = 2);
Direction apply_seven_flip_strategy(PatternCandles velas, std::string_view ativo);
Direction apply_tres_mosqueteiros_strategy(PatternCandles velas, std::string_view ativo);
Direction apply_torres_gemeas_strategy(PatternCandles velas, std::string_view ativo);
Direction apply_terceira_vela_strategy(PatternCandles velas, std::string_view ativo);

// Lists as long as the input, empty where the average is not defined. A period
// below 1 throws std::invalid_argument.
std::vector<std::optional<double>> calculate_sma(std::span<const double> values, std::int64_t period);
std::vector<std::optional<double>> calculate_ema(std::span<const double> values, std::int64_t period);

}  // namespace tarvelo
