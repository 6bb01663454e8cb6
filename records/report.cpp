/*
 * Prints the final report and the detailed operation history through the line sink, with labels
 * and values coloured by the class's escape codes. gerar_relatorio_final prints the header lines
 * that are set, the totals, the martingale breakdown, the result and the balance. It then asks
 * detailed_history_wanted whether to go on to gerar_historico_detalhado, which reads the shared
 * history, groups its records by date and numbers them across every group. Reading the setting and
 * printing the martingale lines catch their own exceptions, so a bad value there never stops the
 * report.
 */
#include "records/report.hpp"

#include <cmath>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>

#include "foundation/config_manager.hpp"
#include "foundation/currency.hpp"
#include "foundation/i18n.hpp"
#include "foundation/number_format.hpp"
#include "foundation/symbols.hpp"

namespace tarvelo {
namespace {

constexpr std::size_t kSeparatorWidth = 60;

std::string separator() {
  std::string line(ReportsManager::amarelo);
  line.append(kSeparatorWidth, '=');
  line += ReportsManager::reset;
  return line;
}

// ">> label: value" with the label part in `colour` and the value in yellow.
std::string labelled(std::string_view colour, std::string_view label, std::string_view value) {
  return fmt::format("{}>> {}: {}{}{}", colour, label, ReportsManager::amarelo, value, ReportsManager::reset);
}

// -1 marks a soros entry. A positive level n gives " (Gn)", for example 2 gives " (G2)", and 0 or
// any other negative prints no tag.
std::string level_tag(int nivel) {
  if (nivel == -1) return " (SOROS)";
  if (nivel > 0) return fmt::format(" (G{})", nivel);
  return {};
}

// -0.0 passes the >= 0 test, and adding 0.0 turns it into +0.0, so fmt prints no minus sign after
// the plus.
std::string signed_amount(double value) {
  // "+0.00" also for a negative zero.
  if (value >= 0) return fmt::format("+{:.2f}", value + 0.0);
  // A negative value carries its own minus sign: -3.456 prints "-3.46".
  return fmt::format("{:.2f}", value);
}

}  // namespace

ReportsManager::ReportsManager(std::shared_ptr<const OperationHistory> operations_manager,
                               std::filesystem::path working_dir, LineSink print)
    : operations_manager_(std::move(operations_manager)),
      working_dir_(std::move(working_dir)),
      print_(print ? std::move(print) : LineSink(print_to_stdout)) {
  if (!operations_manager_) throw std::invalid_argument("ReportsManager sem histórico de operações");
}

// Non-finite durations print as 00:00:00. Fractions are cut, not rounded: 3661.9 s gives 01:01:01.
// The minus sign appears only when whole seconds remain: -0.4 s prints 00:00:00, while -61 s
// prints -00:01:01.
std::string ReportsManager::format_timedelta(std::chrono::duration<double> duration) {
  double count = duration.count();
  if (!std::isfinite(count)) count = 0.0;
  const bool negative = count < 0;
  const auto total = static_cast<long long>(std::trunc(std::fabs(count)));
  return fmt::format("{}{:02d}:{:02d}:{:02d}", negative && total > 0 ? "-" : "", total / 3600, (total % 3600) / 60,
                     total % 60);
}

void ReportsManager::print_martingale_lines(const FinalReportFigures& f) const {
  // Index 0 counts wins without gale, and index n counts wins at gale level n.
  const auto& won = f.won_step;
  const long long size = static_cast<long long>(won.size());
  bool any_gale_win = false;
  for (long long i = 1; i < size; ++i) any_gale_win = any_gale_win || won[static_cast<std::size_t>(i)] > 0;
  // The block is left out only when no levels are configured and no win above level 0 was counted,
  // so a gale win still shows even with martingale off.
  if (f.martingale <= 0 && !any_gale_win) return;
  try {
    if (won.empty()) throw std::out_of_range("lista de vitórias por nível vazia");
    print_(labelled(verde, t("win_without_gale"), std::to_string(won[0])));
    // The last level printed is the configured count, capped at the last index of won_step, or
    // that last index when martingale is 0. With martingale 3 and two entries, only level 1 is
    // printed.
    const long long highest = std::min<long long>(f.martingale > 0 ? f.martingale : size - 1, size - 1);
    for (long long i = 1; i <= highest; ++i) {
      const int count = won[static_cast<std::size_t>(i)];
      // Levels without wins are left out; the no-gale line is always printed.
      if (count > 0) print_(labelled(verde, t("win_gale_level", {{"nivel", i}}), std::to_string(count)));
    }
  } catch (const std::exception& e) {
    print_(format_warning(std::string("Erro ao exibir estatísticas de Martingale: ") + e.what()));
  }
}

// The caller's symbol wins. Otherwise the symbol comes from the reader's currency code through the
// long table, and "$" is used only when no reader is set.
std::string ReportsManager::currency_symbol_for(const FinalReportFigures& f) const {
  if (f.cifrao) return *f.cifrao;
  if (!currency_reader_) return "$";
  return currency_symbol_from(CurrencyTable::Long, currency_reader_);
}

bool ReportsManager::detailed_history_wanted() const {
  try {
    std::optional<ConfigValue> value;
    if (settings_) {
      value = settings_->get("AJUSTES", "detalhar_operacoes", ConfigValue("S"));
    } else {
      // Without a settings source, config.txt is read in working_dir_, or in the process's current
      // folder when working_dir_ is empty.
      ConfigManager config(working_dir_.empty() ? std::string("config.txt") : (working_dir_ / "config.txt").string());
      value = config.get("AJUSTES", "detalhar_operacoes", ConfigValue("S"));
    }
    // A value that is not a single text cannot be read as the switch.
    if (!value || value->is_list()) return true;
    // The value is upper-cased first, so "s" also turns the history on; any other text turns it
    // off.
    return ascii_upper(value->text()) == "S";
  } catch (...) {
    // Any failure while reading the setting shows the history, the same as the "S" default.
    return true;
  }
}

void ReportsManager::gerar_relatorio_final(const FinalReportFigures& f) const {
  // Each field pairs with its translation key. Lines are printed in this order, and only for the
  // fields that are set.
  const std::pair<const std::optional<std::string>*, const char*> header[] = {
      {&f.corretora_info, "broker"},         {&f.conta_info, "account"},
      {&f.estrategia_info, "strategy"},      {&f.confluencias_info, "confluences"},
      {&f.gerenciamento_info, "management_used"}, {&f.motivo_encerramento, "closed_by"},
  };
  for (const auto& [value, key] : header) {
    if (*value) print_(labelled(verde, t(key), **value));
  }
  print_(separator());

  print_(labelled(verde, t("total_operations"),
                  fmt::format("{} ({}x{})", f.total_operacoes, f.total_operacoes_win, f.total_operacoes_loss)));
  print_martingale_lines(f);

  // Zero profit counts as a gain and prints green.
  const std::string_view profit_colour = f.lucro_total >= 0 ? verde : vermelho;
  print_(labelled(profit_colour, t("total_wins"), std::to_string(f.win_count)));
  print_(labelled(profit_colour, t("total_losses"), std::to_string(f.loss_count)));
  print_(labelled(verde, t("orders_executed"), std::to_string(f.total_operacoes)));
  // Said whenever an order's result was never seen: the figures above leave it out.
  if (f.resultados_desconhecidos > 0)
    print_(labelled(vermelho, t("unknown_result_orders"), std::to_string(f.resultados_desconhecidos)));
  if (f.ordens_nao_abertas > 0)
    print_(labelled(verde, t("orders_not_placed"), std::to_string(f.ordens_nao_abertas)));
  print_(labelled(profit_colour, t("goal_percentage"), shortest_double(f.meta_atingida) + "%"));
  const std::string symbol = currency_symbol_for(f);
  print_(labelled(profit_colour, t("initial_balance_percentage"), shortest_double(f.resultado_global) + "%"));
  print_(labelled(profit_colour, t("current_result"), format_money(symbol, f.lucro_total)));
  // A missing or non-finite balance prints the error line instead of a figure.
  if (f.saldo_atualizado && std::isfinite(*f.saldo_atualizado)) {
    print_(labelled(verde, t("current_balance"), format_money(symbol, *f.saldo_atualizado)));
  } else {
    print_(fmt::format("{}>> {}{}", vermelho, t("error_getting_balance"), reset));
  }
  print_(labelled(verde, t("elapsed_time"), format_timedelta(f.bot_elapsed_time)));
  print_(labelled(verde, t("tarvelo_updated", {{"version", f.version}}), f.version_time));
  print_(separator());

  // The history follows the report's closing separator.
  if (detailed_history_wanted()) gerar_historico_detalhado();
}

void ReportsManager::gerar_historico_detalhado() const {
  const auto& records = operations_manager_->operacoes_registradas();
  if (records.empty()) {
    print_("");
    print_(fmt::format("{}>> {}{}", verde, t("no_operations_registered"), reset));
    return;
  }
  print_("");
  print_(fmt::format("{}>> {}:{}", verde, t("detailed_operations_history"), reset));
  print_(labelled(verde, t("total_operations_registered"), std::to_string(records.size())));

  // Today's date is formatted the way record dates are, so it can be compared with the dates the
  // history holds.
  const std::string today = format_record_date(local_now());
  // When the history holds no date other than today, the date headers are left out and a closing
  // note is printed instead.
  const bool only_today = operations_manager_->get_datas_diferentes(today).empty();
  // The counter column is 2 wide for up to 99 records and 3 wide beyond that; since fmt widths are
  // minimums, larger numbers simply widen the column.
  const int width = records.size() <= 99 ? 2 : 3;

  auto by_date = operations_manager_->get_operacoes_por_data();
  // The groups are ordered by comparing their date texts. stable_sort keeps groups with equal
  // dates in the order the history gave them.
  std::stable_sort(by_date.begin(), by_date.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::size_t counter = 0;
  for (const auto& [date, group] : by_date) {
    if (!only_today) {
      print_("");
      print_(labelled(verde, t("date"), date));
    }
    for (const auto& r : group) {
      ++counter;
      // WIN is green, LOSS is red, and any other result, such as an unknown one, is yellow.
      const std::string_view result_colour = r.resultado == "WIN" ? verde : r.resultado == "LOSS" ? vermelho : amarelo;
      std::string line = fmt::format("{}>>  {:>{}}. {} | {}{} | {} | {}{}{}", verde, counter, width, r.hora, amarelo,
                                     r.ativo, r.direcao, result_colour, r.resultado, level_tag(r.nivel_martingale));
      if (r.pnl) {
        // Only a WIN's PnL is green, so a PnL on any other result prints red even when it is
        // positive.
        const std::string_view pnl_colour = r.resultado == "WIN" ? verde : vermelho;
        line += fmt::format(" | {}PnL: {}", pnl_colour, signed_amount(*r.pnl));
      }
      line += reset;
      print_(line);
    }
  }

  if (only_today) {
    print_("");
    print_(fmt::format("{}>> {}{}", verde, t("all_operations_today"), reset));
    print_(separator());
  }
}

}  // namespace tarvelo
