/*
 * Runs the manual-mode risk-management dialogue. The entry method prints a status line and returns
 * when a management is already switched on; otherwise it lists the five entries, preselects one
 * from the stored flags and dispatches to one configurator. Each configurator takes the stored
 * values as defaults, prompts for new ones within fixed ranges and hands a list of section, key
 * and text writes to finish, which passes them to write_back_config. That function applies them
 * only to a ConfigManager and then saves its file. Each configurator also writes "N" into the
 * flags of the managements it does not use.
 */
#include "bot/console/risk_menu.hpp"

#include <exception>
#include <ostream>

#include "bot/console/console_prompts.hpp"
#include "foundation/config_manager.hpp"
#include "foundation/console_input.hpp"
#include "foundation/i18n.hpp"
#include "foundation/number_format.hpp"
#include "foundation/symbols.hpp"

namespace tarvelo {

namespace {

// Yes/no settings are stored as the texts "S" and "N", the same "N" the configurators write for
// the managements they switch off.
std::string switch_text(bool on) { return on ? "S" : "N"; }

}  // namespace

bool write_back_config(ConfigSource& config, const std::vector<ConfigWrite>& writes,
                       const std::function<void(const std::string&)>& emit) {
  // Any ConfigSource other than a ConfigManager gets no writes and no warning; the caller just
  // sees false.
  auto* file = dynamic_cast<ConfigManager*>(&config);
  if (!file) return false;  // nothing that could be written
  std::string reason;
  try {
    // Values are set in memory before saving, so they hold for this run even when the save is
    // refused. If a set throws partway, the writes before it stay applied, and the exception's
    // text becomes the reason.
    for (const auto& w : writes) file->config().set(w.section, w.key, ConfigValue(w.value));
    // save_config prints its own confirmation or refusal; it refuses to
    // replace a file that failed to load.
    if (file->save_config()) return true;
    // save_config has said why: the file on disk is broken. The choice holds
    // for this run only, and nothing about credentials is at stake.
    if (file->load_failed()) return false;
    // Reached only when the save was refused while the file had loaded, so the reason names the
    // file.
    reason = "Arquivo " + file->config_file() + " não foi salvo";
  } catch (const std::exception& e) {
    reason = e.what();
  }
  // With no emit callback nothing is reported; the result is false either way.
  if (emit) emit(ASCII_SYMBOLS::WARNING + " " + t("warning_could_not_save_credentials") + ": " + reason);
  return false;
}

// Built once and shared. The number typed in the menu is index + 1, and the switch in
// _configurar_gerenciamentos_interativo relies on this order: 1 fixed hand, 2 Martingale, 3
// Masaniello, 4 Soros, 5 Soros with protection.
const std::vector<std::string>& risk_management_entries() {
  static const std::vector<std::string> entries = {"Mão Fixa (sem gerenciamento)", "Martingale", "Masaniello",
                                                   "SOROS", "SOROS com Proteção"};
  return entries;
}

RiskMenu::RiskMenu(Console& console, ConfigSource& config, std::function<void(const std::string&)> emit)
    : console_(console), config_(config), emit_(std::move(emit)) {}

void RiskMenu::line(const std::string& text) { console_.out() << text << '\n'; }

// The callers pass 12, 20 or 5 as max_value, or the number of events just entered.
long long RiskMenu::ask_int(const std::string& prompt, long long current, long long max_value) {
  return get_valid_int(console_, prompt, 1, max_value, current);
}

double RiskMenu::ask_real(const std::string& prompt, double current) { return input_float(console_, prompt, current); }

void RiskMenu::finish(const std::vector<ConfigWrite>& writes) {
  // Without an emit callback, a save warning is printed on this menu's own console through line.
  write_back_config(config_, writes, emit_ ? emit_ : [this](const std::string& l) { line(l); });
}

void RiskMenu::_configurar_gerenciamentos_interativo() {
  const MartingaleConfig mg = config_.get_martingale_config();
  const MasanielloConfig ms = config_.get_masaniello_config();
  const SorosConfig so = config_.get_soros_config();
  // A management counts as configured only when its flag is on and its count is positive. A flag
  // that is on with a count of 0 falls through to the menu.
  const bool configured = (mg.usar_martingale && mg.niveis_martingale > 0) ||
                          (ms.usar_masaniello && ms.num_eventos > 0) || (so.usar_soros && so.niveis_soros > 0);
  if (configured) {
    // When several flags are on, Martingale wins over Masaniello, which wins over Soros. Reaching
    // the last branch implies usar_soros, because configured was true.
    const char* key = mg.usar_martingale                   ? "martingale_selected"
                      : ms.usar_masaniello                 ? "masaniello_selected"
                      : so.usar_soros && so.usar_protecao ? "soros_protection_selected"
                                                           : "soros_selected";
    line(ASCII_SYMBOLS::CONFIG + " " + t(key));
    return;
  }
  // The early return has already handled the configured cases, so a preset other than 1 appears
  // only for a flag that is on with a zero count. For example, usar_martingale on with
  // niveis_martingale 0 preselects 2.
  const int preset = mg.usar_martingale                   ? 2
                     : ms.usar_masaniello                 ? 3
                     : so.usar_soros && so.usar_protecao ? 5
                     : so.usar_soros                      ? 4
                                                          : 1;
  line("");
  line(ASCII_SYMBOLS::CONFIG + " " + t("risk_management_configuration"));
  line(">>> " + t("choose_risk_management"));
  const auto& entries = risk_management_entries();
  for (std::size_t i = 0; i < entries.size(); ++i)
    line(dialogue_detail::menu_line(std::to_string(i + 1), entries[i], "  "));
  line("");
  // The preset shown in brackets is also the answer taken when the input is empty.
  const std::string prompt = "Escolha o gerenciamento de risco [" + std::to_string(preset) + "]: ";
  // The choice is bounded to 1..5, so the default case handles only 5.
  const long long choice = get_valid_int(console_, prompt, 1, static_cast<long long>(entries.size()), preset);
  switch (choice) {
    case 1: _configurar_mao_fixa(); break;
    case 2: _configurar_martingale_interativo(); break;
    case 3: _configurar_masaniello_interativo(); break;
    case 4: _configurar_soros_interativo(); break;
    default: _configurar_soros_protecao_interativo(); break;
  }
}

void RiskMenu::_configurar_mao_fixa() {
  line(">>> " + t("fixed_hand_selected"));
  // Turns all four flags off and leaves the stored levels and factors as they are.
  finish({{"MARTINGALE", "usar_martingale", "N"},
          {"MASANIELLO", "usar_masaniello", "N"},
          {"SOROS", "usar_soros", "N"},
          {"SOROS", "usar_protecao", "N"}});
  line(ASCII_SYMBOLS::SUCCESS + " " + t("fixed_hand_configured"));
}

void RiskMenu::_configurar_martingale_interativo() {
  line(">>> " + t("martingale_selected"));
  const long long cur_levels = config_.get_int("MARTINGALE", "niveis_martingale", 2);
  // Levels must be 1..12; the default is the stored value, or 2 when none is stored.
  const long long levels = ask_int(t("martingale_levels_prompt", {{"atual", cur_levels}}) + ": ", cur_levels, 12);
  const double cur_factor = config_.get_float("MARTINGALE", "fator_martingale", 2.0);
  // The factor has no bound; any real answer is stored.
  const double factor = ask_real(t("martingale_factor_prompt", {{"atual", cur_factor}}) + ": ", cur_factor);
  finish({{"MARTINGALE", "usar_martingale", switch_text(true)},
          {"MARTINGALE", "niveis_martingale", std::to_string(levels)},
          {"MARTINGALE", "fator_martingale", shortest_double(factor)},
          {"MASANIELLO", "usar_masaniello", "N"},
          {"SOROS", "usar_soros", "N"},
          {"SOROS", "usar_protecao", "N"}});
  line(ASCII_SYMBOLS::SUCCESS + " " + t("martingale_configured", {{"niveis", levels}, {"fator", factor}}));
}

void RiskMenu::_configurar_masaniello_interativo() {
  line(">>> " + t("masaniello_selected"));
  const long long cur_events = config_.get_int("MASANIELLO", "num_eventos", 6);
  const long long events = ask_int(t("masaniello_events_prompt", {{"atual", cur_events}}) + ": ", cur_events, 20);
  const long long cur_wins = config_.get_int("MASANIELLO", "vitorias_esperadas", 1);
  // The upper bound is the event count just entered, so wins never exceed events. For example, 6
  // events allow 1..6 wins.
  const long long wins =
      ask_int(t("masaniello_wins_prompt", {{"max", events}, {"atual", cur_wins}}) + ": ", cur_wins, events);
  const double cur_payout = config_.get_float("MASANIELLO", "payout_medio", 1.87);
  const double payout = ask_real(t("masaniello_payout_prompt", {{"atual", cur_payout}}) + ": ", cur_payout);
  finish({{"MASANIELLO", "usar_masaniello", switch_text(true)},
          {"MASANIELLO", "num_eventos", std::to_string(events)},
          {"MASANIELLO", "vitorias_esperadas", std::to_string(wins)},
          {"MASANIELLO", "payout_medio", shortest_double(payout)},
          {"MARTINGALE", "usar_martingale", "N"},
          {"SOROS", "usar_soros", "N"},
          {"SOROS", "usar_protecao", "N"}});
  line(ASCII_SYMBOLS::SUCCESS + " " +
       t("masaniello_configured", {{"eventos", events}, {"vitorias", wins}, {"payout", payout}}));
}

void RiskMenu::_configurar_soros_interativo() {
  line(">>> " + t("soros_selected"));
  const long long cur_levels = config_.get_int("SOROS", "niveis_soros", 1);
  const long long levels = ask_int(t("soros_levels_prompt", {{"atual", cur_levels}}) + ": ", cur_levels, 5);
  // Plain Soros writes usar_protecao "N" but keeps niveis_protecao and fator_protecao stored for a
  // later switch to protection.
  finish({{"SOROS", "usar_soros", switch_text(true)},
          {"SOROS", "usar_protecao", "N"},
          {"SOROS", "niveis_soros", std::to_string(levels)},
          {"MARTINGALE", "usar_martingale", "N"},
          {"MASANIELLO", "usar_masaniello", "N"}});
  line(ASCII_SYMBOLS::SUCCESS + " " + t("soros_configured", {{"niveis", levels}}));
}

void RiskMenu::_configurar_soros_protecao_interativo() {
  line(">>> " + t("soros_protection_selected"));
  const long long cur_levels = config_.get_int("SOROS", "niveis_soros", 1);
  const long long levels = ask_int(t("soros_levels_prompt", {{"atual", cur_levels}}) + ": ", cur_levels, 5);
  const long long cur_protection = config_.get_int("SOROS", "niveis_protecao", 2);
  const long long protection =
      ask_int(t("soros_protection_levels_prompt", {{"atual", cur_protection}}) + ": ", cur_protection, 5);
  const double cur_factor = config_.get_float("SOROS", "fator_protecao", 2.0);
  const double factor = ask_real(t("soros_protection_factor_prompt", {{"atual", cur_factor}}) + ": ", cur_factor);
  finish({{"SOROS", "usar_soros", switch_text(true)},
          {"SOROS", "usar_protecao", switch_text(true)},
          {"SOROS", "niveis_soros", std::to_string(levels)},
          {"SOROS", "niveis_protecao", std::to_string(protection)},
          {"SOROS", "fator_protecao", shortest_double(factor)},
          {"MARTINGALE", "usar_martingale", "N"},
          {"MASANIELLO", "usar_masaniello", "N"}});
  line(ASCII_SYMBOLS::SUCCESS + " " +
       t("soros_protection_configured", {{"niveis", levels}, {"protecao", protection}, {"fator", factor}}));
}

}  // namespace tarvelo
