#pragma once
// The run's row in the cloud table `sessions`: opened or re-attached at start,
// heartbeat, balances and expiry label while running, final status at the end.
// Also the session clock the dashboard shows (start and duration), taken from
// memory, the clock file, the database or the panel's web API.
//
// Times: the table holds UTC; start and duration are kept as absolute epoch
// seconds, so the duration is right whatever the local zone.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/cloud_db.hpp"
#include "records/panel_api.hpp"
#include "records/session_rows.hpp"
#include "records/types.hpp"

namespace tarvelo {

struct SessionResumeStats {
  int wins = 0;
  int losses = 0;
  int total_operacoes_win = 0;
  int total_operacoes_loss = 0;
  double pnl = 0.0;
  std::optional<double> initial_balance;
  std::optional<double> current_balance;
  int martingale_initial_nivel = 0;
  double martingale_resultado_acumulado = 0.0;
  std::vector<std::string> results_ordered;
  // The closed rows, in the order their orders went out.
  std::vector<SessionRow> rows;
};

// What a session row is closed with.
struct SessionClose {
  std::string status = "stopped";
  std::optional<int> exit_code;
  std::optional<std::string> error_message;
  std::optional<std::string> management_type;
  std::optional<int> management_max_level;
  std::optional<int> management_configured_level;
  double finished_at = 0;  // epoch seconds
};

struct SessionStoreOptions {
  LineSink print = print_to_stdout;
  // Null: the libcurl client.
  std::shared_ptr<PanelClient> panel;
  std::filesystem::path clock_file = "/app/.session_started_at";
  std::filesystem::path cgroup_file = "/proc/self/cgroup";
  // For the connection setting (.env, config.txt); empty: the program's folder.
  std::filesystem::path program_folder;
};

class SessionManagerDB {
 public:
  explicit SessionManagerDB(long long robot_id, DbSetting db_config = {}, SessionStoreOptions options = {});

  std::optional<long long> iniciar_sessao(std::optional<long long> strategy_id = std::nullopt,
                                          std::optional<std::string> expiration_time = std::nullopt);
  bool finalizar_sessao(std::string_view status = "stopped", std::optional<int> exit_code = std::nullopt,
                        std::optional<std::string> error_message = std::nullopt,
                        std::optional<std::string> management_type = std::nullopt,
                        std::optional<int> management_max_level = std::nullopt,
                        std::optional<int> management_configured_level = std::nullopt);
  // The run's own row closed with `close`: none when the database did not
  // answer or failed (a failure is said), else whether a row was updated.
  std::optional<bool> close_session(const SessionClose& close);
  // The close an earlier run could not write, written to its row of this
  // robot while that row is still "running": none when the database did not
  // answer or failed, else whether it was still running.
  std::optional<bool> write_pending_close(long long session_id, const SessionClose& close);
  bool atualizar_heartbeat();
  bool atualizar_saldos(std::optional<double> saldo_inicial = std::nullopt,
                        std::optional<double> saldo_atual = std::nullopt);
  bool atualizar_expiration_time(std::string_view expiration_time);
  std::optional<std::string> get_session_expiration_time();
  std::optional<SessionResumeStats> get_session_resume_stats();
  bool report_session_ready();
  // Epoch seconds of the session's start.
  std::optional<double> get_session_started_at();
  std::optional<double> get_session_duration_seconds();

  // The session clock as memory knows it: no file, connection or panel is
  // touched, and any thread may ask while another completes it.
  std::optional<double> known_started_at() const;
  std::optional<double> known_duration_seconds() const;
  // Whether a slower source may still add to it: a session without a known
  // start, or without a duration base while the panel has a key.
  bool clock_incomplete() const;
  // The connection for one database read of the clock, held by the caller's
  // lock; a lock not owned counts as no connection for that attempt.
  using ConnectionGate = std::function<std::unique_lock<std::mutex>()>;
  // The slow sources in their order (clock file and database when no start
  // is known, then the panel while no duration base is), for a caller that
  // keeps them off a thread that must not wait; each database attempt goes
  // through `gate`.
  void complete_clock(const ConnectionGate& gate);
  void close() { link_.close(); }

  long long robot_id() const { return robot_id_; }
  std::optional<long long> session_id() const { return session_id_; }
  bool has_connection() const { return link_.is_open(); }
  // Whether a failed statement was refused (see DbLink::connection_stands).
  bool connection_stands() { return link_.connection_stands(); }

  // The container id: HOSTNAME when its first 12 characters are hexadecimal,
  // else the last path part of the first "docker" line of the cgroup file.
  std::optional<std::string> container_id() const;

 private:
  std::optional<double> start_from_file();
  std::optional<double> start_from_db(const ConnectionGate& gate);
  std::optional<double> start_from_panel();
  void complete_duration();
  void write_clock_file();
  void set_start(double start);
  unsigned long long update_close(DbConnection& conn, long long session_id, const SessionClose& close,
                                  bool only_running);

  long long robot_id_;
  DbLink link_;
  SessionStoreOptions options_;
  std::optional<long long> session_id_;
  bool resumed_ = false;       // re-attached to a running row, not opened
  bool refusal_said_ = false;  // the refused re-attach is said once
  // The clock values: read by a drawing thread while another completes them.
  mutable std::mutex clock_m_;
  std::mutex file_m_;  // one clock file write at a time, the latest values last
  std::optional<double> started_at_;
  std::optional<double> duration_base_secs_;
  std::optional<double> duration_fetched_at_;
};

// ISO 8601 date and time ("T" or blank between, fraction optional). A zone
// ("Z", "+HH:MM", "+HHMM") is honoured; a text without zone is local time.
std::optional<double> parse_iso_datetime(std::string_view text);
// Local date and time without zone, microseconds only when not zero.
std::string format_iso_local(double epoch);

}  // namespace tarvelo
