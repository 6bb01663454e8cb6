#pragma once
// The bot's broker connection: the connect sequence, the liveness check and
// the one reconnection at a time, the websocket watcher and the broker clock.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "bot/console/bot_presentation.hpp"

namespace tarvelo {

namespace log {
class Handler;
}

// The liveness check as the trading engine runs it.
struct EngineHooks {
  // Replaces the liveness check with reconnection (tests); empty: the bot's own.
  std::function<bool()> liveness_check;
};

// What a connection learned after connecting. At start-up it is applied at
// once; a re-creation (on a worker) posts it for the trading loop, which
// applies it between orders: a worker never writes the trading state.
struct ConnectionNews {
  double balance = 100.0;  // as read after connecting; 100.0 when unreadable
  bool balance_stale = false;  // the balance cache must read again (Atriun)
  // The account currency (Atriun): code and symbol.
  std::optional<std::pair<std::string, std::string>> currency;
};

// The login a re-creation connects with.
struct BrokerLogin {
  std::string broker, email, senha, conta;
};

// The liveness verdict.
struct LivenessVerdict {
  bool lost = false;
  std::string reason = "Desconhecido";
};

class BrokerConnection : public BotPresentation {
 public:
  using BotPresentation::BotPresentation;

  bool conectar_corretora();
  // `until` (monotonic clock seam): a reconnection it starts or waits for
  // ends by then; a step that cannot finish by then is not started.
  bool verificar_e_reconectar_se_necessario(std::optional<double> until = std::nullopt);
  void verificar_erros_websocket_especificos();
  void _marcar_websocket_desconectado();
  void _reset_websocket_error_flags();
  std::pair<bool, std::string> _connect_with_timeout(std::optional<double> timeout_seconds = std::nullopt);
  bool _reiniciar_api_conexao();
  std::tuple<bool, std::string, std::string> _handle_invalid_credentials_and_retry(const std::string& reason,
                                                                                   const std::string& broker);
  void _log_connection_message(const std::string& message);
  void _configurar_handler_websocket();
  // Detaches the watcher from the loggers; when it returns, no call of the
  // watcher touches this bot any more (one in flight has finished or stops).
  void close_websocket_watcher();
  // The run's end begins: the watcher starts no more workers, a reconnection
  // refuses to start and one running stops at its next step, its waits cut
  // (a connect under way is abandoned); from its return no line of a
  // reconnection is said and no re-creation sets a facade. Idempotent.
  void begin_end();
  // (balance, timed out); an error of the read is thrown.
  std::pair<std::optional<double>, bool> _get_balance_with_timeout(std::optional<double> timeout_seconds = std::nullopt);
  LivenessVerdict _avaliar_conexao();
  // The broker clock cache over the facade, valid for `validity_minutes`.
  virtual void initialize_timestamp_manager(std::shared_ptr<broker::BrokerFacade> api, int validity_minutes);
  // The liveness check with reconnection as the trading engine runs it
  // (`until` as for verificar_e_reconectar_se_necessario; a test's hook ignores it).
  bool engine_liveness_check(std::optional<double> until = std::nullopt);
  EngineHooks engine_hooks;

  // A connect of this run succeeded: there is a broker session to log out of.
  std::atomic<bool> sessao_corretora_aberta{false};

  // The trading loop's safe point between orders: applies what the last
  // re-creation learned (balances, currency, the parameters derived again).
  // False when that derivation says the session must not go on.
  bool aplicar_novidades_da_reconexao();

 protected:
  // `login`: a re-creation's own login; the run's parameters otherwise.
  bool connect_sequence(bool start_up, const std::optional<BrokerLogin>& login = std::nullopt);
  bool after_connect(const broker::BrokerProfile& profile, std::shared_ptr<broker::BrokerFacade> api, bool start_up,
                     const TradingParameters& p);
  // The steps that write the trading state with what a connection learned.
  bool apply_connection_news(const ConnectionNews& news);
  bool run_reconnection(const std::string& reason, std::optional<double> until = std::nullopt);
  // A line of the connection (emit_line, report or print inside `say`),
  // said only while the run's end has not begun.
  void connection_line(const std::string& line);
  void connection_report(const std::string& dashboard_text, const std::string& console_text);
  void unless_end(const std::function<void()>& say);
  // Set by a successful reconnection; the order placement asks for the
  // orders of unknown result after it.
  std::atomic<bool> reconexao_recente_{false};
  std::shared_ptr<log::Handler> websocket_watcher_;
  // Shared with the watcher's calls, which may still run when the bot goes.
  struct WatcherGate {
    std::mutex mutex;
    bool open = true;
  };
  std::shared_ptr<WatcherGate> watcher_gate_ = std::make_shared<WatcherGate>();

 private:
  // One reconnection at a time for the process; later callers wait for its answer.
  std::mutex reconnect_mutex_;
  std::condition_variable reconnect_cv_;
  bool reconnecting_ = false;
  bool last_reconnect_result_ = false;
  std::atomic<bool> watcher_check_running_{false};
  // A re-creation's news waiting for the loop; a later one replaces it.
  std::mutex news_mutex_;
  std::optional<ConnectionNews> news_;
};

}  // namespace tarvelo
