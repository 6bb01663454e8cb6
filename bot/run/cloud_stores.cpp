#include "bot/run/cloud_stores.hpp"

#include "bot/core/text.hpp"
#include "bot/trading/trading_engine.hpp"
#include "records/config_manager_db.hpp"
#include "records/operations_manager_db.hpp"
#include "records/session_manager_db.hpp"

namespace tarvelo {
namespace {

class SessionStore final : public CloudSessionPort, public CloudSessionClock {
 public:
  explicit SessionStore(long long robot_id) : db_(robot_id) {}

  std::optional<long long> iniciar_sessao(std::optional<int> strategy_id, const std::string& expiration) override {
    expiration_ = expiration;
    auto id = db_.iniciar_sessao(strategy_id ? std::optional<long long>(*strategy_id) : std::nullopt, expiration);
    // A re-attached session keeps the label it was opened with.
    if (id) {
      if (auto stored = db_.get_session_expiration_time(); stored && !stored->empty()) expiration_ = *stored;
    }
    return id;
  }

  std::optional<ResumeCounters> get_session_resume_stats() override {
    auto s = db_.get_session_resume_stats();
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
    (void)db_.atualizar_saldos(inicial, atual);
  }

  bool finalizar_sessao(const SessionCloseArgs& a) override {
    return db_.finalizar_sessao(a.status, a.exit_code, a.error_message, a.management_type, a.management_max_level,
                                a.management_configured_level);
  }

  void close() override { db_.close(); }
  void mark_session_ready() override { (void)db_.report_session_ready(); }

  std::optional<std::chrono::system_clock::time_point> get_session_start_time() override {
    auto epoch = db_.get_session_started_at();
    if (!epoch) return std::nullopt;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(*epoch)));
  }
  std::optional<double> get_session_duration_secs() override { return db_.get_session_duration_seconds(); }
  std::string expiration_time() const override { return expiration_; }

  bool atualizar_heartbeat() override { return db_.atualizar_heartbeat(); }
  bool atualizar_expiration_time(std::string_view expiration) override {
    const bool ok = db_.atualizar_expiration_time(expiration);
    if (ok) expiration_ = std::string(expiration);
    return ok;
  }

 private:
  SessionManagerDB db_;
  std::string expiration_;
};

class OperationsStore final : public CloudOperationsPort, public CloudOrderRecords {
 public:
  OperationsStore(long long robot_id, std::optional<long long> session_id) : db_(robot_id, session_id) {}

  const std::vector<OperationRecord>& operacoes_registradas() const override { return db_.operacoes_registradas(); }
  int fechar_operacoes_abertas() override { return db_.fechar_operacoes_abertas(); }
  std::vector<UnknownOperation> unknown_operations() override { return db_.unknown_operations(); }
  std::vector<SessionOrderId> session_order_ids() override { return db_.session_order_ids(); }
  std::vector<UnknownOperation> earlier_unknown_operations(std::size_t limit) override {
    return db_.earlier_unknown_operations(limit);
  }
  std::vector<SessionOrderId> order_ids_of_sessions(const std::vector<long long>& session_ids) override {
    return db_.order_ids_of_sessions(session_ids);
  }
  bool settle_earlier_operation(long long id, std::string_view resultado, double pnl,
                                std::optional<double> pnl_percent) override {
    return db_.settle_earlier_operation(id, resultado, pnl, pnl_percent);
  }
  bool remove_earlier_operation(long long id) override { return db_.remove_earlier_operation(id); }
  void close() override { db_.close(); }

  std::optional<long long> abrir_operacao(std::string_view ativo, std::string_view direcao, double valor_entrada,
                                          int nivel_martingale, std::optional<std::string> broker_order_id,
                                          std::optional<std::string> expiration_time,
                                          std::optional<std::string> strategy_name,
                                          std::optional<std::string> confluences,
                                          std::optional<std::string> order_ticket) override {
    return db_.abrir_operacao(ativo, direcao, valor_entrada, nivel_martingale, std::move(broker_order_id),
                              std::move(expiration_time), std::move(strategy_name), std::move(confluences),
                              std::move(order_ticket));
  }
  bool anotar_ordem(long long id, std::optional<std::string> broker_order_id,
                    std::optional<std::string> order_ticket) override {
    return db_.anotar_ordem(id, std::move(broker_order_id), std::move(order_ticket));
  }
  bool remover_operacao(long long id) override { return db_.remover_operacao(id); }
  bool fechar_operacao(long long id, std::string_view resultado, std::optional<double> pnl,
                       std::optional<double> pnl_percent) override {
    return db_.fechar_operacao(id, resultado, pnl, pnl_percent);
  }

 protected:
  OperationRecord record_operation(std::string_view ativo, std::string_view direcao, std::string_view resultado,
                                   int nivel_martingale, std::optional<std::tm> hora_atual,
                                   std::optional<double> pnl) override {
    OperationHistory& history = db_;
    return history.registrar_operacao(ativo, direcao, resultado, nivel_martingale, hora_atual, pnl);
  }

 private:
  OperationsManagerDB db_;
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
