#pragma once
// The run's operations as rows of the cloud table `operations`: inserted
// "open" as soon as the broker accepted an order, updated to "closed" with the
// result. Also the run's operation history: the operations it closed, in
// closing order.
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/cloud_db.hpp"
#include "records/operation_history.hpp"
#include "records/types.hpp"

namespace tarvelo {

struct OperationStoreOptions {
  LineSink print = print_to_stdout;
  // For the connection setting (.env, config.txt); empty: the program's folder.
  std::filesystem::path program_folder;
};

class OperationsManagerDB final : public OperationHistory {
 public:
  OperationsManagerDB(long long robot_id, std::optional<long long> session_id, DbSetting db_config = {},
                      OperationStoreOptions options = {});

  // `opened_at`: when the order went out (a row written later keeps it); now when none.
  std::optional<long long> abrir_operacao(std::string_view ativo, std::string_view direcao, double valor_entrada,
                                          int nivel_martingale = 0,
                                          std::optional<std::string> broker_order_id = std::nullopt,
                                          std::optional<std::string> expiration_time = std::nullopt,
                                          std::optional<std::string> strategy_name = std::nullopt,
                                          std::optional<std::string> confluences = std::nullopt,
                                          std::optional<std::string> order_ticket = std::nullopt,
                                          std::optional<double> opened_at = std::nullopt);
  // The broker's id of an order whose row was written before it was sent,
  // and what was sent; true when the row was updated.
  bool anotar_ordem(long long operation_id, std::optional<std::string> broker_order_id,
                    std::optional<std::string> order_ticket);
  // The row of an order that was never opened goes: the panel shows only
  // orders that stood at the broker.
  bool remover_operacao(long long operation_id);
  bool fechar_operacao(long long operation_id, std::string_view resultado, std::optional<double> pnl = std::nullopt,
                       std::optional<double> pnl_percent = std::nullopt);
  // Marks every operation still open as of unknown result (never as a draw:
  // nobody saw its result); answers how many were marked.
  int fechar_operacoes_abertas();
  // The session's operations whose result was not seen, oldest first, for
  // reconciliation with the broker.
  std::vector<UnknownOperation> unknown_operations();
  // Every broker id the session's rows hold (booked or not).
  std::vector<SessionOrderId> session_order_ids();

  // The rows of the robot's other sessions still without a result, newest
  // first, at most `limit`: a stopped session is never re-attached, so the
  // robot's next run settles them in place.
  std::vector<UnknownOperation> earlier_unknown_operations(std::size_t limit);
  // Every broker id the rows of these sessions hold.
  std::vector<SessionOrderId> order_ids_of_sessions(const std::vector<long long>& session_ids);
  // Closes a row of an earlier session with its result, only while it is
  // still without one: true when this call settled it.
  bool settle_earlier_operation(long long operation_id, std::string_view resultado, double pnl,
                                std::optional<double> pnl_percent);
  // Removes a row of an earlier session the broker proves never opened, only
  // while it is still without a result.
  bool remove_earlier_operation(long long operation_id);

  // Opens and closes a row at once.
  using OperationHistory::registrar_operacao;
  OperationRecord registrar_operacao(std::string_view ativo, std::string_view direcao, std::string_view resultado,
                                     int nivel_martingale, std::optional<std::tm> hora_atual,
                                     std::optional<double> pnl, double valor_entrada);

  const std::vector<OperationRecord>& operacoes_registradas() const override { return operacoes_; }
  // Opened here and not closed yet, in opening order.
  std::vector<OperationRecord> open_operations() const;

  void close() { link_.close(); }
  bool has_connection() const { return link_.is_open(); }
  bool has_setting() const { return link_.has_setting(); }
  // Whether the database answers now (reopening a lost connection).
  bool reachable() { return link_.ensure() != nullptr; }
  // Whether a failed statement was refused (see DbLink::connection_stands).
  bool connection_stands() { return link_.connection_stands(); }
  // The row this session already holds for what was sent (an insert whose
  // answer was lost may have committed): its id, kept as opened here; none
  // when there is none. `answered` is false when the database could not say.
  std::optional<long long> operacao_do_ticket(std::string_view ativo, std::string_view direcao, double valor_entrada,
                                              int nivel_martingale, const std::string& order_ticket, double opened_at,
                                              bool& answered);

 protected:
  OperationRecord record_operation(std::string_view ativo, std::string_view direcao, std::string_view resultado,
                                   int nivel_martingale, std::optional<std::tm> hora_atual,
                                   std::optional<double> pnl) override;

 private:
  bool quiet() const;

  long long robot_id_;
  std::optional<long long> session_id_;
  DbLink link_;
  OperationStoreOptions options_;
  std::vector<OperationRecord> operacoes_;
  // id -> record, with the opening order kept apart.
  std::map<long long, OperationRecord> open_;
  std::vector<long long> open_order_;
};

}  // namespace tarvelo
