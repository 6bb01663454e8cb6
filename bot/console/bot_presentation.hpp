#pragma once
// The bot's console presentation: the dashboard and its log binding, the
// tournament position and the initial configuration table.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bot/console/bot_dialogue.hpp"

namespace tarvelo {

namespace log {
class Handler;
}

class BotPresentation : public BotDialogue {
 public:
  using BotDialogue::BotDialogue;

  void ativar_interface_moderna();
  void _setup_logging_redirect();
  void _atualizar_posicao_torneio();
  virtual std::optional<int> _obter_posicao_torneio();
  void exibir_configuracao_inicial();
  virtual std::string _format_currency(double amount);

 protected:
  std::shared_ptr<void> forwarder_keepalive_;
  std::vector<std::shared_ptr<log::Handler>> dashboard_handlers_;
};

}  // namespace tarvelo
