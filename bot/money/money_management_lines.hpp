#pragma once
// Console and dashboard lines of the money managements and the bookings.
// Internal to the bot's money-management units.
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "bot/core/bot_core.hpp"
#include "broker_client/broker_facade.hpp"
#include "foundation/currency.hpp"
#include "foundation/dashboard.hpp"
#include "foundation/terminal.hpp"

namespace tarvelo::money_lines {

inline bool dashboard_active(const BotCore& bot) { return bot.modo_moderno && bot.interface_moderna != nullptr; }

// Shown: the dashboard's log when it is active, else the console, there in
// `colour` when one is given.
inline void show(BotCore& bot, const std::string& text, std::string_view colour = {}) {
  if (dashboard_active(bot)) {
    bot.interface_moderna->add_log(text);
  } else if (!colour.empty()) {
    bot.print(std::string(colour) + text);
  } else {
    bot.print(text);
  }
}

inline std::string sym(const std::string& symbol, const std::string& text) { return symbol + " " + text; }

inline std::string two(double v) { return fmt::format("{:.2f}", v); }

// The account currency's symbol of the money managements (short table).
inline std::string short_symbol() {
  auto api = broker::current_facade();
  if (!api) return "$";
  return currency_symbol_from(CurrencyTable::Short, [&] { return api->get_currency(); });
}

// The facade's balance; none without a facade, on none or on an error.
inline std::optional<double> read_balance() {
  try {
    if (auto api = broker::current_facade()) {
      auto b = api->get_balance();
      if (b && std::isfinite(*b)) return b;
    }
  } catch (...) {
  }
  return std::nullopt;
}

// The facade's balance; none without a facade or when it answers none.
// An error of the read is thrown.
inline std::optional<double> read_balance_or_throw() {
  auto api = broker::current_facade();
  if (!api) return std::nullopt;
  auto b = api->get_balance();
  if (b && !std::isfinite(*b)) return std::nullopt;
  return b;
}

}  // namespace tarvelo::money_lines
