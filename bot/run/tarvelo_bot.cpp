#include "bot/run/tarvelo_bot.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "bot/connection/broker_clock.hpp"
#include "bot/console/presentation.hpp"
#include "bot/core/bounded_call.hpp"
#include "bot/core/text.hpp"
#include "bot/run/startup.hpp"
#include "bot/trading/scoreboard.hpp"
#include "broker_client/global_value.hpp"
#include "foundation/clock.hpp"
#include "foundation/config_manager.hpp"
#include "foundation/credentials.hpp"
#include "foundation/currency.hpp"
#include "foundation/dashboard.hpp"
#include "foundation/i18n.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/logging.hpp"
#include "foundation/symbols.hpp"
#include "foundation/version_record.hpp"
#include "records/catalog.hpp"
#include "records/config_manager_db.hpp"
#include "records/report.hpp"
#include "records/telegram_manager.hpp"
#include "strategies/strategy_context.hpp"
#include "strategies/strategy_manager.hpp"

namespace tarvelo {

using broker::BrokerFacade;
using broker::BrokerProfile;
using interrupt::UserInterrupt;

namespace {

std::string trim(std::string s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string symbol_line(const std::string& symbol, const std::string& text) { return symbol + " " + text; }

// The run's facade goes with the run, while the clock and everything its
// threads use still exist: left in the process-wide slots, it would go among
// the static destructors at exit.
void release_run_facade() {
  reset_timestamp_manager();
  broker::set_current_facade(nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

TarveloBot::TarveloBot(const std::string& config_file, std::optional<long long> robot_id_arg, BotEnvironment env)
    : TradingLoops(std::move(env)) {
  // The derivations reach two steps of higher topics through hooks: a new
  // Masaniello plan replays a resumed session's results, and the first
  // connection of a manual run asks the amounts.
  replay_resumed_masaniello = [this](Masaniello& plan) { _apply_resumed_masaniello_state(plan); };
  post_connection_prompt = [this](double saldo) { post_connection_dialogue(saldo); };
  if (!env_.getenv) {
    env_.getenv = [](const std::string& name) -> std::optional<std::string> {
      const char* v = std::getenv(name.c_str());
      if (!v) return std::nullopt;
      return std::string(v);
    };
  }

  cifrao = "R$";
  currency_code = "BRL";
  sinais_processados.clear();
  robot_id = robot_id_arg;
  modo_cloud = robot_id.has_value();
  if (modo_cloud) {
    construct_cloud(*robot_id);
  } else {
    config_manager = std::make_shared<ConfigManager>(config_file);
    cloud_session_id.reset();
  }
  try {
    build_after_session();
  } catch (...) {
    // The session row this construction opened does not stay "running": a
    // stop closes it as stopped by the user, an error as an error.
    if (modo_cloud && cloud_session_id) {
      bool stopped = false;
      try {
        throw;
      } catch (const UserInterrupt&) {
        stopped = true;
      } catch (...) {
      }
      motivo_encerramento = t(stopped ? "closure_user_interrupt" : "closure_execution_error");
      try {
        close_cloud_session();
      } catch (...) {
      }
    }
    throw;
  }
}

void TarveloBot::build_after_session() {
  // A default taken in place of a written value is said once, where the bot's lines go.
  config_manager->set_fallback_notice([this](const std::string& line) { emit_line(line); });

  interface_moderna.reset();
  try {
    auto style = config_manager->get("AJUSTES", "interface", ConfigValue("moderna"));
    modo_moderno = !is_plain_interface(lower_ascii(style ? style->to_text() : "moderna"));
  } catch (...) {
    modo_moderno = true;
  }

  CredentialsStoreOptions cred;
  if (!env_.credentials_folder.empty()) cred.folder = env_.credentials_folder;
  cred.out = env_.out;
  credentials_manager = std::make_unique<CredentialsManagerAutoMigrate>(std::move(cred));

  if (modo_cloud && cloud_session_id) resume_cloud_counters();

  _configure_language();

  if (modo_cloud) {
    if (env_.cloud.operations) operations_manager_db = env_.cloud.operations(*robot_id, cloud_session_id);
    if (!operations_manager_db) throw std::runtime_error("Armazenamento de operações do modo cloud indisponível");
    operations_manager = operations_manager_db;
  } else {
    operations_manager = std::make_shared<OperationsManager>();
  }
  // The final report is part of the console output.
  reports_manager = std::make_unique<ReportsManager>(operations_manager, std::filesystem::path(),
                                                     [this](const std::string& line) { print(line); });
  // A container has no config.txt of its own: the robot's settings say it.
  if (modo_cloud) reports_manager->set_settings_source(config_manager);
  reports_manager->set_currency_reader([this]() -> std::optional<std::string> {
    auto api = broker::current_facade();
    if (!api) return std::nullopt;
    return end_read<std::string>(EndStep::read_back, [api] { return api->get_currency(); });
  });
  ServerTimeSource server_time = []() -> std::optional<double> {
    auto api = broker::current_facade();
    if (!api) return std::nullopt;
    return api->get_server_timestamp();
  };
  telegram_manager = env_.telegram_endpoint
                         ? std::make_unique<TelegramManager>(*config_manager, server_time, *env_.telegram_endpoint)
                         : std::make_unique<TelegramManager>(*config_manager, server_time);
  catalog_manager = std::make_unique<CatalogManager>(*config_manager);
  strategies_manager = std::make_unique<StrategyManager>();

  saldo_cache = BalanceCache{};
  saldo_precisa_atualizar = true;
  ativos_blacklist.clear();
  blacklist_timeout = 300;
  ativos_blacklist_loss.clear();}

TarveloBot::~TarveloBot() {
  if (config_manager) config_manager->set_fallback_notice(nullptr);
  // Loggers outlive the bot: detach what refers to it. The watcher is shut
  // before the wait below, so that no worker of it starts after the wait.
  close_websocket_watcher();
  for (const auto& h : dashboard_handlers_) {
    for (const char* name : {"", kBrokerClientLogger, kWebsocketClientLogger, kWebsocketLibraryLogger, kTelegramLogger}) {
      log::get_logger(name).remove_handler(h);
    }
  }
  if (strategy_view_ && strategy_context().bot_instance() == strategy_view_) strategy_context().set_bot_instance(nullptr);
  // Workers use this bot: it goes only after the last one. The end cuts a
  // reconnection's waits and it stops at its next step.
  begin_end();
  while (!wait_tracked_workers(env_.timings.recreate_timeout + env_.timings.connect_timeout)) {
    log::get_logger("bot").warning(fmt::format("aguardando {} tarefa(s) da conexão antes de encerrar", live_workers()));
  }
  // A worker that ended after the shutdown may have connected anew.
  if (limpeza_realizada) release_run_facade();
}

void TarveloBot::construct_cloud(long long id) {
  const std::string raw_robot = env_var("ROBOT_ID").value_or("");
  const std::string session_env = trim(env_var("TARVELO_SESSION_ID").value_or(""));
  print(symbol_line(ASCII_SYMBOLS::INFO, fmt::format("[CLOUD] ROBOT_ID={} TARVELO_SESSION_ID={}", raw_robot,
                                                      session_env.empty() ? "(não definido)" : session_env)));
  if (!env_.cloud.config || !env_.cloud.session) {
    throw std::runtime_error("Modo cloud indisponível neste programa");
  }
  // The robot's configuration; false while the database does not answer,
  // which is not a missing robot: a restart tries again.
  auto load_config = [&]() -> bool {
    config_manager = env_.cloud.config(id);
    if (!config_manager) throw std::runtime_error("Modo cloud indisponível neste programa");
    if (config_manager->unreachable_store_error()) return false;
    if (config_manager->is_config_missing()) {
      // No database setting, no schema or no such robot: the source said which.
      // Nothing is opened or written for a robot that is not there.
      const std::string line = fmt::format(
          "[CLOUD] Configuração do robô #{} indisponível: nenhuma sessão aberta, nada gravado. Encerrando.", id);
      print(symbol_line(ASCII_SYMBOLS::ERROR, line));
      throw CloudStartError(line);
    }
    return true;
  };
  auto disabled = [&] {
    const auto errors = config_manager->validate_config(false);
    return std::find(errors.begin(), errors.end(), kRobotDisabledError) != errors.end();
  };
  auto open_store = [&] {
    if (session_manager_db) return;
    session_manager_db = env_.cloud.session(id);
    if (!session_manager_db) throw std::runtime_error("Modo cloud indisponível neste programa");
  };
  std::optional<int> strategy_id;
  std::string label = "M1";
  auto session_details = [&] {
    try {
      StrategyConfig sc = config_manager->get_strategy_config();
      strategy_id.reset();
      if (sc.estrategia > 0) strategy_id = sc.estrategia;
      label = expiry_label(sc.timeframe);
    } catch (...) {
      strategy_id.reset();
      label = "M1";
    }
  };

  // A database error leaves no session: the caller says what that means.
  auto open_session = [&]() -> std::optional<long long> {
    try {
      return session_manager_db->iniciar_sessao(strategy_id, label);
    } catch (const UserInterrupt&) {
      throw;
    } catch (...) {
      return std::nullopt;
    }
  };

  std::optional<long long> session_id;
  if (!session_env.empty()) {
    print(symbol_line(ASCII_SYMBOLS::INFO,
                      fmt::format("[RESTART] TARVELO_SESSION_ID={} recebido (reconexão à sessão existente)", session_env)));
    // The configuration and the re-attach are tried together: a database
    // that comes back within the attempts resumes with the robot's settings.
    bool configured = false;
    const int attempts = env_.timings.cloud_reattach_attempts;
    for (int n = 1; n <= attempts; ++n) {
      if (!configured && load_config()) {
        configured = true;
        session_details();
        open_store();
      }
      if (configured) session_id = open_session();
      if (session_id) break;
      if (n < attempts) {
        print(symbol_line(ASCII_SYMBOLS::INFO, fmt::format("Reinício: reconectando à sessão em {}s (tentativa {}/{})...",
                                                            seconds_text(env_.timings.cloud_reattach_pause), n, attempts)));
        interrupt::sleep(env_.timings.cloud_reattach_pause);
      }
    }
    if (!session_id) {
      const std::string line = fmt::format(
          "[RESTART] Não foi possível reconectar à sessão {} após {} tentativas. Abortando.", session_env, attempts);
      print(symbol_line(ASCII_SYMBOLS::ERROR, line));
      throw CloudReattachError(line);
    }
    print(symbol_line(ASCII_SYMBOLS::SUCCESS, fmt::format("[RESTART] Reconectado à sessão #{}", *session_id)));
    if (disabled()) {
      // The running row the panel shows ends with the reason.
      print(symbol_line(ASCII_SYMBOLS::ERROR, std::string(kRobotDisabledError)));
      SessionCloseArgs close;
      close.status = "stopped";
      close.exit_code = 1;
      close.error_message = std::string(kRobotDisabledError);
      try {
        (void)session_manager_db->finalizar_sessao(close);
        session_manager_db->close();
        if (env_.cloud.close_config) env_.cloud.close_config(*config_manager);
      } catch (const UserInterrupt&) {
        throw;
      } catch (...) {
      }
      throw CloudStartError(std::string(kRobotDisabledError));
    }
  } else {
    if (!load_config()) {
      const std::string line = fmt::format(
          "[CLOUD] Banco de dados inacessível ({}): robô #{} não carregado, nenhuma sessão aberta, nada gravado. "
          "Encerrando.",
          *config_manager->unreachable_store_error(), id);
      print(symbol_line(ASCII_SYMBOLS::ERROR, line));
      throw CloudStartError(line);
    }
    if (disabled()) {
      // A disabled robot opens no session and places no order.
      print(symbol_line(ASCII_SYMBOLS::ERROR, std::string(kRobotDisabledError)));
      if (env_.cloud.close_config) env_.cloud.close_config(*config_manager);
      throw CloudStartError(std::string(kRobotDisabledError));
    }
    session_details();
    open_store();
    session_id = open_session();
    if (session_id) {
      print(symbol_line(ASCII_SYMBOLS::INFO,
                        fmt::format("[SESSION] Nova sessão #{} (TARVELO_SESSION_ID não definido)", *session_id)));
    }
  }
  cloud_session_id = session_id;
}

void TarveloBot::resume_cloud_counters() {
  try {
    auto stats = session_manager_db->get_session_resume_stats();
    if (!stats) return;
    lucro_total = stats->pnl.value_or(0.0);
    // One run's scoreboard from the rows, as the session's money management
    // moves it: wins and losses, streaks, and the order totals.
    const ScoreRules rules = resumed_score_rules();
    const RowsScore score = score_of_rows(stats->rows, rules);
    _placar_dos_registros(score);
    nivel_martingale_max_sessao = score.nivel_martingale_max;
    resumed_won_step_ = score.won_step;
    for (const SessionRow& row : score.refused) {
      print(symbol_line(ASCII_SYMBOLS::WARNING,
                        fmt::format("Operação {} com nível de martingale {} fora do plano (0 a {}): contada como "
                                    "ordem avulsa, nenhuma entrada é calculada por ela",
                                    row.id, row.nivel, rules.martingale_levels)));
    }
    if (stats->initial_balance && *stats->initial_balance > 0) {
      saldo_inicial = *stats->initial_balance;
      saldo_inicial_retomado = true;
      base_percentual_retomada = saldo_inicial;
    }
    if (stats->current_balance && *stats->current_balance > 0) saldo_atual = *stats->current_balance;
    _resumed_rows = stats->rows;
    _resumed_masaniello_pending = true;
    if (stats->martingale_initial_nivel > 0) {
      _resumed_martingale_initial_nivel = stats->martingale_initial_nivel;
      _resumed_martingale_resultado_acumulado = stats->martingale_resultado_acumulado;
    }
    if (win_count != 0 || loss_count != 0 || lucro_total != 0.0) {
      print(symbol_line(ASCII_SYMBOLS::INFO,
                        fmt::format("Sessão retomada: placar {}x{}, PnL {:+.2f} (contadores carregados do banco)",
                                    win_count, loss_count, lucro_total)));
    }
  } catch (const UserInterrupt&) {
    throw;
  } catch (const std::exception& e) {
    print(symbol_line(ASCII_SYMBOLS::WARNING, fmt::format("Não foi possível carregar contadores da sessão: {}", e.what())));
  }
}

ScoreRules TarveloBot::resumed_score_rules() const {
  // The dispatch's order: a Masaniello plan (whose replay counts its own
  // scoreboard), then Soros, then martingale.
  try {
    const MasanielloConfig ms = config_manager->get_masaniello_config();
    if (ms.usar_masaniello && ms.num_eventos > 0 && ms.vitorias_esperadas > 0) return {};
    const SorosConfig so = config_manager->get_soros_config();
    if (so.usar_soros && so.niveis_soros > 0) return ScoreRules::soros(so.usar_protecao);
    const MartingaleConfig mg = config_manager->get_martingale_config();
    if (mg.usar_martingale && mg.niveis_martingale > 0) return ScoreRules::martingale(mg.niveis_martingale);
  } catch (const std::exception&) {
  }
  return {};
}

// ---------------------------------------------------------------------------
// Start-up road

void TarveloBot::mostrar_tela_abertura() {
  std::string version;
  try {
    version = get_version();
  } catch (...) {
    version = "?";
  }
  write_out(banner_text(version, program_time_text(program_path_)));
  interrupt::sleep(env_.timings.banner_pause);
}

bool TarveloBot::executar_bot(bool modo_teste) {
  trading_parameters().update([](TradingParameters& tp) { tp.bot_start_time = clock().now(); });
  mostrar_tela_abertura();
  print(std::string(ansi::WHITE) + t("starting_bot"));

  if (!verificar_e_solicitar_parametros(modo_teste)) {
    print(format_error(t("parameter_config_error")));
    motivo_encerramento = t("closure_config_error");
    return false;
  }

  BrokerConfig cfg;
  try {
    cfg = config_manager->get_broker_config();
  } catch (...) {
  }
  broker = upper_ascii(!broker.empty() ? broker : cfg.broker);
  account_type = upper_ascii(!account_type.empty() ? account_type : cfg.conta);
  {
    auto v = config_manager->get("ESTRATEGIA", "estrategia", ConfigValue("1"));
    estrategia_atual = v ? v->to_text() : "1";
  }

  if (modo_teste) {
    print(symbol_line(ASCII_SYMBOLS::TEST, t("test_mode")));
    if (!carregar_configuracao(true)) {
      print(format_error(t("config_error")));
      motivo_encerramento = t("closure_config_error");
      return false;
    }
    inicializar_variaveis();
    testar_estatisticas_martingale();
    print(format_success(t("tests_executed_success")));
    return true;
  }

  print(ASCII_SYMBOLS::SUCCESS + " " + std::string(ansi::WHITE) + t("production_mode"));
  (void)carregar_configuracao(false);
  inicializar_variaveis();
  // The derivation made the wins per martingale level anew: a resumed
  // session's own count again.
  for (std::size_t level = 0; level < resumed_won_step_.size() && level < won_step.size(); ++level)
    won_step[level] += resumed_won_step_[level];
  print(symbol_line(ASCII_SYMBOLS::SUCCESS, t("executing_main_logic")));

  if (!conectar_corretora()) {
    print(format_error(t("error_connecting_broker")));
    motivo_encerramento = t("closure_connection_error");
    return false;
  }
  _inicializar_masaniello_pos_conexao();
  // The reconciliation books: the managements' and orders' hooks are set first.
  ligar_motor();
  _reconciliar_operacoes_desconhecidas();
  // What the settling booked is in the rows: the martingale cycle and the
  // Soros step one run holds at this point.
  _retomar_ciclo_martingale();
  _retomar_placar_soros();

  std::vector<std::string> ativos = obter_ativos_disponiveis();
  if (ativos.empty()) {
    print(format_error(t("no_assets_available")));
    motivo_encerramento = t("closure_no_assets");
    return false;
  }
  if (modo_moderno) ativar_interface_moderna();

  emit_line(symbol_line(ASCII_SYMBOLS::CONFIG, "🔄 Preparando notificação Telegram..."));
  NotificationInfo info;
  try {
    info = _obter_info_telegram();
  } catch (const UserInterrupt&) {
    throw;
  } catch (...) {
  }
  if (info.broker.empty()) info.broker = broker;
  if (info.conta.empty()) info.conta = account_type;
  if (info.estrategia.empty()) info.estrategia = estrategia_atual;

  double balance = saldo_atual;
  try {
    if (auto api = broker::current_facade()) {
      auto b = api->get_balance();
      if (!b || *b <= 0) {
        balance = saldo_inicial != 0 ? saldo_inicial : saldo_atual;
      } else {
        balance = *b;
      }
    }
  } catch (const UserInterrupt&) {
    throw;
  } catch (...) {
    balance = saldo_atual;
  }

  // Automatic mode takes the amounts again so that percentages refer to this
  // balance (a resumed session's: its initial balance, as its first run took
  // them); manual mode keeps what the post-connection prompt settled.
  const double of = base_percentual_retomada.value_or(balance);
  const AjustesConfig amounts = config_manager->get_ajustes_config(of > 0 ? of : 0.0);
  const TradingParameters p = trading_parameters().update([&](TradingParameters& tp) {
    if (tp.automatic_mode) {
      tp.valor_entrada = amounts.valor_entrada;
      tp.stop_win = amounts.stop_win;
      tp.stop_loss = amounts.stop_loss;
    }
    return tp;
  });
  valor_entrada = p.valor_entrada;

  if (telegram_manager) {
    emit_line("🔍 Enviando notificação Telegram individual (bot start)...");
    auto id = telegram_manager->send_bot_start(p.valor_entrada, p.stop_win, p.stop_loss, balance, info.estrategia,
                                               info.broker, info.conta, info.confluencias, info.gerenciamento);
    emit_line(id ? fmt::format("✅ Telegram: notificação de início enviada (id: {})", *id)
                 : "⚠️ Telegram: notificação de início não enviada (ver logs acima para o motivo)");
    const bool signal = telegram_manager->signal_enabled();
    emit_line(fmt::format("🔍 Verificando signal_enabled antes de enviar notificação de sessão: {}", signal ? "True" : "False"));
    if (signal) {
      emit_line(format_success(t("telegram_enabled")));
      auto sid = telegram_manager->send_session_start(info.broker, info.conta, info.estrategia, p.valor_entrada,
                                                      p.stop_win, p.stop_loss, balance, p.martingale, p.fator_mg,
                                                      p.somente_recuperacao, limite_duracao);
      emit_line(sid ? format_success(t("notification_sent", {{"id", *sid}})) : format_error(t("notification_failed")));
    } else {
      emit_line(fmt::format("⚠️ Modo sinal desabilitado - signal_enabled={}", signal ? "True" : "False"));
    }
  }

  // Trading starts: from here percentages are of the balance of the moment,
  // as in one run.
  base_percentual_retomada.reset();
  emit_line(symbol_line(ASCII_SYMBOLS::SUCCESS, "🚀 Iniciando loop principal do bot..."));
  executar_loop_principal(ativos);
  emit_line(t("bot_executed_successfully"));
  return true;
}

// ---------------------------------------------------------------------------
// Shutdown

void TarveloBot::_limpar_conexoes_apis() {
  if (limpeza_realizada) return;
  limpeza_realizada = true;
  try {
    // A facade that never connected holds no session to end: its logout would
    // only wait on the network for nothing.
    auto api = sessao_corretora_aberta.load() ? broker::current_facade() : nullptr;
    const double bound = end_wait(EndStep::connections, env_.timings.shutdown_thread_budget);
    if (api && bound <= 0) {
      // Nothing is started that the end could not wait for.
      print(format_warning("Logout não feito: prazo do encerramento esgotado"));
    } else if (api) {
      print(symbol_line(ASCII_SYMBOLS::DISCONNECT, t("logging_out")));
      auto r = run_bounded<bool>(
          [api] {
            api->logout();
            return true;
          },
          bound);
      if (r.state == BoundedState::error) throw std::runtime_error(r.error);
    }
  } catch (const UserInterrupt&) {
    throw;
  } catch (const std::exception& e) {
    print(format_warning(t("cleanup_error", {{"error", e.what()}})));
    log::get_logger("bot").warning(fmt::format("logout: {}", e.what()));
  }
  // Every other login of the run ends at the broker too, within the same step.
  if (modo_cloud) send_exit_logouts(end_wait(EndStep::connections, kExitLogoutBound));
  interrupt::sleep(std::min(0.2, end_wait(EndStep::connections, 0.2)));
  wait_for_live_threads();
  release_run_facade();
}

void TarveloBot::wait_for_live_threads() {
  const int n = live_workers();
  if (n == 0) return;
  print(symbol_line(ASCII_SYMBOLS::WAIT, t("waiting_threads_shutdown", {{"count", n}})));
  interrupt::WakeScope wake([this] {
    std::lock_guard lock(workers_mutex_);
    workers_cv_.notify_all();
  });
  std::unique_lock lock(workers_mutex_);
  workers_cv_.wait_for(lock,
                       std::chrono::duration<double>(end_wait(EndStep::connections, env_.timings.shutdown_thread_budget)),
                       [&] { return workers_ == 0 || interrupt::requested(); });
  lock.unlock();
  interrupt::check();
}

SessionCloseArgs TarveloBot::cloud_close_args() const {
  SessionCloseInput in;
  in.motivo_encerramento = motivo_encerramento;
  in.execution_error_text = t("closure_execution_error");
  in.gerenciamento_ativo = gerenciamento_ativo;
  in.nivel_martingale_max_sessao = nivel_martingale_max_sessao;
  in.nivel_soros_max_sessao = nivel_soros_max_sessao;
  in.has_masaniello_plan = (masaniello_instance != nullptr);
  if (masaniello_instance) in.masaniello_max_step = masaniello_instance->max_step;
  in.niveis_martingale = config_manager->get_int("MARTINGALE", "niveis_martingale", 0);
  in.num_eventos = config_manager->get_int("MASANIELLO", "num_eventos", 0);
  in.niveis_soros = config_manager->get_int("SOROS", "niveis_soros", 0);
  SessionCloseArgs a = session_close_args(in);
  // The row keeps the status the process ends with.
  if (ends_as_interrupted()) a.exit_code = kInterruptedExitStatus;
  return a;
}

void TarveloBot::begin_cloud_end() {
  if (!modo_cloud || !session_manager_db || cloud_end_begun_) return;
  cloud_end_begun_ = true;
  try {
    session_manager_db->end_begins(cloud_close_args());
  } catch (const std::exception& e) {
    print(format_warning(t("cleanup_error", {{"error", e.what()}})));
  }
}

void TarveloBot::encerrar_bot() {
  bool interrupted = false;
  try {
    print(symbol_line(ASCII_SYMBOLS::STOP, t("bot_closing")));
    try {
      // A last question for the orders of unknown result, bounded, before the
      // figures are made; those still unknown are said in the report.
      try {
        if (!relatorio_gerado) _aguardar_pendentes_em_aberto();
      } catch (const UserInterrupt&) {
        throw;
      } catch (const std::exception&) {
      }
      // The end proper: nothing new starts from here (no reconnection; the
      // last question above may still reconnect to learn a result), and in
      // cloud mode one deadline bounds every wait, the session's close kept
      // on disk before the first. A stop from here on ends the program as
      // interrupted, whichever wait it cuts short.
      end_interrupts_ = interrupt::request_count();
      begin_end();
      begin_cloud_end();
      gerar_relatorio_final();
      _limpar_conexoes_apis();
    } catch (const UserInterrupt&) {
      throw;
    } catch (const std::exception& e) {
      print(fmt::format("⚠️ Erro durante encerramento: {}", e.what()));
    }
    print(format_success(t("bot_closed")));
  } catch (const UserInterrupt&) {
    interrupted = true;
  }
  begin_end();  // also when an interrupt cut the steps above short
  if (!end_interrupts_) end_interrupts_ = interrupt::request_count();
  if (interrupted) ends_interrupted_ = true;
  // The session's close is written (or kept) before any key is waited for:
  // that wait is the user's, and no deadline of the end runs during it.
  close_cloud_session();
  if (ends_as_interrupted()) {
    // Heard here, whichever wait of the end it cut short (one may have left
    // it pending); main ends the program as interrupted.
    interrupt::clear();
    throw UserInterrupt();
  }
  const bool automatic = trading_parameters().read([](const TradingParameters& tp) { return tp.automatic_mode; });
  if (!automatic) {
    print("");
    print(symbol_line(ASCII_SYMBOLS::INFO, t("press_key_to_exit")));
    try {
      clear_input_buffer();
      try {
        (void)console().read_line("");
      } catch (const ConsoleInterrupted&) {
        interrupt::clear();
      }
    } catch (const UserInterrupt&) {
      // An interrupt ends the key-press wait and nothing more.
    } catch (const std::exception& e) {
      print(fmt::format("⚠️ Erro durante encerramento: {}", e.what()));
    }
  }
}

void TarveloBot::close_cloud_session() {
  if (!modo_cloud || !session_manager_db) return;
  begin_cloud_end();
  try {
    // The session's totals are read from its rows.
    if (operations_manager_db) operations_manager_db->drain_rows();
  } catch (...) {
  }
  std::optional<SessionCloseArgs> handed;
  // The close as it stands now; again when it changed since (a stop during
  // the waits below ends the program as interrupted, and the row says so:
  // written if the database takes it in time, else kept on disk).
  auto hand_close = [&] {
    try {
      SessionCloseArgs close = cloud_close_args();
      if (handed && handed->exit_code == close.exit_code) return;
      handed = close;
      session_manager_db->finalizar_sessao(close);
    } catch (const std::exception& e) {
      print(format_warning(t("cleanup_error", {{"error", e.what()}})));
    }
  };
  hand_close();
  try {
    if (operations_manager_db) {
      const int n = operations_manager_db->fechar_operacoes_abertas();
      if (n > 0) {
        // Nobody saw their results: recorded as unknown, never as a draw;
        // a resumed session asks the broker.
        print(symbol_line(ASCII_SYMBOLS::INFO,
                          fmt::format("{} operação(ões) órfã(s) registrada(s) com resultado desconhecido (encerramento)", n)));
      }
    }
  } catch (...) {
  }
  // The session's store closes last: a stop during the other closes still
  // reaches its close.
  try {
    if (operations_manager_db) operations_manager_db->close();
  } catch (...) {
  }
  try {
    if (env_.cloud.close_config && config_manager) env_.cloud.close_config(*config_manager);
  } catch (...) {
  }
  hand_close();
  try {
    session_manager_db->close();
  } catch (...) {
  }
  // A stop during that last close: its copy on disk says so (a row closed
  // already drops it).
  hand_close();
}

double TarveloBot::end_time_left(double own) const { return end_wait(EndStep::close, own); }

void TarveloBot::close_session_of_interrupted_start() {
  if (!modo_cloud || !session_manager_db || !cloud_session_id || cloud_end_begun_) return;
  motivo_encerramento = t("closure_user_interrupt");
  parado_pelo_usuario = true;
  ends_interrupted_ = true;
  close_cloud_session();
}

bool TarveloBot::ends_as_interrupted() const {
  if (ends_interrupted_) return true;
  return end_interrupts_ && (interrupt::request_count() > *end_interrupts_ || interrupt::requested());
}

}  // namespace tarvelo
