#pragma once
// What the bot needs of the cloud stores, as small interfaces: the stores of
// the cloud subsystem are adapted to these, tests fake them. Every operation
// is best-effort: a store prints its own line and answers false or nothing;
// only the re-attach loop of the bot's construction turns failures into an end.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/config_source.hpp"
#include "records/operation_history.hpp"
#include "records/session_rows.hpp"

namespace tarvelo {

// Counters read back when a cloud run resumes its session; absent fields
// were not in the store's answer.
struct ResumeCounters {
  std::optional<int> wins;
  std::optional<int> losses;
  std::optional<double> pnl;
  std::optional<int> total_operacoes_win;
  std::optional<int> total_operacoes_loss;
  std::optional<double> initial_balance;
  std::optional<double> current_balance;
  std::vector<SessionRow> rows;     // the closed rows, in the order their orders went out
  int martingale_initial_nivel = 0;  // the open martingale cycle's trailing losses
  double martingale_resultado_acumulado = 0.0;
};

// The steps of a cloud run's end, in order, each ending by its share of the
// end's one deadline: what is left of an earlier step goes to the later ones,
// and the session's close always keeps the last share.
enum class EndStep {
  read_back,    // the report's read-back of the rows
  notices,      // the Telegram overview
  connections,  // the logouts and the threads of the connection
  close,        // the rows' drains, the session's close, the stores' close
};

// Arguments of the session close.
struct SessionCloseArgs {
  std::string status;  // "stopped" or "error"
  int exit_code = 0;
  std::optional<std::string> error_message;
  std::optional<std::string> management_type;
  std::optional<int> management_max_level;
  std::optional<int> management_configured_level;
};

class CloudSessionPort {
 public:
  virtual ~CloudSessionPort() = default;
  // Opens a new session row, or re-attaches to the one named by
  // TARVELO_SESSION_ID. The session id, or none.
  virtual std::optional<long long> iniciar_sessao(std::optional<int> strategy_id,
                                                  const std::string& expiration_time) = 0;
  virtual std::optional<ResumeCounters> get_session_resume_stats() = 0;
  virtual void atualizar_saldos(std::optional<double> saldo_inicial, std::optional<double> saldo_atual) = 0;
  virtual bool finalizar_sessao(const SessionCloseArgs& args) = 0;
  virtual void close() = 0;
  // The run's end begins: its deadline starts now, `close` is kept on disk at
  // once (so a kill during the end's waits still leaves it for the next run),
  // and a Ctrl+C from now on cuts the end short.
  virtual void end_begins(const SessionCloseArgs& close) { (void)close; }
  // The instant `step` of the end must be over by, once the end began; none
  // without a deadline.
  virtual std::optional<std::chrono::steady_clock::time_point> end_step_until(EndStep step) {
    (void)step;
    return std::nullopt;
  }

  // Dashboard binding.
  virtual void mark_session_ready() {}
  virtual std::optional<std::chrono::system_clock::time_point> get_session_start_time() { return std::nullopt; }
  virtual std::optional<double> get_session_duration_secs() { return std::nullopt; }
  virtual std::string expiration_time() const { return {}; }
};

class CloudOperationsPort : public OperationHistory {
 public:
  // Marks the operations still open as of unknown result; how many.
  virtual int fechar_operacoes_abertas() = 0;
  // The session's operations whose result was not seen (reconciled with the
  // broker when the session resumes).
  virtual std::vector<UnknownOperation> unknown_operations() { return {}; }
  // Every broker id the session's rows hold.
  virtual std::vector<SessionOrderId> session_order_ids() { return {}; }
  // The rows of the robot's earlier sessions still without a result (newest
  // first, at most `limit`), settled by the robot's next run into their own
  // session; and what such rows need.
  virtual std::vector<UnknownOperation> earlier_unknown_operations(std::size_t limit) {
    (void)limit;
    return {};
  }
  virtual std::vector<SessionOrderId> order_ids_of_sessions(const std::vector<long long>& session_ids) {
    (void)session_ids;
    return {};
  }
  // True when this call settled the row (it was still without a result).
  virtual bool settle_earlier_operation(long long id, std::string_view resultado, double pnl,
                                        std::optional<double> pnl_percent) {
    (void)id;
    (void)resultado;
    (void)pnl;
    (void)pnl_percent;
    return false;
  }
  virtual bool remove_earlier_operation(long long id) {
    (void)id;
    return false;
  }
  // Waits (bounded, Ctrl+C ends it) until the rows handed over are written:
  // before anything reads them back (the session's totals).
  virtual void drain_rows() {}
  virtual void close() = 0;
};

// How the bot builds the cloud stores for a robot; empty members mean the
// cloud side is not available in this program (cloud mode then fails to start).
struct CloudFactories {
  std::function<std::shared_ptr<ConfigSource>(long long robot_id)> config;
  std::function<std::shared_ptr<CloudSessionPort>(long long robot_id)> session;
  std::function<std::shared_ptr<CloudOperationsPort>(long long robot_id, std::optional<long long> session_id)>
      operations;
  // Closes the cloud configuration source at shutdown.
  std::function<void(ConfigSource&)> close_config;
};

// A cloud start that cannot go on (no database setting, no schema, no such
// robot): its line is printed, nothing was written, the program ends with 1.
class CloudStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The cloud session named by TARVELO_SESSION_ID could not be re-attached.
class CloudReattachError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tarvelo
