#include "bot/run/cloud_stores.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bot/core/text.hpp"
#include "bot/run/cloud_row_writer.hpp"
#include "bot/trading/trading_engine.hpp"
#include "records/cloud_db.hpp"
#include "records/config_manager_db.hpp"
#include "records/operations_manager_db.hpp"
#include "records/panel_api.hpp"
#include "records/pending_session_close.hpp"
#include "records/session_manager_db.hpp"
#include "foundation/clock.hpp"
#include "foundation/symbols.hpp"

namespace tarvelo {
namespace {

// How long the frame of an order may wait for its row (the process clock's
// seconds): a database on a good link writes it in a few milliseconds, and
// two seconds keep the order inside its entry tolerance (its first seconds
// of the candle, far from a binary's second 30). An order whose row is not
// written by then is not sent: a kill right after a frame always leaves a
// row that a later run settles.
constexpr double kRowBeforeFrame = 2.0;
std::atomic<double> row_before_frame{kRowBeforeFrame};
// While memory lacks part of the session clock, its slow sources (clock file,
// database, panel) are asked again at most this often (the process clock's
// seconds), and never on the thread that draws it.
constexpr double kClockLookupPace = 60.0;
// How long one database read of the clock waits for the connection.
constexpr auto kClockConnectionWait = std::chrono::seconds(1);

// The end of a run's cloud stores: their one deadline, and the one line that
// says what they could not write once the last of them has closed.
class CloudEnd {
 public:
  explicit CloudEnd(const CloudEndTimes& times) : deadline(times.seconds, times.after_interrupt) {
    deadline.set_wait_notice([](double left) {
      print_to_stdout(fmt::format("⏳ [CLOUD] Encerramento aguardando o banco de dados (no máximo mais {:.0f}s)...",
                                  std::ceil(left)));
    });
  }

  CloudEndDeadline deadline;

  void join() {
    std::lock_guard lock(m_);
    ++members_;
  }
  // A store's end: the writes it could not make, whether a database that did
  // not answer held them (else the deadline alone did), and what becomes of them.
  void closed(std::vector<std::string> left, bool unanswered, std::string note) {
    std::string line;
    {
      std::lock_guard lock(m_);
      if (!left.empty()) unanswered_ = unanswered_ || unanswered;
      for (auto& w : left) left_.push_back(std::move(w));
      if (!note.empty()) notes_ += " " + note;
      if (++closed_ < members_ || left_.empty()) return;
      line = fmt::format("⚠️ [CLOUD] {}: {} gravação(ões) não feita(s): {}.{}",
                         unanswered_ ? "Banco de dados sem resposta no encerramento"
                                     : "Prazo do encerramento esgotado antes de gravar no banco de dados",
                         left_.size(), fmt::join(left_, "; "), notes_);
      left_.clear();
      notes_.clear();
    }
    print_to_stdout(line);
  }

 private:
  std::mutex m_;
  int members_ = 0;
  int closed_ = 0;
  bool unanswered_ = false;
  std::vector<std::string> left_;
  std::string notes_;
};

// A store's lines, until its end gave up its writes: what its thread then
// still meets is said in the end's one line.
LineSink quiet_after_end(std::shared_ptr<std::atomic<bool>> quiet) {
  return [quiet = std::move(quiet)](const std::string& line) {
    if (!quiet->load()) print_to_stdout(line);
  };
}

SessionStoreOptions session_options(LineSink print) {
  SessionStoreOptions o;
  o.print = std::move(print);
  return o;
}

class SessionStore final : public CloudSessionPort, public CloudSessionClock {
 public:
  SessionStore(long long robot_id, std::shared_ptr<CloudEnd> end)
      : quiet_(std::make_shared<std::atomic<bool>>(false)),
        db_(std::make_shared<SessionManagerDB>(robot_id, DbSetting{}, session_options(quiet_after_end(quiet_)))),
        writer_([db = db_] { return db->connection_stands(); }, quiet_after_end(quiet_)),
        end_(std::move(end)),
        pending_file_(std::filesystem::absolute(kPendingSessionCloseFile)) {
    end_->join();
  }
  // The clock's lookup uses the store: it ends before the store goes.
  ~SessionStore() override { stop_clock_lookup(); }
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  std::optional<long long> iniciar_sessao(std::optional<int> strategy_id, const std::string& expiration) override {
    const DbInterruptScope stop_ends_wait;
    std::lock_guard lock(writer_.db());
    expiration_ = expiration;
    auto id = db_->iniciar_sessao(strategy_id ? std::optional<long long>(*strategy_id) : std::nullopt, expiration);
    // A re-attached session keeps the label it was opened with.
    if (id) {
      if (auto stored = db_->get_session_expiration_time(); stored && !stored->empty()) expiration_ = *stored;
    }
    const bool reattach = session_id_from_env().has_value();
    if (id || !reattach) settle_pending_closes(id, reattach);
    return id;
  }

  std::optional<ResumeCounters> get_session_resume_stats() override {
    const DbInterruptScope stop_ends_wait;
    std::lock_guard lock(writer_.db());
    auto s = db_->get_session_resume_stats();
    if (!s) return std::nullopt;
    ResumeCounters r;
    r.wins = s->wins;
    r.losses = s->losses;
    r.pnl = s->pnl;
    r.total_operacoes_win = s->total_operacoes_win;
    r.total_operacoes_loss = s->total_operacoes_loss;
    r.initial_balance = s->initial_balance;
    r.current_balance = s->current_balance;
    r.rows = s->rows;
    r.martingale_initial_nivel = s->martingale_initial_nivel;
    r.martingale_resultado_acumulado = s->martingale_resultado_acumulado;
    return r;
  }

  void atualizar_saldos(std::optional<double> inicial, std::optional<double> atual) override {
    writer_.post("Saldos da sessão", [db = db_, inicial, atual](int, long long) -> std::optional<long long> {
      (void)db->atualizar_saldos(inicial, atual);
      return 0;
    });
  }

  // The end begins: its deadline starts, and the close as the end sees it
  // now is kept on disk before anything of the end waits, so that a kill
  // during those waits still leaves it for the robot's next run.
  void end_begins(const SessionCloseArgs& a) override {
    end_->deadline.begin();
    {
      // The clock is not asked for again; a lookup still running is cut now,
      // so that it has ended by the close.
      std::lock_guard lock(lookup_.m);
      lookup_.closed = true;
      if (lookup_.running) lookup_.cut->cut();
    }
    if (!db_->session_id() || close_) return;
    close_ = session_close(a);
    keep_note_ = keep_close(*db_->session_id());
  }
  std::optional<std::chrono::steady_clock::time_point> end_step_until(EndStep step) override {
    if (!end_->deadline.begun()) return std::nullopt;
    return end_->deadline.until(step);
  }

  // The close is written by the writer after the liveness writes, within
  // the end's deadline; once written (or the row is not there to take it)
  // the copy kept on disk goes. One it could not write stays kept.
  bool finalizar_sessao(const SessionCloseArgs& a) override {
    end_->deadline.begin();
    const SessionClose close = session_close(a);
    const auto id = db_->session_id();
    // Kept again only when it says something else than the copy on disk.
    const bool changed = !close_ || !same_close(*close_, close);
    close_ = close;
    if (id && changed) keep_note_ = keep_close(*id);
    close_state_->store(kCloseWaiting);
    writer_.post(close_what(), [db = db_, close, state = close_state_, file = pending_file_,
                                robot = db_->robot_id(), id](int, long long) -> std::optional<long long> {
      auto updated = db->close_session(close);
      if (!updated) return std::nullopt;
      state->store(*updated ? kCloseWritten : kCloseAnswered);
      if (id) {
        try {
          drop_pending_close(file, robot, *id);
        } catch (const std::exception&) {
          // Kept: the next run finds the row closed and drops it.
        }
      }
      return 0;
    });
    writer_.drain(end_->deadline);
    return close_state_->load() == kCloseWritten;
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    stop_clock_lookup();
    auto left = writer_.stop(&end_->deadline, [q = quiet_] { q->store(true); });
    if (writer_.joined()) {
      std::lock_guard lock(writer_.db());
      db_->close();
    }
    std::string note;
    if (close_ && close_state_->load() == kCloseWaiting && db_->session_id()) {
      note = keep_note_;
      if (std::find(left.begin(), left.end(), close_what()) == left.end()) left.insert(left.begin(), close_what());
    }
    end_->closed(std::move(left), writer_.unanswered(), std::move(note));
  }
  // The panel hears of it off the trading thread, with the clock's other
  // slow sources.
  void mark_session_ready() override {
    if (!db_->session_id() || panel_app_key().empty()) return;
    {
      std::lock_guard lock(lookup_.m);
      lookup_.ready_pending = true;
    }
    lookup_clock(true);
  }

  // The session clock is answered from memory, without the connection's lock:
  // every redraw asks for it, also between an entry instant and its frame.
  std::optional<std::chrono::system_clock::time_point> get_session_start_time() override {
    lookup_clock(false);
    const std::optional<double> epoch = db_->known_started_at();
    if (!epoch) return std::nullopt;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(*epoch)));
  }
  std::optional<double> get_session_duration_secs() override {
    lookup_clock(false);
    return db_->known_duration_seconds();
  }
  std::string expiration_time() const override { return expiration_; }

  // Liveness and label are written by the writer: the trading loop never
  // waits on a stalled database for them. Best effort, the latest one counts.
  bool atualizar_heartbeat() override {
    writer_.post_once("heartbeat", "Heartbeat da sessão", [db = db_](int, long long) -> std::optional<long long> {
      (void)db->atualizar_heartbeat();
      return 0;
    });
    return true;
  }
  bool atualizar_expiration_time(std::string_view expiration) override {
    if (expiration_ == expiration) return true;
    expiration_ = std::string(expiration);
    writer_.post("Tempo de expiração da sessão",
                 [db = db_, label = expiration_](int, long long) -> std::optional<long long> {
                   (void)db->atualizar_expiration_time(label);
                   return 0;
                 });
    return true;
  }

 private:
  struct ClockLookup {
    std::mutex m;
    bool running = false;
    bool closed = false;               // the run ends: no more lookups
    bool ready_pending = false;        // the panel is still to hear that the session is ready
    std::optional<double> last_start;  // process clock, monotonic
    std::thread thread;
    // Ends the lookup's database waits when the run ends.
    std::shared_ptr<DbWaitCut> cut = std::make_shared<DbWaitCut>();
  };

  // One lookup of the clock's slow sources, on a thread of its own, when
  // memory lacks something, none runs and the last one began a while ago
  // (`at_once`: whenever none runs).
  void lookup_clock(bool at_once) {
    std::lock_guard lock(lookup_.m);
    if (lookup_.running || lookup_.closed) return;
    if (!lookup_.ready_pending && !db_->clock_incomplete()) return;
    const double now = clock().monotonic();
    if (!at_once && lookup_.last_start && now - *lookup_.last_start < kClockLookupPace) return;
    // The last lookup said it ended under this lock: its thread is past it.
    if (lookup_.thread.joinable()) lookup_.thread.join();
    lookup_.running = true;
    lookup_.last_start = now;
    try {
      // At most a panel request (its own bound) and a few bounded database
      // reads; joined before the store goes.
      lookup_.thread = std::thread([this]() noexcept { run_clock_lookup(); });
    } catch (...) {
      lookup_.running = false;
    }
  }

  // No lookup after this; one still running is cut and joined (a panel
  // request ends by its own bound).
  void stop_clock_lookup() noexcept {
    std::thread running;
    {
      std::lock_guard lock(lookup_.m);
      lookup_.closed = true;
      if (lookup_.running) lookup_.cut->cut();
      running = std::move(lookup_.thread);
    }
    if (running.joinable()) running.join();
  }

  // The connection for one database read of the clock: waited for only
  // briefly (a stalled write holds it), never once the run ends.
  std::unique_lock<std::mutex> clock_connection() {
    std::unique_lock lock(writer_.db(), std::try_to_lock);
    const auto until = std::chrono::steady_clock::now() + kClockConnectionWait;
    while (!lock.owns_lock() && !lookup_.cut->is_cut() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      (void)lock.try_lock();
    }
    if (lock.owns_lock() && lookup_.cut->is_cut()) lock.unlock();
    return lock;
  }

  void run_clock_lookup() noexcept {
    const DbWaitScope cut(lookup_.cut);
    bool ready = false;
    {
      std::lock_guard lock(lookup_.m);
      ready = std::exchange(lookup_.ready_pending, false);
    }
    try {
      if (ready) (void)db_->report_session_ready();
      // A database read waits for the writer only briefly: a stalled write
      // holds the connection.
      db_->complete_clock([this] { return clock_connection(); });
    } catch (...) {
    }
    std::lock_guard lock(lookup_.m);
    lookup_.running = false;
  }

  static constexpr int kCloseWaiting = 0, kCloseWritten = 1, kCloseAnswered = 2;

  std::string close_what() const {
    return fmt::format("Encerramento da sessão #{}", db_->session_id() ? std::to_string(*db_->session_id()) : "?");
  }

  static SessionClose session_close(const SessionCloseArgs& a) {
    SessionClose close;
    close.status = a.status;
    close.exit_code = a.exit_code;
    close.error_message = a.error_message;
    close.management_type = a.management_type;
    close.management_max_level = a.management_max_level;
    close.management_configured_level = a.management_configured_level;
    close.finished_at = clock().now();
    return close;
  }
  static bool same_close(const SessionClose& a, const SessionClose& b) {
    return a.status == b.status && a.exit_code == b.exit_code && a.error_message == b.error_message &&
           a.management_type == b.management_type && a.management_max_level == b.management_max_level &&
           a.management_configured_level == b.management_configured_level;
  }

  // Keeps the close for the robot's next run (written there while the row
  // is still running); what becomes of it if the database does not take it
  // now, for the end's line.
  std::string keep_close(long long session_id) {
    try {
      keep_pending_close(pending_file_, PendingSessionClose{db_->robot_id(), session_id, *close_});
      return fmt::format(
          "A sessão #{0} fica \"running\": seu encerramento ({1}) ficou guardado em {2} e a próxima execução do robô "
          "o grava nessa linha, a menos que retome a sessão #{0}.",
          session_id, close_->status, pending_file_.string());
    } catch (const std::exception& e) {
      return fmt::format("A sessão #{} fica \"running\": seu encerramento ({}) não pôde ser guardado em {}: {}.",
                         session_id, close_->status, pending_file_.string(), e.what());
    }
  }

  // Closes earlier runs of the robot could not write: written to their rows
  // while those are still running, unless this run resumes that session.
  void settle_pending_closes(std::optional<long long> id, bool reattach) {
    if (pending_settled_) return;
    pending_settled_ = true;
    for (const PendingSessionClose& p : read_pending_closes(pending_file_)) {
      if (p.robot_id != db_->robot_id()) continue;
      if (reattach && id && p.session_id == *id) {
        try {
          drop_pending_close(pending_file_, p.robot_id, p.session_id);
        } catch (const std::exception&) {
        }
        print_to_stdout(format_info(fmt::format(
            "[SESSION] Sessão #{} retomada: o encerramento guardado pela execução anterior foi descartado", *id)));
        continue;
      }
      if (!reattach && id && p.session_id == *id) {
        // This run has just opened a row of that id: the kept close is of
        // another row that was there before (a database made anew).
        try {
          drop_pending_close(pending_file_, p.robot_id, p.session_id);
        } catch (const std::exception&) {
        }
        print_to_stdout(format_warning(fmt::format(
            "[SESSION] Encerramento guardado da sessão #{} descartado: #{} é a sessão que esta execução acabou de abrir",
            p.session_id, *id)));
        continue;
      }
      writer_.post(fmt::format("Encerramento guardado da sessão #{}", p.session_id),
                   [db = db_, p, file = pending_file_](int, long long) -> std::optional<long long> {
                     if (!db->write_pending_close(p.session_id, p.close)) return std::nullopt;
                     try {
                       drop_pending_close(file, p.robot_id, p.session_id);
                     } catch (const std::exception&) {
                       // Kept: the next run finds the row closed and drops it.
                     }
                     return 0;
                   });
    }
  }

  std::shared_ptr<std::atomic<bool>> quiet_;
  std::shared_ptr<SessionManagerDB> db_;
  CloudRowWriter writer_;
  std::shared_ptr<CloudEnd> end_;
  std::filesystem::path pending_file_;
  std::string expiration_;
  ClockLookup lookup_;
  std::optional<SessionClose> close_;
  std::string keep_note_;
  std::shared_ptr<std::atomic<int>> close_state_ = std::make_shared<std::atomic<int>>(kCloseWaiting);
  bool pending_settled_ = false;
  bool closed_ = false;
};

// The run's operation rows are written by the store's writer in the order the
// trading loop gives them; an insert answers a handle that stands for its
// row id. What reads the rows back drains the writer first (bounded by the
// end's deadline), and reads the history from memory, never through the
// writer's lock that a stalled call may hold.
class OperationsStore final : public CloudOperationsPort, public CloudOrderRecords {
 public:
  OperationsStore(long long robot_id, std::optional<long long> session_id, std::shared_ptr<CloudEnd> end)
      : quiet_(std::make_shared<std::atomic<bool>>(false)),
        db_(std::make_shared<OperationsManagerDB>(robot_id, session_id, DbSetting{},
                                                  OperationStoreOptions{quiet_after_end(quiet_), {}})),
        writer_([db = db_] { return db->connection_stands(); }, quiet_after_end(quiet_)),
        end_(std::move(end)) {
    end_->join();
  }

  // The report's read-back: the rows' writes first, within the end's first step.
  const std::vector<OperationRecord>& operacoes_registradas() const override {
    writer_.drain(end_->deadline, EndStep::read_back);
    std::lock_guard lock(history_->m);
    snapshot_ = history_->records;
    return snapshot_;
  }
  // The rows still open are marked as of unknown result by the writer, after
  // every write before them, within the end's deadline.
  int fechar_operacoes_abertas() override {
    auto closed = std::make_shared<std::atomic<int>>(0);
    writer_.post("Operações abertas marcadas como sem resultado",
                 [db = db_, history = history_, closed](int, long long) -> std::optional<long long> {
                   *closed += db->fechar_operacoes_abertas();
                   history->take(*db);
                   if (!db->open_operations().empty()) return std::nullopt;
                   return 0;
                 });
    writer_.drain(end_->deadline);
    return closed->load();
  }
  std::vector<UnknownOperation> unknown_operations() override {
    const DbInterruptScope stop_ends_wait;
    std::lock_guard lock(writer_.db());
    return db_->unknown_operations();
  }
  std::vector<SessionOrderId> session_order_ids() override {
    const DbInterruptScope stop_ends_wait;
    std::lock_guard lock(writer_.db());
    return db_->session_order_ids();
  }
  std::vector<UnknownOperation> earlier_unknown_operations(std::size_t limit) override {
    const DbInterruptScope stop_ends_wait;
    std::lock_guard lock(writer_.db());
    return db_->earlier_unknown_operations(limit);
  }
  std::vector<SessionOrderId> order_ids_of_sessions(const std::vector<long long>& session_ids) override {
    const DbInterruptScope stop_ends_wait;
    std::lock_guard lock(writer_.db());
    return db_->order_ids_of_sessions(session_ids);
  }
  // Earlier sessions' rows are settled at once, not queued: only a row still
  // without a result takes it, and the answer says whether this call did.
  bool settle_earlier_operation(long long id, std::string_view resultado, double pnl,
                                std::optional<double> pnl_percent) override {
    const DbInterruptScope stop_ends_wait;
    std::lock_guard lock(writer_.db());
    return db_->settle_earlier_operation(id, resultado, pnl, pnl_percent);
  }
  bool remove_earlier_operation(long long id) override {
    const DbInterruptScope stop_ends_wait;
    std::lock_guard lock(writer_.db());
    return db_->remove_earlier_operation(id);
  }
  void drain_rows() override { writer_.drain(end_->deadline); }
  void close() override {
    if (closed_) return;
    closed_ = true;
    auto left = writer_.stop(&end_->deadline, [q = quiet_] { q->store(true); });
    if (writer_.joined()) {
      std::lock_guard lock(writer_.db());
      db_->close();
    }
    std::string note;
    if (!left.empty())
      note = "As operações sem resultado gravado são consultadas na corretora pela próxima execução do robô.";
    end_->closed(std::move(left), writer_.unanswered(), std::move(note));
  }

  std::optional<long long> abrir_operacao(std::string_view ativo, std::string_view direcao, double valor_entrada,
                                          int nivel_martingale, std::optional<std::string> broker_order_id,
                                          std::optional<std::string> expiration_time,
                                          std::optional<std::string> strategy_name,
                                          std::optional<std::string> confluences,
                                          std::optional<std::string> order_ticket) override {
    if (!db_->has_setting()) return std::nullopt;
    const long long handle = writer_.new_handle();
    const double opened_at = clock().now();
    writer_.insert(
        handle, fmt::format("Registro da operação {} {} {}", ativo, ascii_upper(direcao), valor_entrada),
        [db = db_, ativo = std::string(ativo), direcao = std::string(direcao), valor_entrada, nivel_martingale,
         broker_order_id = std::move(broker_order_id), expiration_time = std::move(expiration_time),
         strategy_name = std::move(strategy_name), confluences = std::move(confluences),
         order_ticket = std::move(order_ticket), opened_at](int attempt, long long) -> std::optional<long long> {
          // A try that failed may have reached the server: never a second row.
          if (attempt > 0 && order_ticket && !order_ticket->empty()) {
            bool answered = false;
            auto found =
                db->operacao_do_ticket(ativo, direcao, valor_entrada, nivel_martingale, *order_ticket, opened_at,
                                       answered);
            if (!answered) return std::nullopt;
            if (found) return found;
          }
          return db->abrir_operacao(ativo, direcao, valor_entrada, nivel_martingale, broker_order_id,
                                    expiration_time, strategy_name, confluences, order_ticket, opened_at);
        });
    writer_.wait_inserted(handle, row_before_frame.load());
    return handle;
  }
  bool anotar_ordem(long long id, std::optional<std::string> broker_order_id,
                    std::optional<std::string> order_ticket) override {
    writer_.post(
        fmt::format("Ordem {} da operação", broker_order_id.value_or("?")),
        [db = db_, broker_order_id = std::move(broker_order_id), order_ticket = std::move(order_ticket)](
            int, long long row) -> std::optional<long long> {
          if (db->anotar_ordem(row, broker_order_id, order_ticket)) return row;
          return std::nullopt;
        },
        id);
    return true;
  }
  bool operacao_gravada(long long id) override { return id > 0 || writer_.inserted(id); }
  bool operacao_recusada(long long id) override { return id < 0 && writer_.refused(id); }
  bool remover_operacao(long long id) override {
    writer_.post(
        "Remoção da operação não aberta",
        [db = db_, history = history_](int, long long row) -> std::optional<long long> {
          const bool removed = db->remover_operacao(row);
          history->take(*db);
          if (removed) return row;
          return std::nullopt;
        },
        id);
    return true;
  }
  bool fechar_operacao(long long id, std::string_view resultado, std::optional<double> pnl,
                       std::optional<double> pnl_percent) override {
    writer_.post(
        fmt::format("Resultado {} da operação", resultado),
        [db = db_, history = history_, resultado = std::string(resultado), pnl, pnl_percent](int, long long row)
            -> std::optional<long long> {
          const bool closed = db->fechar_operacao(row, resultado, pnl, pnl_percent);
          history->take(*db);
          if (closed) return row;
          return std::nullopt;
        },
        id);
    return true;
  }

 protected:
  OperationRecord record_operation(std::string_view ativo, std::string_view direcao, std::string_view resultado,
                                   int nivel_martingale, std::optional<std::tm> hora_atual,
                                   std::optional<double> pnl) override {
    const DbInterruptScope stop_ends_wait;
    std::lock_guard lock(writer_.db());
    OperationHistory& history = *db_;
    OperationRecord record = history.registrar_operacao(ativo, direcao, resultado, nivel_martingale, hora_atual, pnl);
    history_->take(*db_);
    return record;
  }

 private:
  // The history as the store's last write left it (taken under the
  // connection's lock), read without that lock.
  struct History {
    std::mutex m;
    std::vector<OperationRecord> records;
    void take(const OperationsManagerDB& db) {
      std::lock_guard lock(m);
      records = db.operacoes_registradas();
    }
  };

  std::shared_ptr<std::atomic<bool>> quiet_;
  std::shared_ptr<OperationsManagerDB> db_;
  mutable CloudRowWriter writer_;
  std::shared_ptr<CloudEnd> end_;
  std::shared_ptr<History> history_ = std::make_shared<History>();
  // The records as the last read-back saw them; only the trading loop reads them.
  mutable std::vector<OperationRecord> snapshot_;
  bool closed_ = false;
};

}  // namespace

void set_row_before_frame_for_tests(double seconds) { row_before_frame = seconds; }

CloudFactories database_cloud_factories(CloudEndTimes end_times) {
  CloudFactories f;
  // The stores of one run share its end: the session store opens it.
  auto end = std::make_shared<std::shared_ptr<CloudEnd>>();
  // The stores connect as they are made, on the main thread: a stop ends
  // those waits too.
  f.config = [](long long robot_id) -> std::shared_ptr<ConfigSource> {
    const DbInterruptScope stop_ends_wait;
    return std::make_shared<ConfigManagerDB>(robot_id);
  };
  f.session = [end, end_times](long long robot_id) -> std::shared_ptr<CloudSessionPort> {
    const DbInterruptScope stop_ends_wait;
    *end = std::make_shared<CloudEnd>(end_times);
    return std::make_shared<SessionStore>(robot_id, *end);
  };
  f.operations = [end, end_times](long long robot_id,
                                  std::optional<long long> session_id) -> std::shared_ptr<CloudOperationsPort> {
    const DbInterruptScope stop_ends_wait;
    if (!*end) *end = std::make_shared<CloudEnd>(end_times);
    return std::make_shared<OperationsStore>(robot_id, session_id, *end);
  };
  f.close_config = [](ConfigSource& config) {
    if (auto* db = dynamic_cast<ConfigManagerDB*>(&config)) db->close();
  };
  return f;
}

}  // namespace tarvelo
