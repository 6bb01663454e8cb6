#pragma once
// The strategy registry: numbers, display names and codes of the strategies,
// and the dispatcher that hands an analysis request to the handler of the
// strategy's code. Constant tables only; every instance answers alike.
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "strategies/candle_record.hpp"
#include "strategies/direction.hpp"
#include "strategies/indicators.hpp"
#include "strategies/named_settings.hpp"

namespace tarvelo {

// A handler receives the candles, the asset name and its named values: those
// of its registry row, each from the request or else the row's default (for
// SEAL, the request's values as they are).
using StrategyHandler = std::function<Direction(CandleSpan velas, std::string_view ativo, const NamedSettings& args)>;

class StrategyManager {
 public:
  StrategyManager();
  // Handlers that replace those of the given codes (tests).
  explicit StrategyManager(std::map<std::string, StrategyHandler, std::less<>> handlers);

  // Display name, or "Estratégia Desconhecida" for a number without an entry.
  std::string get_strategy_name(int strategy_num) const;
  // Code, or "unknown" for a number without an entry.
  std::string get_strategy_code(int strategy_num) const;
  // A copy of `strategy_list`: all entries, 0, 91 and 92 included.
  std::map<int, std::string> list_available_strategies() const;
  // Whether the strategy enters on the candle in which it signalled (never).
  bool entry_on_same_candle(int strategy_num) const;

  // The named values the handler of `strategy_num` (after the aliases) gets
  // for this request.
  NamedSettings handler_arguments(int strategy_num, const NamedSettings& request) const;

  // The handler's answer; no signal (after a line on standard output) for a
  // number without a handler or a handler that fails. A user interrupt
  // (interrupt::UserInterrupt) passes through.
  Direction determine_direction(CandleSpan velas, int strategy_num, std::string_view ativo,
                                const NamedSettings& request = {}) const;

  const std::map<int, std::string> strategy_list;
  const std::map<int, std::string> strategy_code;
  static const std::set<int> ENTRADA_MESMA_VELA_STRATEGIES;

  // 69 is dispatched as 91 and 96 as 92; any other number is itself.
  static int resolve_alias(int strategy_num);

 // The handler of a strategy code, or null when none serves it.
  const StrategyHandler* handler_for(std::string_view code) const;

 private:

  std::map<std::string, StrategyHandler, std::less<>> overrides_;
};

}  // namespace tarvelo
