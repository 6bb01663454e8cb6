// The bot's steps that derive the run's parameters: the three derivations
// (first, after each connection, hot reload), the language and the notice
// values. Each step calls the one implementation directly.
#include "bot/parameters/bot_parameters.hpp"

#include "bot/core/text.hpp"
#include "bot/money/masaniello.hpp"
#include "broker_client/broker_facade.hpp"
#include "foundation/dashboard.hpp"
#include "foundation/interrupt.hpp"
#include "records/telegram_manager.hpp"
#include "strategies/strategy_context.hpp"

namespace tarvelo {

// The dashboard flag is set only when modern mode is on and a modern interface exists. The reload
// derivation uses it to pick the dashboard refresh and strategy line over the plain success
// message. Every line goes through emit_line.
ParameterSink BotParameters::derivation_sink() {
  ParameterSink sink;
  sink.dashboard = modo_moderno && interface_moderna != nullptr;
  sink.write = [this](const std::string& line) { emit_line(line); };
  return sink;
}

// An absent strategy choice becomes the empty string, which makes read_strategy fall back to the
// configured strategy. An empty account type becomes PRACTICE; any other is upper-cased, because
// minimum_stake compares it with REAL and TOURNAMENT. The replay hook is copied only when the
// money management wired one.
DerivationContext BotParameters::derivation_context() {
  DerivationContext ctx;
  ctx.estrategia_escolhida = estrategia_escolhida.value_or("");
  ctx.account_type = account_type.empty() ? std::string("PRACTICE") : upper_ascii(account_type);
  ctx.facade = broker::current_facade();
  ctx.strategy_name = [this](int n) { return strategy_display_name(n); };
  if (replay_resumed_masaniello) ctx.replay_masaniello = replay_resumed_masaniello;
  ctx.percent_basis = base_percentual_retomada;
  return ctx;
}

void BotParameters::apply_strategy_context() {
  // Both values come from one read of the record, so the timeframe and candle count always belong
  // to the same committed record.
  const auto [timeframe, candles] = trading_parameters().read(
      [](const TradingParameters& p) { return std::make_pair(p.timeframe, p.qnt_velas); });
  strategy_context().set_timeframe(timeframe);
  strategy_context().set_qnt_velas(candles);
}

// The first derivation writes through print, not emit_line, and leaves the sink's dashboard flag
// at its default. The derivation commits a new timeframe and candle count, so the strategy context
// has to be refreshed afterwards.
void BotParameters::inicializar_variaveis() {
  ParameterSink sink;
  sink.write = [this](const std::string& line) { print(line); };
  ::tarvelo::inicializar_variaveis(*config_manager, trading_parameters(), *this, derivation_context(), sink);
  apply_strategy_context();
}

bool BotParameters::_reconfigurar_variaveis_dinamicas(double balance) {
  DerivationContext ctx = derivation_context();
  // The post-connection prompt belongs to the first connection of a manual
  // run, on the main thread (a re-creation on a worker never prompts).
  const bool automatic = trading_parameters().read([](const TradingParameters& p) { return p.automatic_mode; });
  // Only the first connection of a run where prompts are allowed counts as first. A re-creation on
  // a worker, or any later connection, does not.
  ctx.first_connection = !first_connection_done_ && prompts_allowed();
  // Once the first connection is done, derive_masaniello keeps an existing plan whose events, wins
  // and mean odds still match, instead of rebuilding it.
  ctx.keep_masaniello_plan = first_connection_done_;
  if (ctx.first_connection && !automatic) ctx.post_connection_dialogue = post_connection_prompt;
  const bool ok = ::tarvelo::_reconfigurar_variaveis_dinamicas(*config_manager, trading_parameters(), *this, ctx,
                                                               derivation_sink(), balance, false);
  // The flag is set even when the derivation refused the stake, so the post-connection prompt is
  // never offered a second time.
  if (ctx.first_connection) first_connection_done_ = true;
  apply_strategy_context();
  return ok;
}

EngineReload BotParameters::verificar_e_recarregar_config() {
  HotReloadHooks hooks;
  // The hook replaces telegram_manager. Its clock asks the current facade on every call and
  // answers none while there is no facade. The chat id is returned only when Telegram is enabled,
  // so the reload logs a line only in that case.
  hooks.rebuild_telegram = [this]() -> std::optional<std::int64_t> {
    telegram_manager = std::make_unique<TelegramManager>(*config_manager, []() -> std::optional<double> {
      auto api = broker::current_facade();
      if (!api) return std::nullopt;
      return api->get_server_timestamp();
    });
    if (!telegram_manager->telegram_enabled()) return std::nullopt;
    return telegram_manager->telegram_chat_id;
  };
  hooks.update_dashboard = [this] { update_dashboard_after_reload(); };
  const ReloadResult r = ::tarvelo::verificar_e_recarregar_config(*config_manager, trading_parameters(), *this,
                                                                  derivation_context(), derivation_sink(), hooks);
  // The analysis context is refreshed only on a full reload. A refused stake (FatalError) and an
  // unchanged file leave it as it was.
  if (r == ReloadResult::Reloaded) apply_strategy_context();
  switch (r) {
    case ReloadResult::Reloaded:
      return EngineReload::reloaded;
    case ReloadResult::FatalError:
      return EngineReload::fatal_error;
    case ReloadResult::NotReloaded:
      break;
  }
  return EngineReload::not_reloaded;
}

void BotParameters::update_dashboard_after_reload() {
  // Without a modern interface there is nothing to refresh.
  if (!interface_moderna) return;
  const TradingParameters p = trading_parameters().snapshot();
  BotDataUpdate u;
  u.broker = broker;
  u.account_type = account_type;
  u.balance = saldo_atual;
  u.currency = cifrao;
  u.strategy = strategy_display_name(p.estrategia_num);
  u.confluences = config_manager->get_strategy_config().confluencias;
  u.management = _obter_texto_gerenciamento(p, masaniello_instance != nullptr);
  u.masaniello_current_step = masaniello_instance ? masaniello_instance->current_step : 0;
  u.masaniello_num_events = masaniello_instance ? masaniello_instance->num_events : 0;
  // The expiry label comes from the configuration's ESTRATEGIA timeframe (60 when absent), not
  // from the record's timeframe.
  u.expiration_time = expiry_label(config_manager->get_int("ESTRATEGIA", "timeframe", 60));
  u.win_count = win_count;
  u.loss_count = loss_count;
  u.pnl = lucro_total;
  u.total_operacoes_win = total_operacoes_win;
  u.total_operacoes_loss = total_operacoes_loss;
  interface_moderna->update_bot_data(u);
}

NotificationInfo BotParameters::_obter_info_telegram() {
  // A strategy choice that is not a whole number makes the shared builder answer only the broker
  // and account type.
  return ::tarvelo::_obter_info_telegram(*config_manager, trading_parameters().snapshot(),
                                         estrategia_escolhida.value_or(""), broker, account_type,
                                         [this](int n) { return strategy_display_name(n); },
                                         masaniello_instance != nullptr);
}

void BotParameters::_configure_language() {
  ParameterSink sink;
  sink.write = [this](const std::string& line) { print(line); };
  (void)::tarvelo::_configure_language(*config_manager, sink);
}

// A copy of the shared record: changing it does not touch the store.
TradingParameters BotParameters::_parametros_gerenciamento() { return trading_parameters().snapshot(); }

}  // namespace tarvelo
