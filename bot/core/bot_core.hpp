#pragma once
// The bot object's base: what it takes from its surroundings, its services and
// the state that every topic reads (the run's identity, the display identity,
// balances and the scoreboard), with the console lines and the workers that
// use the bot. Each topic adds its methods and its own state in a layer of
// its own above this one; the run (TarveloBot) is the top layer.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bot/core/bounded_call.hpp"
#include "bot/core/cloud_ports.hpp"
#include "bot/core/run_end.hpp"
#include "broker_client/broker_facade.hpp"
#include "broker_client/profiles/broker_profile.hpp"
#include "foundation/config_source.hpp"
#include "foundation/console_input.hpp"

namespace tarvelo {

struct TelegramEndpointForTesting;

class ModernTradingInterface;
class TelegramManager;
class CatalogManager;
class ReportsManager;
class CredentialsManagerAutoMigrate;
class StrategyManager;
class StrategyBot;

// Creates the facade of a broker profile (e-mail, password, account type).
// Null: no broker client is available for it in this program.
using FacadeFactory = std::function<std::shared_ptr<broker::BrokerFacade>(
    const broker::BrokerProfile& profile, const std::string& email, const std::string& password,
    const std::string& account_type)>;

// Bounds of the bot's waits, in seconds; tests shorten them.
struct BotTimings {
  double connect_timeout = 30;         // every connect
  double recreate_timeout = 45;        // a facade re-creation
  double balance_display_timeout = 3;  // the balance cache's read
  double balance_probe_timeout = 10;   // the liveness probe
  double connection_check_timeout = 5;
  double pause_after_connect = 2;
  int reconnect_attempts = 5;
  double reconnect_pause_cap = 30;     // pause after attempt n: min(5 * 2^(n-1), cap)
  double reconnect_pause_base = 5;
  double report_warning_after = 30;    // final report
  double shutdown_thread_budget = 10;
  int cloud_reattach_attempts = 6;
  double cloud_reattach_pause = 4;
  double banner_pause = 5;
};

// Everything the bot takes from its surroundings; the defaults are the process's own.
struct BotEnvironment {
  FacadeFactory facade_factory;  // empty: no broker client wired in
  CloudFactories cloud;
  BotTimings timings;
  std::ostream* out = nullptr;  // console lines; standard output when null
  std::istream* in = nullptr;   // console answers; the descriptor below when null
  // Where answers are read when `in` is null (standard input by default), all
  // through one buffer (FdLines).
  int input_fd = 0;
  // Reads a password without echo; none at the end of input. Default: the
  // descriptor above with echo off (or `in` as it comes).
  std::function<std::optional<std::string>(const std::string& prompt)> read_hidden;
  // Where the credentials store keeps its files (empty: the working folder).
  std::filesystem::path credentials_folder;
  // The strategy registry's display name of a number.
  std::function<std::string(int)> strategy_name;
  // The environment variables the bot reads (ROBOT_ID, TARVELO_SESSION_ID).
  std::function<std::optional<std::string>(const std::string&)> getenv;
  // Tests only: where the Telegram notices go (the Bot API otherwise).
  std::shared_ptr<const TelegramEndpointForTesting> telegram_endpoint;
};

struct BalanceCache {
  double valor = 0.0;
  double timestamp = 0.0;  // epoch at which the read began; 0 = never
  double valido_por = 60.0;
};

class BotCore {
 public:
  explicit BotCore(BotEnvironment env);
  virtual ~BotCore();
  BotCore(const BotCore&) = delete;
  BotCore& operator=(const BotCore&) = delete;

  // -- identity of the run --
  std::optional<long long> robot_id;
  bool modo_cloud = false;
  std::optional<long long> cloud_session_id;

  // -- services --
  std::shared_ptr<ConfigSource> config_manager;
  std::shared_ptr<CloudSessionPort> session_manager_db;
  std::shared_ptr<CloudOperationsPort> operations_manager_db;
  std::shared_ptr<OperationHistory> operations_manager;
  std::unique_ptr<ReportsManager> reports_manager;
  std::unique_ptr<TelegramManager> telegram_manager;
  std::unique_ptr<CatalogManager> catalog_manager;
  std::unique_ptr<CredentialsManagerAutoMigrate> credentials_manager;
  std::unique_ptr<StrategyManager> strategies_manager;

  // -- console: where the bot's lines go --
  bool modo_moderno = true;
  std::shared_ptr<ModernTradingInterface> interface_moderna;
  // A line to the dashboard's log when it is active, else to the console.
  void emit_line(const std::string& line);
  // A line to the console whatever the mode.
  void print(const std::string& line);

  // -- display identity: the dialogue and a re-creation write it --
  std::string broker, account_type, conta, email, senha, estrategia_atual;
  // The strategy chosen in the parameter dialogue, when one was.
  std::optional<std::string> estrategia_escolhida;
  // Guards broker, email, senha and conta while a re-creation may run on a worker.
  mutable std::mutex params_mutex;

  // -- balances: the balance cache and the connection write them --
  double saldo_atual = 0.0;
  double saldo_inicial = 0.0;
  BalanceCache saldo_cache;
  bool saldo_precisa_atualizar = true;
  double valor_entrada = 0.0;
  void _atualizar_saldo_atual(bool forcar_atualizacao = false);
  void _marcar_saldo_para_atualizacao();
  // The initial-balance rule for a positive balance read from the broker;
  // true when it changed saldo_inicial. A resumed session's initial balance
  // (restored from its row) stays as its first run set it.
  bool _aplicar_regra_saldo_inicial(double balance);
  bool saldo_inicial_retomado = false;

  // -- scoreboard: the bookings (and a resumed cloud session) write it --
  int win_count = 0, loss_count = 0, win_consecutivo = 0, loss_consecutivo = 0;
  int total_operacoes = 0, total_operacoes_win = 0, total_operacoes_loss = 0;
  double lucro_total = 0.0;

  // -- analysis context --
  // Puts this bot into the analysis context.
  virtual void _registrar_bot_instance();
  // This bot as the analysis sees it: what the loops hand to the strategy and
  // the confluences, in every mode (the context holds it only with the dashboard).
  std::shared_ptr<StrategyBot> strategy_bot();

  // Console prompts of the connection sequence run on the main thread only;
  // a re-creation (on a worker) never prompts.
  bool prompts_allowed() const;

  // How long a wait of `step` of a cloud run's end may last: `own` (its own
  // bound), cut to what is left of that step's share of the end's deadline
  // (0 when none is left). Outside a cloud run's end, `own`.
  double end_wait(EndStep step, double own) const;
  // A broker read during a cloud run's end: it may take what is left of
  // `step` (none when that runs out first, as for a read that failed);
  // outside the end, the read itself.
  template <typename T>
  std::optional<T> end_read(EndStep step, std::function<std::optional<T>()> read) const {
    if (!modo_cloud || !session_manager_db || !session_manager_db->end_step_until(step)) return read();
    const double bound = end_wait(step, kEndReadBound);
    if (bound <= 0) return std::nullopt;
    auto r = run_bounded<std::optional<T>>(std::move(read), bound);
    if (r.state == BoundedState::error) throw std::runtime_error(r.error);
    return r.ok() ? *r.value : std::nullopt;
  }
  static constexpr double kEndReadBound = 3600.0;  // the read's own bounds

  const BotEnvironment& environment() const { return env_; }
  BotTimings& timings() { return env_.timings; }

 protected:
  std::ostream& out() const;
  // Text to the console, whole: the watcher's and the reconnection's threads
  // write lines too, and a stream takes one writer at a time.
  void write_out(std::string_view text) const;
  std::optional<std::string> env_var(const std::string& name) const;
  std::string strategy_display_name(int number) const;
  // A line to the dashboard's log or, without it, its console form.
  void report(const std::string& dashboard_text, const std::string& console_text);
  // The console the dialogues and prompts read from.
  Console& console();

  // Runs `fn` on a worker that uses this bot; the shutdown waits for such
  // workers within a bound, the destructor until they end, and joins them.
  void start_tracked_worker(std::function<void()> fn);
  // Counts a worker that uses this bot until the token goes.
  std::shared_ptr<void> worker_token();
  int live_workers() const;
  bool wait_tracked_workers(double seconds);
  // Begun by the shutdown (and at the latest by the destructor): the
  // workers' reconnection stops and nothing new starts.
  RunEnd run_end_;
  mutable std::mutex workers_mutex_;
  std::condition_variable workers_cv_;
  int workers_ = 0;
  // The threads of start_tracked_worker, each with its "finished" flag (under
  // workers_mutex_); finished ones are joined at the next start, the rest at
  // destruction.
  struct TrackedThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::vector<TrackedThread> tracked_threads_;

  BotEnvironment env_;
  std::shared_ptr<StrategyBot> strategy_view_;

 private:
  class BotConsole;
  std::unique_ptr<Console> console_;
  std::unique_ptr<FdLines> own_input_lines_;  // an input descriptor other than standard input
};

}  // namespace tarvelo
