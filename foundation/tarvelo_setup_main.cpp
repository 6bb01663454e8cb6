// The set-up wizard for a new user. Started in the working folder, it creates
// config.txt there when there is none and keeps the broker login in the
// encrypted credentials store. The trading program never starts it.
#include <exception>
#include <iostream>
#include <string_view>

#include "foundation/config_manager.hpp"
#include "foundation/console_input.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/logging.hpp"
#include "foundation/setup_wizard.hpp"

int main(int argc, char** argv) {
  if (argc > 1) {
    const std::string_view arg = argv[1];
    const bool help = arg == "--help" || arg == "-h";
    (help ? std::cout : std::cerr)
        << "Uso: tarvelo_setup\n"
           "  Assistente de configuração: cria config.txt na pasta atual (quando não existe)\n"
           "  e guarda o login da corretora no armazenamento criptografado.\n";
    return help ? 0 : 2;
  }
  // The wizard talks to its user on the console: the credentials store's
  // step-by-step records would only interleave with the prompts.
  tarvelo::log::basic_config(tarvelo::log::Level::WARNING);
  try {
    tarvelo::ConfigManager manager("config.txt");
    return tarvelo::interactive_setup(manager) ? 0 : 1;
  } catch (const tarvelo::ConsoleInterrupted&) {
    // Ctrl+C at a prompt that does not cancel: the process ends as interrupted.
    std::cout << std::endl;
    tarvelo::interrupt::end_as_interrupted();
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << e.what() << std::endl;
    return 1;
  }
}
