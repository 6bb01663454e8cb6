// The bot's console presentation: the dashboard and its log binding, the
// tournament position, amounts as shown and the initial configuration table.
#include "bot/console/bot_presentation.hpp"

#include <fmt/format.h>

#include "bot/console/presentation.hpp"
#include "bot/core/bounded_call.hpp"
#include "bot/core/text.hpp"
#include "foundation/currency.hpp"
#include "foundation/dashboard.hpp"
#include "foundation/i18n.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/symbols.hpp"
#include "records/telegram_manager.hpp"
#include "strategies/strategy_context.hpp"

namespace tarvelo {

using interrupt::UserInterrupt;

// Builds the dashboard and binds logs to it. In cloud mode the session store marks the session
// ready and supplies the start time, and getters that re-read start and duration later. Any store
// failure clears all three, leaving the dashboard without a session clock.
void BotPresentation::ativar_interface_moderna() {
  modo_moderno = true;
  std::optional<LocalDateTime> start;
  ModernTradingInterface::StartGetter start_getter;
  ModernTradingInterface::DurationGetter duration_getter;
  if (modo_cloud && session_manager_db) {
    try {
      auto store = session_manager_db;
      store->mark_session_ready();
      start = store->get_session_start_time();
      (void)store->get_session_duration_secs();
      start_getter = [store] { return store->get_session_start_time(); };
      duration_getter = [store] { return store->get_session_duration_secs(); };
    } catch (...) {
      start.reset();
      start_getter = {};
      duration_getter = {};
    }
  }
  DashboardSetup setup;
  setup.out = env_.out;
  interface_moderna = std::make_shared<ModernTradingInterface>(15, start, start_getter, duration_getter, setup);
  // The dashboard must exist before the log redirect, which returns early without it.
  _registrar_bot_instance();
  _setup_logging_redirect();

  if (saldo_inicial == 0) saldo_inicial = 1000.0;
  _atualizar_saldo_atual();
  if (modo_cloud && session_manager_db) {
    try {
      // Non-positive balances are passed to the store as absent values rather than as zero; a
      // store failure here is ignored.
      session_manager_db->atualizar_saldos(saldo_inicial > 0 ? std::optional<double>(saldo_inicial) : std::nullopt,
                                           saldo_atual > 0 ? std::optional<double>(saldo_atual) : std::nullopt);
    } catch (...) {
    }
  }
  interface_moderna->add_log("🚀 Interface moderna ativada");
  interface_moderna->add_log("⏳ Aguardando configuração...");
  if (telegram_manager) {
    if (telegram_manager->telegram_enabled()) {
      interface_moderna->add_log(
          fmt::format("📱 {} (chat_id: {})", t("telegram_notifications_enabled"), telegram_manager->telegram_chat_id));
    }
    if (telegram_manager->signal_enabled()) {
      interface_moderna->add_log(
          fmt::format("📡 {} (channel: {})", t("telegram_signal_mode_enabled"), telegram_manager->signal_channel));
    }
  }
  // The tournament position is looked up only for tournament accounts, with the type compared
  // case-insensitively.
  if (upper_ascii(account_type) == "TOURNAMENT") _atualizar_posicao_torneio();

  if (!broker.empty() && !account_type.empty()) {
    try {
      std::string expiry;
      if (modo_cloud && session_manager_db) expiry = session_manager_db->expiration_time();
      // Expiry comes from the cloud session first, then from the configured timeframe (60 when
      // unset), and is M1 when both give an empty label.
      if (expiry.empty()) expiry = expiry_label(config_manager->get_int("ESTRATEGIA", "timeframe", 60));
      if (expiry.empty()) expiry = "M1";
      std::string number_text = config_manager->get("ESTRATEGIA", "estrategia", ConfigValue("0"))->to_text();
      int number = 0;
      // Only all-digit texts shorter than 9 characters are converted, so stoi cannot overflow:
      // "12" gives 12, while "-1", "" or "3a" leave strategy 0.
      if (!number_text.empty() &&
          number_text.find_first_not_of("0123456789") == std::string::npos && number_text.size() < 9) {
        number = std::stoi(number_text);
      }
      std::string name;
      // A failed name lookup leaves the strategy name empty instead of dropping the whole update.
      try {
        name = strategy_display_name(number);
      } catch (...) {
      }
      BotDataUpdate u;
      u.broker = broker;
      u.account_type = account_type;
      u.balance = saldo_atual;
      u.currency = cifrao.empty() ? "R$" : cifrao;
      u.strategy = name;
      u.expiration_time = expiry;
      interface_moderna->update_bot_data(u);
    } catch (const std::exception& e) {
      // Outside cloud mode a failed update is silent.
      if (modo_cloud) {
        print(fmt::format("{} Não foi possível preencher expiration_time na interface: {}", ASCII_SYMBOLS::WARNING, e.what()));
      }
    }
  }
}

void BotPresentation::_setup_logging_redirect() {
  if (!interface_moderna) return;
  auto dashboard = interface_moderna;
  // The forwarder captures its own reference to the dashboard. forwarder_keepalive_ holds the
  // forwarder for as long as this object keeps it.
  auto forwarder = std::make_shared<DashboardForwarder>([dashboard](const std::string& line) { dashboard->add_log(line); });
  dashboard_handlers_ = setup_dashboard_logging(forwarder);
  forwarder_keepalive_ = forwarder;
}

void BotPresentation::_atualizar_posicao_torneio() {
  if (!interface_moderna || !broker::current_facade()) return;
  // The base _obter_posicao_torneio always returns nullopt, so the position changes only when an
  // override reports one.
  if (auto pos = _obter_posicao_torneio()) interface_moderna->tournament_position = *pos;
}

void BotPresentation::exibir_configuracao_inicial() {
  double balance = 1000.0;
  try {
    if (auto api = broker::current_facade()) {
      // The balance read is bounded by balance_probe_timeout; a timeout, a failure or an empty
      // balance all leave the shown 1000.0.
      auto r = run_bounded<std::optional<double>>([api] { return api->get_balance(); }, env_.timings.balance_probe_timeout);
      if (r.ok() && *r.value) balance = **r.value;
    }
  } catch (const UserInterrupt&) {
    // Ctrl+C during the probe still reaches the caller; every other failure only resets the
    // figure.
    throw;
  } catch (...) {
    balance = 1000.0;
  }
  ConfigurationTableInput input;
  input.conta = trading_parameters().read([](const TradingParameters& tp) { return tp.conta; });
  input.balance = balance;
  input.hide_amounts = hide_amounts;
  input.format_currency = [this](double v) { return _format_currency(v); };
  input.strategy_name = [this](int n) { return strategy_display_name(n); };
  try {
    // When the summary cannot be read, the table is built without it.
    input.management_summary = _obter_info_telegram().gerenciamento;
  } catch (...) {
  }
  auto rows = configuration_rows(*config_manager, input);
  write_out(render_table(t("initial_configuration"), t("configuration"), t("value"), rows) + "\n");
}

// Overridable; the base class reports no position.
std::optional<int> BotPresentation::_obter_posicao_torneio() { return std::nullopt; }

std::string BotPresentation::_format_currency(double amount) {
  // Hidden amounts never show even the currency symbol.
  if (hide_amounts) return "***";
  std::string symbol = "$";
  if (auto api = broker::current_facade()) {
    // Without a current broker facade the symbol stays "$".
    symbol = currency_symbol_from(CurrencyTable::Long, [&] { return api->get_currency(); });
  }
  return format_money(symbol, amount);
}

}  // namespace tarvelo
