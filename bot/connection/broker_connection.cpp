// The broker connection as the bot runs it: the connect sequence, the
// liveness check and the one reconnection at a time, the websocket watcher.
#include "bot/connection/broker_connection.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "bot/connection/broker_clock.hpp"
#include "bot/connection/connection.hpp"
#include "bot/console/presentation.hpp"
#include "bot/core/bounded_call.hpp"
#include "broker_client/connect.hpp"
#include "broker_client/global_value.hpp"
#include "foundation/clock.hpp"
#include "foundation/credentials.hpp"
#include "foundation/currency.hpp"
#include "foundation/dashboard.hpp"
#include "foundation/i18n.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/logging.hpp"
#include "foundation/symbols.hpp"
#include "strategies/strategy_context.hpp"

namespace tarvelo {

using broker::BrokerFacade;
using broker::BrokerProfile;
using interrupt::UserInterrupt;

namespace {

// Strips leading and trailing spaces, tabs, CR and LF. An empty or all-whitespace string gives an
// empty string. Example: "  a b \n" has b = 2 and e = 4, so it yields substr(2, 3) = "a b".
std::string trim(std::string s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Joins a marker symbol and the text with one space, the shape of most connection lines below.
std::string symbol_line(const std::string& symbol, const std::string& text) { return symbol + " " + text; }

// A step's own bound, cut to what is left before `until` (none: the bound).
double within(double bound, std::optional<double> until) {
  // With no deadline the step keeps its own full bound.
  if (!until) return bound;
  // The time left, clamped into [0, bound]. With bound 30 and until 100: now 90 gives 10, now 50
  // gives 30, now 120 gives 0. Callers compare the result with the full bound to decide whether a
  // step still fits.
  return std::clamp(*until - clock().monotonic(), 0.0, bound);
}

// The analysis reads the broker through the current facade slot.
class CurrentFacadeBroker final : public StrategyBroker {
 public:
  // Each call looks the slot up again, so after a re-creation swaps the facade the strategy reads
  // through the new one without being told.
  double get_server_timestamp() override { return facade()->get_server_timestamp(); }
  std::optional<Candles> get_candles(const std::string& asset, int interval, int count, double end_time) override {
    return facade()->get_candles(asset, interval, count, end_time);
  }

 private:
  // An empty slot throws here, so a strategy read made with no facade fails with an error instead
  // of dereferencing null.
  static std::shared_ptr<BrokerFacade> facade() {
    auto api = broker::current_facade();
    if (!api) throw std::runtime_error("sem conexão com a corretora");
    return api;
  }
};

// Profiles that choose the balance by account type take the account-type path in make and
// after_connect. The others take change_balance with the account name.
bool is_avalon(const BrokerProfile& p) { return p.balance_preference == broker::BalancePreference::by_account_type; }

// The facade's reasons often begin with the very words of the line that shows them.
std::string without_failure_prefix(std::string reason) {
  constexpr std::string_view prefix = "Falha na conexão: ";
  // rfind with position 0 is a starts-with test, so only a leading prefix is cut. Example: "Falha
  // na conexão: timeout" becomes "timeout". A reason with those words elsewhere stays whole.
  if (reason.rfind(prefix, 0) == 0) reason.erase(0, prefix.size());
  return reason;
}

}  // namespace

// Every connection message goes through connection_line, so none is said once the run's end has
// begun.
void BrokerConnection::_log_connection_message(const std::string& message) { connection_line(message); }

// Whether `say` ran is dropped; callers do not need to know that a line was suppressed.
void BrokerConnection::unless_end(const std::function<void()>& say) { (void)run_end_.unless_begun(say); }

void BrokerConnection::connection_line(const std::string& line) {
  unless_end([&] { emit_line(line); });
}

void BrokerConnection::connection_report(const std::string& dashboard_text, const std::string& console_text) {
  unless_end([&] { report(dashboard_text, console_text); });
}

// Returns (ok, reason). The reason is the facade's own, or a fixed text for no facade, a timeout
// or the run's end. The bound defaults to connect_timeout.
std::pair<bool, std::string> BrokerConnection::_connect_with_timeout(std::optional<double> timeout_seconds) {
  const double bound = timeout_seconds.value_or(env_.timings.connect_timeout);
  auto api = broker::current_facade();
  if (!api) return {false, "no broker facade"};
  // Marked when the connect returns: one abandoned at the run's end is
  // waited for a moment, so that it (its websocket, its thread) is over
  // before the bot goes.
  auto returned = std::make_shared<bounded_detail::Shared<bool>>();
  Bounded<broker::ConnectResult> r;
  try {
    r = run_bounded<broker::ConnectResult>(
        [api, returned] {
          // Mark's destructor sets done however connect leaves, by return or by exception, so the
          // end-of-run wait below is woken in both cases.
          struct Mark {
            std::shared_ptr<bounded_detail::Shared<bool>> shared;
            ~Mark() {
              std::lock_guard lock(shared->mutex);
              shared->done = true;
              shared->cv.notify_all();
            }
          } mark{returned};
          // The result's first member is success and its second an optional reason, as read at the
          // end of this method.
          return api->connect();
        },
        bound, &run_end_);
  } catch (const UserInterrupt&) {
    // The user stopped waiting: the attempt ends now, quietly, and says so.
    try {
      // A failure of the abandon is swallowed, so the caller sees the UserInterrupt rethrown below
      // and not that error.
      api->abandon_connect();
    } catch (...) {
    }
    _log_connection_message(symbol_line(ASCII_SYMBOLS::STOP, "Tentativa de conexão com a corretora interrompida"));
    throw;
  }
  // A timeout while the run's end has begun means the end cut the wait short, not the bound.
  if (r.state == BoundedState::timeout && run_end_.begun()) {
    // The run's end cut the wait: the attempt ends at its next step, its
    // websocket closed and joined.
    try {
      api->abandon_connect();
    } catch (...) {
    }
    std::unique_lock lock(returned->mutex);
    // Waits at most the connect's join limit plus one second for Mark. If Mark has not fired by
    // then, it returns anyway.
    returned->cv.wait_for(lock, std::chrono::duration<double>(broker::connect_limits().join + 1.0),
                          [&] { return returned->done; });
    return {false, "encerramento em andamento"};
  }
  // Example: a bound of 15 gives "timeout after 15s", with the number formatted by seconds_text.
  if (r.state == BoundedState::timeout) return {false, fmt::format("timeout after {}s", seconds_text(bound))};
  if (r.state == BoundedState::error) return {false, r.error};
  // A failed connect that gave no reason yields an empty reason string.
  return {r.value->first, r.value->second.value_or("")};
}

// Returns (balance, timed_out). No facade gives (nullopt, false), the same pair as a read that
// returned no balance.
std::pair<std::optional<double>, bool> BrokerConnection::_get_balance_with_timeout(std::optional<double> timeout_seconds) {
  auto api = broker::current_facade();
  if (!api) return {std::nullopt, false};
  auto r = run_bounded<std::optional<double>>([api] { return api->get_balance(); },
                                              timeout_seconds.value_or(env_.timings.connection_check_timeout), &run_end_);
  if (r.state == BoundedState::timeout) return {std::nullopt, true};
  // An error of the read is thrown, while a timeout is returned in the second element;
  // _avaliar_conexao handles the two differently.
  if (r.state == BoundedState::error) throw std::runtime_error(r.error);
  return {*r.value, false};
}

// The reset leaves the connect flag unset, and _avaliar_conexao reads an unset flag as lost until
// a connect sets it again. Error flags from the earlier failure are therefore not taken as the new
// attempt's.
void BrokerConnection::_reset_websocket_error_flags() {
  try {
    // Without a facade nothing is reset.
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

// Connect flag 0 and error flag set with a reason: both _avaliar_conexao and
// verificar_erros_websocket_especificos then see the websocket as lost.
void BrokerConnection::_marcar_websocket_desconectado() {
  try {
    auto& gv = broker::global_value();
    gv.check_websocket_if_connect.set(0);
    gv.check_websocket_if_error.store(true);
    gv.websocket_error_reason.set("Timeout na verificação proativa");
  } catch (...) {
  }
}

// The start-up connect, with the run's own parameters.
bool BrokerConnection::conectar_corretora() { return connect_sequence(true); }

bool BrokerConnection::connect_sequence(bool start_up, const std::optional<BrokerLogin>& login) {
  // A re-creation is part of a reconnection: none once the run's end began.
  if (!start_up && run_end_.begun()) return false;
  // The sequence works on a copy. A re-creation's login overrides only this copy, never the shared
  // trading parameters.
  TradingParameters p = trading_parameters().snapshot();
  if (login) {
    p.broker = login->broker;
    p.email = login->email;
    p.senha = login->senha;
    // An empty conta in the login keeps the run's account.
    if (!login->conta.empty()) p.conta = login->conta;
  }
  // The closing reason belongs to the start: a re-creation's failure is its
  // reconnection's to report, and a worker never writes the trading state.
  auto closing = [&](const std::string& reason) {
    if (start_up) motivo_encerramento = reason;
  };
  const std::string selector = lower_ascii(p.broker);
  _log_connection_message(symbol_line(ASCII_SYMBOLS::CONNECT, t("connecting_to_broker", {{"broker", upper_ascii(p.broker)}})));
  _log_connection_message(symbol_line(ASCII_SYMBOLS::INFO, t("email") + ": " + p.email));
  // Shows eight asterisks whatever the password's length, or nothing when it is empty, so neither
  // its content nor its length appears.
  _log_connection_message(symbol_line(ASCII_SYMBOLS::INFO, t("password") + ": " + std::string(p.senha.empty() ? 0 : 8, '*')));

  const BrokerProfile* profile = broker::profile_for_selector(selector);
  // An unknown selector prints a message, sets the closure reason (at start-up only) and ends with
  // false before any facade is made.
  if (!profile) {
    unless_end([&] { print(format_error(t("broker_not_supported", {{"broker", p.broker}}))); });
    closing(t("closure_broker_not_supported"));
    return false;
  }

  try {
    _log_connection_message(symbol_line(ASCII_SYMBOLS::CONFIG, t("importing_api", {{"api", profile->notice_name}})));
    _log_connection_message(symbol_line(ASCII_SYMBOLS::CONFIG, t("creating_api_instance")));

    // Builds a facade through the factory and publishes it in the current slot; for a re-creation
    // this happens only while the run's end has not begun. It wires the strategy broker once. For
    // by-account-type profiles it also sets the account type, PRACTICE when conta is empty, and
    // clears the cached balance id.
    auto make = [&](const std::string& email_, const std::string& senha_) {
      std::shared_ptr<BrokerFacade> api;
      if (env_.facade_factory) api = env_.facade_factory(*profile, email_, senha_, p.conta);
      if (!api) throw std::runtime_error(fmt::format("nenhum cliente da corretora {} disponível", profile->notice_name));
      if (start_up) {
        broker::set_current_facade(api);
      } else if (!run_end_.unless_begun([&] { broker::set_current_facade(api); })) {
        return std::shared_ptr<BrokerFacade>();  // the run's end began: the shutdown released the run's facade
      }
      // Installed only when the context has no API yet. Because it reads the slot on each call,
      // one instance serves every later facade.
      if (!strategy_context()._bot_api()) strategy_context().set_api(std::make_shared<CurrentFacadeBroker>());
      if (is_avalon(*profile)) {
        try {
          // An error while setting the account type is ignored and the connect goes on.
          api->set_active_account_type(upper_ascii(p.conta.empty() ? "PRACTICE" : p.conta));
        } catch (...) {
        }
        broker::global_value().balance_id.reset();
      }
      return api;
    };

    auto api = make(p.email, p.senha);
    // Only a re-creation cut by the run's end gets an empty pointer here.
    if (!api) return false;
    _log_connection_message(symbol_line(ASCII_SYMBOLS::CONNECT, t("connecting")));
    auto [ok, reason] = _connect_with_timeout();
    if (!ok) {
      // The credential prompt is offered only at start-up, when prompts are allowed, the profile
      // permits a retry and the reason reads as invalid credentials. A re-creation's failure is
      // reported and returned at once.
      const bool bad_login =
          start_up && prompts_allowed() && profile->credentials_retry && is_invalid_credentials_error(reason).first;
      if (!bad_login) {
        _log_connection_message(format_error(t("connection_failed", {{"reason", without_failure_prefix(reason)}})));
        closing(t("closure_connection_error"));
        return false;
      }
      // Only one retry: a second failure ends with false and no further prompt.
      auto [retry, new_email, new_senha] = _handle_invalid_credentials_and_retry(reason, selector);
      if (!retry) {
        closing(t("closure_connection_error"));
        return false;
      }
      // start_up holds on this path, so make publishes the new facade over the first and never
      // returns an empty pointer.
      api = make(new_email, new_senha);
      _log_connection_message(symbol_line(ASCII_SYMBOLS::CONNECT, t("connecting")));
      auto [ok2, reason2] = _connect_with_timeout();
      if (!ok2) {
        _log_connection_message(format_error(t("connection_failed", {{"reason", without_failure_prefix(reason2)}})));
        closing(t("closure_connection_error"));
        return false;
      }
    }
    // The run's end may have begun during the connect; a re-creation then stops before it touches
    // the account or the balance.
    if (!start_up && run_end_.begun()) return false;
    return after_connect(*profile, api, start_up, p);
  } catch (const UserInterrupt&) {
    throw;
  } catch (const std::exception& e) {
    const std::string what = e.what();
    const std::string l = lower_ascii(what);
    // A message saying the connection is already closed gets its own localized line; any other
    // error is printed with its text. Neither path sets a closure reason.
    if (l.find("already closed") != std::string::npos || l.find("connection is already closed") != std::string::npos) {
      _log_connection_message(format_error(t("connection_failed", {{"reason", t("connection_already_closed_retry")}})));
    } else {
      unless_end([&] { print("❌ " + t("error_connecting_broker") + ": " + what); });
    }
    return false;
  }
}

bool BrokerConnection::after_connect(const BrokerProfile& profile, std::shared_ptr<BrokerFacade> api, bool start_up,
                                     const TradingParameters& p) {
  // Set as soon as a connect succeeds, before the account steps below, which may throw.
  sessao_corretora_aberta.store(true);
  // By-account-type profiles read the balance id and the balance once, ignoring every error but an
  // interrupt. The others switch to the account named by p.conta, and any error there reaches
  // connect_sequence's catch.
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
  ConnectionNews news;
  // For this canonical name the balance cache is marked to be read again when the news is applied.
  news.balance_stale = profile.canonical_name() == "atriun";
  // The broker clock cache, valid for 10 minutes, is set up only for profiles that have a broker
  // clock.
  if (profile.broker_clock) initialize_timestamp_manager(api, 10);
  if (profile.canonical_name() == "atriun") {
    try {
      auto code = api->get_currency();
      if (code && !code->empty()) {
        // The symbol comes from that currency table. An empty or absent code, and any error, fall
        // back to USD and "$".
        news.currency.emplace(*code, currency_symbol(CurrencyTable::Atriun, *code));
      } else {
        news.currency.emplace("USD", "$");
      }
    } catch (const UserInterrupt&) {
      throw;
    } catch (const std::exception& e) {
      unless_end([&] { print(fmt::format("⚠️ Erro ao obter moeda da conta: {}", e.what())); });
      news.currency.emplace("USD", "$");
    }
  }

  _log_connection_message(format_success(t("connection_success", {{"broker", upper_ascii(p.broker)}})));
  (void)run_end_.wait(env_.timings.pause_after_connect);
  interrupt::check();
  if (!start_up && run_end_.begun()) return false;

  try {
    // A timeout, an error and an absent value each become an exception caught below. All three end
    // the same way: a warning and a balance of 100.0.
    auto r = run_bounded<std::optional<double>>([api] { return api->get_balance(); }, env_.timings.balance_probe_timeout,
                                                &run_end_);
    if (r.state == BoundedState::timeout) throw std::runtime_error("timeout ao obter saldo");
    if (r.state == BoundedState::error) throw std::runtime_error(r.error);
    if (!*r.value) throw std::runtime_error("saldo indisponível");
    news.balance = **r.value;
  } catch (const UserInterrupt&) {
    throw;
  } catch (const std::exception& e) {
    unless_end([&] { print(format_warning(t("balance_calculation_error", {{"error", e.what()}}))); });
    // The fallback equals ConnectionNews' default, and apply_connection_news derives the
    // parameters from it as from a read balance.
    news.balance = 100.0;
  }

  // At start-up the news is applied at once on this thread; a re-creation posts it instead.
  if (start_up) return apply_connection_news(news);
  if (run_end_.begun()) return false;
  // A re-creation runs on a worker while the loop may be inside an order:
  // what it learned waits for the loop's next safe point.
  {
    std::lock_guard lock(news_mutex_);
    // Replaces any news not yet applied; only the latest is kept.
    news_ = news;
  }
  _log_connection_message(symbol_line(ASCII_SYMBOLS::INFO, "Saldo e parâmetros serão atualizados entre as operações"));
  return true;
}

bool BrokerConnection::aplicar_novidades_da_reconexao() {
  std::optional<ConnectionNews> news;
  {
    std::lock_guard lock(news_mutex_);
    // The swap takes the news and empties the slot under the lock, so each news is applied at most
    // once. It is applied outside the lock, so a posting worker never waits on it.
    news.swap(news_);
  }
  // With no news there is nothing to apply, and the session goes on.
  if (!news) return true;
  return apply_connection_news(*news);
}

bool BrokerConnection::apply_connection_news(const ConnectionNews& news) {
  if (news.balance_stale) _marcar_saldo_para_atualizacao();
  if (news.currency) std::tie(currency_code, cifrao) = *news.currency;
  const double balance = news.balance;
  // A false derivation stops here: no balance, configuration or tournament step runs.
  if (!_reconfigurar_variaveis_dinamicas(balance)) return false;

  // A balance of zero or below leaves saldo_atual and the saved balances untouched.
  if (balance > 0) {
    const bool changed = _aplicar_regra_saldo_inicial(balance);
    saldo_atual = balance;
    if (modo_cloud && session_manager_db) {
      try {
        // The initial balance is sent when the rule changed it or when it is already positive;
        // otherwise nullopt is sent. Errors of the save are ignored.
        session_manager_db->atualizar_saldos(changed || saldo_inicial > 0 ? std::optional<double>(saldo_inicial)
                                                                          : std::nullopt,
                                             balance);
      } catch (...) {
      }
    }
  }

  BrokerConfig cfg;
  try {
    // A failed configuration read leaves a default cfg, whose fields are used only to fill an
    // empty broker or account type.
    cfg = config_manager->get_broker_config();
  } catch (...) {
  }
  // Values already set win; the configuration only fills empty ones, and both are uppercased.
  broker = upper_ascii(!broker.empty() ? broker : cfg.broker);
  account_type = upper_ascii(!account_type.empty() ? account_type : cfg.conta);
  _log_connection_message(symbol_line(ASCII_SYMBOLS::INFO, fmt::format("Bot configurado: {}/{}", broker, account_type)));

  // The tournament position is looked up only in modern mode, with a modern interface, on a
  // TOURNAMENT account.
  if (modo_moderno && interface_moderna && account_type == "TOURNAMENT") {
    print(symbol_line(ASCII_SYMBOLS::INFO, "Obtendo posição no torneio (timeout: 10s)..."));
    _atualizar_posicao_torneio();
    if (interface_moderna->tournament_position) {
      print(symbol_line(ASCII_SYMBOLS::SUCCESS, fmt::format("Posição no torneio: {}", *interface_moderna->tournament_position)));
    } else {
      print(symbol_line(ASCII_SYMBOLS::WARNING, "Posição do torneio não disponível (torneio inativo ou API sem suporte)"));
    }
  }
  return true;
}

std::tuple<bool, std::string, std::string> BrokerConnection::_handle_invalid_credentials_and_retry(const std::string& reason,
                                                                                          const std::string& broker_name) {
  _log_connection_message(format_error(t("invalid_credentials_detected", {{"message", credentials_error_message(reason)}})));
  _log_connection_message(format_info(t("please_enter_new_credentials")));

  std::optional<std::string> typed_email, pw;
  try {
    typed_email = console().read_line("E-mail: ");
    // End of input at either prompt throws runtime_error, which reaches connect_sequence's catch
    // as an error, not as a declined retry.
    if (!typed_email) throw std::runtime_error("fim da entrada ao ler o e-mail");
    pw = console().read_password(t("password") + ": ");
    if (!pw) throw std::runtime_error("fim da entrada ao ler a senha");
  } catch (const ConsoleInterrupted&) {
    // Ctrl+C at either prompt is the user's interrupt, not a failed login.
    interrupt::clear();
    // Ctrl+C is cleared from the interrupt state and rethrown as UserInterrupt, which every catch
    // up to the caller passes on.
    throw UserInterrupt();
  }
  std::string new_email = trim(*typed_email);
  std::string new_senha = trim(*pw);
  // Both values are trimmed first; if either is then empty, nothing is saved and there is no
  // retry.
  if (new_email.empty() || new_senha.empty()) {
    _log_connection_message(format_error(t("credentials_not_configured")));
    return {false, "", ""};
  }
  // The credentials are saved before they are used; a failed save cancels the retry.
  if (!credentials_manager->save_credentials(broker_name, new_email, new_senha)) {
    _log_connection_message(format_error(t("error_saving_credentials", {{"error", "Erro desconhecido"}})));
    return {false, "", ""};
  }
  // Written both to the shared parameters and, under params_mutex, to the members that
  // _reiniciar_api_conexao reads for later re-creations.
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

// Checks run in order: check_connect, then the websocket flags, then a balance probe only if
// nothing was found yet. Each failing check overwrites the reason, so the last one wins. Example:
// check_connect false with connect flag 0 gives "WebSocket desconectado".
LivenessVerdict BrokerConnection::_avaliar_conexao() {
  LivenessVerdict v;
  auto api = broker::current_facade();
  // No facade: lost, with the default reason "Desconhecido".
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
    // An exception from check_connect counts as the same failure as a false answer.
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
  // The bounded balance probe runs only when the cheaper checks passed.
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
      // Only errors the classifier accepts mark the connection lost; other balance errors leave it
      // live.
      if (balance_error_means_lost(e.what())) {
        v.lost = true;
        v.reason = std::string("Falha ao obter saldo: ") + e.what();
      }
    }
  }
  return v;
}

bool BrokerConnection::verificar_e_reconectar_se_necessario(std::optional<double> until) {
  // Once the run's end began nothing reconnects.
  if (run_end_.begun() || !broker::current_facade()) return false;
  // Only the main thread lets a user interrupt request end its waits.
  const bool main = interrupt::is_main_thread();
  // Another reconnection is running: its answer is ours.
  auto wait_running = [&](std::unique_lock<std::mutex>& lock) {
    // On a user interrupt this notifies the variable under the lock, so a main-thread waiter sees
    // requested() at once.
    interrupt::WakeScope wake([this] {
      std::lock_guard l(reconnect_mutex_);
      reconnect_cv_.notify_all();
    });
    const BotTimings& tm = env_.timings;
    // Example: 3 attempts, connect 15, recreate 30, probe 10 and pause cap 20 give 3*(30+30+10) +
    // 3*20 + 60 = 330 s, then cut to the deadline by within.
    const double bound = tm.reconnect_attempts * (2 * tm.connect_timeout + tm.recreate_timeout + tm.balance_probe_timeout) +
                         tm.reconnect_attempts * tm.reconnect_pause_cap + 60;
    reconnect_cv_.wait_for(lock, std::chrono::duration<double>(within(bound, until)), [&] {
      return !reconnecting_ || (main && interrupt::requested()) || run_end_.begun();
    });
    // Still reconnecting means the wait ended by timeout, interrupt or the run's end. The main
    // thread raises a pending interrupt; otherwise false is returned.
    if (reconnecting_) {
      lock.unlock();
      if (main) interrupt::check();
      return false;
    }
    // The finished reconnection's result, shared by every waiter.
    return last_reconnect_result_;
  };
  try {
    {
      std::unique_lock lock(reconnect_mutex_);
      // While a reconnection runs, no liveness check is made; the caller waits for its answer.
      if (reconnecting_) return wait_running(lock);
    }
    // Evaluated outside the lock: the probe may take up to its timeout, and holding the lock would
    // block waiters and begin_end.
    LivenessVerdict v = _avaliar_conexao();
    if (!v.lost) return true;
    {
      std::unique_lock lock(reconnect_mutex_);
      // Checked under the lock that begin_end() takes: none starts after it.
      if (run_end_.begun()) return false;
      // Checked again, since another caller may have started between the two locks.
      if (reconnecting_) return wait_running(lock);
      reconnecting_ = true;
    }
    // Done's destructor clears reconnecting_, publishes the result and wakes every waiter, also
    // when run_reconnection throws (the result then stays false).
    struct Done {
      BrokerConnection* bot;
      bool result = false;
      ~Done() {
        std::lock_guard lock(bot->reconnect_mutex_);
        bot->reconnecting_ = false;
        bot->last_reconnect_result_ = result;
        bot->reconnect_cv_.notify_all();
      }
    } done{this};
    done.result = run_reconnection(v.reason, until);
    return done.result;
  } catch (const UserInterrupt&) {
    throw;
  } catch (const std::exception& e) {
    // Any error other than an interrupt becomes a report line and false.
    connection_report(t("error_check_connection", {{"e", e.what()}}),
                      fmt::format("⚠️ Erro ao verificar conexão: {}", e.what()));
    return false;
  }
}

bool BrokerConnection::run_reconnection(const std::string& reason, std::optional<double> until) {
  const BotTimings& tm = env_.timings;
  const std::string lost_line = "⚠️ Conexão WebSocket perdida: " + reason;
  connection_report(lost_line, lost_line);
  connection_report("🔄 Tentando reconectar...", "🔄 " + t("attempting_reconnection"));
  _reset_websocket_error_flags();
  // The run's account is read at each change_balance, not once.
  auto conta_of_run = [] { return trading_parameters().read([](const TradingParameters& tp) { return tp.conta; }); };
  // The slot read once: the shutdown's release may have emptied it since the
  // connect.
  auto change_balance = [&] {
    auto api = broker::current_facade();
    if (!api) return false;
    api->change_balance(conta_of_run());
    return true;
  };
  // Each round: a connect, on failure possibly a facade re-creation and one more connect, then a
  // pause before the next round.
  for (int n = 1; n <= tm.reconnect_attempts; ++n) {
    // Each step begins only before the run's end.
    if (run_end_.begun()) return false;
    // Past the deadline nothing is started (a connect left without time would run on, abandoned).
    if (until && clock().monotonic() >= *until) {
      connection_line("⏳ Reconexão encerrada: o prazo da espera terminou");
      return false;
    }
    try {
      connection_line(fmt::format("🔄 Tentativa {}/{}...", n, tm.reconnect_attempts));
      _reset_websocket_error_flags();
      auto [ok, why] = _connect_with_timeout(within(tm.connect_timeout, until));
      if (run_end_.begun()) return false;
      if (ok) {
        // A slot emptied meanwhile ends the reconnection with false and no success line.
        if (!change_balance()) return false;
        connection_report("✅ Reconexão bem-sucedida!", "✅ " + t("reconnection_successful"));
        reconexao_recente_ = true;
        return true;
      }
      connection_line("❌ Falha: " + why);
      // A re-creation that could outlast the deadline would hold up its caller.
      const bool recreation_fits = !until || within(tm.recreate_timeout, until) >= tm.recreate_timeout;
      if (reason_needs_recreation(why) && !recreation_fits)
        connection_line("⏳ Reinício da API não iniciado: o prazo da espera termina antes");
      if (reason_needs_recreation(why) && recreation_fits) {
        connection_line("🔧 Reiniciando API após falha de reconexão...");
        _reset_websocket_error_flags();
        auto shared = std::make_shared<bounded_detail::Shared<bool>>();
        // The re-creation runs on a tracked worker so this wait can be cut by an interrupt or the
        // run's end. `shared` holds the result and outlives this frame if the worker runs on.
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
          const auto wake = [shared] {
            std::lock_guard l(shared->mutex);
            shared->cv.notify_all();
          };
          // Both scopes notify the wait: one on a user interrupt, the other when the run's end
          // begins.
          interrupt::WakeScope wake_user(wake);
          RunEnd::Watch wake_end(&run_end_, wake);
          const bool main = interrupt::is_main_thread();
          std::unique_lock lock(shared->mutex);
          shared->cv.wait_for(lock, std::chrono::duration<double>(tm.recreate_timeout), [&] {
            return shared->done || (main && interrupt::requested()) || run_end_.begun();
          });
          // finished false means the wait ended without the worker's answer; the worker may still
          // write to `shared` later.
          finished = shared->done;
          recreated = finished && shared->value.value_or(false);
        }
        if (run_end_.begun()) return false;
        if (!finished) {
          // A pending interrupt is raised before the timeout line.
          interrupt::check();
          connection_line(fmt::format("❌ Reinício da API excedeu o tempo limite ({}s)", seconds_text(tm.recreate_timeout)));
        } else if (recreated && (!until || clock().monotonic() < *until)) {
          _reset_websocket_error_flags();
          auto [ok2, why2] = _connect_with_timeout(within(tm.connect_timeout, until));
          if (run_end_.begun()) return false;
          if (ok2) {
            // Here an error of change_balance is swallowed and the reconnection still counts as
            // successful. In the first connect's path the same error reaches the catch below.
            try {
              if (!change_balance()) return false;
            } catch (const UserInterrupt&) {
              throw;
            } catch (...) {
            }
            connection_line("✅ Reconexão bem-sucedida após reinicialização da API");
            reconexao_recente_ = true;
            return true;
          }
          connection_line("❌ Nova falha após reiniciar API: " + why2);
        }
      }
    } catch (const UserInterrupt&) {
      throw;
    } catch (const std::exception& e) {
      connection_line(t("error_reconnection", {{"e", e.what()}}));
    }
    // No pause follows the last attempt.
    if (n < tm.reconnect_attempts) {
      const double pause = reconnect_pause(n, tm.reconnect_pause_base, tm.reconnect_pause_cap);
      // If the pause would not fit before the deadline, the reconnection stops now rather than
      // pausing with no time left to try again.
      if (within(pause, until) < pause) {
        connection_line("⏳ Reconexão encerrada: o prazo da espera termina antes da próxima tentativa");
        return false;
      }
      connection_line(fmt::format("⏳ Aguardando {}s antes da próxima tentativa...", seconds_text(pause)));
      (void)run_end_.wait(pause);
      interrupt::check();
    }
  }
  // Every attempt failed.
  connection_report("❌ Falha crítica na reconexão - encerrando operações", "❌ " + t("reconnection_failed"));
  return false;
}

// Reads the credentials under params_mutex, empties the slot and runs connect_sequence as a
// re-creation with that login. Its success is judged by whether the slot holds a facade
// afterwards; connect_sequence's own result is not used.
bool BrokerConnection::_reiniciar_api_conexao() {
  if (run_end_.begun()) return false;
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
      connection_line("❌ Credenciais não disponíveis para reiniciar API");
      return false;
    }
    // The login goes to the sequence itself: the run's parameters are the loop's to write.
    broker::set_current_facade(nullptr);
    (void)connect_sequence(false, BrokerLogin{b, e, s, c});
    return broker::current_facade() != nullptr;
  } catch (const std::exception& ex) {
    connection_line(std::string("❌ Erro ao reiniciar API: ") + ex.what());
    return false;
  }
}

// The error flag is cleared before reconnecting, so one error is reported once. A disconnected or
// never-set connect flag then triggers a further check; both branches may run in one call.
void BrokerConnection::verificar_erros_websocket_especificos() {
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

void BrokerConnection::_configurar_handler_websocket() {
  try {
    // Installed once; a second call does nothing.
    if (websocket_watcher_) return;
    // The record arrives on the logging thread, as a rule the websocket
    // thread, which must never wait: the check runs on a worker of its own.
    websocket_watcher_ = std::make_shared<log::CallbackHandler>([this, gate = watcher_gate_](const log::Record& record) {
      // Records whose text does not read as a lost connection are ignored.
      if (!watcher_text_means_lost(record.message)) return;
      // Loggers call handlers outside their lock: this call may come after
      // the watcher was removed. The gate, held while the worker is started,
      // tells whether the bot still takes workers.
      std::lock_guard lock(gate->mutex);
      if (!gate->open) return;
      bool expected = false;
      // At most one watcher-started check runs at a time; records arriving meanwhile are dropped.
      if (!watcher_check_running_.compare_exchange_strong(expected, true)) return;
      start_tracked_worker([this] {
        try {
          connection_line("⚠️ WebSocket desconectado - tentando reconectar...");
          if (!verificar_e_reconectar_se_necessario()) connection_line("❌ Falha na reconexão WebSocket");
        } catch (...) {
        }
        // Cleared even when the check throws, since the catch above swallows everything.
        watcher_check_running_.store(false);
      });
    });
    for (const char* name : {kWebsocketLibraryLogger, kWebsocketClientLogger}) {
      auto& l = log::get_logger(name);
      // Each logger's level is set to ERROR; the watcher is then attached to both loggers.
      l.set_level(log::Level::ERROR);
      l.add_handler(websocket_watcher_);
    }
  } catch (const std::exception& e) {
    emit_line(std::string("⚠️ Erro ao configurar handler WebSocket: ") + e.what());
  }
}

// Order: the gate closes first, then the run's end begins, then an empty lock of reconnect_mutex_
// means a waiter between its predicate check and its sleep cannot miss the notify.
void BrokerConnection::begin_end() {
  {
    // The watcher starts no worker from here on.
    std::lock_guard lock(watcher_gate_->mutex);
    watcher_gate_->open = false;
  }
  run_end_.begin();
  {
    // A wait for the running reconnection sees the end under its lock.
    std::lock_guard lock(reconnect_mutex_);
  }
  reconnect_cv_.notify_all();
}

void BrokerConnection::close_websocket_watcher() {
  // Without an installed watcher there is nothing to detach.
  if (!websocket_watcher_) return;
  for (const char* name : {kWebsocketLibraryLogger, kWebsocketClientLogger}) {
    log::get_logger(name).remove_handler(websocket_watcher_);
  }
  // Taking the gate's mutex waits for a handler call that holds it while starting a worker; every
  // call after that sees the gate closed.
  std::lock_guard lock(watcher_gate_->mutex);
  watcher_gate_->open = false;
}

// Delegates to the free function and drops its result; being virtual, a subclass can replace it.
void BrokerConnection::initialize_timestamp_manager(std::shared_ptr<broker::BrokerFacade> api, int validity_minutes) {
  (void)::tarvelo::initialize_timestamp_manager(std::move(api), validity_minutes);
}

bool BrokerConnection::engine_liveness_check(std::optional<double> until) {
  // A set hook takes over completely, and `until` is then ignored.
  if (engine_hooks.liveness_check) return engine_hooks.liveness_check();
  return verificar_e_reconectar_se_necessario(until);
}

}  // namespace tarvelo
