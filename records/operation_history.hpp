#pragma once
// The run's operation history: one record per finished operation, in the order
// in which results arrived. Local mode keeps it in memory (OperationsManager);
// the cloud operation store offers the same interface over its own rows.
#include <cstddef>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "records/types.hpp"

namespace tarvelo {

// The result text of an order whose result nobody saw.
inline constexpr std::string_view kUnknownResult = "UNKNOWN";

// A row of the session whose result is unknown, with what the broker needs to
// find it.
struct UnknownOperation {
  long long id = 0;
  std::string broker_order_id;
  std::string ativo;
  std::string direcao;
  double valor_entrada = 0;
  int nivel_martingale = 0;
  double close_time = 0;  // epoch seconds, about when the option closed; 0 when not known
  std::string order_ticket;  // what was sent, as the order placement wrote it; empty for older rows
  std::optional<long long> session_id;  // the row's session (filled for rows of earlier sessions)
};

// A broker id that a row of the session holds, with what was sent.
struct SessionOrderId {
  std::string broker_order_id;
  std::string order_ticket;
};

class OperationHistory {
 public:
  virtual ~OperationHistory() = default;

  // Oldest first.
  virtual const std::vector<OperationRecord>& operacoes_registradas() const = 0;

  // Records a finished operation stamped with `hora_atual` (local calendar
  // time; none means now) and returns the record. `direcao` is upper-cased,
  // everything else is kept as given.
  OperationRecord registrar_operacao(std::string_view ativo, std::string_view direcao, std::string_view resultado,
                                     int nivel_martingale = 0, std::optional<std::tm> hora_atual = std::nullopt,
                                     std::optional<double> pnl = std::nullopt) {
    return record_operation(ativo, direcao, resultado, nivel_martingale, hora_atual, pnl);
  }

  // The record at `index` (an order booked as of unknown result) gets the
  // result the broker gave later; false when there is no such record.
  virtual bool resolver_operacao(std::size_t index, std::string_view resultado, std::optional<double> pnl) {
    (void)index;
    (void)resultado;
    (void)pnl;
    return false;
  }
  // The record at `index` is taken out (an order the broker proves it never
  // opened); false when there is no such record.
  virtual bool remover_operacao(std::size_t index) {
    (void)index;
    return false;
  }

  std::size_t get_total_operacoes() const { return operacoes_registradas().size(); }
  OperationsByDate get_operacoes_por_data() const;
  // The dates of the records other than `data_atual`.
  std::set<std::string> get_datas_diferentes(std::string_view data_atual) const;

 protected:
  virtual OperationRecord record_operation(std::string_view ativo, std::string_view direcao,
                                           std::string_view resultado, int nivel_martingale,
                                           std::optional<std::tm> hora_atual, std::optional<double> pnl) = 0;
};

// The in-memory history of local mode; nothing of it is written to disk.
// Main thread only.
class OperationsManager final : public OperationHistory {
 public:
  OperationsManager() = default;

  const std::vector<OperationRecord>& operacoes_registradas() const override { return operacoes_; }
  bool resolver_operacao(std::size_t index, std::string_view resultado, std::optional<double> pnl) override;
  bool remover_operacao(std::size_t index) override;

 protected:
  OperationRecord record_operation(std::string_view ativo, std::string_view direcao, std::string_view resultado,
                                   int nivel_martingale, std::optional<std::tm> hora_atual,
                                   std::optional<double> pnl) override;

 private:
  std::vector<OperationRecord> operacoes_;
};

// The local calendar time of the process clock, now.
std::tm local_now();
// "YYYY-MM-DD" and "HH:MM" of a local calendar time.
std::string format_record_date(const std::tm& local);
std::string format_record_minute(const std::tm& local);
// ASCII upper case; other bytes unchanged.
std::string ascii_upper(std::string_view text);

}  // namespace tarvelo
