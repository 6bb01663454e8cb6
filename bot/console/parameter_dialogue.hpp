#pragma once
// The start-up dialogue: settles broker, login, account type and strategy
// (asking on the console what is missing in manual mode), the configuration
// check of the start-up sequence, the post-connection stake and stops, and the
// console input helpers every dialogue uses.
//
// Every dialogue talks to an injected Console. End of input at any prompt is a
// cancel (InputCancelled), never an endless loop; Ctrl+C passes through as
// ConsoleInterrupted.
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvelo {

class Console;
class ConfigSource;
class CredentialsManagerAutoMigrate;
class TradingParametersStore;
class Masaniello;

// The console input ended while a dialogue waited for an answer.
class InputCancelled : public std::runtime_error {
 public:
  InputCancelled() : std::runtime_error("console input ended") {}
};

// --- console input helpers -------------------------------------------------

// An answer of get_valid_input: an integer, a real or one of the option texts.
using InputAnswer = std::variant<long long, double, std::string>;

struct InputRules {
  std::optional<std::vector<std::string>> valid_options;
  bool is_float = false;
  std::optional<double> min_value;
  std::optional<double> max_value;
  // Answered on an empty line, without any range check.
  std::optional<InputAnswer> default_value;
};

// Asks until the trimmed answer fits `rules`: one of the options, else a real
// (is_float) or an integer within the bounds.
InputAnswer get_valid_input(Console& console, std::string_view prompt, const InputRules& rules = {});
// get_valid_input for integers; the answer as an integer.
long long get_valid_int(Console& console, std::string_view prompt, std::optional<long long> min_value,
                        std::optional<long long> max_value, std::optional<long long> default_value = std::nullopt);
// An integer (blanks around it allowed); the default on an empty line.
long long input_number(Console& console, std::string_view prompt,
                       std::optional<long long> default_value = std::nullopt);
// A real, comma or point as decimal separator; the default on an empty line.
double input_float(Console& console, std::string_view prompt, std::optional<double> default_value = std::nullopt);
// An amount: a positive number, or "N%" of `balance` rounded to 2 decimals.
// Every result, a percentage's included, is held against `min_value`.
double input_float_or_percent(Console& console, std::string_view prompt,
                              std::optional<double> default_value = std::nullopt, double balance = 0.0,
                              std::optional<double> min_value = std::nullopt);
// Waits 0.05 s, then drops keystrokes typed ahead. Never fails.
void clear_input_buffer(Console& console);

// --- the dialogue ----------------------------------------------------------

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

// The menu line, prompt and error texts shared with the other dialogues.
namespace dialogue_detail {
// `text` in `colour` (an ansi:: sequence), where the terminal has colours.
std::string paint(std::string_view colour, std::string_view text);
// Yellow prompt, white typed text, where the terminal has colours.
std::string prompt_text(std::string_view text);
// Green "n - " with the entry in white, where the terminal has colours.
std::string menu_line(std::string_view number, std::string_view text, std::string_view indent = "");
// Reads one line; InputCancelled at end of input.
std::string read_line(Console& console, std::string_view prompt);
std::string read_password(Console& console, std::string_view prompt);
std::string trim(std::string_view text);
}  // namespace dialogue_detail

}  // namespace tarvelo
