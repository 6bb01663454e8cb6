#pragma once
// The bot's trading parameters: the three derivations (first, after each
// connection, hot reload), the language and the values the notices show.
#include <functional>
#include <optional>

#include "bot/core/bot_core.hpp"
#include "bot/parameters/trading_parameters.hpp"

namespace tarvelo {

// The attributes that the derivations set are the bot's own
// (ParameterBotState): the derivations write them in place.
class BotParameters : public BotCore, public ParameterBotState {
 public:
  using BotCore::BotCore;

  virtual void inicializar_variaveis();
  virtual bool _reconfigurar_variaveis_dinamicas(double balance);
  // The hot reload of both trading loops.
  EngineReload verificar_e_recarregar_config();
  virtual NotificationInfo _obter_info_telegram();
  virtual void _configure_language();
  // A snapshot of the run's trading parameters, as the managements read them
  // (virtual: money tests script it).
  virtual TradingParameters _parametros_gerenciamento();

  // Replays a resumed cloud session's results into a new Masaniello plan; the
  // money management wires it (none: nothing to replay).
  std::function<void(Masaniello& plan)> replay_resumed_masaniello;
  // What the start-up's derivations take percentages (stake, stop win, stop
  // loss) of instead of the balance they read: a resumed session's initial
  // balance, as its first run took them. Cleared when trading starts.
  std::optional<double> base_percentual_retomada;
  // Asks the amounts once after the first connection of a manual run; the
  // dialogue wires it (none: the derived amounts stand).
  std::function<void(double saldo)> post_connection_prompt;

 protected:
  ParameterSink derivation_sink();
  DerivationContext derivation_context();
  // The analysis context follows the record's timeframe and candle count.
  void apply_strategy_context();
  void update_dashboard_after_reload();

 private:
  bool first_connection_done_ = false;
};

}  // namespace tarvelo
