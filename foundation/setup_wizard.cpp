/*
 * Runs the interactive first-time setup through a Console. A Dialogue asks step by step for the
 * language, broker, login, Telegram, account, strategy, confluences, stake and stops, money
 * management, timeframe and candle count, collecting the answers in Answers. It then shows a
 * summary and writes only after a yes. Management answers are set on the ConfigManager's document
 * as soon as they are chosen. The remaining settings are written, and the file saved, only if no
 * config file existed at the login step, and the login goes to the credentials store unless it was
 * loaded from there.
 */
#include "foundation/setup_wizard.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <sstream>
#include <system_error>
#include <utility>

#include "foundation/credentials.hpp"
#include "foundation/i18n.hpp"
#include "foundation/ini.hpp"
#include "foundation/number_format.hpp"
#include "foundation/symbols.hpp"

namespace tarvelo {

namespace fs = std::filesystem;

namespace {

// Ruled line of 60 '=' that frames the banner and the summary.
const std::string kRule(60, '=');

// End of input, or Ctrl+C where that means cancel.
struct Cancelled {};

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  // Empty or all-whitespace input yields an empty string, which the steps treat as "take the
  // default".
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Only upper-case "S" or "Y" counts as yes, so callers upper() the answer first; an empty answer
// is a no.
bool is_yes(std::string_view answer) { return answer == "S" || answer == "Y"; }

// A whole number: optional sign and decimal digits. Too many digits still
// count as a number (far out of any range).
std::optional<long long> parse_whole(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  // A lone sign leaves nothing after it and is refused on the next line.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  // The digit check runs before from_chars, so embedded spaces, dots or a second sign reject the
  // whole answer instead of parsing a prefix.
  for (std::size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  long long value = 0;
  auto [ptr, ec] = std::from_chars(s.data() + i, s.data() + s.size(), value);
  // Overlong numbers saturate, e.g. "99999999999999999999" gives LLONG_MAX, so callers report a
  // range error rather than "not a number".
  if (ec == std::errc::result_out_of_range) return negative ? LLONG_MIN : LLONG_MAX;
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  // from_chars read only the digits, so value is non-negative here and the sign is applied
  // afterwards.
  return negative ? -value : value;
}

// A finite decimal number ("5", "-2.5", ".5", "1e3"); never inf or nan.
std::optional<double> parse_real(std::string_view s) {
  std::size_t i = 0;
  // from_chars does not take a leading '+', so one is skipped here and a second one is refused
  // just below.
  if (i < s.size() && s[i] == '+') ++i;
  std::string_view body = s.substr(i);
  if (body.empty() || body[0] == '+') return std::nullopt;
  std::size_t digits = 0;
  // Only digits, '.', 'e', 'E' and signs pass, so words such as "inf" or "nan" never reach
  // from_chars; at least one digit is required, so "." or "e" alone fail.
  for (char c : body) {
    if (c >= '0' && c <= '9') ++digits;
    else if (c != '.' && c != 'e' && c != 'E' && c != '-' && c != '+') return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // The whole body must be consumed, so "1.2.3" or "5-" fail, and out-of-range input such as
  // "1e400" fails through ec or the finiteness test.
  if (ec != std::errc() || ptr != body.data() + body.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The number of a stake or stop answer, "10%" giving 10.
double amount_number(std::string_view text) {
  std::string_view s = text;
  // Only one trailing '%' is stripped; e.g. "10%" gives 10, and an unparsable text gives 0.0.
  if (!s.empty() && s.back() == '%') s.remove_suffix(1);
  return parse_real(trim(s)).value_or(0.0);
}

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

const std::vector<std::string>& SetupWizard::confluence_names() {
  // Confluence answers are upper-cased and must match one of these names exactly.
  static const std::vector<std::string> names{
      "TREND",    "EMA",       "EMA2",      "EMA3",     "SMA",   "SMA2",       "SMA3",
      "PSAR",     "MACD",      "ADX",       "KELTNER",  "SAFE_KELTNER",      "RSI",
      "FRACTAIS", "DONCHIAN",  "SMA_CROSS", "EMA_CROSS", "ALMA", "ALMA2",      "ALMA_CROSS",
      "SUPPORT_RESISTANCE",    "CHOP",      "PEARSON",  "STOCHASTIC"};
  return names;
}

const std::vector<std::string>& SetupWizard::broker_names() {
  // Broker keys as written to the config, shown 1-based and upper-cased in choose_broker.
  static const std::vector<std::string> names{"avalon",   "broker10",  "exnova",      "iqoption", "casatrade",
                                              "capitalbear", "bullex", "polarium", "optgobroker", "mangotrade"};
  return names;
}

struct SetupWizard::Answers {
  std::string language;
  std::string broker;
  std::string email;
  std::string password;
  // Set when the login came from the credentials store; write() then skips saving it again.
  bool login_from_store = false;
  // "S"/"N" flags, as written to the config; chat_id stays "0" unless Telegram is on.
  std::string telegram = "N";
  std::string chat_id = "0";
  std::string account;
  std::string strategy;
  std::vector<std::string> confluences;
  std::string stake;
  std::string stop_win;
  std::string stop_loss;
  std::string management_summary;
  std::string timeframe;
  std::string candles;
};

// One run of the dialogue: prompts, refusals and the steps.
class SetupWizard::Dialogue {
 public:
  // The output stream is bound once, at construction, to the console's stream.
  Dialogue(SetupWizard& wizard, Console& console) : w_(wizard), console_(console), out_(console.out()) {}

  bool run();

 private:
  void line(std::string_view text) { out_ << text << '\n'; }
  void blank() { out_ << '\n'; }
  void refuse(std::string_view text) { out_ << ASCII_SYMBOLS::ERROR << ' ' << text << '\n'; }
  // Every step prompt reads ">> text " with a trailing space before the cursor.
  static std::string prompt(std::string_view text) { return ">> " + std::string(text) + " "; }

  // Reads one trimmed answer. End of input cancels; Ctrl+C cancels where the
  // step allows it and otherwise leaves the wizard.
  std::string ask(std::string_view full_prompt, bool hidden = false) {
    std::optional<std::string> answer;
    try {
      answer = hidden ? console_.read_password(full_prompt) : console_.read_line(full_prompt);
    } catch (const ConsoleInterrupted&) {
      // Cancelled is caught in run(). A ConsoleInterrupted that is rethrown is not caught there
      // and leaves interactive_setup as well.
      if (interrupt_cancels_) throw Cancelled{};
      throw;
    }
    // An empty optional from the console marks end of input.
    if (!answer) throw Cancelled{};
    return trim(*answer);
  }

  std::string choose_language();
  std::string choose_broker();
  void login();
  void show_login(std::string_view heading);
  void telegram();
  void account();
  void strategy();
  void confluences();
  std::string ask_amount(std::string_view prompt_key, const std::string& default_text, bool stake, int minimum);
  void stake_and_stops();
  void management();
  // `prompt_text` is the translated prompt.
  std::string ask_whole(const std::string& prompt_text, const std::string& default_text, long long lo, long long hi,
                        std::string_view range_key);
  std::string ask_real(const std::string& prompt_text, const std::string& default_text, double lo, double hi,
                       std::string_view range_key);
  std::string ask_yes_no(std::string_view prompt_key, const std::string& default_text);
  void timeframe();
  void candles();
  void summary();
  bool confirm();
  bool write();

  SetupWizard& w_;
  Console& console_;
  std::ostream& out_;
  Answers a_;
  // Last step entered through at(); it only decides which cancel message run() prints.
  int step_ = 0;
  bool interrupt_cancels_ = false;
  // Recorded at the login step; write() creates the file only when this is false.
  bool file_existed_ = false;
};

std::string SetupWizard::Dialogue::choose_language() {
  struct Choice {
    const char* code;
    const char* name;
  };
  // Indexed by the answer digit minus '1', so only "1" to "3" may reach it.
  static const Choice choices[] = {{"pt-BR", "Português"}, {"en-US", "English"}, {"es-ES", "Español"}};
  line(t("language_selection_title"));
  line("   " + t("language_option_portuguese"));
  line("   2. English (United States)");
  line("   3. Español");
  for (;;) {
    // Fixed three-language prompt, since no language has been chosen yet.
    std::string answer = ask("\n>> Escolha o idioma / Choose language / Elige idioma (1-3): ");
    if (answer == "1" || answer == "2" || answer == "3") {
      const Choice& c = choices[answer[0] - '1'];
      i18n().set_language(c.code);
      blank();
      line(ASCII_SYMBOLS::SUCCESS + " Idioma selecionado: " + c.name);
      return c.code;
    }
    refuse(t("invalid_option_multilang"));
  }
}

std::string SetupWizard::Dialogue::choose_broker() {
  const auto& names = broker_names();
  line("📋 " + t("available_brokers"));
  for (std::size_t i = 0; i < names.size(); ++i) line("   " + std::to_string(i + 1) + ". " + upper(names[i]));
  for (;;) {
    std::string answer = ask("\n" + prompt(t("choose_broker")));
    for (std::size_t i = 0; i < names.size(); ++i)
      if (answer == std::to_string(i + 1)) return names[i];
    refuse(t("invalid_option"));
  }
}

void SetupWizard::Dialogue::show_login(std::string_view heading) {
  line(_format_message("📧 " + std::string(heading)));
  line(ASCII_SYMBOLS::SUCCESS + " " + t("email") + ": " + a_.email);
  // The password is never echoed, only one '*' per UTF-8 character.
  line(ASCII_SYMBOLS::SUCCESS + " " + t("password") + ": " + std::string(utf8_length(a_.password), '*'));
}

void SetupWizard::Dialogue::login() {
  blank();
  const std::string broker_upper = upper(a_.broker);
  // Whether the file exists now decides what is written at the end.
  file_existed_ = !w_.manager_.is_config_missing();
  if (file_existed_) {
    const ConfigValue* email = w_.manager_.config().find("LOGIN", "email");
    const ConfigValue* senha = w_.manager_.config().find("LOGIN", "senha");
    // Both keys must exist and be non-blank after trimming, though the values are kept untrimmed.
    if (email && senha && !trim(email->to_text()).empty() && !trim(senha->to_text()).empty()) {
      a_.email = email->to_text();
      a_.password = senha->to_text();
      show_login(t("credentials_found_in_config"));
      // login_from_store stays false here, so write() leaves the existing file alone but still
      // saves this login to the credentials store.
      return;
    }
  }
  try {
    // The trading program's own store and format: it reads the login as
    // stored, with no key migration at its first run.
    CredentialsManagerAutoMigrate store(
        CredentialsStoreOptions{w_.options_.folder, &out_, {}, w_.options_.credentials_before_write});
    if (auto stored = store.load_credentials(a_.broker)) {
      a_.email = (*stored)["email"];
      a_.password = (*stored)["senha"];
      a_.login_from_store = true;
      show_login(t("credentials_loaded_from_file", {{"broker", broker_upper}}));
      return;
    }
  } catch (const std::exception& e) {
    // A store that fails to load is only a warning; the user then types the login.
    line(ASCII_SYMBOLS::WARNING + " " + t("error_loading_credentials", {{"error", e.what()}}));
  }
  line(_format_message("📧 " + t("login_config", {{"broker", a_.broker}})));
  // A login the store cannot hold is refused here, with the store's reason,
  // rather than lost after the confirmation.
  for (;;) {
    a_.email = ask(prompt(t("enter_email")));
    // email_problem and password_problem give the store's reason for refusing, or nothing when the
    // value is acceptable.
    const auto why = CredentialsManagerAutoMigrate::email_problem(a_.email);
    if (!why) break;
    refuse(*why);
  }
  for (;;) {
    a_.password = ask(prompt(t("enter_password")), true);
    const auto why = CredentialsManagerAutoMigrate::password_problem(a_.password);
    if (!why) break;
    refuse(*why);
  }
}

void SetupWizard::Dialogue::telegram() {
  blank();
  line(_format_message("📱 " + t("telegram_config")));
  std::string answer = upper(ask(prompt(t("want_telegram_notifications"))));
  // Any answer other than yes counts as "N", and the chat id is reset to "0".
  a_.telegram = is_yes(answer) ? "S" : "N";
  a_.chat_id = "0";
  if (a_.telegram != "S") return;
  for (;;) {
    std::string id = ask(prompt(t("enter_telegram_chat_id")));
    // Any whole number is accepted, negative ids included, and stored exactly as typed.
    if (parse_whole(id)) {
      a_.chat_id = id;
      return;
    }
    refuse(t("invalid_number"));
  }
}

void SetupWizard::Dialogue::account() {
  blank();
  line("💳 " + t("account_type"));
  line("   1. " + t("demo_account_description"));
  line("   2. " + t("real_account_description"));
  line("   3. " + t("tournament_account_description"));
  for (;;) {
    std::string answer = ask(prompt(t("choose_account_type")));
    if (answer == "1") {
      a_.account = answer;
      return;
    }
    // Any answer other than yes to the real-account warning goes back to the account question.
    if (answer == "2") {
      line(ASCII_SYMBOLS::WARNING + " " + t("real_account_warning"));
      // Real money only after an explicit yes; anything else asks again.
      if (is_yes(upper(ask(prompt(t("confirm_real_account")))))) {
        a_.account = answer;
        return;
      }
      continue;
    }
    if (answer == "3") {
      line(ASCII_SYMBOLS::TARGET + " " + t("tournament_account_selected"));
      a_.account = answer;
      return;
    }
    refuse(t("invalid_option"));
  }
}

void SetupWizard::Dialogue::strategy() {
  blank();
  line("📊 " + t("strategy"));
  w_._show_strategies_list();
  blank();
  line("   " + t("beginner_recommended"));
  line("   " + t("popular_strategies"));
  for (;;) {
    std::string answer = ask(prompt(t("enter_strategy_number")));
    auto n = parse_whole(answer);
    if (!n) {
      refuse(t("enter_valid_number"));
    } else if (*n < 1 || *n > 90) {
      refuse(t("strategy_range_error"));
    } else {
      a_.strategy = answer;
      return;
    }
  }
}

void SetupWizard::Dialogue::confluences() {
  blank();
  line("🔍 " + t("confluences"));
  line("   " + t("available_confluences"));
  line("   " + t("confluences_example"));
  line("   " + t("leave_blank_no_confluences"));
  const auto& valid = confluence_names();
  for (;;) {
    std::string answer = ask(prompt(t("enter_confluences")));
    if (answer.empty()) {
      a_.confluences.clear();
      line(ASCII_SYMBOLS::INFO + " " + t("no_confluences_configured"));
      return;
    }
    std::vector<std::string> names, refused;
    std::string_view rest = answer;
    for (;;) {
      auto comma = rest.find(',');
      // Each comma-separated piece is trimmed and upper-cased; an empty piece, as in "EMA,,RSI" or
      // a trailing comma, is refused because "" is not a valid name.
      std::string name = upper(trim(rest.substr(0, comma)));
      if (std::find(valid.begin(), valid.end(), name) == valid.end()) refused.push_back(name);
      names.push_back(std::move(name));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    // All or nothing: one unknown name refuses the whole list and asks again.
    if (refused.empty()) {
      a_.confluences = std::move(names);
      line(ASCII_SYMBOLS::SUCCESS + " " + t("confluences_configured", {{"confluences", join(a_.confluences, ", ")}}));
      return;
    }
    refuse(t("invalid_confluences", {{"confluences", join(refused, ", ")}}));
    line("   " + t("valid_confluences", {{"confluences", join(valid, ", ")}}));
  }
}

std::string SetupWizard::Dialogue::ask_amount(std::string_view prompt_key, const std::string& default_text, bool stake,
                                              int minimum) {
  for (;;) {
    std::string answer = ask(prompt(t(prompt_key)));
    // An empty answer returns the default as given, without checks.
    if (answer.empty()) return default_text;
    if (answer.back() == '%') {
      // The number before '%' must lie in (0, 100], and the answer is kept as typed, e.g. "10%".
      auto n = parse_real(trim(std::string_view(answer).substr(0, answer.size() - 1)));
      if (!n) {
        refuse(t("invalid_format"));
      } else if (!(*n > 0 && *n <= 100)) {
        refuse(t("percentage_range_error"));
      } else {
        return answer;
      }
      continue;
    }
    auto n = parse_real(answer);
    if (!n) {
      refuse(t("invalid_format"));
    } else if (stake && *n < minimum) {
      refuse(t("value_must_be_minimum", {{"minimum", minimum}}));
    } else if (!stake && *n <= 0) {
      refuse(t("value_must_be_positive"));
    } else {
      return shortest_double(*n);
    }
  }
}

void SetupWizard::Dialogue::stake_and_stops() {
  // Account "1" allows a stake of 1; the other accounts need at least 2.
  const int minimum = a_.account == "1" ? 1 : 2;
  const std::string stake_default = std::to_string(minimum);
  blank();
  line("💰 " + t("entry_value"));
  line("   " + t("default_value") + ": " + stake_default + " (" + t("minimum_value") + ": " + std::to_string(minimum) +
       ")");
  a_.stake = ask_amount("enter_entry_value", stake_default, true, minimum);

  // A percent stake such as "10%" counts as 10 here, so the defaults become "40.0" and "100.0";
  // the demo default "1" gives "4.0" and "10.0".
  const double stake = amount_number(a_.stake);
  const std::string win_default = shortest_double(stake * 4);
  blank();
  line("🎯 " + t("stop_win"));
  line("   " + t("default_value") + ": " + win_default + " (4x " + t("entry_value") + ")");
  a_.stop_win = ask_amount("enter_stop_win", win_default, false, 0);

  const std::string loss_default = shortest_double(stake * 10);
  blank();
  line("🛑 " + t("stop_loss"));
  line("   " + t("default_value") + ": " + loss_default + " (10x " + t("entry_value") + ")");
  a_.stop_loss = ask_amount("enter_stop_loss", loss_default, false, 0);
}

// An empty answer takes the default, which still has to lie in the range.
std::string SetupWizard::Dialogue::ask_whole(const std::string& prompt_text, const std::string& default_text,
                                             long long lo, long long hi, std::string_view range_key) {
  for (;;) {
    std::string answer = ask(prompt(prompt_text));
    // The default is substituted and then checked like a typed answer, and the text is returned as
    // typed.
    if (answer.empty()) answer = default_text;
    auto n = parse_whole(answer);
    if (!n) {
      refuse(t("enter_valid_number"));
    } else if (*n < lo || *n > hi) {
      refuse(t(range_key));
    } else {
      return answer;
    }
  }
}

std::string SetupWizard::Dialogue::ask_real(const std::string& prompt_text, const std::string& default_text, double lo,
                                            double hi, std::string_view range_key) {
  for (;;) {
    std::string answer = ask(prompt(prompt_text));
    // Unlike ask_whole, an empty answer returns the default without a range check.
    if (answer.empty()) return default_text;
    auto n = parse_real(answer);
    if (!n) {
      refuse(t("enter_valid_number"));
    } else if (*n < lo || *n > hi) {
      refuse(t(range_key));
    } else {
      return answer;
    }
  }
}

std::string SetupWizard::Dialogue::ask_yes_no(std::string_view prompt_key, const std::string& default_text) {
  for (;;) {
    std::string answer = upper(ask(prompt(t(prompt_key))));
    if (answer.empty()) answer = default_text;
    // "Y" is accepted beside "S", and both are stored as "S".
    if (answer == "S" || answer == "N" || answer == "Y") return is_yes(answer) ? "S" : "N";
    refuse(t("enter_y_or_n"));
  }
}

void SetupWizard::Dialogue::management() {
  blank();
  line("🎯 " + t("management_type"));
  line("   1. " + t("management_fixed"));
  line("   2. " + t("management_martingale"));
  line("   3. " + t("management_masaniello"));
  line("   4. " + t("management_soros"));
  std::string choice;
  for (;;) {
    choice = ask(prompt(t("choose_management")));
    // An empty answer picks fixed management.
    if (choice.empty()) choice = "1";
    if (choice == "1" || choice == "2" || choice == "3" || choice == "4") break;
    refuse(t("invalid_management_option"));
  }
  // Management settings go straight into the document, before the confirmation; write() saves them
  // only when it creates the file.
  ini::Document& config = w_.manager_.config();
  if (choice == "1") {
    a_.management_summary = t("management_fixed");
  } else if (choice == "2") {
    line("📈 " + t("martingale_config"));
    line(t("martingale_explanation"));
    std::string levels = ask_whole(t("enter_martingale_levels"), "2", 1, 12, "martingale_range_error");
    blank();
    line(t("martingale_factor_explanation"));
    // The factor answer is kept as typed, e.g. "2.5", and must lie between 1.5 and 3.0.
    std::string factor = ask_real(t("enter_martingale_factor"), "2.1", 1.5, 3.0, "martingale_factor_range_error");
    blank();
    line(t("martingale_invert_explanation"));
    std::string invert = ask_yes_no("enter_martingale_invert", "S");
    blank();
    line(t("martingale_recovery_explanation"));
    std::string recovery = ask_yes_no("enter_martingale_recovery", "N");
    blank();
    line(t("martingale_opposite_explanation"));
    std::string opposite = ask_yes_no("enter_martingale_opposite", "N");
    config.set("MARTINGALE", "usar_martingale", "S");
    config.set("MARTINGALE", "niveis_martingale", levels);
    config.set("MARTINGALE", "fator_martingale", factor);
    config.set("MARTINGALE", "inverter_gale", invert);
    config.set("MARTINGALE", "somente_recuperacao", recovery);
    config.set("MARTINGALE", "gale_oposto", opposite);
    a_.management_summary = t("management_martingale") + " (" + levels + " " + t("levels") + ", " + factor + "x)";
  } else if (choice == "3") {
    line("🎲 " + t("masaniello_config"));
    line(t("masaniello_explanation"));
    std::string events = ask_whole(t("enter_masaniello_events"), "10", 3, 50, "masaniello_events_range_error");
    blank();
    line(t("masaniello_wins_explanation"));
    // The default of 6 wins, capped at the events just chosen so that Enter
    // always gives a plan that can be reached.
    const long long event_count = *parse_whole(events);
    // For 4 events the default is "4" and the range is 1 to 4; for 10 events the default is "6".
    const std::string wins_default = std::to_string(std::min(6LL, event_count));
    std::string wins = ask_whole(t("enter_masaniello_wins", {{"default", wins_default}}), wins_default, 1,
                                 event_count, "masaniello_wins_range_error");
    blank();
    line(t("masaniello_payout_explanation"));
    // Average payout must lie between 50 and 95, with 80 on Enter.
    std::string payout = ask_real(t("enter_masaniello_payout"), "80", 50, 95, "masaniello_payout_range_error");
    blank();
    line(t("masaniello_restart_explanation"));
    std::string restart = ask_yes_no("enter_masaniello_restart", "N");
    config.set("MASANIELLO", "usar_masaniello", "S");
    config.set("MASANIELLO", "num_eventos", events);
    config.set("MASANIELLO", "vitorias_esperadas", wins);
    config.set("MASANIELLO", "payout_medio", payout);
    config.set("MASANIELLO", "reiniciar_ciclos", restart);
    a_.management_summary = t("management_masaniello") + " (" + events + " " + t("events") + ", " + wins + " " +
                            t("wins") + ")";
  } else {
    line("💎 " + t("soros_config"));
    line(t("soros_explanation"));
    std::string levels = ask_whole(t("enter_soros_levels"), "3", 2, 8, "soros_range_error");
    blank();
    line(t("soros_multiplier_explanation"));
    // Multiplier must lie between 1.5 and 5.0, with "2" on Enter.
    std::string multiplier = ask_real(t("enter_soros_multiplier"), "2", 1.5, 5.0, "soros_multiplier_range_error");
    config.set("SOROS", "usar_soros", "S");
    config.set("SOROS", "niveis_soros", levels);
    config.set("SOROS", "multiplicador_soros", multiplier);
    a_.management_summary = t("management_soros") + " (" + levels + " " + t("levels") + ", " + multiplier + "x)";
  }
}

void SetupWizard::Dialogue::timeframe() {
  blank();
  line("⚙️ " + t("additional_settings"));
  line("📈 " + t("timeframe"));
  line("   1. " + t("timeframe_60"));
  line("   2. " + t("timeframe_300"));
  line("   3. " + t("timeframe_900"));
  for (;;) {
    std::string answer = ask(prompt(t("choose_timeframe")));
    // Timeframes are stored in seconds, and an empty answer picks 60.
    if (answer.empty() || answer == "1") {
      a_.timeframe = "60";
    } else if (answer == "2") {
      a_.timeframe = "300";
    } else if (answer == "3") {
      a_.timeframe = "900";
    } else {
      refuse(t("invalid_timeframe_option"));
      continue;
    }
    return;
  }
}

void SetupWizard::Dialogue::candles() {
  blank();
  line("🕯️ " + t("candles_quantity"));
  line("   " + t("candles_recommended"));
  line("   " + t("candles_minimum"));
  line("   " + t("candles_maximum"));
  for (;;) {
    std::string answer = ask(prompt(t("enter_candles_quantity")));
    if (answer.empty()) {
      a_.candles = "100";
      return;
    }
    auto n = parse_whole(answer);
    if (!n) {
      refuse(t("enter_valid_number_candles"));
    } else if (*n < 50 || *n > 500) {
      refuse(t("candles_range_error"));
    } else {
      // Stored in normalised form, so "+0100" becomes "100".
      a_.candles = std::to_string(*n);
      return;
    }
  }
}

void SetupWizard::Dialogue::summary() {
  // Indexed by the account digit, which account() limits to "1" to "3".
  static const char* accounts[] = {"DEMO", "REAL", "TOURNAMENT"};
  // "Key: value", also for texts that already end with the colon of a heading.
  auto label = [](std::string_view key) {
    // Trailing colons and spaces are stripped before ": " is appended, so both "Entry" and
    // "Entry:" give "Entry: ".
    std::string text = t(key);
    while (!text.empty() && (text.back() == ':' || text.back() == ' ')) text.pop_back();
    return text + ": ";
  };
  blank();
  line(kRule);
  line("📋 " + t("configuration_summary"));
  line(kRule);
  line("🏢 " + label("broker") + upper(a_.broker));
  line("📧 " + label("email") + a_.email);
  line("💳 " + label("account") + accounts[a_.account[0] - '1']);
  line("📊 " + label("strategy") + a_.strategy);
  line("💰 " + label("entry") + a_.stake);
  line("🎯 " + label("stop_win") + a_.stop_win);
  line("🛑 " + label("stop_loss") + a_.stop_loss);
  // Minutes are passed as a double, so "300" gives 5.0 and "60" gives 1.0.
  line("📈 " + t("timeframe_display", {{"timeframe", a_.timeframe}, {"minutes", std::stoi(a_.timeframe) / 60.0}}));
  line("🕯️ " + t("candles_display", {{"candles", a_.candles}}));
  // The literal "None" is shown when no confluences were chosen.
  line("🔍 " + t("confluences_display",
                 {{"confluences", a_.confluences.empty() ? std::string("None") : join(a_.confluences, ", ")}}));
  line("🎯 " + label("management") + a_.management_summary);
  line("📱 Telegram: " + t(a_.telegram == "S" ? "telegram_enabled" : "telegram_disabled"));
  line(kRule);
}

bool SetupWizard::Dialogue::confirm() {
  for (;;) {
    std::string answer = upper(ask("\n" + prompt(t("confirm_configuration"))));
    if (is_yes(answer)) return true;
    // Only "N" ends the wizard without writing; any other non-yes answer asks again.
    if (answer == "N") {
      refuse(t("configuration_cancelled"));
      return false;
    }
    refuse(t("enter_y_or_n"));
  }
}

bool SetupWizard::Dialogue::write() {
  // The file is created only if it was missing at the login step; an existing file is never
  // rewritten here.
  if (!file_existed_) {
    try {
      w_._update_config_from_interactive(a_.language, a_.broker, a_.email, a_.password, a_.telegram, a_.chat_id,
                                         a_.account, a_.strategy, a_.stake, a_.stop_win, a_.stop_loss, a_.timeframe,
                                         a_.candles, a_.confluences);
    } catch (const std::exception&) {
      refuse(t("error_saving_config"));
      return false;
    }
    // A login loaded from the store is not written into the file, and the user is told so.
    if (a_.login_from_store) line(ASCII_SYMBOLS::INFO + " " + t("config_created_without_credentials"));
    if (!w_.manager_.save_config(true)) {
      refuse(t("error_saving_config"));
      return false;
    }
    line(ASCII_SYMBOLS::SUCCESS + " " + t("config_file_created"));
  } else {
    line(ASCII_SYMBOLS::INFO + " " + t("config_file_exists_not_modified"));
  }

  // A login loaded from the store is left as it is, with no second save.
  if (a_.login_from_store) {
    line(ASCII_SYMBOLS::INFO + " " + t("credentials_already_encrypted", {{"broker", a_.broker}}));
    return true;
  }
  try {
    CredentialsManagerAutoMigrate store(
        CredentialsStoreOptions{w_.options_.folder, &out_, {}, w_.options_.credentials_before_write});
    // A failed or throwing credentials save only prints a warning, and the result stays true
    // because the configuration step itself went through.
    if (store.save_credentials(a_.broker, a_.email, a_.password)) {
      line(ASCII_SYMBOLS::SUCCESS + " " + t("credentials_encrypted_saved", {{"broker", upper(a_.broker)}}));
    } else {
      line(ASCII_SYMBOLS::WARNING + " " + t("warning_could_not_save_credentials"));
    }
  } catch (const std::exception& e) {
    line(ASCII_SYMBOLS::WARNING + " " + t("error_saving_credentials", {{"error", e.what()}}));
  }
  return true;
}

bool SetupWizard::Dialogue::run() {
  try {
    blank();
    line(kRule);
    line("🤖 " + t("initial_config_title"));
    line(kRule);
    line(t("initial_config_description"));
    blank();

    // Steps whose Ctrl+C is a cancel set interrupt_cancels_.
    auto at = [this](int step, bool interrupt_cancels) {
      step_ = step;
      interrupt_cancels_ = interrupt_cancels;
    };
    at(1, true);
    a_.language = choose_language();
    at(2, true);
    a_.broker = choose_broker();
    at(3, false);
    login();
    at(4, false);
    telegram();
    at(5, true);
    account();
    at(6, false);
    strategy();
    at(7, true);
    confluences();
    at(8, false);
    stake_and_stops();
    at(11, true);
    management();
    at(12, true);
    timeframe();
    at(13, false);
    candles();
    at(14, false);
    summary();
    if (!confirm()) return false;
    return write();
  } catch (const Cancelled&) {
    // Cancelling at step 1 uses the multilingual message, since the language may not be set yet.
    out_ << '\n' << ASCII_SYMBOLS::ERROR << ' ' << t(step_ == 1 ? "config_cancelled_multilang" : "config_cancelled")
         << '\n';
    return false;
  }
}

SetupWizard::SetupWizard(ConfigManager& manager, SetupWizardOptions options)
    : manager_(manager), options_(std::move(options)) {}

bool SetupWizard::interactive_setup() {
  // A console given in the options is used; otherwise the standard console is.
  Console& console = options_.console ? *options_.console : standard_console();
  Dialogue dialogue(*this, console);
  bool result = dialogue.run();
  // Flushes so that the last lines show up even when the wizard ends in a cancel.
  console.out() << std::flush;
  return result;
}

void SetupWizard::_update_config_from_interactive(
    const std::string& idioma, const std::string& corretora, const std::string& /*email*/,
    const std::string& /*senha*/, const std::string& notificar, const std::string& telegram_chat_id,
    const std::string& conta, const std::string& estrategia, const std::string& valor_entrada,
    const std::string& stop_win, const std::string& stop_loss, const std::string& timeframe,
    const std::string& qnt_velas, const std::vector<std::string>& confluencias) {
  ini::Document& config = manager_.config();
  // The three sections are added first so that the following sets and removes have a section to
  // work on.
  for (const char* section : {"LOGIN", "AJUSTES", "ESTRATEGIA"}) config.add_section(section);

  config.set("LOGIN", "corretora", lower(corretora));
  config.set("LOGIN", "notificar_telegram", notificar);
  config.set("LOGIN", "telegram_chat_id", telegram_chat_id);
  // The login lives in the credentials store only.
  config.remove("LOGIN", "email");
  config.remove("LOGIN", "senha");

  // AJUSTES is given as one full list: the answers plus fixed values for the remaining keys.
  config.replace_section("AJUSTES", {{"idioma", idioma},
                                     {"conta", conta},
                                     {"valor_entrada", valor_entrada},
                                     {"stop_win", stop_win},
                                     {"stop_loss", stop_loss},
                                     {"tipo", "digital"},
                                     {"auto", "N"},
                                     {"recarregar_config", "S"},
                                     {"ocultar_valores", "N"},
                                     {"atualizar_pares", "0"},
                                     {"filtrar_ativos", ""},
                                     {"ignorar_ativos", ""},
                                     {"filtrar_ttz", "N"}});

  config.set("ESTRATEGIA", "estrategia", estrategia);
  config.set("ESTRATEGIA", "tipo", "digital");
  config.set("ESTRATEGIA", "timeframe", timeframe);
  config.set("ESTRATEGIA", "qnt_velas", qnt_velas);
  // The confluence list is passed as a ConfigValue built from the vector, not as joined text.
  config.set("ESTRATEGIA", "confluencias", ConfigValue(confluencias));

  // Defaults are set only when the section is absent, so values that management() has just set are
  // kept. MASANIELLO gets no defaults.
  if (!config.has_section("MARTINGALE")) {
    config.set("MARTINGALE", "usar_martingale", "N");
    config.set("MARTINGALE", "niveis_martingale", "0");
    config.set("MARTINGALE", "fator_martingale", "2.0");
  }
  if (!config.has_section("SOROS")) {
    config.set("SOROS", "usar_soros", "N");
    config.set("SOROS", "niveis_soros", "1");
  }
}

void SetupWizard::_show_strategies_list() {
  std::ostream& out = (options_.console ? *options_.console : standard_console()).out();
  std::vector<std::string> lines;
  try {
    std::ifstream in(options_.folder / "estrategias.txt", std::ios::binary);
    if (in) {
      std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      // The file must read without error and be valid UTF-8; otherwise the plain range is shown.
      if (!in.bad() && ini::is_valid_utf8(text)) {
        std::istringstream rows(text);
        for (std::string row; std::getline(rows, row);) {
          std::string s = trim(row);
          // Only non-empty rows that are not '#' comments and contain " - " are listed.
          if (!s.empty() && s[0] != '#' && s.find(" - ") != std::string::npos) lines.push_back(std::move(s));
        }
      }
    }
  } catch (const std::exception&) {
    lines.clear();
  }
  if (lines.empty()) {
    out << "   " << t("strategies_available") << ": 1-90\n";
    return;
  }
  out << "   " << t("strategies_available") << '\n';
  for (const auto& s : lines) out << "   " << s << '\n';
}

std::string SetupWizard::_format_message(std::string_view message) {
  const std::pair<std::string_view, const std::string*> table[] = {
      {"✅", &ASCII_SYMBOLS::SUCCESS},    {"❌", &ASCII_SYMBOLS::ERROR},       {"⚠️", &ASCII_SYMBOLS::WARNING},
      {"🔍", &ASCII_SYMBOLS::CONFLUENCE}, {"📊", &ASCII_SYMBOLS::ANALYSIS},    {"💰", &ASCII_SYMBOLS::MONEY},
      {"🎯", &ASCII_SYMBOLS::TARGET},     {"🛑", &ASCII_SYMBOLS::STOP_LOSS},   {"📈", &ASCII_SYMBOLS::CALL},
      {"📱", &ASCII_SYMBOLS::TELEGRAM},   {"📧", &ASCII_SYMBOLS::MESSAGE},     {"💳", &ASCII_SYMBOLS::MONEY},
      {"🏆", &ASCII_SYMBOLS::TARGET},     {"ℹ️", &ASCII_SYMBOLS::INFO},        {"🕯️", &ASCII_SYMBOLS::CANDLES},
      {"🏢", &ASCII_SYMBOLS::BROKER},
  };
  std::string text(message);
  for (const auto& [emoji, symbol] : table) {
    std::string replaced;
    std::size_t from = 0;
    // Each pass over the table copies the text up to every match and appends the symbol, resuming
    // after the match. Later emojis are then searched in the already replaced text.
    for (std::size_t pos; (pos = text.find(emoji, from)) != std::string::npos; from = pos + emoji.size()) {
      replaced.append(text, from, pos - from);
      replaced += *symbol;
    }
    replaced.append(text, from, std::string::npos);
    text = std::move(replaced);
  }
  return text;
}

// Runs the wizard with default options, meaning the standard console and the default folder.
bool interactive_setup(ConfigManager& manager) { return SetupWizard(manager).interactive_setup(); }

}  // namespace tarvelo
