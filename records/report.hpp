#pragma once
// The final report of a session and the detailed history, printed from an
// operation history (local or cloud).
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/config_source.hpp"
#include "records/operation_history.hpp"
#include "records/types.hpp"

namespace tarvelo {

// What the bot hands to the final report, in the order it gathers them.
struct FinalReportFigures {
  int win_count = 0;
  int loss_count = 0;
  int total_operacoes = 0;
  int total_operacoes_win = 0;
  int total_operacoes_loss = 0;
  int resultados_desconhecidos = 0;  // orders whose result nobody saw
  int ordens_nao_abertas = 0;        // orders sent without answer that the broker proved it never opened
  int martingale = 0;           // configured martingale levels
  std::vector<int> won_step;    // wins per gale level, index = level
  double lucro_total = 0.0;
  double meta_atingida = 0.0;     // % of the stop win reached, already rounded
  double resultado_global = 0.0;  // % of the initial balance, already rounded
  std::optional<double> saldo_atualizado;  // none: the balance could not be read as a number
  std::chrono::duration<double> bot_elapsed_time{0.0};
  std::string version_time;
  std::string version;
  std::optional<std::string> estrategia_info;
  std::optional<std::string> conta_info;
  std::optional<std::string> corretora_info;
  std::optional<std::string> confluencias_info;
  std::optional<std::string> motivo_encerramento;
  std::optional<std::string> gerenciamento_info;
  std::optional<std::string> cifrao;  // none: looked up from the account currency
};

class ReportsManager {
 public:
  // The account currency code of the current broker facade (none when there
  // is no facade or no code); may throw.
  using CurrencyReader = std::function<std::optional<std::string>()>;

  static constexpr std::string_view verde = "\x1b[32m";
  static constexpr std::string_view amarelo = "\x1b[33m";
  static constexpr std::string_view vermelho = "\x1b[31m";
  static constexpr std::string_view reset = "\x1b[0m";

  // `working_dir` is the folder whose "config.txt" says whether the detailed
  // history is printed (empty: the process's working folder). The writer
  // shares the history, so a history its owner replaces stays alive for it;
  // a null history is refused (std::invalid_argument).
  explicit ReportsManager(std::shared_ptr<const OperationHistory> operations_manager,
                          std::filesystem::path working_dir = {}, LineSink print = print_to_stdout);

  // Used when the caller passes no currency symbol; without a reader the symbol is "$".
  void set_currency_reader(CurrencyReader reader) { currency_reader_ = std::move(reader); }
  // Where `detalhar_operacoes` of AJUSTES is read instead of the working
  // folder's config.txt (a cloud run has no such file).
  void set_settings_source(std::shared_ptr<const ConfigSource> source) { settings_ = std::move(source); }

  void gerar_relatorio_final(const FinalReportFigures& figures) const;
  void gerar_historico_detalhado() const;

  // HH:MM:SS of the whole seconds; hours are not wrapped (25:01:01, 100:00:00).
  static std::string format_timedelta(std::chrono::duration<double> duration);

  const OperationHistory& operations_manager() const { return *operations_manager_; }

 private:
  void print_martingale_lines(const FinalReportFigures& figures) const;
  std::string currency_symbol_for(const FinalReportFigures& figures) const;
  bool detailed_history_wanted() const;

  std::shared_ptr<const OperationHistory> operations_manager_;
  std::filesystem::path working_dir_;
  LineSink print_;
  CurrencyReader currency_reader_;
  std::shared_ptr<const ConfigSource> settings_;
};

}  // namespace tarvelo
