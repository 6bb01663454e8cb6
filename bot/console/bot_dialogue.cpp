// The bot's dialogues: the parameter dialogue, the configuration check and
// the credentials menu, all through the bot's console.
#include "bot/console/bot_dialogue.hpp"

#include "bot/console/credentials_menu.hpp"
#include "bot/console/parameter_dialogue.hpp"
#include "bot/core/text.hpp"
#include "foundation/credentials.hpp"
#include "foundation/interrupt.hpp"
#include "strategies/strategy_manager.hpp"

namespace tarvelo {

using interrupt::UserInterrupt;

namespace {

// Runs a dialogue step; Ctrl+C at one of its prompts becomes the bot's interrupt.
template <typename F>
auto through_console(F&& fn) -> decltype(fn()) {
  // Turns a console Ctrl+C into UserInterrupt after clearing the interrupt state, so callers see
  // one interrupt type; other exceptions, InputCancelled included, pass through unchanged.
  try {
    return fn();
  } catch (const ConsoleInterrupted&) {
    interrupt::clear();
    throw UserInterrupt();
  }
}

}  // namespace

template <typename F>
auto BotDialogue::with_dialogue(F&& fn) -> decltype(fn(std::declval<ParameterDialogue&>())) {
  // The dialogue edits a copy of the bot's fields; the four login fields are read under
  // params_mutex, the other three without it.
  DialogueBotFields fields;
  {
    std::lock_guard lock(params_mutex);
    fields.email = email;
    fields.senha = senha;
    // Broker is handed over lowercased, and the write-back stores whatever form the dialogue
    // leaves, so the bot keeps the lowercase name after any dialogue run.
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
                               // Only runs when the dialogue asks for the strategy list; a missing
                               // registry fails that call, not the dialogue's construction.
                               if (!strategies_manager) throw std::runtime_error("no strategy registry");
                               return strategies_manager->list_available_strategies();
                             },
                             [this](const std::string& line) { emit_line(line); }};
  ParameterDialogue dialogue(std::move(deps));

  // Its destructor copies the edited fields back even when fn throws, so answers given before a
  // cancel or Ctrl+C are kept. Declared after fields and dialogue, it is destroyed before them and
  // reads live values.
  struct WriteBack {
    BotDialogue& bot;
    DialogueBotFields& f;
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
  // The dialogue's result is returned unchanged after the write-back has run.
  return through_console([&] { return fn(dialogue); });
}

bool BotDialogue::verificar_e_solicitar_parametros(bool modo_teste) {
  return with_dialogue([&](ParameterDialogue& d) { return d.verificar_e_solicitar_parametros(modo_teste); });
}

bool BotDialogue::carregar_configuracao(bool validar_credenciais) {
  return with_dialogue([&](ParameterDialogue& d) { return d.carregar_configuracao(validar_credenciais); });
}

// Failures while flushing typed-ahead keys are ignored; only the user's interrupt is allowed out.
void BotDialogue::clear_input_buffer() {
  try {
    through_console([&] { ::tarvelo::clear_input_buffer(console()); });
  } catch (const UserInterrupt&) {
    throw;
  } catch (...) {
  }
}

void BotDialogue::gerenciar_credenciais() {
  // The menu works on the credentials store directly, not on the bot's copied login fields, so
  // nothing is written back here.
  through_console([&] { CredentialsMenu(console(), *credentials_manager).gerenciar_credenciais(); });
}

void BotDialogue::post_connection_dialogue(double saldo) {
  // A cancelled prompt keeps the derived values (the dialogue says so).
  (void)with_dialogue([&](ParameterDialogue& d) { return d.solicitar_valores_pos_conexao(saldo, masaniello_instance.get()); });
}

}  // namespace tarvelo
