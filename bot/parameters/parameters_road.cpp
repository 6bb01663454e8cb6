// The bot's steps that settle and derive the run's parameters: the parameter
// dialogue, the configuration check, the three derivations (first, after each
// connection, hot reload), the language, the notice values, the broker clock
// and the credentials menu. Each step calls the one implementation directly.
#include <unistd.h>

#include <iostream>

#include <fmt/format.h>

#include "bot/connection/broker_clock.hpp"
#include "bot/connection/connection.hpp"
#include "bot/console/credentials_menu.hpp"
#include "bot/console/parameter_dialogue.hpp"
#include "bot/run/startup.hpp"
#include "bot/core/startup_interrupt.hpp"
#include "bot/run/tarvelo_bot.hpp"
#include "broker_client/broker_facade.hpp"
#include "foundation/console_input.hpp"
#include "foundation/credentials.hpp"
#include "foundation/dashboard.hpp"
#include "foundation/i18n.hpp"
#include "foundation/symbols.hpp"
#include "records/telegram_manager.hpp"
#include "strategies/strategy_context.hpp"
#include "strategies/strategy_manager.hpp"

namespace tarvelo {

using interrupt::UserInterrupt;

// The bot's console as the dialogues see them: answers from a stream (tests,
// scripted input) or from the input descriptor through its one buffer, where
// a wait gives way to an interrupt.
class TarveloBot::BotConsole final : public Console {
 public:
  // When a stream is given, lines_ is null and every answer comes from the stream. Otherwise in_
  // is null and lines_ holds the descriptor's buffer.
  BotConsole(std::istream* in, FdLines* lines, std::ostream& out,
             std::function<std::optional<std::string>(const std::string&)> read_hidden)
      : in_(in), lines_(lines), out_(out), read_hidden_(std::move(read_hidden)) {}

  std::ostream& out() override { return out_; }

  std::optional<std::string> read_line(std::string_view prompt) override {
    out_ << prompt << std::flush;
    // The descriptor buffer answers the read itself, including how an interrupt ends the wait.
    if (lines_) return lines_->read_line();
    std::string line;
    if (!std::getline(*in_, line)) return std::nullopt;
    // Strips a carriage return left by CRLF input, so "42\r" is answered as "42". End of stream
    // answers none.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  // A hidden reader, when wired, takes precedence over both other sources. The interrupt is
  // checked before the read and again when it answers none, so Ctrl+C surfaces as
  // ConsoleInterrupted rather than as an empty answer.
  std::optional<std::string> read_password(std::string_view prompt) override {
    if (read_hidden_) {
      if (interrupt::requested()) throw ConsoleInterrupted{};
      auto answer = read_hidden_(std::string(prompt));
      if (!answer && interrupt::requested()) throw ConsoleInterrupted{};
      return answer;
    }
    // A stream-backed console has no hidden mode: the password is read as a plain line.
    if (!lines_) return read_line(prompt);
    out_ << prompt << std::flush;
    return lines_->read_hidden_line(out_);
  }

  void discard_pending_input() override {
    // Only the descriptor buffer can hold typed-ahead input; a stream has nothing to discard.
    if (lines_) lines_->discard_typed_ahead();
  }

 private:
  std::istream* in_;
  FdLines* lines_;
  std::ostream& out_;
  std::function<std::optional<std::string>(const std::string&)> read_hidden_;
};

namespace {

// Runs a dialogue step; Ctrl+C at one of its prompts becomes the bot's interrupt.
template <typename F>
auto through_console(F&& fn) -> decltype(fn()) {
  // The interrupt flag is cleared before the bot's own UserInterrupt is raised, so the next
  // read_password does not find it still set and throw straight away.
  try {
    return fn();
  } catch (const ConsoleInterrupted&) {
    interrupt::clear();
    throw UserInterrupt();
  }
}

}  // namespace

Console& TarveloBot::console() {
  // The console is built once, on first use. Standard input shares the process-wide line buffer;
  // any other descriptor gets an FdLines owned by the bot. With a stream, no buffer is made.
  if (!console_) {
    FdLines* lines = nullptr;
    if (!env_.in) {
      if (env_.input_fd == STDIN_FILENO) {
        lines = &standard_input_lines();
      } else {
        own_input_lines_ = std::make_unique<FdLines>(env_.input_fd);
        lines = own_input_lines_.get();
      }
    }
    console_ = std::make_unique<BotConsole>(env_.in, lines, out(), env_.read_hidden);
  }
  return *console_;
}

// ---------------------------------------------------------------------------
// Parameter dialogue and configuration check

template <typename F>
auto TarveloBot::with_dialogue(F&& fn) -> decltype(fn(std::declval<ParameterDialogue&>())) {
  // The login fields are copied under params_mutex because other threads read them under that
  // lock. The remaining fields are copied without it.
  DialogueBotFields fields;
  {
    std::lock_guard lock(params_mutex);
    fields.email = email;
    fields.senha = senha;
    fields.broker = lower_ascii(broker);
    fields.conta = conta;
  }
  fields.account_type = account_type;
  fields.estrategia_escolhida = estrategia_escolhida;
  fields.motivo_encerramento = motivo_encerramento;

  ParameterDialogueDeps deps{console(),
                             *config_manager,
                             *credentials_manager,
                             trading_parameters(),
                             fields,
                             modo_cloud,
                             [this]() -> std::map<int, std::string> {
                               // The dialogue's strategy list throws when no strategy registry
                               // exists yet.
                               if (!strategies_manager) throw std::runtime_error("no strategy registry");
                               return strategies_manager->list_available_strategies();
                             },
                             [this](const std::string& line) { emit_line(line); }};
  ParameterDialogue dialogue(std::move(deps));

  struct WriteBack {
    TarveloBot& bot;
    DialogueBotFields& f;
    // Runs when with_dialogue returns or throws, UserInterrupt included, so answers given before
    // an interrupt are still written back to the bot. fields is declared before write_back, so it
    // is still alive when this destructor reads it.
    ~WriteBack() {
      {
        std::lock_guard lock(bot.params_mutex);
        bot.email = f.email;
        bot.senha = f.senha;
        bot.broker = f.broker;
        bot.conta = f.conta;
      }
      bot.account_type = f.account_type;
      bot.estrategia_escolhida = f.estrategia_escolhida;
      bot.motivo_encerramento = f.motivo_encerramento;
    }
  } write_back{*this, fields};
  // Ctrl+C at any prompt of the step leaves as UserInterrupt, after the write-back.
  return through_console([&] { return fn(dialogue); });
}

bool TarveloBot::verificar_e_solicitar_parametros(bool modo_teste) {
  return with_dialogue([&](ParameterDialogue& d) { return d.verificar_e_solicitar_parametros(modo_teste); });
}

bool TarveloBot::carregar_configuracao(bool validar_credenciais) {
  return with_dialogue([&](ParameterDialogue& d) { return d.carregar_configuracao(validar_credenciais); });
}

void TarveloBot::clear_input_buffer() {
  // A user interrupt passes through. Any other failure while clearing the input is ignored,
  // because clearing is only a courtesy before a prompt.
  try {
    through_console([&] { ::tarvelo::clear_input_buffer(console()); });
  } catch (const UserInterrupt&) {
    throw;
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------
// Derivations

ParameterSink TarveloBot::derivation_sink() {
  // The same sink as BotParameters: dashboard only in modern mode with an interface.
  ParameterSink sink;
  sink.dashboard = modo_moderno && interface_moderna != nullptr;
  sink.write = [this](const std::string& line) { emit_line(line); };
  return sink;
}

DerivationContext TarveloBot::derivation_context() {
  DerivationContext ctx;
  ctx.estrategia_escolhida = estrategia_escolhida.value_or("");
  ctx.account_type = account_type.empty() ? std::string("PRACTICE") : upper_ascii(account_type);
  ctx.facade = broker::current_facade();
  ctx.strategy_name = [this](int n) { return strategy_display_name(n); };
  // Unlike BotParameters, the replay is always wired and no percent basis is set, so percentages
  // are taken of the balance the derivation reads.
  ctx.replay_masaniello = [this](Masaniello& plan) { _apply_resumed_masaniello_state(plan); };
  return ctx;
}

void TarveloBot::apply_strategy_context() {
  // Timeframe and candle count are read together so the analysis context gets one consistent pair.
  const auto [timeframe, candles] = trading_parameters().read(
      [](const TradingParameters& p) { return std::make_pair(p.timeframe, p.qnt_velas); });
  strategy_context().set_timeframe(timeframe);
  strategy_context().set_qnt_velas(candles);
}

void TarveloBot::inicializar_variaveis() {
  ParameterSink sink;
  sink.write = [this](const std::string& line) { print(line); };
  ::tarvelo::inicializar_variaveis(*config_manager, trading_parameters(), *this, derivation_context(), sink);
  apply_strategy_context();
}

bool TarveloBot::_reconfigurar_variaveis_dinamicas(double balance) {
  DerivationContext ctx = derivation_context();
  // The post-connection prompt belongs to the first connection of a manual
  // run, on the main thread (a re-creation on a worker never prompts).
  const bool automatic = trading_parameters().read([](const TradingParameters& p) { return p.automatic_mode; });
  // keep_masaniello_plan is never set here, so each connection derivation rebuilds a Masaniello
  // plan instead of preserving one.
  ctx.first_connection = !first_connection_done_ && prompts_allowed();
  if (ctx.first_connection && !automatic) {
    // A cancelled prompt keeps the derived values (the dialogue says so).
    ctx.post_connection_dialogue = [this](double saldo) {
      (void)with_dialogue(
          [&](ParameterDialogue& d) { return d.solicitar_valores_pos_conexao(saldo, masaniello_instance.get()); });
    };
  }
  const bool ok = ::tarvelo::_reconfigurar_variaveis_dinamicas(*config_manager, trading_parameters(), *this, ctx,
                                                               derivation_sink(), balance, false);
  // Marked done even when the stake was refused, so the post-connection prompt is never offered
  // again.
  if (ctx.first_connection) first_connection_done_ = true;
  apply_strategy_context();
  return ok;
}

EngineReload TarveloBot::verificar_e_recarregar_config() {
  HotReloadHooks hooks;
  hooks.rebuild_telegram = [this]() -> std::optional<std::int64_t> {
    // A fresh TelegramManager whose clock asks the current facade on each call, answering none
    // while the facade is absent.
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
  // Only a full reload changes the analysis context.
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

void TarveloBot::update_dashboard_after_reload() {
  // Without a modern interface there is nothing to push.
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
  // The expiry comes from the configuration's timeframe, defaulting to 60.
  u.expiration_time = expiry_label(config_manager->get_int("ESTRATEGIA", "timeframe", 60));
  u.win_count = win_count;
  u.loss_count = loss_count;
  u.pnl = lucro_total;
  u.total_operacoes_win = total_operacoes_win;
  u.total_operacoes_loss = total_operacoes_loss;
  interface_moderna->update_bot_data(u);
}

NotificationInfo TarveloBot::_obter_info_telegram() {
  // A strategy choice that is not a whole number makes the builder answer only the broker and
  // account type.
  return ::tarvelo::_obter_info_telegram(*config_manager, trading_parameters().snapshot(),
                                         estrategia_escolhida.value_or(""), broker, account_type,
                                         [this](int n) { return strategy_display_name(n); },
                                         masaniello_instance != nullptr);
}

void TarveloBot::_configure_language() {
  ParameterSink sink;
  sink.write = [this](const std::string& line) { print(line); };
  (void)::tarvelo::_configure_language(*config_manager, sink);
}

// The validity in minutes is handed on unchanged; the result is dropped.
void TarveloBot::initialize_timestamp_manager(std::shared_ptr<broker::BrokerFacade> api, int validity_minutes) {
  (void)::tarvelo::initialize_timestamp_manager(std::move(api), validity_minutes);
}

// ---------------------------------------------------------------------------
// Credentials menu

void TarveloBot::gerenciar_credenciais() {
  // Ctrl+C inside the credentials menu leaves as the bot's UserInterrupt.
  through_console([&] { CredentialsMenu(console(), *credentials_manager).gerenciar_credenciais(); });
}

}  // namespace tarvelo
