#pragma once
// The console set-up wizard for a new user: asks for language, broker, login,
// Telegram, account, strategy, confluences, stake, stops, money management,
// timeframe and candle count, shows a summary and, once confirmed, creates the
// configuration file (only when there was none) and keeps the broker login in
// the credentials store. The login never goes into the configuration file.
//
// End of input at any prompt cancels (false). Ctrl+C cancels at the language,
// broker, account, confluence, management and timeframe prompts; at the others
// ConsoleInterrupted leaves interactive_setup.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/config_manager.hpp"
#include "foundation/console_input.hpp"
#include "foundation/credentials.hpp"

namespace tarvelo {

struct SetupWizardOptions {
  Console* console = nullptr;           // the process console when null
  std::filesystem::path folder = ".";   // working folder: credentials store, "estrategias.txt"
  CredentialsWriteHook credentials_before_write;  // tests only
};

class SetupWizard {
 public:
  explicit SetupWizard(ConfigManager& manager, SetupWizardOptions options = {});

  // True when the wizard ran to its end; false when cancelled or when the
  // configuration file could not be saved.
  bool interactive_setup();

  // Writes the answers into the manager's configuration (not to disk).
  // `email` and `senha` are accepted and never written.
  void _update_config_from_interactive(const std::string& idioma, const std::string& corretora,
                                       const std::string& email, const std::string& senha,
                                       const std::string& notificar, const std::string& telegram_chat_id,
                                       const std::string& conta, const std::string& estrategia,
                                       const std::string& valor_entrada, const std::string& stop_win,
                                       const std::string& stop_loss, const std::string& timeframe,
                                       const std::string& qnt_velas, const std::vector<std::string>& confluencias);

  // Prints the strategy lines of "estrategias.txt", or the range 1-90.
  void _show_strategies_list();

  // The message with its emoji replaced by the console symbols.
  static std::string _format_message(std::string_view message);

  // The names step 7 accepts.
  static const std::vector<std::string>& confluence_names();
  static const std::vector<std::string>& broker_names();

 private:
  struct Answers;
  class Dialogue;

  ConfigManager& manager_;
  SetupWizardOptions options_;
};

// Runs the wizard on the process console in the working folder.
bool interactive_setup(ConfigManager& manager);

}  // namespace tarvelo
