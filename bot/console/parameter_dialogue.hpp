#pragma once
// The start-up dialogue: settles broker, login, account type and strategy
// (asking on the console what is missing in manual mode), the configuration
// check of the start-up sequence and the post-connection stake and stops.
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bot/console/console_prompts.hpp"

namespace tarvelo {

class Console;
class ConfigSource;
class CredentialsManagerAutoMigrate;
class TradingParametersStore;
class Masaniello;

// The bot-object fields the dialogue sets.
struct DialogueBotFields {
  std::string email;
  std::string senha;  // never printed
  std::string broker;  // lower case
  std::string conta;
  std::string account_type;
  std::optional<std::string> estrategia_escolhida;
  std::optional<std::string> motivo_encerramento;
};

struct ParameterDialogueDeps {
  Console& console;
  // The run's configuration; when it is the file source the broker and
  // risk-management choices are written back into its file.
  ConfigSource& config;
  CredentialsManagerAutoMigrate& credentials;
  TradingParametersStore& params;
  DialogueBotFields& bot;
  // A robot id greater than 0: automatic, never prompts.
  bool cloud_mode = false;
  // The strategy registry's list (number -> display name). Empty function or
  // an exception: the list could not be loaded.
  std::function<std::map<int, std::string>()> list_strategies;
  // Lines that go to the dashboard's log while it is active, else to the
  // console. Empty: the console.
  std::function<void(const std::string&)> emit;
};

class ParameterDialogue {
 public:
  explicit ParameterDialogue(ParameterDialogueDeps deps);

  // True when broker, login, account type and strategy are settled; false
  // when the start must stop (also when the console input ended).
  bool verificar_e_solicitar_parametros(bool modo_teste = false);
  // Writes LOGIN corretora and saves the file; a warning line on failure.
  void _salvar_corretora_no_config(const std::string& broker);
  // The risk-management menu (manual mode). False when the input ended.
  bool _configurar_gerenciamentos_interativo();
  // Manual mode: stake, stop win and stop loss, amounts or percentages of
  // `saldo_conta`. `plan`: the Masaniello plan of the run, when there is one.
  // False when the input ended (the values then stay as they were).
  bool solicitar_valores_pos_conexao(double saldo_conta = 0.0, Masaniello* plan = nullptr);
  // True when the configuration may be used.
  bool carregar_configuracao(bool validar_credenciais = true);

 private:
  bool run(bool automatic);
  std::optional<std::string> settle_broker(bool automatic);
  std::string choose_broker_from_menu();
  bool settle_login(bool automatic, const std::string& broker);
  std::string settle_account_type(bool automatic);
  bool settle_strategy(bool automatic);
  void emit(const std::string& line);

  ParameterDialogueDeps d_;
};


}  // namespace tarvelo
