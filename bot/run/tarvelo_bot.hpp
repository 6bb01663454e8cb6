#pragma once
// The one bot object of a run: its services, the session's state and the
// start-up road, broker connection and shutdown. The trading engine's topics
// (asset choice, loops, orders, money managements, bookings) are the marked
// sections below, implemented in their own files.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "bot/money/masaniello.hpp"
#include "bot/money/money_management.hpp"
#include "bot/trading/signal_list.hpp"
#include "bot/trading/trading_engine.hpp"
#include "bot/parameters/trading_parameters.hpp"
#include "bot/core/startup_cloud.hpp"
#include "broker_client/broker_facade.hpp"
#include "broker_client/candle_record.hpp"
#include "broker_client/profiles/broker_profile.hpp"
#include "foundation/config_source.hpp"
#include "foundation/console_input.hpp"

namespace tarvelo {

class ModernTradingInterface;
class ParameterDialogue;
class TelegramManager;
class CatalogManager;
class ReportsManager;
class CredentialsManagerAutoMigrate;
class StrategyManager;
class StrategyBot;
namespace log {
class Handler;
}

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
};

struct BalanceCache {
  double valor = 0.0;
  double timestamp = 0.0;  // epoch at which the read began; 0 = never
  double valido_por = 60.0;
};

// The liveness verdict.
struct LivenessVerdict {
  bool lost = false;
  std::string reason = "Desconhecido";
};

// The bot object. The attributes that the parameter derivations set are its
// own (ParameterBotState): the derivations write them in place.
class TarveloBot : public ParameterBotState {
 public:
  explicit TarveloBot(const std::string& config_file = "config.txt", std::optional<long long> robot_id = std::nullopt,
                      BotEnvironment env = {});
  virtual ~TarveloBot();
  TarveloBot(const TarveloBot&) = delete;
  TarveloBot& operator=(const TarveloBot&) = delete;

  // -- start-up and shutdown --
  bool executar_bot(bool modo_teste = false);
  void encerrar_bot();
  void _limpar_conexoes_apis();
  void mostrar_tela_abertura();

  // -- bot object: balance cache --
  void _atualizar_saldo_atual(bool forcar_atualizacao = false);
  void _marcar_saldo_para_atualizacao();
  // The initial-balance rule for a positive balance read from the broker;
  // true when it changed saldo_inicial.
  bool _aplicar_regra_saldo_inicial(double balance);

  // -- broker connection --
  bool conectar_corretora();
  bool verificar_e_reconectar_se_necessario();
  void verificar_erros_websocket_especificos();
  void _marcar_websocket_desconectado();
  void _reset_websocket_error_flags();
  std::pair<bool, std::string> _connect_with_timeout(std::optional<double> timeout_seconds = std::nullopt);
  bool _reiniciar_api_conexao();
  std::tuple<bool, std::string, std::string> _handle_invalid_credentials_and_retry(const std::string& reason,
                                                                                   const std::string& broker);
  void _log_connection_message(const std::string& message);
  // A connect of this run succeeded: there is a broker session to log out of.
  std::atomic<bool> sessao_corretora_aberta{false};
  void _configurar_handler_websocket();
  // (balance, timed out); an error of the read is thrown.
  std::pair<std::optional<double>, bool> _get_balance_with_timeout(std::optional<double> timeout_seconds = std::nullopt);
  LivenessVerdict _avaliar_conexao();

  // -- console presentation --
  void ativar_interface_moderna();
  void _setup_logging_redirect();
  void _atualizar_posicao_torneio();
  void exibir_configuracao_inicial();
  // Puts this bot into the analysis context.
  virtual void _registrar_bot_instance();
  // This bot as the analysis sees it: what the loops hand to the strategy and
  // the confluences, in every mode (the context holds it only with the dashboard).
  std::shared_ptr<StrategyBot> strategy_bot();
  // A line to the dashboard's log when it is active, else to the console.
  void emit_line(const std::string& line);
  // A line to the console whatever the mode.
  void print(const std::string& line);

  // -- parameter dialogue --
  virtual bool verificar_e_solicitar_parametros(bool modo_teste);
  virtual bool carregar_configuracao(bool validar_credenciais = true);
  virtual void clear_input_buffer();

  // -- trading parameters: derivation and hot reload --
  virtual void inicializar_variaveis();
  virtual bool _reconfigurar_variaveis_dinamicas(double balance);
  // The hot reload of both trading loops.
  EngineReload verificar_e_recarregar_config();
  virtual NotificationInfo _obter_info_telegram();
  // The strategy chosen in the parameter dialogue, when one was.
  std::optional<std::string> estrategia_escolhida;
  // The broker clock cache over the facade, valid for `validity_minutes`.
  virtual void initialize_timestamp_manager(std::shared_ptr<broker::BrokerFacade> api, int validity_minutes);
  virtual void _configure_language();

  // -- credentials menu --
  virtual void gerenciar_credenciais();

  // -- trading loop -- (hooks)
  virtual void executar_loop_principal(const std::vector<std::string>& ativos);
  virtual std::optional<int> _obter_posicao_torneio();
  // The loop itself: true when the stop file, a stop reached right after an
  // operation, a Masaniello stop or a fatal reload ended it; none otherwise.
  std::optional<bool> loop_principal(const std::vector<std::string>& ativos);
  void _atualizar_display_status(const std::string& hora_atual, const std::vector<std::string>& ativos);
  void _exibir_placar_sinais();
  bool _verificar_sinal_parada(const std::string& stop_signal_file);
  bool _verificar_atualizacao_ativos();
  // The money-management dispatch of both loops.
  DispatchResult despachar_gerenciamento(const std::string& ativo, const std::string& direcao, int exp,
                                           bool signal_list);
  // The liveness check with reconnection as the engine runs it.
  bool engine_liveness_check();
  // Connects the money managements and the order functions to each other
  // where nothing else did (hooks already set are kept).
  void ligar_motor();
  std::optional<double> bot_start_time;
  // The stop file's name, in the working folder.
  std::string stop_signal_file = "STOP_BOT.signal";
  // Where the stop file and the signal file are looked for (empty: the working folder).
  std::filesystem::path pasta_trabalho;
  MoneyHooks money_hooks;
  EngineHooks engine_hooks;
  EngineTimings engine_timings;

  // -- asset choice -- (hook)
  virtual std::vector<std::string> obter_ativos_disponiveis();
  bool _verificar_ativo_ainda_aberto(const std::string& ativo, double cache_ttl_sec = 55);
  bool _ativo_em_set_abertos(const std::string& ativo, const std::set<std::string>& open_set) const;
  std::optional<std::string> _selecionar_melhor_ativo(const std::vector<std::string>& ativos);
  std::pair<bool, double> _verificar_payout_ativo(const std::string& ativo);
  bool _verificar_trader_timer_zone(const std::vector<std::string>& ttz_colors);
  std::optional<Candles> _obter_velas_ativo(const std::string& ativo);
  void _adicionar_ativo_blacklist(const std::string& ativo);
  void _limpar_blacklist_expirada();
  bool _is_ativo_blacklisted(const std::string& ativo);
  void _negativar_em_loss_se_ativado(const std::string& ativo);
  void _limpar_blacklist_por_loss_catalogacao();
  std::optional<std::set<std::string>> _digital_open_set;
  std::optional<double> _digital_open_cache_time;
  bool ttz_warning_shown = false;

  // -- signal list --
  std::set<std::string> sinais_processados;
  std::optional<bool> _executar_loop_sinais(const std::vector<std::string>& ativos);
  std::optional<TradeSignal> _obter_proximo_sinal(const std::string& arquivo_sinais, const std::string& delimitador);
  bool _aguardar_hora_sinal(const std::string& hora_sinal, const std::optional<TradeSignal>& sinal_info);
  void _enviar_notificacao_fim_sinais();

  // -- order placement --
  bool _aguardar_momento_ideal_entrada();
  std::optional<double> _executar_operacao(const std::string& ativo, const std::string& direcao);
  std::optional<double> _executar_operacao_com_valor(const std::string& ativo, const std::string& direcao,
                                                     double valor_entrada_customizado, int nivel_martingale = 0);
  std::optional<double> _executar_operacao_com_martingale(const std::string& ativo, const std::string& direcao,
                                                          int nivel_martingale = 0,
                                                          std::optional<double> valor_entrada_customizado = {});
  // (expiration label, strategy name, confluences)
  std::tuple<std::string, std::optional<std::string>, std::optional<std::string>> _get_cloud_operation_params(
      int exp_seconds);
  std::optional<double> _aguardar_resultado_operacao(const std::string& ativo, long long operacao_id);
  // (status, resultado, suportado)
  std::tuple<bool, std::optional<double>, bool> _verificar_resultado_nao_bloqueante(long long operacao_id);
  // A background result check: its worker is owned by the handle and joined
  // when the handle goes; the check waits at most `seconds`.
  struct BackgroundCheck;
  struct BackgroundCheckDeleter {
    void operator()(BackgroundCheck* check) const;
  };
  using BackgroundCheckHandle = std::unique_ptr<BackgroundCheck, BackgroundCheckDeleter>;
  BackgroundCheckHandle _iniciar_check_win_background(long long operacao_id, double seconds = 0);
  // (status, timed out); an error of the check is thrown.
  std::pair<std::optional<bool>, bool> _verificar_conexao_com_timeout(std::optional<double> timeout_seconds = {});
  void _limpar_status_operacao();
  // Orders whose id reached the broker client after their order call gave
  // up: each is reported, followed to its result and booked once; then the
  // orders of unknown result are asked for. True when something was booked.
  bool _acompanhar_ordens_atrasadas();
  // The broker's verdict on the cloud rows of a resumed session whose result
  // nobody saw: settled ones are closed and booked.
  void _reconciliar_operacoes_desconhecidas();
  // An order that stands at the broker and whose result was not seen: it is
  // kept in the bookings as unknown and asked for again during the run.
  struct PendingResult {
    long long order_id = 0;
    broker::OrderKind kind = broker::OrderKind::binary;
    std::string ativo;
    std::string direcao;
    double stake = 0;
    int nivel = 0;
    double close_time = 0;                  // broker clock, about when the option closed
    std::optional<long long> cloud_id;      // its cloud row, closed as unknown
    std::optional<std::size_t> history_at;  // its local history record
    // Sent without answer and not found yet (order_id 0): looked for by what
    // was sent until the broker has it or proves it absent.
    std::optional<broker::OrderTicket> ticket;
  };
  void _registrar_resultado_desconhecido(PendingResult pending);
  // Asks the broker for the orders of unknown result: at once after a
  // reconnection or when `force`, else at a steady pace; each found one is
  // recorded and booked once. `seconds` bounds each question.
  void _buscar_resultados_pendentes(bool force = false, double seconds = 0);
  // Books an order outside any cycle (a late order, an unknown one found
  // later) whatever money management runs: score, totals and stop checks.
  void _contabilizar_ordem_avulsa(const std::string& ativo, const std::string& direcao, double resultado);
  std::vector<PendingResult> resultados_pendentes;
  double proxima_busca_pendentes_ = 0;
  std::atomic<bool> reconexao_recente_{false};

  // -- money management -- (hooks)
  virtual void _inicializar_masaniello_pos_conexao();
  // Order placement as the money managements reach it: the bot wires these to
  // its order functions, tests script them. An empty member places nothing.
  struct OrderCalls {
    std::function<bool()> _aguardar_momento_ideal_entrada;
    std::function<std::optional<double>(const std::string& ativo, const std::string& direcao,
                                        double valor_entrada_customizado, int nivel_martingale)>
        _executar_operacao_com_valor;
    std::function<std::optional<double>(const std::string& ativo, const std::string& direcao, int nivel_martingale,
                                        std::optional<double> valor_entrada_customizado)>
        _executar_operacao_com_martingale;
    std::function<void(const std::string& ativo)> _negativar_em_loss_se_ativado;
  };
  OrderCalls order_calls;
  // A snapshot of the run's trading parameters, as the managements read them
  // (virtual: money tests script it).
  virtual TradingParameters _parametros_gerenciamento();
  // The cycle's result: the winning profit, the last level's loss, 0 after a
  // draw, none when an order gave no result.
  std::optional<double> executar_operacao_com_martingale(const std::string& ativo, const std::string& direcao, int exp);
  bool executar_operacao_com_soros(const std::string& ativo, const std::string& direcao, int exp);
  // An amount, none (no result) or false (not configured, entry skipped).
  ManagementAnswer executar_operacao_soros_com_protecao(const std::string& ativo, const std::string& direcao, int exp);
  double _executar_protecao_martingale(const std::string& ativo, const std::string& direcao, double valor_base,
                                       int niveis_protecao, double fator_protecao, const std::string& cifrao_ops);
  void _apply_resumed_masaniello_state(Masaniello& mi);
  // The broker's minimum stake for the plan's scaling.
  double masaniello_minimum_stake() const;
  bool executar_operacao_com_masaniello(const std::string& ativo, const std::string& direcao, int exp);
  void _atualizar_interface_masaniello();
  bool martingale_esgotado = false;
  int nivel_martingale_ciclo_atual = 0;
  bool masaniello_esgotado = false;

  // -- result bookkeeping and final report -- (hooks)
  virtual void gerar_relatorio_final();
  virtual void testar_estatisticas_martingale();
  virtual std::string _format_currency(double amount);
  void _processar_resultado_final(const std::string& ativo, const std::string& direcao,
                                  std::optional<double> resultado);
  void _processar_resultado_operacao_com_martingale(const std::string& ativo, const std::string& direcao,
                                                    std::optional<double> resultado, int nivel_martingale);
  void _processar_resultado_operacao_com_masaniello(const std::string& ativo, const std::string& direcao,
                                                    double resultado);
  void _atualizar_consecutivos(bool win);
  void _enviar_notificacao_telegram_operacao(const std::string& ativo, double resultado_valor, int nivel_gale,
                                             const std::string& resultado_tipo,
                                             const std::optional<std::string>& direcao = std::nullopt);
  bool _verificar_condicoes_parada();

  // -- dialogue --

  // Identity of the run
  std::optional<long long> robot_id;
  bool modo_cloud = false;
  std::optional<long long> cloud_session_id;

  // Services
  std::shared_ptr<ConfigSource> config_manager;
  std::shared_ptr<CloudSessionPort> session_manager_db;
  std::shared_ptr<CloudOperationsPort> operations_manager_db;
  std::shared_ptr<OperationHistory> operations_manager;
  std::unique_ptr<ReportsManager> reports_manager;
  std::unique_ptr<TelegramManager> telegram_manager;
  std::unique_ptr<CatalogManager> catalog_manager;
  std::unique_ptr<CredentialsManagerAutoMigrate> credentials_manager;
  std::unique_ptr<StrategyManager> strategies_manager;

  // Console
  bool modo_moderno = true;
  std::shared_ptr<ModernTradingInterface> interface_moderna;

  // Display identity
  std::string broker, account_type, conta, email, senha, estrategia_atual;

  // Balances
  double saldo_atual = 0.0;
  double saldo_inicial = 0.0;
  BalanceCache saldo_cache;
  bool saldo_precisa_atualizar = true;

  double valor_entrada = 0.0;

  // Scoreboard
  int win_count = 0, loss_count = 0, win_consecutivo = 0, loss_consecutivo = 0;
  int total_operacoes = 0, total_operacoes_win = 0, total_operacoes_loss = 0;
  double lucro_total = 0.0;

  // Money management
  std::optional<std::vector<double>> _resumed_masaniello_results;
  std::optional<int> _resumed_martingale_initial_nivel;
  std::optional<double> _resumed_martingale_resultado_acumulado;
  std::optional<std::string> gerenciamento_ativo;
  int nivel_martingale_max_sessao = 0;
  int nivel_soros_max_sessao = 0;

  // Ending
  bool relatorio_gerado = false;
  bool limpeza_realizada = false;

  // Asset blacklists
  std::map<std::string, double> ativos_blacklist;
  double blacklist_timeout = 300;
  std::set<std::string> ativos_blacklist_loss;

  // Guards the display identity (broker, email, senha, conta) while a
  // re-creation may run on a worker.
  mutable std::mutex params_mutex;

  // Console prompts of the connection sequence run on the main thread only;
  // a re-creation (on a worker) never prompts.
  bool prompts_allowed() const;

  // The path the program was started by (the banner shows its time).
  void set_program_path(std::string path) { program_path_ = std::move(path); }

  const BotEnvironment& environment() const { return env_; }
  BotTimings& timings() { return env_.timings; }

 protected:
  std::ostream& out() const;
  std::optional<std::string> env_var(const std::string& name) const;
  std::string strategy_display_name(int number) const;

 private:
  class BotConsole;
  Console& console();
  template <typename F>
  auto with_dialogue(F&& fn) -> decltype(fn(std::declval<ParameterDialogue&>()));
  ParameterSink derivation_sink();
  DerivationContext derivation_context();
  // The analysis context follows the record's timeframe and candle count.
  void apply_strategy_context();
  void update_dashboard_after_reload();
  bool first_connection_done_ = false;
  std::unique_ptr<Console> console_;
  std::unique_ptr<FdLines> own_input_lines_;  // an input descriptor other than standard input

  void construct_cloud(long long robot_id);
  void resume_cloud_counters();
  bool connect_sequence(bool start_up);
  bool after_connect(const broker::BrokerProfile& profile, std::shared_ptr<broker::BrokerFacade> api,
                     bool start_up);
  void report(const std::string& dashboard_text, const std::string& console_text);
  bool run_reconnection(const std::string& reason);
  void wait_for_live_threads();
  void close_cloud_session();

  // Runs `fn` on a detached worker that uses this bot; the destructor and the
  // shutdown wait for such workers within a bound.
  void start_tracked_worker(std::function<void()> fn);
  // Counts a worker that uses this bot until the token goes.
  std::shared_ptr<void> worker_token();
  std::atomic<bool> stopping_{false};
  int live_workers() const;
  bool wait_tracked_workers(double seconds);

  BotEnvironment env_;
  // One reconnection at a time for the process; later callers wait for its answer.
  std::mutex reconnect_mutex_;
  std::condition_variable reconnect_cv_;
  bool reconnecting_ = false;
  bool last_reconnect_result_ = false;
  std::atomic<bool> watcher_check_running_{false};
  mutable std::mutex workers_mutex_;
  std::condition_variable workers_cv_;
  int workers_ = 0;
  std::shared_ptr<log::Handler> websocket_watcher_;
  std::shared_ptr<void> forwarder_keepalive_;
  std::string program_path_;
  std::shared_ptr<StrategyBot> strategy_view_;
  std::vector<std::shared_ptr<log::Handler>> dashboard_handlers_;
};

}  // namespace tarvelo
