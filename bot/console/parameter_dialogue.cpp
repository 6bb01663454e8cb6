/*
 * Settles the run's trading parameters before start: broker, login, account type and strategy are
 * resolved in that order, each from the configuration or credentials store first and, in manual
 * mode, from console prompts when missing. Each result is written both into the shared
 * TradingParametersStore and into the DialogueBotFields the deps reference. InputCancelled from
 * any prompt unwinds the whole sequence and becomes a warning and a false result at the public
 * entry points. Stake and stops are asked later, after the connection, and carregar_configuracao
 * says whether the loaded configuration may be used.
 */
#include "bot/console/parameter_dialogue.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ostream>

#include <fmt/format.h>

#include "bot/console/risk_menu.hpp"
#include "bot/money/masaniello.hpp"
#include "bot/parameters/trading_parameters.hpp"
#include "broker_client/profiles/broker_profile.hpp"
#include "foundation/clock.hpp"
#include "foundation/config_manager.hpp"
#include "foundation/config_source.hpp"
#include "foundation/console_input.hpp"
#include "foundation/credentials.hpp"
#include "foundation/i18n.hpp"
#include "foundation/symbols.hpp"
#include "foundation/terminal.hpp"

namespace tarvelo {

using dialogue_detail::menu_line;
using dialogue_detail::prompt_text;
using dialogue_detail::read_line;
using dialogue_detail::trim;

namespace {

// The cast to unsigned char keeps toupper defined for bytes above 127, which a plain char may hold
// as negative values.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Same byte-wise mapping as upper; the result is the form under which the broker is written to the
// LOGIN section.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string red(std::string_view text) { return dialogue_detail::paint(ansi::RED, text); }
std::string yellow(std::string_view text) { return dialogue_detail::paint(ansi::YELLOW, text); }

}  // namespace

ParameterDialogue::ParameterDialogue(ParameterDialogueDeps deps) : d_(std::move(deps)) {}

// With a dashboard sink set the line goes only there, so it does not break the dashboard's screen;
// otherwise it is printed on the console.
void ParameterDialogue::emit(const std::string& line) {
  if (d_.emit)
    d_.emit(line);
  else
    d_.console.out() << line << '\n';
}

// In test mode nothing is read or asked: fixed values are stored and the function reports success
// at once.
bool ParameterDialogue::verificar_e_solicitar_parametros(bool modo_teste) {
  if (modo_teste) {
    d_.params.update([](TradingParameters& p) {
      // A default-constructed TradingParameters supplies the email and password, so test mode
      // copies those defaults instead of writing its own login values.
      const TradingParameters placeholders;
      p.automatic_mode = true;
      p.broker = "iqoption";
      p.email = placeholders.email;
      p.senha = placeholders.senha;
      p.conta = "PRACTICE";
      p.estrategia = "sinais_txt";
      p.valor_entrada = 10.0;
      p.stop_win = 100.0;
      p.stop_loss = 50.0;
    });
    return true;
  }
  // A cloud run is always automatic; otherwise the AJUSTES auto switch decides, off when absent.
  const bool automatic = d_.cloud_mode || d_.config.get_switch("AJUSTES", "auto", "N");
  d_.params.update([&](TradingParameters& p) { p.automatic_mode = automatic; });
  try {
    // Any InputCancelled from run, including one raised inside the risk menu, is caught below, so
    // a closed input ends the start with false instead of an exception.
    return run(automatic);
  } catch (const InputCancelled&) {
    d_.console.out() << format_warning("Operação cancelada.") << '\n';
    return false;
  }
}

// The broker is settled first because the login lookup and the credentials store are keyed by it;
// each settle step that fails stops the sequence before later steps run.
bool ParameterDialogue::run(bool automatic) {
  auto broker = settle_broker(automatic);
  if (!broker) return false;
  if (!settle_login(automatic, *broker)) return false;
  const std::string account = settle_account_type(automatic);
  d_.params.update([&](TradingParameters& p) { p.conta = account; });
  // The account is copied into both bot fields, conta and account_type, so either reader sees the
  // same value.
  d_.bot.conta = account;
  d_.bot.account_type = account;
  if (!settle_strategy(automatic)) return false;
  // The risk-management menu is offered only in manual mode and runs after every other parameter
  // is settled.
  if (!automatic) RiskMenu(d_.console, d_.config, [this](const std::string& l) { emit(l); })
      ._configurar_gerenciamentos_interativo();
  return true;
}

// Menu numbers start at 1 and follow profiles_in_menu_order, and profile_for_menu_number maps the
// chosen number back to the same profile; the choice is also written to the configuration.
std::string ParameterDialogue::choose_broker_from_menu() {
  auto& out = d_.console.out();
  int n = 0;
  for (const auto& profile : broker::profiles_in_menu_order())
    out << menu_line(std::to_string(++n), profile.display_name) << '\n';
  const long long number = get_valid_int(d_.console, t("broker_number_prompt"), 1, n);
  const std::string selector = broker::profile_for_menu_number(static_cast<int>(number))->canonical_name();
  _salvar_corretora_no_config(selector);
  return selector;
}

// Returns none only in automatic mode, when the broker is missing or unsupported; manual mode
// falls back to the menu in both cases, and every returned selector is also stored in the
// parameters.
std::optional<std::string> ParameterDialogue::settle_broker(bool automatic) {
  auto& out = d_.console.out();
  const std::string configured = d_.config.get_broker_config().broker;
  std::string selector;
  if (configured.empty()) {
    if (automatic) {
      out << format_error(t("broker_not_configured")) << '\n';
      d_.bot.motivo_encerramento = t("closure_config_error");
      return std::nullopt;
    }
    out << ">>> " << t("broker_not_configured") << '\n';
    selector = choose_broker_from_menu();
  } else if (auto known = normalize_broker(configured)) {
    selector = *known;
  } else {
    out << red(t("broker_not_supported_by_tarvelo", {{"broker", upper(configured)}})) << '\n';
    if (automatic) {
      d_.bot.motivo_encerramento = t("closure_broker_not_supported");
      return std::nullopt;
    }
    out << ">>> " << t("select_supported_broker") << '\n';
    selector = choose_broker_from_menu();
  }
  d_.params.update([&](TradingParameters& p) { p.broker = selector; });
  return selector;
}

// Login sources in order of precedence: non-blank email and password in the configuration, then
// the credentials store for this broker, then, in manual mode only, console prompts; automatic
// mode with neither source fails.
bool ParameterDialogue::settle_login(bool automatic, const std::string& broker) {
  auto& out = d_.console.out();
  auto take = [&](const std::string& email, const std::string& senha) {
    d_.params.update([&](TradingParameters& p) {
      p.email = email;
      p.senha = senha;
    });
    d_.bot.email = email;
    d_.bot.senha = senha;
    d_.bot.broker = broker;
  };
  const BrokerConfig configured = d_.config.get_broker_config();
  // Both fields must be non-blank after trimming; a configuration with only one of them falls
  // through to the store.
  if (!trim(configured.email).empty() && !trim(configured.senha).empty()) {
    out << ">>> " << t("credentials_found_in_config") << '\n';
    take(configured.email, configured.senha);
    // A run in another's working folder (a robot's configuration) would
    // otherwise replace the stored login silently.
    const auto before = d_.credentials.get_credentials_info(broker);
    // The warning appears only when the save succeeded, an entry existed before and its email
    // differs; e.g. a stored a@x replaced by b@x prints the broker and " (a@x)".
    if (d_.credentials.save_credentials(broker, configured.email, configured.senha) && before &&
        before->email != configured.email) {
      // An empty or "N/A" previous email gives an empty suffix, so the warning names nobody.
      const std::string who = before->email.empty() || before->email == "N/A" ? "" : " (" + before->email + ")";
      out << format_warning(t("stored_login_replaced", {{"broker", upper(broker)}, {"who", who}})) << '\n';
    }
    return true;
  }
  if (auto stored = d_.credentials.load_credentials(broker)) {
    const std::string email = (*stored)["email"];
    const std::string senha = (*stored)["senha"];
    out << ">>> " << t("credentials_loaded_from_file", {{"broker", upper(broker)}}) << '\n';
    out << ASCII_SYMBOLS::SUCCESS << ' ' << t("email") << ": " << email << '\n';
    // The stored password is shown only masked, while the email is shown in full.
    out << ASCII_SYMBOLS::SUCCESS << ' ' << t("password") << ": " << mask_password(senha) << '\n';
    take(email, senha);
    return true;
  }
  if (automatic) {
    out << format_error(t("credentials_not_configured")) << '\n';
    return false;
  }
  out << ">>> " << t("credentials_for_broker", {{"broker", upper(broker)}}) << '\n';
  // The password is read by a separate function so it is not echoed like the email.
  const std::string email = read_line(d_.console, prompt_text("E-mail: "));
  const std::string senha = dialogue_detail::read_password(d_.console, prompt_text(t("password") + ": "));
  take(email, senha);
  // A refusal prints its own line; the typed values hold for this run.
  d_.credentials.save_credentials(broker, email, senha);
  return true;
}

std::string ParameterDialogue::settle_account_type(bool automatic) {
  // The account number 1–3 indexes this array, so menu order and kTypes must stay aligned.
  static constexpr const char* kTypes[] = {"PRACTICE", "REAL", "TOURNAMENT"};
  // A cloud run reads the account name instead of a number; any name outside the three, blank
  // included, gives PRACTICE.
  if (d_.cloud_mode) {
    const std::string type = upper(d_.config.get_broker_config().conta);
    for (const char* known : kTypes)
      if (type == known) return type;
    return "PRACTICE";
  }
  long long number = d_.config.get_int("AJUSTES", "conta", 1);
  // An out-of-range configured number becomes 1, e.g. conta = 5 yields PRACTICE, and becomes the
  // prompt's default.
  if (number < 1 || number > 3) number = 1;
  if (!automatic) {
    const std::string prompt = "\n>> " + t("choose_account_type") + "\n 1 - " + t("demo_account_description") +
                               "\n 2 - " + t("real_account_description") + "\n 3 - " +
                               t("tournament_account_description") + "\n[" + std::to_string(number) + "]--> ";
    // The prompt repeats until an answer is within 1–3; a cancelled input leaves through the
    // exception.
    for (;;) {
      const long long answer = input_number(d_.console, prompt, number);
      if (answer >= 1 && answer <= 3) {
        number = answer;
        break;
      }
      d_.console.out() << format_error(t("invalid_option")) << '\n';
    }
  }
  return kTypes[number - 1];
}

bool ParameterDialogue::settle_strategy(bool automatic) {
  auto& out = d_.console.out();
  const int configured = d_.config.get_int("ESTRATEGIA", "estrategia", 0);
  // Automatic mode keeps a configured strategy as it is, without writing it into the parameters or
  // bot fields; only strategy 0 goes on to ask.
  if (automatic && configured != 0) return true;
  if (d_.cloud_mode) {
    // A cloud run has nobody at the console: a missing strategy ends the start.
    out << format_error("Estratégia não configurada") << '\n';
    d_.bot.motivo_encerramento = t("closure_config_error");
    return false;
  }
  out << '\n' << t("choose_strategy") << '\n';
  // 39 is the fallback strategy used when the registry list is empty or fails to load.
  long long number = 39;
  try {
    if (!d_.list_strategies) throw std::runtime_error("no strategy registry");
    const std::map<int, std::string> all = d_.list_strategies();
    if (all.empty()) {
      out << yellow(t("error_load_strategies_list")) << '\n'
          << yellow(t("strategies_available_1_90")) << '\n'
          << yellow("   Recomendado para iniciantes: 39 (Winner Strategy)") << '\n'
          << yellow("   " + t("popular_strategies_list")) << '\n';
    } else {
      std::optional<int> smallest_shown;
      for (const auto& [n, name] : all) {
        // Only numbers up to 90 are listed, but the accepted range below still reaches the largest
        // registered number; e.g. keys {1, 2, 95} show 1 and 2 and accept 1 to 95.
        if (n > 90) continue;
        if (!smallest_shown) smallest_shown = n;
        out << menu_line(std::to_string(n), name) << '\n';
      }
      out << '\n';
      // When every key exceeds 90 nothing is shown and the lower bound is the smallest key.
      const int lo = smallest_shown.value_or(all.begin()->first);
      const int hi = all.rbegin()->first;
      number = get_valid_int(d_.console, "Digite o número da estratégia [" + std::to_string(configured) + "]:", lo,
                             hi, configured);
    }
  } catch (const InputCancelled&) {
    // Cancellation is rethrown before the generic handler so a closed input still aborts the start
    // instead of falling back to 39.
    throw;
  } catch (const std::exception& e) {
    out << yellow(t("error_load_strategies", {{"e", e}})) << '\n'
        << yellow("📊 Estratégias disponíveis: 1-90") << '\n'
        << yellow("   Recomendado para iniciantes: 39 (Winner Strategy)") << '\n'
        << yellow("   Estratégias populares: 1, 5, 10, 25 (MHI 3 Maioria), 30, 35, 39 (Winner)") << '\n';
    number = 39;
  }
  const std::string text = std::to_string(number);
  d_.params.update([&](TradingParameters& p) { p.estrategia = text; });
  d_.bot.estrategia_escolhida = text;
  return true;
}

void ParameterDialogue::_salvar_corretora_no_config(const std::string& broker) {
  // The broker is lower-cased before being written under LOGIN corretora; messages from the write
  // go through emit.
  write_back_config(d_.config, {{"LOGIN", "corretora", lower(broker)}}, [this](const std::string& l) { emit(l); });
}

// Unlike the call inside run, this entry point turns a closed input into a warning and false
// itself.
bool ParameterDialogue::_configurar_gerenciamentos_interativo() {
  try {
    RiskMenu(d_.console, d_.config, [this](const std::string& l) { emit(l); })._configurar_gerenciamentos_interativo();
    return true;
  } catch (const InputCancelled&) {
    d_.console.out() << format_warning("Operação cancelada.") << '\n';
    return false;
  }
}

bool ParameterDialogue::solicitar_valores_pos_conexao(double saldo_conta, Masaniello* plan) {
  const TradingParameters current = d_.params.snapshot();
  // Automatic mode keeps the values already in the parameters and asks nothing.
  if (current.automatic_mode) return true;
  auto& out = d_.console.out();
  out << '\n' << ASCII_SYMBOLS::MONEY << ' ' << t("values_config_after_connection") << '\n';
  // All three values are read into locals first and stored together afterwards, so a cancel at any
  // prompt stores none of them.
  double stake = 0.0, stop_win = 0.0, stop_loss = 0.0;
  try {
    out << '\n';
    // Each answer may be an amount or a percentage of saldo_conta, and the current parameter value
    // is offered as the default.
    stake = input_float_or_percent(d_.console,
                                   ">> " + t("entry_value_prompt", {{"default", current.valor_entrada}}) + ": ",
                                   current.valor_entrada, saldo_conta, 0.01);
    out << '\n';
    stop_win = input_float_or_percent(d_.console, ">> " + t("stop_win_prompt", {{"default", current.stop_win}}) + ": ",
                                      current.stop_win, saldo_conta);
    out << '\n';
    stop_loss = input_float_or_percent(
        d_.console, ">> " + t("stop_loss_prompt", {{"default", current.stop_loss}}) + ": ", current.stop_loss,
        saldo_conta);
  } catch (const InputCancelled&) {
    // Nothing half-typed is taken: the derived values stay.
    out << format_warning("Operação cancelada.") << '\n';
    return false;
  }
  d_.params.update([&](TradingParameters& p) {
    p.valor_entrada = stake;
    p.stop_win = stop_win;
    p.stop_loss = stop_loss;
  });
  if (plan) {
    // The plan takes the magnitude, e.g. a stop loss entered as -50 becomes 50.
    plan->stop_loss = std::fabs(stop_loss);
    out << "   " << ASCII_SYMBOLS::MASANIELLO << ' '
        << t("masaniello_stop_loss_updated", {{"valor", plan->stop_loss}}) << '\n';
  }
  out << format_success(t("values_configured")) << '\n';
  out << "   " << ASCII_SYMBOLS::MONEY << ' ' << t("entry_value_display", {{"valor", stake}}) << '\n';
  out << "   " << ASCII_SYMBOLS::TARGET << ' ' << t("stop_win_display", {{"valor", stop_win}}) << '\n';
  out << "   " << ASCII_SYMBOLS::STOP_LOSS << ' ' << t("stop_loss_display", {{"valor", stop_loss}}) << '\n';
  if (plan) {
    try {
      // On a copy: showing the first stake must not advance the plan.
      Masaniello probe = *plan;
      // A plan that cannot produce a first stake shows no line; an exception shows a warning but
      // does not fail the call.
      if (auto first = probe.calculate_stake(probe.odds_mean))
        out << "   " << ASCII_SYMBOLS::MASANIELLO << ' ' << t("masaniello_entry_value", {{"valor", *first}}) << '\n';
    } catch (const std::exception& e) {
      out << "   " << ASCII_SYMBOLS::WARNING << ' ' << t("error_masaniello_value", {{"e", e}}) << '\n';
    }
  }
  return true;
}

bool ParameterDialogue::carregar_configuracao(bool validar_credenciais) {
  auto& out = d_.console.out();
  out << ASCII_SYMBOLS::CONFIG << ' ' << t("loading_configuration") << '\n';
  // A file that failed to load is never reported as loaded: its values are defaults.
  if (const auto* file = dynamic_cast<const ConfigManager*>(&d_.config); file && file->load_failed()) {
    emit(format_error(fmt::format("{} não pôde ser lido ({}): usando os valores padrão", file->config_file(),
                                  file->load_error())));
    // With credential validation a failed load stops the start; without it the defaults are
    // accepted and true is returned.
    if (validar_credenciais) return false;
    return true;
  }
  if (validar_credenciais) {
    // Every validation error is listed before returning false, not just the first.
    const auto errors = d_.config.validate_config(true);
    if (!errors.empty()) {
      out << ASCII_SYMBOLS::ERROR << ' ' << t("config_errors") << '\n';
      for (const auto& e : errors) out << "  - " << e << '\n';
      return false;
    }
  }
  emit(format_success(t("config_load_success")));
  return true;
}

}  // namespace tarvelo
