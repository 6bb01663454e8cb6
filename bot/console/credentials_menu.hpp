#pragma once
// The console menu over the encrypted credentials store (`--credentials`):
// list, store, remove and show what is stored per broker. It keeps no state
// of its own. The password is read without echo on a terminal and is never
// shown.
#include <optional>
#include <string>
#include <vector>

namespace tarvelo {

class Console;
class CredentialsManagerAutoMigrate;

// The brokers offered by the store option, in menu order (number = index + 1);
// the store's key is the name in lower case.
const std::vector<std::string>& credentials_menu_brokers();

class CredentialsMenu {
 public:
  CredentialsMenu(Console& console, CredentialsManagerAutoMigrate& store);

  // Returns when the user answers 0, or when the console input ends.
  // Ctrl+C at a prompt passes through as ConsoleInterrupted.
  void gerenciar_credenciais();

  // Each may throw InputCancelled when the console input ends.
  void _listar_credenciais();
  void _salvar_credenciais();
  void _remover_credenciais();
  void _ver_informacoes_credenciais();

 private:
  // A broker among the stored ones (upper case), or none after a line.
  std::optional<std::string> choose_stored(const std::string& selection_line);
  void line(const std::string& text);

  Console& console_;
  CredentialsManagerAutoMigrate& store_;
};

}  // namespace tarvelo
