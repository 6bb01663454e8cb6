/*
 * Interactive console menu over the credentials store. gerenciar_credenciais loops on a numbered
 * choice and dispatches to the list, save, remove and info actions, each of which prints its own
 * heading and returns to the loop. Save picks from the broker profiles given by
 * credentials_menu_brokers, while remove and info pick, through choose_stored, from the brokers
 * the store already lists. Broker names reach the store lowercased, and all output goes line by
 * line to the injected console.
 */
#include "bot/console/credentials_menu.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <ostream>

#include "bot/console/console_prompts.hpp"
#include "broker_client/profiles/broker_profile.hpp"
#include "foundation/clock.hpp"
#include "foundation/config_source.hpp"
#include "foundation/console_input.hpp"
#include "foundation/credentials.hpp"
#include "foundation/i18n.hpp"
#include "foundation/symbols.hpp"
#include "foundation/terminal.hpp"

namespace tarvelo {

using dialogue_detail::menu_line;
using dialogue_detail::paint;
using dialogue_detail::prompt_text;
using dialogue_detail::read_line;

namespace {

std::string heading(std::string_view text) { return paint(ansi::CYAN, text); }
std::string success(std::string_view text) { return paint(ansi::GREEN, text); }
std::string failure(std::string_view text) { return paint(ansi::RED, text); }
std::string notice(std::string_view text) { return paint(ansi::YELLOW, text); }

// Byte-wise ASCII case change; the unsigned char cast keeps bytes above 127 valid for tolower.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string local_time_text(double epoch) {
  // Fractional seconds are dropped by the cast to time_t before conversion to local time.
  const std::tm tm = clock().local_time(static_cast<std::time_t>(epoch));
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%d/%m/%Y %H:%M:%S", &tm) == 0) return "?";
  return buf;
}

// The store's failure text names a reason it already printed on its own line.
std::string saving_failed_text() {
  // The message is built with an empty error, and its trailing spaces and colons are stripped, so
  // a message ending in ": " loses that tail.
  std::string text = t("error_saving_credentials", {{"error", ""}});
  while (!text.empty() && (text.back() == ' ' || text.back() == ':')) text.pop_back();
  return text;
}

}  // namespace

// The list is built once on first use and reused; its order is the profiles' menu order, which
// also fixes the numbers shown by _salvar_credenciais.
const std::vector<std::string>& credentials_menu_brokers() {
  // The broker menu's names without Atriun, which this menu never offered.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& profile : broker::profiles_in_menu_order())
      if (profile.canonical_name() != "atriun") out.push_back(profile.display_name);
    return out;
  }();
  return names;
}

CredentialsMenu::CredentialsMenu(Console& console, CredentialsManagerAutoMigrate& store)
    : console_(console), store_(store) {}

// Each line is flushed so it appears before the next prompt blocks.
void CredentialsMenu::line(const std::string& text) { console_.out() << text << '\n' << std::flush; }

void CredentialsMenu::gerenciar_credenciais() {
  static const std::pair<const char*, const char*> options[] = {
      {"1", "Listar credenciais salvas"},
      {"2", "Salvar credenciais para corretora"},
      {"3", "Remover credenciais de corretora"},
      {"4", "Ver informações das credenciais"},
      {"0", "Voltar ao menu principal"},
  };
  line("");
  line(heading("=== GERENCIADOR DE CREDENCIAIS ==="));
  try {
    for (;;) {
      line("");
      line("Opções disponíveis:");
      // The options table fixes the numbers and texts shown; the dispatch below compares the same
      // number strings.
      for (const auto& [n, text] : options) line(menu_line(n, text));
      line("");
      // Compared as typed: " 1" is not an option.
      const std::string choice = read_line(console_, prompt_text("Escolha uma opção: "));
      if (choice == "0") return;
      if (choice == "1")
        _listar_credenciais();
      else if (choice == "2")
        _salvar_credenciais();
      else if (choice == "3")
        _remover_credenciais();
      else if (choice == "4")
        _ver_informacoes_credenciais();
      else
        line(failure("Opção inválida!"));
    }
  } catch (const InputCancelled&) {
    // End of input leaves the menu like the answer 0.
  }
}

void CredentialsMenu::_listar_credenciais() {
  line("");
  line(heading("=== CREDENCIAIS SALVAS ==="));
  const auto brokers = store_.list_credentials();
  if (brokers.empty()) {
    line(notice("Nenhuma credencial salva encontrada."));
    return;
  }
  line("Corretoras com credenciais salvas:");
  for (std::size_t i = 0; i < brokers.size(); ++i) line(menu_line(std::to_string(i + 1), brokers[i]));
}

// Lists stored brokers numbered from 1 and maps the answer back. An empty store, a non-number or
// an out-of-range number each print a message and give nullopt, and the caller then returns to the
// menu.
std::optional<std::string> CredentialsMenu::choose_stored(const std::string& selection_line) {
  const auto brokers = store_.list_credentials();
  if (brokers.empty()) {
    line(notice("Nenhuma credencial salva encontrada."));
    return std::nullopt;
  }
  line(selection_line);
  for (std::size_t i = 0; i < brokers.size(); ++i) line(menu_line(std::to_string(i + 1), brokers[i]));
  line("");
  const std::string answer = read_line(console_, prompt_text("Número da corretora: "));
  const auto number = parse_whole_number(answer);
  if (!number) {
    line(format_error(t("invalid_input")));
    return std::nullopt;
  }
  // Numbering is 1-based: with three stored brokers, 3 picks brokers[2], while 0 and 4 are
  // refused.
  if (*number < 1 || *number > static_cast<long long>(brokers.size())) {
    line(format_error(t("invalid_number")));
    return std::nullopt;
  }
  return brokers[static_cast<std::size_t>(*number - 1)];
}

void CredentialsMenu::_salvar_credenciais() {
  line("");
  line(heading("=== SALVAR CREDENCIAIS ==="));
  line("Selecione a corretora:");
  const auto& brokers = credentials_menu_brokers();
  for (std::size_t i = 0; i < brokers.size(); ++i) line(menu_line(std::to_string(i + 1), brokers[i]));
  line("");
  const std::string answer = read_line(console_, prompt_text("Número da corretora: "));
  const auto number = parse_whole_number(answer);
  if (!number) {
    line(format_error(t("invalid_input")));
    return;
  }
  if (*number < 1 || *number > static_cast<long long>(brokers.size())) {
    line(format_error(t("invalid_number")));
    return;
  }
  // The display name is stored lowercased and shown uppercased in the success line.
  const std::string broker = lower(brokers[static_cast<std::size_t>(*number - 1)]);
  const std::string email = read_line(console_, prompt_text("E-mail: "));
  // End of input at the e-mail or password prompt leaves the whole menu through InputCancelled,
  // and nothing is saved.
  const std::string senha = dialogue_detail::read_password(console_, prompt_text(t("password") + ": "));
  if (store_.save_credentials(broker, email, senha))
    line(success("✅ " + t("credentials_saved_success", {{"broker", upper(broker)}})));
  else
    line(failure("❌ " + saving_failed_text()));
}

void CredentialsMenu::_remover_credenciais() {
  line("");
  line(heading("=== REMOVER CREDENCIAIS ==="));
  const auto broker = choose_stored("Selecione a corretora para remover credenciais:");
  if (!broker) return;
  // Only s, sim, y or yes, in any case and with blanks trimmed, confirm; an empty answer cancels.
  const std::string answer =
      lower(dialogue_detail::trim(read_line(console_, prompt_text("Confirma remoção das credenciais de " + *broker +
                                                                  "? (s/N): "))));
  if (answer != "s" && answer != "sim" && answer != "y" && answer != "yes") {
    line(notice("Operação cancelada."));
    return;
  }
  // The name taken from the stored list is lowercased again before deletion, matching how saves
  // store it.
  if (store_.delete_credentials(lower(*broker)))
    line(success("✅ Credenciais removidas com sucesso!"));
  else
    line(failure("❌ Erro ao remover credenciais!"));
}

void CredentialsMenu::_ver_informacoes_credenciais() {
  line("");
  line(heading("=== INFORMAÇÕES DAS CREDENCIAIS ==="));
  const auto broker = choose_stored("Selecione a corretora para ver informações:");
  if (!broker) return;
  // Info is looked up by the lowercased name, as saved.
  const auto info = store_.get_credentials_info(lower(*broker));
  if (!info) {
    line(failure("❌ Erro ao obter informações!"));
    return;
  }
  line("");
  line("Informações para " + *broker + ":");
  line("E-mail: " + info->email);
  // Only whether a password exists is shown, never the password itself.
  line(std::string("Senha salva: ") + (info->has_password ? "Sim" : "Não"));
  line("Tamanho do arquivo: " + std::to_string(info->file_size) + " bytes");
  // Created and modified times are epoch seconds shown through local_time_text, which prints "?"
  // when formatting fails.
  line("Criado em: " + local_time_text(info->created));
  line("Modificado em: " + local_time_text(info->modified));
}

}  // namespace tarvelo
