#pragma once
// The bot's dialogues: the parameter dialogue with the configuration check and
// the credentials menu, run through the bot's console.
#include <string>

#include "bot/parameters/bot_parameters.hpp"

namespace tarvelo {

class ParameterDialogue;

class BotDialogue : public BotParameters {
 public:
  using BotParameters::BotParameters;

  virtual bool verificar_e_solicitar_parametros(bool modo_teste);
  virtual bool carregar_configuracao(bool validar_credenciais = true);
  virtual void clear_input_buffer();
  virtual void gerenciar_credenciais();

 protected:
  // The amounts asked once after the first connection of a manual run.
  void post_connection_dialogue(double saldo);

 private:
  template <typename F>
  auto with_dialogue(F&& fn) -> decltype(fn(std::declval<ParameterDialogue&>()));
};

}  // namespace tarvelo
