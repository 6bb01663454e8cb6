#include "bot/run/tarvelo_bot.hpp"

#include <chrono>
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "bot/connection/connection.hpp"
#include "bot/core/connection_workers.hpp"
#include "bot/console/presentation.hpp"
#include "bot/run/startup.hpp"
#include "bot/core/startup_interrupt.hpp"
#include "broker_client/global_value.hpp"
#include "foundation/clock.hpp"
#include "foundation/config_manager.hpp"
#include "foundation/credentials.hpp"
#include "foundation/currency.hpp"
#include "foundation/dashboard.hpp"
#include "foundation/i18n.hpp"
#include "foundation/logging.hpp"
#include "foundation/symbols.hpp"
#include "foundation/version_record.hpp"
#include "records/catalog.hpp"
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

// The analysis reads the broker through the current facade slot.
class CurrentFacadeBroker final : public StrategyBroker {
 public:
  double get_server_timestamp() override { return facade()->get_server_timestamp(); }
  std::optional<Candles> get_candles(const std::string& asset, int interval, int count, double end_time) override {
    return facade()->get_candles(asset, interval, count, end_time);
  }

 private:
  static std::shared_ptr<BrokerFacade> facade() {
    auto api = broker::current_facade();
    if (!api) throw std::runtime_error("sem conexão com a corretora");
    return api;
  }
};

class DashboardView final : public StrategyDashboard {
 public:
  explicit DashboardView(std::shared_ptr<ModernTradingInterface> d) : d_(std::move(d)) {}
  void add_log(std::string_view message) override { d_->add_log(message); }

 private:
  std::shared_ptr<ModernTradingInterface> d_;
};

// The bot as the analysis sees it; lives while the bot does.
class BotView final : public StrategyBot {
 public:
  explicit BotView(TarveloBot* bot) : bot_(bot) {}
  bool modo_moderno() const override { return bot_->modo_moderno; }
  std::shared_ptr<StrategyDashboard> interface_moderna() const override {
    if (!bot_->interface_moderna) return nullptr;
    return std::make_shared<DashboardView>(bot_->interface_moderna);
  }
  std::shared_ptr<ConfigSource> config_manager() const override { return bot_->config_manager; }

 private:
  TarveloBot* bot_;
};

bool is_avalon(const BrokerProfile& p) { return p.balance_preference == broker::BalancePreference::by_account_type; }

}  // namespace

// ---------------------------------------------------------------------------
// Construction

TarveloBot::TarveloBot(const std::string& config_file, std::optional<long long> robot_id_arg, BotEnvironment env)
    : env_(std::move(env)) {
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
  reports_manager->set_currency_reader([]() -> std::optional<std::string> {
    auto api = broker::current_facade();
    if (!api) return std::nullopt;
    return api->get_currency();
  });
  telegram_manager = std::make_unique<TelegramManager>(*config_manager, []() -> std::optional<double> {
    auto api = broker::current_facade();
    if (!api) return std::nullopt;
    return api->get_server_timestamp();
  });
  catalog_manager = std::make_unique<CatalogManager>(*config_manager);
  strategies_manager = std::make_unique<StrategyManager>();

  saldo_cache = BalanceCache{};
  saldo_precisa_atualizar = true;
  ativos_blacklist.clear();
  blacklist_timeout = 300;
  ativos_blacklist_loss.clear();
}

TarveloBot::~TarveloBot() {
  if (config_manager) config_manager->set_fallback_notice(nullptr);
  // Loggers outlive the bot: detach what refers to it.
  if (websocket_watcher_) {
    for (const char* name : {kWebsocketLibraryLogger, kWebsocketClientLogger}) {
      log::get_logger(name).remove_handler(websocket_watcher_);
    }
  }
  for (const auto& h : dashboard_handlers_) {
    for (const char* name : {"", kBrokerClientLogger, kWebsocketClientLogger, kWebsocketLibraryLogger, kTelegramLogger}) {
      log::get_logger(name).remove_handler(h);
    }
  }
  if (strategy_view_ && strategy_context().bot_instance() == strategy_view_) strategy_context().set_bot_instance(nullptr);
  // Workers use this bot: it goes only after the last one. Each of their
  // steps is bounded and a reconnection stops at its next attempt.
  stopping_.store(true);
  while (!wait_tracked_workers(env_.timings.recreate_timeout + env_.timings.connect_timeout)) {
    log::get_logger("bot").warning(fmt::format("aguardando {} tarefa(s) da conexão antes de encerrar", live_workers()));
  }
}

void TarveloBot::construct_cloud(long long id) {
  const std::string raw_robot = env_var("ROBOT_ID").value_or("");
  const std::string session_env = trim(env_var("TARVELO_SESSION_ID").value_or(""));
  print(symbol_line(ASCII_SYMBOLS::INFO, fmt::format("[CLOUD] ROBOT_ID={} TARVELO_SESSION_ID={}", raw_robot,
                                                      session_env.empty() ? "(não definido)" : session_env)));
  if (!env_.cloud.config || !env_.cloud.session) {
    throw std::runtime_error("Modo cloud indisponível neste programa");
  }
  config_manager = env_.cloud.config(id);
  if (!config_manager) throw std::runtime_error("Modo cloud indisponível neste programa");
  if (config_manager->is_config_missing()) {
    // No database setting, no schema or no such robot: the source said which.
    // Nothing is opened or written for a robot that is not there.
    const std::string line = fmt::format(
        "[CLOUD] Configuração do robô #{} indisponível: nenhuma sessão aberta, nada gravado. Encerrando.", id);
    print(symbol_line(ASCII_SYMBOLS::ERROR, line));
    throw CloudStartError(line);
  }
  session_manager_db = env_.cloud.session(id);
  if (!session_manager_db) throw std::runtime_error("Modo cloud indisponível neste programa");

  std::optional<int> strategy_id;
  std::string label = "M1";
  try {
    StrategyConfig sc = config_manager->get_strategy_config();
    if (sc.estrategia > 0) strategy_id = sc.estrategia;
    label = expiry_label(sc.timeframe);
  } catch (...) {
    strategy_id.reset();
    label = "M1";
  }

  std::optional<long long> session_id;
  if (!session_env.empty()) {
    print(symbol_line(ASCII_SYMBOLS::INFO,
                      fmt::format("[RESTART] TARVELO_SESSION_ID={} recebido (reconexão à sessão existente)", session_env)));
    const int attempts = env_.timings.cloud_reattach_attempts;
    for (int n = 1; n <= attempts; ++n) {
      try {
        session_id = session_manager_db->iniciar_sessao(strategy_id, label);
      } catch (const UserInterrupt&) {
        throw;
      } catch (...) {
        session_id.reset();
      }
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
  } else {
    try {
      session_id = session_manager_db->iniciar_sessao(strategy_id, label);
    } catch (const UserInterrupt&) {
      throw;
    } catch (...) {
      session_id.reset();
    }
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
    win_count = stats->wins.value_or(0);
    loss_count = stats->losses.value_or(0);
    lucro_total = stats->pnl.value_or(0.0);
    total_operacoes_win = stats->total_operacoes_win.value_or(win_count);
    total_operacoes_loss = stats->total_operacoes_loss.value_or(loss_count);
    total_operacoes = win_count + loss_count;
    if (stats->initial_balance && *stats->initial_balance > 0) saldo_inicial = *stats->initial_balance;
    if (stats->current_balance && *stats->current_balance > 0) saldo_atual = *stats->current_balance;
    if (!stats->results_ordered.empty()) _resumed_masaniello_results = stats->results_ordered;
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

// ---------------------------------------------------------------------------
// Console

std::ostream& TarveloBot::out() const { return env_.out ? *env_.out : std::cout; }

std::optional<std::string> TarveloBot::env_var(const std::string& name) const { return env_.getenv(name); }

std::string TarveloBot::strategy_display_name(int number) const {
  if (env_.strategy_name) return env_.strategy_name(number);
  if (strategies_manager) return strategies_manager->get_strategy_name(number);
  return {};
}

void TarveloBot::print(const std::string& line) {
  // Colours never run past the end of a line.
  const bool coloured = line.find('\x1b') != std::string::npos;
  out() << line << (coloured ? std::string(ansi::RESET) : std::string()) << "\n" << std::flush;
}

void TarveloBot::emit_line(const std::string& line) {
  if (modo_moderno && interface_moderna) {
    interface_moderna->add_log(line);
  } else {
    print(line);
  }
}

void TarveloBot::_log_connection_message(const std::string& message) { emit_line(message); }

void TarveloBot::report(const std::string& dashboard_text, const std::string& console_text) {
  if (modo_moderno && interface_moderna) {
    interface_moderna->add_log(dashboard_text);
  } else {
    print(console_text);
  }
}

bool TarveloBot::prompts_allowed() const { return interrupt::is_main_thread(); }

// ---------------------------------------------------------------------------
// Workers that use the bot

void TarveloBot::start_tracked_worker(std::function<void()> fn) {
  {
    std::lock_guard lock(workers_mutex_);
    ++workers_;
  }
  std::thread([this, fn = std::move(fn)]() noexcept {
    try {
      fn();
    } catch (...) {
    }
    std::lock_guard lock(workers_mutex_);
    --workers_;
    workers_cv_.notify_all();
  }).detach();
}

std::shared_ptr<void> TarveloBot::worker_token() {
  {
    std::lock_guard lock(workers_mutex_);
    ++workers_;
  }
  return std::shared_ptr<void>(nullptr, [this](void*) {
    std::lock_guard lock(workers_mutex_);
    --workers_;
    workers_cv_.notify_all();
  });
}

int TarveloBot::live_workers() const {
  std::lock_guard lock(workers_mutex_);
  return workers_;
}

bool TarveloBot::wait_tracked_workers(double seconds) {
  std::unique_lock lock(workers_mutex_);
  return workers_cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return workers_ == 0; });
}

// ---------------------------------------------------------------------------
// Balance cache

bool TarveloBot::_aplicar_regra_saldo_inicial(double balance) {
  if (!(balance > 0)) return false;
  if (lucro_total == 0.0) {
    const bool changed = saldo_inicial != balance;
    saldo_inicial = balance;
    return changed;
  }
  if (saldo_inicial <= 0) {
    const double v = balance - lucro_total;
    saldo_inicial = v > 0 ? v : balance;
    return true;
  }
  return false;
}

void TarveloBot::_marcar_saldo_para_atualizacao() { saldo_precisa_atualizar = true; }

void TarveloBot::_atualizar_saldo_atual(bool forcar_atualizacao) {
  const double now = clock().now();
  if (!forcar_atualizacao && !saldo_precisa_atualizar && saldo_cache.timestamp > 0 &&
      now - saldo_cache.timestamp < saldo_cache.valido_por) {
    saldo_atual = saldo_cache.valor;
    return;
  }
  try {
    if (auto api = broker::current_facade()) {
      auto r = run_bounded<std::optional<double>>([api] { return api->get_balance(); },
                                                  env_.timings.balance_display_timeout);
      // A reply without a balance counts as a failed read: the estimate stays shown.
      if (r.ok() && *r.value) {
        const double value = **r.value;
        saldo_atual = value;
        saldo_cache.valor = value;
        saldo_cache.timestamp = now;
        saldo_precisa_atualizar = false;
        if (value > 0) {
          const bool changed = _aplicar_regra_saldo_inicial(value);
          if (modo_cloud && session_manager_db) {
            try {
              session_manager_db->atualizar_saldos(changed ? std::optional<double>(saldo_inicial) : std::nullopt,
                                                   saldo_atual);
            } catch (...) {
            }
          }
        }
        return;
      }
    }
  } catch (const UserInterrupt&) {
    throw;
  } catch (...) {
  }
  saldo_atual = saldo_inicial + lucro_total;
}

// ---------------------------------------------------------------------------
// Broker connection

std::pair<bool, std::string> TarveloBot::_connect_with_timeout(std::optional<double> timeout_seconds) {
  const double bound = timeout_seconds.value_or(env_.timings.connect_timeout);
  auto api = broker::current_facade();
  if (!api) return {false, "no broker facade"};
  Bounded<broker::ConnectResult> r;
  try {
    r = run_bounded<broker::ConnectResult>([api] { return api->connect(); }, bound);
  } catch (const UserInterrupt&) {
    // The user stopped waiting: the attempt ends now, quietly, and says so.
    try {
      api->abandon_connect();
    } catch (...) {
    }
    _log_connection_message(symbol_line(ASCII_SYMBOLS::STOP, "Tentativa de conexão com a corretora interrompida"));
    throw;
  }
  if (r.state == BoundedState::timeout) return {false, fmt::format("timeout after {}s", seconds_text(bound))};
  if (r.state == BoundedState::error) return {false, r.error};
  return {r.value->first, r.value->second.value_or("")};
}

std::pair<std::optional<double>, bool> TarveloBot::_get_balance_with_timeout(std::optional<double> timeout_seconds) {
  auto api = broker::current_facade();
  if (!api) return {std::nullopt, false};
  auto r = run_bounded<std::optional<double>>([api] { return api->get_balance(); },
                                              timeout_seconds.value_or(env_.timings.connection_check_timeout));
  if (r.state == BoundedState::timeout) return {std::nullopt, true};
  if (r.state == BoundedState::error) throw std::runtime_error(r.error);
  return {*r.value, false};
}

void TarveloBot::_reset_websocket_error_flags() {
  try {
    if (!broker::current_facade()) return;
    auto& gv = broker::global_value();
    gv.check_websocket_if_error.store(false);
    gv.websocket_error_reason.reset();
    gv.check_websocket_if_connect.reset();
    gv.ssl_Mutual_exclusion.store(false);
    gv.ssl_Mutual_exclusion_write.store(false);
  } catch (...) {
  }
}

void TarveloBot::_marcar_websocket_desconectado() {
  try {
    auto& gv = broker::global_value();
    gv.check_websocket_if_connect.set(0);
    gv.check_websocket_if_error.store(true);
    gv.websocket_error_reason.set("Timeout na verificação proativa");
  } catch (...) {
  }
}

bool TarveloBot::conectar_corretora() { return connect_sequence(true); }

namespace {

// The facade's reasons often begin with the very words of the line that shows them.
std::string without_failure_prefix(std::string reason) {
  constexpr std::string_view prefix = "Falha na conexão: ";
  if (reason.rfind(prefix, 0) == 0) reason.erase(0, prefix.size());
  return reason;
}

}  // namespace

bool TarveloBot::connect_sequence(bool start_up) {
  const TradingParameters p = trading_parameters().snapshot();
  const std::string selector = lower_ascii(p.broker);
  _log_connection_message(symbol_line(ASCII_SYMBOLS::CONNECT, t("connecting_to_broker", {{"broker", upper_ascii(p.broker)}})));
  _log_connection_message(symbol_line(ASCII_SYMBOLS::INFO, t("email") + ": " + p.email));
  _log_connection_message(symbol_line(ASCII_SYMBOLS::INFO, t("password") + ": " + std::string(p.senha.empty() ? 0 : 8, '*')));

  const BrokerProfile* profile = broker::profile_for_selector(selector);
  if (!profile) {
    print(format_error(t("broker_not_supported", {{"broker", p.broker}})));
    motivo_encerramento = t("closure_broker_not_supported");
    return false;
  }

  try {
    _log_connection_message(symbol_line(ASCII_SYMBOLS::CONFIG, t("importing_api", {{"api", profile->notice_name}})));
    _log_connection_message(symbol_line(ASCII_SYMBOLS::CONFIG, t("creating_api_instance")));

    auto make = [&](const std::string& email_, const std::string& senha_) {
      std::shared_ptr<BrokerFacade> api;
      if (env_.facade_factory) api = env_.facade_factory(*profile, email_, senha_, p.conta);
      if (!api) throw std::runtime_error(fmt::format("nenhum cliente da corretora {} disponível", profile->notice_name));
      broker::set_current_facade(api);
      if (!strategy_context()._bot_api()) strategy_context().set_api(std::make_shared<CurrentFacadeBroker>());
      if (is_avalon(*profile)) {
        try {
          api->set_active_account_type(upper_ascii(p.conta.empty() ? "PRACTICE" : p.conta));
        } catch (...) {
        }
        broker::global_value().balance_id.reset();
      }
      return api;
    };

    auto api = make(p.email, p.senha);
    _log_connection_message(symbol_line(ASCII_SYMBOLS::CONNECT, t("connecting")));
    auto [ok, reason] = _connect_with_timeout();
    if (!ok) {
      const bool bad_login =
          start_up && prompts_allowed() && profile->credentials_retry && is_invalid_credentials_error(reason).first;
      if (!bad_login) {
        _log_connection_message(format_error(t("connection_failed", {{"reason", without_failure_prefix(reason)}})));
        motivo_encerramento = t("closure_connection_error");
        return false;
      }
      auto [retry, new_email, new_senha] = _handle_invalid_credentials_and_retry(reason, selector);
      if (!retry) {
        motivo_encerramento = t("closure_connection_error");
        return false;
      }
      api = make(new_email, new_senha);
      _log_connection_message(symbol_line(ASCII_SYMBOLS::CONNECT, t("connecting")));
      auto [ok2, reason2] = _connect_with_timeout();
      if (!ok2) {
        _log_connection_message(format_error(t("connection_failed", {{"reason", without_failure_prefix(reason2)}})));
        motivo_encerramento = t("closure_connection_error");
        return false;
      }
    }
    return after_connect(*profile, api, start_up);
  } catch (const UserInterrupt&) {
    throw;
  } catch (const std::exception& e) {
    const std::string what = e.what();
    const std::string l = lower_ascii(what);
    if (l.find("already closed") != std::string::npos || l.find("connection is already closed") != std::string::npos) {
      _log_connection_message(format_error(t("connection_failed", {{"reason", t("connection_already_closed_retry")}})));
    } else {
      print("❌ " + t("error_connecting_broker") + ": " + what);
    }
    return false;
  }
}

bool TarveloBot::after_connect(const BrokerProfile& profile, std::shared_ptr<BrokerFacade> api, bool start_up) {
  sessao_corretora_aberta.store(true);
  const TradingParameters p = trading_parameters().snapshot();
  if (is_avalon(profile)) {
    try {
      (void)api->get_balance_id();
      (void)api->get_balance();
    } catch (const UserInterrupt&) {
      throw;
    } catch (...) {
    }
  } else {
    api->change_balance(p.conta);
  }
  if (profile.canonical_name() == "atriun") {
    _marcar_saldo_para_atualizacao();
  }
  if (profile.broker_clock) initialize_timestamp_manager(api, 10);
  if (profile.canonical_name() == "atriun") {
    try {
      auto code = api->get_currency();
      if (code && !code->empty()) {
        currency_code = *code;
        cifrao = currency_symbol(CurrencyTable::Atriun, *code);
      } else {
        cifrao = "$";
        currency_code = "USD";
      }
    } catch (const UserInterrupt&) {
      throw;
    } catch (const std::exception& e) {
      print(fmt::format("⚠️ Erro ao obter moeda da conta: {}", e.what()));
      cifrao = "$";
      currency_code = "USD";
    }
  }

  _log_connection_message(format_success(t("connection_success", {{"broker", upper_ascii(p.broker)}})));
  interrupt::sleep(env_.timings.pause_after_connect);

  double balance = 100.0;
  try {
    auto r = run_bounded<std::optional<double>>([api] { return api->get_balance(); }, env_.timings.balance_probe_timeout);
    if (r.state == BoundedState::timeout) throw std::runtime_error("timeout ao obter saldo");
    if (r.state == BoundedState::error) throw std::runtime_error(r.error);
    if (!*r.value) throw std::runtime_error("saldo indisponível");
    balance = **r.value;
  } catch (const UserInterrupt&) {
    throw;
  } catch (const std::exception& e) {
    print(format_warning(t("balance_calculation_error", {{"error", e.what()}})));
    balance = 100.0;
  }

  if (!_reconfigurar_variaveis_dinamicas(balance)) return false;

  if (balance > 0) {
    const bool changed = _aplicar_regra_saldo_inicial(balance);
    saldo_atual = balance;
    if (modo_cloud && session_manager_db) {
      try {
        session_manager_db->atualizar_saldos(changed || saldo_inicial > 0 ? std::optional<double>(saldo_inicial)
                                                                          : std::nullopt,
                                             balance);
      } catch (...) {
      }
    }
  }

  BrokerConfig cfg;
  try {
    cfg = config_manager->get_broker_config();
  } catch (...) {
  }
  broker = upper_ascii(!broker.empty() ? broker : cfg.broker);
  account_type = upper_ascii(!account_type.empty() ? account_type : cfg.conta);
  _log_connection_message(symbol_line(ASCII_SYMBOLS::INFO, fmt::format("Bot configurado: {}/{}", broker, account_type)));

  if (modo_moderno && interface_moderna && account_type == "TOURNAMENT") {
    print(symbol_line(ASCII_SYMBOLS::INFO, "Obtendo posição no torneio (timeout: 10s)..."));
    _atualizar_posicao_torneio();
    if (interface_moderna->tournament_position) {
      print(symbol_line(ASCII_SYMBOLS::SUCCESS, fmt::format("Posição no torneio: {}", *interface_moderna->tournament_position)));
    } else {
      print(symbol_line(ASCII_SYMBOLS::WARNING, "Posição do torneio não disponível (torneio inativo ou API sem suporte)"));
    }
  }
  (void)start_up;
  return true;
}

std::tuple<bool, std::string, std::string> TarveloBot::_handle_invalid_credentials_and_retry(const std::string& reason,
                                                                                          const std::string& broker_name) {
  _log_connection_message(format_error(t("invalid_credentials_detected", {{"message", credentials_error_message(reason)}})));
  _log_connection_message(format_info(t("please_enter_new_credentials")));

  std::optional<std::string> typed_email, pw;
  try {
    typed_email = console().read_line("E-mail: ");
    if (!typed_email) throw std::runtime_error("fim da entrada ao ler o e-mail");
    pw = console().read_password(t("password") + ": ");
    if (!pw) throw std::runtime_error("fim da entrada ao ler a senha");
  } catch (const ConsoleInterrupted&) {
    // Ctrl+C at either prompt is the user's interrupt, not a failed login.
    interrupt::clear();
    throw UserInterrupt();
  }
  std::string new_email = trim(*typed_email);
  std::string new_senha = trim(*pw);
  if (new_email.empty() || new_senha.empty()) {
    _log_connection_message(format_error(t("credentials_not_configured")));
    return {false, "", ""};
  }
  if (!credentials_manager->save_credentials(broker_name, new_email, new_senha)) {
    _log_connection_message(format_error(t("error_saving_credentials", {{"error", "Erro desconhecido"}})));
    return {false, "", ""};
  }
  trading_parameters().update([&](TradingParameters& tp) {
    tp.email = new_email;
    tp.senha = new_senha;
  });
  {
    std::lock_guard lock(params_mutex);
    email = new_email;
    senha = new_senha;
  }
  _log_connection_message(format_info(t("credentials_updated_retrying")));
  return {true, new_email, new_senha};
}

LivenessVerdict TarveloBot::_avaliar_conexao() {
  LivenessVerdict v;
  auto api = broker::current_facade();
  if (!api) {
    v.lost = true;
    return v;
  }
  try {
    if (!api->check_connect()) {
      v.lost = true;
      v.reason = "check_connect = False";
    }
  } catch (const UserInterrupt&) {
    throw;
  } catch (...) {
    v.lost = true;
    v.reason = "check_connect = False";
  }
  try {
    auto& gv = broker::global_value();
    if (gv.check_websocket_if_error.load()) {
      v.lost = true;
      v.reason = "WebSocket Error: " + gv.websocket_error_reason.get().value_or(t("websocket_error_unknown"));
    }
    auto conn = gv.check_websocket_if_connect.get();
    if (conn && *conn == 0) {
      v.lost = true;
      v.reason = "WebSocket desconectado";
    } else if (!conn) {
      v.lost = true;
      v.reason = "WebSocket nunca conectou ou foi resetado";
    }
  } catch (...) {
  }
  if (!v.lost) {
    try {
      auto [balance, timed_out] = _get_balance_with_timeout(env_.timings.balance_probe_timeout);
      if (timed_out) {
        v.lost = true;
        v.reason = "Timeout ao obter saldo (possível perda de conexão)";
      }
    } catch (const UserInterrupt&) {
      throw;
    } catch (const std::exception& e) {
      if (balance_error_means_lost(e.what())) {
        v.lost = true;
        v.reason = std::string("Falha ao obter saldo: ") + e.what();
      }
    }
  }
  return v;
}

bool TarveloBot::verificar_e_reconectar_se_necessario() {
  if (!broker::current_facade()) return false;
  const bool main = interrupt::is_main_thread();
  // Another reconnection is running: its answer is ours.
  auto wait_running = [&](std::unique_lock<std::mutex>& lock) {
    interrupt::WakeScope wake([this] {
      std::lock_guard l(reconnect_mutex_);
      reconnect_cv_.notify_all();
    });
    const BotTimings& tm = env_.timings;
    const double bound = tm.reconnect_attempts * (2 * tm.connect_timeout + tm.recreate_timeout + tm.balance_probe_timeout) +
                         tm.reconnect_attempts * tm.reconnect_pause_cap + 60;
    reconnect_cv_.wait_for(lock, std::chrono::duration<double>(bound),
                           [&] { return !reconnecting_ || (main && interrupt::requested()); });
    if (reconnecting_) {
      lock.unlock();
      if (main) interrupt::check();
      return false;
    }
    return last_reconnect_result_;
  };
  try {
    {
      std::unique_lock lock(reconnect_mutex_);
      if (reconnecting_) return wait_running(lock);
    }
    LivenessVerdict v = _avaliar_conexao();
    if (!v.lost) return true;
    {
      std::unique_lock lock(reconnect_mutex_);
      if (reconnecting_) return wait_running(lock);
      reconnecting_ = true;
    }
    struct Done {
      TarveloBot* bot;
      bool result = false;
      ~Done() {
        std::lock_guard lock(bot->reconnect_mutex_);
        bot->reconnecting_ = false;
        bot->last_reconnect_result_ = result;
        bot->reconnect_cv_.notify_all();
      }
    } done{this};
    done.result = run_reconnection(v.reason);
    return done.result;
  } catch (const UserInterrupt&) {
    throw;
  } catch (const std::exception& e) {
    report(t("error_check_connection", {{"e", e.what()}}), fmt::format("⚠️ Erro ao verificar conexão: {}", e.what()));
    return false;
  }
}

bool TarveloBot::run_reconnection(const std::string& reason) {
  const BotTimings& tm = env_.timings;
  const std::string lost_line = "⚠️ Conexão WebSocket perdida: " + reason;
  report(lost_line, lost_line);
  report("🔄 Tentando reconectar...", "🔄 " + t("attempting_reconnection"));
  _reset_websocket_error_flags();
  auto conta_of_run = [] { return trading_parameters().read([](const TradingParameters& tp) { return tp.conta; }); };
  for (int n = 1; n <= tm.reconnect_attempts; ++n) {
    if (stopping_.load()) return false;
    try {
      emit_line(fmt::format("🔄 Tentativa {}/{}...", n, tm.reconnect_attempts));
      _reset_websocket_error_flags();
      auto [ok, why] = _connect_with_timeout();
      if (ok) {
        broker::current_facade()->change_balance(conta_of_run());
        report("✅ Reconexão bem-sucedida!", "✅ " + t("reconnection_successful"));
        reconexao_recente_ = true;
        return true;
      }
      emit_line("❌ Falha: " + why);
      if (reason_needs_recreation(why)) {
        emit_line("🔧 Reiniciando API após falha de reconexão...");
        _reset_websocket_error_flags();
        auto shared = std::make_shared<bounded_detail::Shared<bool>>();
        start_tracked_worker([this, shared] {
          bool r = false;
          try {
            r = _reiniciar_api_conexao();
          } catch (...) {
          }
          std::lock_guard lock(shared->mutex);
          shared->value = r;
          shared->done = true;
          shared->cv.notify_all();
        });
        bool finished = false;
        bool recreated = false;
        {
          interrupt::WakeScope wake([shared] {
            std::lock_guard l(shared->mutex);
            shared->cv.notify_all();
          });
          const bool main = interrupt::is_main_thread();
          std::unique_lock lock(shared->mutex);
          shared->cv.wait_for(lock, std::chrono::duration<double>(tm.recreate_timeout),
                              [&] { return shared->done || (main && interrupt::requested()); });
          finished = shared->done;
          recreated = finished && shared->value.value_or(false);
        }
        if (!finished) {
          interrupt::check();
          emit_line(fmt::format("❌ Reinício da API excedeu o tempo limite ({}s)", seconds_text(tm.recreate_timeout)));
        } else if (recreated) {
          _reset_websocket_error_flags();
          auto [ok2, why2] = _connect_with_timeout();
          if (ok2) {
            try {
              broker::current_facade()->change_balance(conta_of_run());
            } catch (const UserInterrupt&) {
              throw;
            } catch (...) {
            }
            emit_line("✅ Reconexão bem-sucedida após reinicialização da API");
            reconexao_recente_ = true;
            return true;
          }
          emit_line("❌ Nova falha após reiniciar API: " + why2);
        }
      }
    } catch (const UserInterrupt&) {
      throw;
    } catch (const std::exception& e) {
      emit_line(t("error_reconnection", {{"e", e.what()}}));
    }
    if (n < tm.reconnect_attempts) {
      const double pause = reconnect_pause(n, tm.reconnect_pause_base, tm.reconnect_pause_cap);
      emit_line(fmt::format("⏳ Aguardando {}s antes da próxima tentativa...", seconds_text(pause)));
      interrupt::sleep(pause);
    }
  }
  report("❌ Falha crítica na reconexão - encerrando operações", "❌ " + t("reconnection_failed"));
  return false;
}

bool TarveloBot::_reiniciar_api_conexao() {
  try {
    std::string b, e, s, c;
    {
      std::lock_guard lock(params_mutex);
      b = broker;
      e = email;
      s = senha;
      c = conta;
    }
    if (b.empty() || e.empty() || s.empty()) {
      emit_line("❌ Credenciais não disponíveis para reiniciar API");
      return false;
    }
    trading_parameters().update([&](TradingParameters& tp) {
      tp.broker = b;
      tp.email = e;
      tp.senha = s;
      if (!c.empty()) tp.conta = c;
    });
    broker::set_current_facade(nullptr);
    (void)connect_sequence(false);
    return broker::current_facade() != nullptr;
  } catch (const std::exception& ex) {
    emit_line(std::string("❌ Erro ao reiniciar API: ") + ex.what());
    return false;
  }
}

void TarveloBot::verificar_erros_websocket_especificos() {
  try {
    auto& gv = broker::global_value();
    if (gv.check_websocket_if_error.load()) {
      gv.check_websocket_if_error.store(false);
      emit_line("🔍 Erro WebSocket detectado: " + gv.websocket_error_reason.get().value_or("Erro desconhecido"));
      if (!verificar_e_reconectar_se_necessario()) emit_line("❌ Falha na reconexão após erro WebSocket");
    }
    auto conn = gv.check_websocket_if_connect.get();
    if (!conn || *conn == 0) {
      emit_line("🔍 WebSocket desconectado - tentando reconectar...");
      if (!verificar_e_reconectar_se_necessario()) emit_line("❌ Falha na reconexão do WebSocket");
    }
  } catch (const UserInterrupt&) {
    throw;
  } catch (const std::exception& e) {
    emit_line(std::string("⚠️ Erro ao verificar WebSocket: ") + e.what());
  }
}

void TarveloBot::_configurar_handler_websocket() {
  try {
    if (websocket_watcher_) return;
    // The record arrives on the logging thread, as a rule the websocket
    // thread, which must never wait: the check runs on a worker of its own.
    websocket_watcher_ = std::make_shared<log::CallbackHandler>([this](const log::Record& record) {
      if (!watcher_text_means_lost(record.message)) return;
      bool expected = false;
      if (!watcher_check_running_.compare_exchange_strong(expected, true)) return;
      start_tracked_worker([this] {
        try {
          emit_line("⚠️ WebSocket desconectado - tentando reconectar...");
          if (!verificar_e_reconectar_se_necessario()) emit_line("❌ Falha na reconexão WebSocket");
        } catch (...) {
        }
        watcher_check_running_.store(false);
      });
    });
    for (const char* name : {kWebsocketLibraryLogger, kWebsocketClientLogger}) {
      auto& l = log::get_logger(name);
      l.set_level(log::Level::ERROR);
      l.add_handler(websocket_watcher_);
    }
  } catch (const std::exception& e) {
    emit_line(std::string("⚠️ Erro ao configurar handler WebSocket: ") + e.what());
  }
}

// ---------------------------------------------------------------------------
// Console presentation

void TarveloBot::ativar_interface_moderna() {
  modo_moderno = true;
  std::optional<LocalDateTime> start;
  ModernTradingInterface::StartGetter start_getter;
  ModernTradingInterface::DurationGetter duration_getter;
  if (modo_cloud && session_manager_db) {
    try {
      auto store = session_manager_db;
      store->mark_session_ready();
      start = store->get_session_start_time();
      (void)store->get_session_duration_secs();
      start_getter = [store] { return store->get_session_start_time(); };
      duration_getter = [store] { return store->get_session_duration_secs(); };
    } catch (...) {
      start.reset();
      start_getter = {};
      duration_getter = {};
    }
  }
  DashboardSetup setup;
  setup.out = env_.out;
  interface_moderna = std::make_shared<ModernTradingInterface>(15, start, start_getter, duration_getter, setup);
  _registrar_bot_instance();
  _setup_logging_redirect();

  if (saldo_inicial == 0) saldo_inicial = 1000.0;
  _atualizar_saldo_atual();
  if (modo_cloud && session_manager_db) {
    try {
      session_manager_db->atualizar_saldos(saldo_inicial > 0 ? std::optional<double>(saldo_inicial) : std::nullopt,
                                           saldo_atual > 0 ? std::optional<double>(saldo_atual) : std::nullopt);
    } catch (...) {
    }
  }
  interface_moderna->add_log("🚀 Interface moderna ativada");
  interface_moderna->add_log("⏳ Aguardando configuração...");
  if (telegram_manager) {
    if (telegram_manager->telegram_enabled()) {
      interface_moderna->add_log(
          fmt::format("📱 {} (chat_id: {})", t("telegram_notifications_enabled"), telegram_manager->telegram_chat_id));
    }
    if (telegram_manager->signal_enabled()) {
      interface_moderna->add_log(
          fmt::format("📡 {} (channel: {})", t("telegram_signal_mode_enabled"), telegram_manager->signal_channel));
    }
  }
  if (upper_ascii(account_type) == "TOURNAMENT") _atualizar_posicao_torneio();

  if (!broker.empty() && !account_type.empty()) {
    try {
      std::string expiry;
      if (modo_cloud && session_manager_db) expiry = session_manager_db->expiration_time();
      if (expiry.empty()) expiry = expiry_label(config_manager->get_int("ESTRATEGIA", "timeframe", 60));
      if (expiry.empty()) expiry = "M1";
      std::string number_text = config_manager->get("ESTRATEGIA", "estrategia", ConfigValue("0"))->to_text();
      int number = 0;
      if (!number_text.empty() &&
          number_text.find_first_not_of("0123456789") == std::string::npos && number_text.size() < 9) {
        number = std::stoi(number_text);
      }
      std::string name;
      try {
        name = strategy_display_name(number);
      } catch (...) {
      }
      BotDataUpdate u;
      u.broker = broker;
      u.account_type = account_type;
      u.balance = saldo_atual;
      u.currency = cifrao.empty() ? "R$" : cifrao;
      u.strategy = name;
      u.expiration_time = expiry;
      interface_moderna->update_bot_data(u);
    } catch (const std::exception& e) {
      if (modo_cloud) {
        print(fmt::format("{} Não foi possível preencher expiration_time na interface: {}", ASCII_SYMBOLS::WARNING, e.what()));
      }
    }
  }
}

void TarveloBot::_setup_logging_redirect() {
  if (!interface_moderna) return;
  auto dashboard = interface_moderna;
  auto forwarder = std::make_shared<DashboardForwarder>([dashboard](const std::string& line) { dashboard->add_log(line); });
  dashboard_handlers_ = setup_dashboard_logging(forwarder);
  forwarder_keepalive_ = forwarder;
}

void TarveloBot::_atualizar_posicao_torneio() {
  if (!interface_moderna || !broker::current_facade()) return;
  if (auto pos = _obter_posicao_torneio()) interface_moderna->tournament_position = *pos;
}

void TarveloBot::exibir_configuracao_inicial() {
  double balance = 1000.0;
  try {
    if (auto api = broker::current_facade()) {
      auto r = run_bounded<std::optional<double>>([api] { return api->get_balance(); }, env_.timings.balance_probe_timeout);
      if (r.ok() && *r.value) balance = **r.value;
    }
  } catch (const UserInterrupt&) {
    throw;
  } catch (...) {
    balance = 1000.0;
  }
  ConfigurationTableInput input;
  input.conta = trading_parameters().read([](const TradingParameters& tp) { return tp.conta; });
  input.balance = balance;
  input.hide_amounts = hide_amounts;
  input.format_currency = [this](double v) { return _format_currency(v); };
  input.strategy_name = [this](int n) { return strategy_display_name(n); };
  try {
    input.management_summary = _obter_info_telegram().gerenciamento;
  } catch (...) {
  }
  auto rows = configuration_rows(*config_manager, input);
  out() << render_table(t("initial_configuration"), t("configuration"), t("value"), rows) << "\n" << std::flush;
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
  out() << banner_text(version, program_time_text(program_path_)) << std::flush;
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
  print(symbol_line(ASCII_SYMBOLS::SUCCESS, t("executing_main_logic")));

  if (!conectar_corretora()) {
    print(format_error(t("error_connecting_broker")));
    motivo_encerramento = t("closure_connection_error");
    return false;
  }
  _inicializar_masaniello_pos_conexao();
  _reconciliar_operacoes_desconhecidas();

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
  // balance; manual mode keeps what the post-connection prompt settled.
  const AjustesConfig amounts = config_manager->get_ajustes_config(balance > 0 ? balance : 0.0);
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
    if (api) {
      print(symbol_line(ASCII_SYMBOLS::DISCONNECT, t("logging_out")));
      auto r = run_bounded<bool>(
          [api] {
            api->logout();
            return true;
          },
          env_.timings.shutdown_thread_budget);
      if (r.state == BoundedState::error) throw std::runtime_error(r.error);
    }
  } catch (const UserInterrupt&) {
    throw;
  } catch (const std::exception& e) {
    print(format_warning(t("cleanup_error", {{"error", e.what()}})));
    log::get_logger("bot").warning(fmt::format("logout: {}", e.what()));
  }
  interrupt::sleep(0.2);
  wait_for_live_threads();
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
  workers_cv_.wait_for(lock, std::chrono::duration<double>(env_.timings.shutdown_thread_budget),
                       [&] { return workers_ == 0 || interrupt::requested(); });
  lock.unlock();
  interrupt::check();
}

void TarveloBot::encerrar_bot() {
  bool interrupted = false;
  try {
    print(symbol_line(ASCII_SYMBOLS::STOP, t("bot_closing")));
    try {
      // A last question for the orders of unknown result, bounded, before the
      // figures are made; those still unknown are said in the report.
      try {
        if (!relatorio_gerado) _buscar_resultados_pendentes(true);
      } catch (const UserInterrupt&) {
        throw;
      } catch (const std::exception&) {
      }
      gerar_relatorio_final();
      _limpar_conexoes_apis();
    } catch (const UserInterrupt&) {
      throw;
    } catch (const std::exception& e) {
      print(fmt::format("⚠️ Erro durante encerramento: {}", e.what()));
    }
    print(format_success(t("bot_closed")));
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
  } catch (const UserInterrupt&) {
    interrupted = true;
  }
  close_cloud_session();
  if (interrupted) throw UserInterrupt();
}

void TarveloBot::close_cloud_session() {
  if (!modo_cloud || !session_manager_db) return;
  try {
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
    session_manager_db->finalizar_sessao(session_close_args(in));
  } catch (const std::exception& e) {
    print(format_warning(t("cleanup_error", {{"error", e.what()}})));
  }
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
  try {
    session_manager_db->close();
  } catch (...) {
  }
  try {
    if (operations_manager_db) operations_manager_db->close();
  } catch (...) {
  }
  try {
    if (env_.cloud.close_config && config_manager) env_.cloud.close_config(*config_manager);
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------
// Analysis context

std::shared_ptr<StrategyBot> TarveloBot::strategy_bot() {
  if (!strategy_view_) strategy_view_ = std::make_shared<BotView>(this);
  return strategy_view_;
}

void TarveloBot::_registrar_bot_instance() { strategy_context().set_bot_instance(strategy_bot()); }

}  // namespace tarvelo
