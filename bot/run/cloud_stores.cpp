#include "bot/run/cloud_stores.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "bot/core/text.hpp"
#include "bot/run/cloud_row_writer.hpp"
#include "bot/trading/trading_engine.hpp"
#include "records/config_manager_db.hpp"
#include "records/operations_manager_db.hpp"
#include "records/panel_api.hpp"
#include "records/session_manager_db.hpp"
#include "foundation/clock.hpp"

namespace tarvelo {
namespace {

// How long the frame of an order may wait for its row (the process clock's
// seconds): a database on a good link writes it in a few milliseconds, and
// two seconds keep the order inside its entry tolerance (its first seconds
// of the candle, far from a binary's second 30). An order whose row is not
// written by then is not sent: a kill right after a frame always leaves a
// row that a later run settles.
constexpr double kRowBeforeFrame = 2.0;
// How long the run's end waits for rows still to be written (real seconds;
// Ctrl+C ends it): two of the database's own connect and read bounds.
constexpr double kEndDrain = 30.0;
// While memory lacks part of the session clock, its slow sources (clock file,
// database, panel) are asked again at most this often (the process clock's
// seconds), and never on the thread that draws it.
constexpr double kClockLookupPace = 60.0;
// How long one database read of the clock waits for the connection.
constexpr auto kClockConnectionWait = std::chrono::seconds(1);

// The connection's lock within `bound`, or not held. Polled with try_lock:
// ThreadSanitizer misreads timed_mutex's timed lock.
std::unique_lock<std::mutex> lock_within(std::mutex& m, std::chrono::milliseconds bound) {
  std::unique_lock lock(m, std::try_to_lock);
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!lock.owns_lock() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    (void)lock.try_lock();
  }
  return lock;
}

class SessionStore final : public CloudSessionPort,
                           public CloudSessionClock,
                           public std::enable_shared_from_this<SessionStore> {
 public:
  explicit SessionStore(long long robot_id)
      : db_(std::make_shared<SessionManagerDB>(robot_id)), writer_(nullptr, print_to_stdout) {}

  std::optional<long long> iniciar_sessao(std::optional<int> strategy_id, const std::string& expiration) override {
    std::lock_guard lock(writer_.db());
    expiration_ = expiration;
    auto id = db_->iniciar_sessao(strategy_id ? std::optional<long long>(*strategy_id) : std::nullopt, expiration);
    // A re-attached session keeps the label it was opened with.
    if (id) {
      if (auto stored = db_->get_session_expiration_time(); stored && !stored->empty()) expiration_ = *stored;
    }
    return id;
  }

  std::optional<ResumeCounters> get_session_resume_stats() override {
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
    for (const auto& text : s->results_ordered) r.results_ordered.push_back(resumed_result_value(text));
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

  bool finalizar_sessao(const SessionCloseArgs& a) override {
    // Its totals are read from the rows: the liveness writes go first.
    writer_.drain(kEndDrain);
    std::lock_guard lock(writer_.db());
    return db_->finalizar_sessao(a.status, a.exit_code, a.error_message, a.management_type, a.management_max_level,
                                 a.management_configured_level);
  }

  void close() override {
    writer_.stop(kEndDrain);
    // A write left in a stalled call keeps the connection until its own
    // time-outs end it; the close does not wait for that.
    if (auto lock = lock_within(writer_.db(), std::chrono::seconds(1)); lock.owns_lock()) db_->close();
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
    bool ready_pending = false;        // the panel is still to hear that the session is ready
    std::optional<double> last_start;  // process clock, monotonic
  };

  // One lookup of the clock's slow sources, on a thread of its own, when
  // memory lacks something, none runs and the last one began a while ago
  // (`at_once`: whenever none runs).
  void lookup_clock(bool at_once) {
    {
      std::lock_guard lock(lookup_.m);
      if (lookup_.running) return;
      if (!lookup_.ready_pending && !db_->clock_incomplete()) return;
      const double now = clock().monotonic();
      if (!at_once && lookup_.last_start && now - *lookup_.last_start < kClockLookupPace) return;
      lookup_.running = true;
      lookup_.last_start = now;
    }
    std::weak_ptr<SessionStore> weak = weak_from_this();
    try {
      if (weak.expired()) throw std::logic_error("store not shared");
      // It keeps the store while it runs (at most a panel request and a few
      // bounded database reads).
      std::thread([weak = std::move(weak)]() noexcept {
        if (auto self = weak.lock()) self->run_clock_lookup();
      }).detach();
    } catch (...) {
      std::lock_guard lock(lookup_.m);
      lookup_.running = false;
    }
  }

  void run_clock_lookup() noexcept {
    bool ready = false;
    {
      std::lock_guard lock(lookup_.m);
      ready = std::exchange(lookup_.ready_pending, false);
    }
    try {
      if (ready) (void)db_->report_session_ready();
      // A database read waits for the writer only briefly: a stalled write
      // holds the connection.
      db_->complete_clock([this] { return lock_within(writer_.db(), kClockConnectionWait); });
    } catch (...) {
    }
    std::lock_guard lock(lookup_.m);
    lookup_.running = false;
  }

  std::shared_ptr<SessionManagerDB> db_;
  CloudRowWriter writer_;
  std::string expiration_;
  ClockLookup lookup_;
};

// The run's operation rows are written by the store's writer in the order the
// trading loop gives them; an insert answers a handle that stands for its
// row id. What reads the rows back drains the writer first (bounded).
class OperationsStore final : public CloudOperationsPort, public CloudOrderRecords {
 public:
  OperationsStore(long long robot_id, std::optional<long long> session_id)
      : db_(std::make_shared<OperationsManagerDB>(robot_id, session_id)),
        writer_([db = db_] { return db->reachable(); }, print_to_stdout) {}

  const std::vector<OperationRecord>& operacoes_registradas() const override {
    writer_.drain(kEndDrain);
    std::lock_guard lock(writer_.db());
    snapshot_ = db_->operacoes_registradas();
    return snapshot_;
  }
  int fechar_operacoes_abertas() override {
    writer_.drain(kEndDrain);
    std::lock_guard lock(writer_.db());
    return db_->fechar_operacoes_abertas();
  }
  std::vector<UnknownOperation> unknown_operations() override {
    std::lock_guard lock(writer_.db());
    return db_->unknown_operations();
  }
  std::vector<SessionOrderId> session_order_ids() override {
    std::lock_guard lock(writer_.db());
    return db_->session_order_ids();
  }
  std::vector<UnknownOperation> earlier_unknown_operations(std::size_t limit) override {
    std::lock_guard lock(writer_.db());
    return db_->earlier_unknown_operations(limit);
  }
  std::vector<SessionOrderId> order_ids_of_sessions(const std::vector<long long>& session_ids) override {
    std::lock_guard lock(writer_.db());
    return db_->order_ids_of_sessions(session_ids);
  }
  // Earlier sessions' rows are settled at once, not queued: only a row still
  // without a result takes it, and the answer says whether this call did.
  bool settle_earlier_operation(long long id, std::string_view resultado, double pnl,
                                std::optional<double> pnl_percent) override {
    std::lock_guard lock(writer_.db());
    return db_->settle_earlier_operation(id, resultado, pnl, pnl_percent);
  }
  bool remove_earlier_operation(long long id) override {
    std::lock_guard lock(writer_.db());
    return db_->remove_earlier_operation(id);
  }
  void drain_rows() override { writer_.drain(kEndDrain); }
  void close() override {
    writer_.stop(kEndDrain);
    // A write left in a stalled call keeps the connection until its own
    // time-outs end it; the close does not wait for that.
    if (auto lock = lock_within(writer_.db(), std::chrono::seconds(1)); lock.owns_lock()) db_->close();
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
    writer_.wait_inserted(handle, kRowBeforeFrame);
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
  bool remover_operacao(long long id) override {
    writer_.post(
        "Remoção da operação não aberta",
        [db = db_](int, long long row) -> std::optional<long long> {
          if (db->remover_operacao(row)) return row;
          return std::nullopt;
        },
        id);
    return true;
  }
  bool fechar_operacao(long long id, std::string_view resultado, std::optional<double> pnl,
                       std::optional<double> pnl_percent) override {
    writer_.post(
        fmt::format("Resultado {} da operação", resultado),
        [db = db_, resultado = std::string(resultado), pnl, pnl_percent](int, long long row)
            -> std::optional<long long> {
          if (db->fechar_operacao(row, resultado, pnl, pnl_percent)) return row;
          return std::nullopt;
        },
        id);
    return true;
  }

 protected:
  OperationRecord record_operation(std::string_view ativo, std::string_view direcao, std::string_view resultado,
                                   int nivel_martingale, std::optional<std::tm> hora_atual,
                                   std::optional<double> pnl) override {
    std::lock_guard lock(writer_.db());
    OperationHistory& history = *db_;
    return history.registrar_operacao(ativo, direcao, resultado, nivel_martingale, hora_atual, pnl);
  }

 private:
  std::shared_ptr<OperationsManagerDB> db_;
  mutable CloudRowWriter writer_;
  // The records as the last read-back saw them; only the trading loop reads them.
  mutable std::vector<OperationRecord> snapshot_;
};

}  // namespace

double resumed_result_value(std::string_view text) {
  const std::string upper = upper_ascii(text);
  if (upper == "WIN") return 1.0;
  if (upper == "LOSS") return -1.0;
  return 0.0;
}

CloudFactories database_cloud_factories() {
  CloudFactories f;
  f.config = [](long long robot_id) -> std::shared_ptr<ConfigSource> {
    return std::make_shared<ConfigManagerDB>(robot_id);
  };
  f.session = [](long long robot_id) -> std::shared_ptr<CloudSessionPort> {
    return std::make_shared<SessionStore>(robot_id);
  };
  f.operations = [](long long robot_id, std::optional<long long> session_id) -> std::shared_ptr<CloudOperationsPort> {
    return std::make_shared<OperationsStore>(robot_id, session_id);
  };
  f.close_config = [](ConfigSource& config) {
    if (auto* db = dynamic_cast<ConfigManagerDB*>(&config)) db->close();
  };
  return f;
}

}  // namespace tarvelo
