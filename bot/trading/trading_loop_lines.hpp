#pragma once
// How the engine's lines reach the user: "shown" goes to the dashboard's log
// while it is active and to the console otherwise; "printed" always goes to
// the console; "printed and logged" goes to the console and, with the
// dashboard active, also to its log behind a prefix.
#include <ctime>
#include <string>
#include <vector>

#include "bot/core/bot_core.hpp"
#include "foundation/clock.hpp"
#include "foundation/config_source.hpp"
#include "foundation/dashboard.hpp"

namespace tarvelo::engine_lines {

inline bool dashboard(const BotCore& bot) { return bot.modo_moderno && bot.interface_moderna != nullptr; }

inline void show(BotCore& bot, const std::string& line) { bot.emit_line(line); }

inline void dashboard_only(BotCore& bot, const std::string& line) {
  if (dashboard(bot)) bot.interface_moderna->add_log(line);
}

inline void printed_and_logged(BotCore& bot, const std::string& console_line, const std::string& dashboard_line) {
  bot.print(console_line);
  if (dashboard(bot)) bot.interface_moderna->add_log(dashboard_line);
}

inline std::string join(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : sep) + i;
  return out;
}

// An epoch as local time text (strftime pattern).
inline std::string format_local(double epoch, const char* pattern) {
  const std::tm tm = clock().local_time(static_cast<std::time_t>(epoch));
  char buf[64];
  std::strftime(buf, sizeof buf, pattern, &tm);
  return buf;
}

inline std::vector<std::string> confluences_of(const BotCore& bot) {
  return bot.config_manager ? bot.config_manager->get_strategy_config().confluencias : std::vector<std::string>{};
}

inline void set_operation(BotCore& bot, std::optional<std::string> text) {
  if (!dashboard(bot)) return;
  bot.interface_moderna->current_operation = std::move(text);
  bot.interface_moderna->draw_interface();
}

}  // namespace tarvelo::engine_lines

namespace tarvelo {
// One candle read at a time through the facade (see asset_choice.cpp).
std::optional<Candles> engine_read_candles(const std::shared_ptr<broker::BrokerFacade>& api, const std::string& ativo,
                                           int timeframe, int count, double end_time);
}  // namespace tarvelo
