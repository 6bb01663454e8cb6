/*
 * Tests the interactive setup wizard, the console classes it reads through, and the built
 * programs. A test writes answers per step into a Script and feeds them through a StreamConsole or
 * ScriptedConsole. It then runs SetupWizard::interactive_setup on a ConfigManager for config.txt
 * in a fresh temporary folder, and checks the printed text, the written INI file and the login as
 * the credential store reads it back. The fixture makes that folder the working folder and points
 * translations at TARVELO_SOURCE_DIR, restoring both afterwards; program runs also need
 * TARVELO_BINARY_DIR.
 */
#include "foundation/setup_wizard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "foundation/config_manager.hpp"
#include "foundation/console_input.hpp"
#include "foundation/credentials_legacy.hpp"
#include "foundation/i18n.hpp"
#include "foundation/ini.hpp"
#include "foundation/symbols.hpp"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEmail = "user@example.com";
constexpr const char* kPassword = "Pa55-w0rd!";
// Width of the rule lines that frame the wizard's headings.
const std::string kRule(60, '=');

// mkdtemp replaces the trailing XXXXXX in place, so the template is copied into a writable
// NUL-terminated buffer; each call creates a new folder.
fs::path make_temp_folder() {
  std::string tmpl = (fs::temp_directory_path() / "tarvelo-wizard-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return fs::path(buf.data());
}

// Reads the whole file as raw bytes; a missing file gives an empty string, because the failed
// stream yields no characters.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Binary mode keeps every \n as a single byte, so the files match the test literals exactly.
void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The form of the wizard's error lines: the error symbol, a space, then the message.
std::string err(std::string_view text) { return ASCII_SYMBOLS::ERROR + " " + std::string(text); }

// The answers of one run, step by step; each step may take several lines
// (refused answers before the accepted one).
struct Script {
  // The defaults give a full accepted run: English (2), broker 4, the test login, no Telegram,
  // account 1, strategy 39, Enter for the value prompts, fixed stake (1) and Y to confirm.
  std::vector<std::string> language{"2"};
  std::vector<std::string> broker{"4"};
  std::vector<std::string> login{kEmail, kPassword};
  std::vector<std::string> telegram{"N"};
  std::vector<std::string> account{"1"};
  std::vector<std::string> strategy{"39"};
  std::vector<std::string> confluences{""};
  std::vector<std::string> stake{""};
  std::vector<std::string> stop_win{""};
  std::vector<std::string> stop_loss{""};
  std::vector<std::string> management{"1"};
  std::vector<std::string> timeframe{""};
  std::vector<std::string> candles{""};
  std::vector<std::string> confirm{"Y"};

  // Flattens the steps in the order the wizard asks them. Emptying a step, as tests do with login
  // when the login comes from elsewhere, shifts every later answer forward.
  std::vector<std::string> lines() const {
    std::vector<std::string> all;
    for (const auto* part : {&language, &broker, &login, &telegram, &account, &strategy, &confluences, &stake,
                             &stop_win, &stop_loss, &management, &timeframe, &candles, &confirm})
      all.insert(all.end(), part->begin(), part->end());
    return all;
  }
};

// Answers read in order; nullopt stands for Ctrl+C. Past the last answer the
// input ends.
class ScriptedConsole : public Console {
 public:
  explicit ScriptedConsole(std::vector<std::optional<std::string>> answers) : answers_(std::move(answers)) {}
  std::ostream& out() override { return out_; }
  // Echoes the prompt into the output as a terminal would, and records it so tests can count how
  // many prompts were reached. A nullopt answer throws ConsoleInterrupted, the same exception
  // TerminalConsole throws on Ctrl+C.
  std::optional<std::string> read_line(std::string_view prompt) override {
    out_ << prompt;
    prompts.emplace_back(prompt);
    // Past the last answer it returns nullopt for end of input, which the wizard handles
    // differently from an interrupt.
    if (next_ >= answers_.size()) return std::nullopt;
    auto answer = answers_[next_++];
    if (!answer) throw ConsoleInterrupted{};
    return answer;
  }
  // Records the prompt as hidden and then reads like any other line; PasswordIsReadHidden uses
  // this record to check which prompts took the hidden path.
  std::optional<std::string> read_password(std::string_view prompt) override {
    hidden_prompts.emplace_back(prompt);
    return read_line(prompt);
  }
  // Nothing is pending, since answers come only from the list.
  void discard_pending_input() override {}
  std::string text() const { return out_.str(); }

  std::vector<std::string> prompts;
  std::vector<std::string> hidden_prompts;

 private:
  std::vector<std::optional<std::string>> answers_;
  std::size_t next_ = 0;
  std::ostringstream out_;
};

class SetupWizardTest : public ::testing::Test {
 protected:
  // Each test gets its own folder as working folder, so files the wizard writes by relative name
  // land there. Translations come from the source tree, and the language starts at pt-BR.
  void SetUp() override {
    dir_ = make_temp_folder();
    const char* root = std::getenv("TARVELO_SOURCE_DIR");
    ASSERT_NE(root, nullptr) << "run through ctest";
    I18nManager::set_install_dir(root);
    i18n().set_language("pt-BR");
    // ConfigManager falls back to "config.sample.txt" of the working folder.
    previous_cwd_ = fs::current_path();
    fs::current_path(dir_);
  }
  // Restores the working folder before removing the temporary one; remove_all takes an error_code
  // so that a failed cleanup does not throw from TearDown.
  void TearDown() override {
    fs::current_path(previous_cwd_);
    i18n().set_language("pt-BR");
    I18nManager::set_install_dir("");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path config_path() const { return dir_ / "config.txt"; }

  struct Run {
    bool result = false;
    std::string out;
  };

  // Runs the wizard on piped input. The password must never reach the screen.
  Run run_lines(const std::vector<std::string>& lines, bool final_newline = true, fs::path config = {}) {
    // Joins the answers with line ends. With final_newline false the last answer has none, which
    // checks that an unterminated final line still counts as an answer.
    std::string input;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      input += lines[i];
      if (i + 1 < lines.size() || final_newline) input += "\n";
    }
    std::istringstream in(input);
    std::ostringstream out;
    StreamConsole console(in, out);
    // An empty config path means the fixture's config.txt; FailedSaveEndsWithFalse passes a path
    // inside a folder that does not exist.
    ConfigManager manager((config.empty() ? config_path() : config).string());
    SetupWizardOptions options;
    options.console = &console;
    options.folder = dir_;
    // hook_ is empty unless a test sets it; FailedCredentialsSaveIsAWarning uses it to make the
    // store's file write throw.
    options.credentials_before_write = hook_;
    Run r;
    r.result = SetupWizard(manager, options).interactive_setup();
    r.out = out.str();
    EXPECT_EQ(r.out.find(kPassword), std::string::npos) << "password printed";
    return r;
  }
  Run run(const Script& s) { return run_lines(s.lines()); }

  // Runs the wizard with a ScriptedConsole and records in *interrupted whether ConsoleInterrupted
  // left the wizard. Tests use this to tell the prompts where Ctrl+C cancels inside the wizard
  // from those where it escapes.
  Run run_scripted(ScriptedConsole& console, bool* interrupted) {
    ConfigManager manager(config_path().string());
    SetupWizardOptions options;
    options.console = &console;
    options.folder = dir_;
    Run r;
    *interrupted = false;
    try {
      r.result = SetupWizard(manager, options).interactive_setup();
    } catch (const ConsoleInterrupted&) {
      *interrupted = true;
    }
    r.out = console.text();
    return r;
  }

  // Parses the written config.txt; a missing file reads as empty text, which parses to an empty
  // document.
  ini::Document created() const { return ini::Document::parse(read_text(config_path())); }

  // The login as the trading program's store reads it.
  std::optional<StoredLogin> stored_login(const std::string& broker) {
    // The store's messages go to a discarded stream, so they do not mix with the wizard output
    // under test.
    std::ostringstream quiet;
    CredentialsManagerAutoMigrate store(CredentialsStoreOptions{dir_, &quiet, {}, {}});
    return store.load_credentials(broker);
  }

  // A missing key shows as <missing>, which no expected value equals, so the comparison fails with
  // a readable message.
  static std::string value(const ini::Document& doc, const char* section, const char* key) {
    const ConfigValue* v = doc.find(section, key);
    return v ? v->to_text() : "<missing>";
  }

  fs::path dir_;
  fs::path previous_cwd_;
  CredentialsWriteHook hook_;
};

// Runs the default script with confluences typed in lower case. The run must succeed, and the
// config must hold no comment, e-mail or password. LOGIN must keep only the broker and Telegram
// keys, and the login must be readable from the store.
TEST_F(SetupWizardTest, NewUserGetsConfigWithoutLoginAndLoginInStore) {
  Script s;
  s.confluences = {"rsi, macd"};
  Run r = run(s);
  ASSERT_TRUE(r.result) << r.out;

  // Opening, then the login shown masked.
  I18nManager pt("pt-BR");
  // The opening is printed in Portuguese before a language is chosen, with the other two language
  // options written in their own languages.
  EXPECT_TRUE(r.out.starts_with("\n" + kRule + "\n🤖 " + pt.t("initial_config_title") + "\n" + kRule + "\n" +
                                pt.t("initial_config_description") + "\n\n" + pt.t("language_selection_title") +
                                "\n   " + pt.t("language_option_portuguese") +
                                "\n   2. English (United States)\n   3. Español\n"))
      << r.out;
  // The confirmation line keeps its Portuguese wording and only names the chosen language.
  EXPECT_NE(r.out.find(ASCII_SYMBOLS::SUCCESS + " Idioma selecionado: English\n"), std::string::npos);
  // The texts shown after the language step are compared through t, evaluated after the run, when
  // English is in force.
  EXPECT_NE(r.out.find(SetupWizard::_format_message("📧 " + t("login_config", {{"broker", "iqoption"}}))),
            std::string::npos);
  EXPECT_NE(r.out.find(">> " + t("enter_password") + " "), std::string::npos);
  EXPECT_NE(r.out.find(ASCII_SYMBOLS::SUCCESS + " " + t("config_file_created") + "\n"), std::string::npos);
  // The broker appears upper-cased in this message and in lower case in the config.
  EXPECT_NE(r.out.find(ASCII_SYMBOLS::SUCCESS + " " + t("credentials_encrypted_saved", {{"broker", "IQOPTION"}})),
            std::string::npos);

  std::string file = read_text(config_path());
  // No # anywhere: the created file carries no comments at all.
  EXPECT_EQ(file.find('#'), std::string::npos) << file;
  EXPECT_EQ(file.find(kPassword), std::string::npos);
  EXPECT_EQ(file.find(kEmail), std::string::npos);

  ini::Document doc = created();
  using Keys = std::vector<std::string>;
  // LOGIN holds only these three keys in this order; the e-mail and password go to the store
  // instead.
  EXPECT_EQ(doc.keys("LOGIN"), (Keys{"corretora", "notificar_telegram", "telegram_chat_id"}));
  EXPECT_EQ(value(doc, "LOGIN", "corretora"), "iqoption");
  EXPECT_EQ(value(doc, "LOGIN", "notificar_telegram"), "N");
  EXPECT_EQ(value(doc, "LOGIN", "telegram_chat_id"), "0");

  // AJUSTES must hold exactly these 13 keys in this order. For account 1 with an empty stake the
  // entry is 1, and the stop win and stop loss default to 4 and 10 times that entry.
  const std::vector<std::pair<std::string, std::string>> ajustes{
      {"idioma", "en-US"},         {"conta", "1"},           {"valor_entrada", "1"},
      {"stop_win", "4.0"},         {"stop_loss", "10.0"},    {"tipo", "digital"},
      {"auto", "N"},               {"recarregar_config", "S"}, {"ocultar_valores", "N"},
      {"atualizar_pares", "0"},    {"filtrar_ativos", ""},   {"ignorar_ativos", ""},
      {"filtrar_ttz", "N"}};
  Keys ajustes_keys;
  for (const auto& [k, v] : ajustes) {
    ajustes_keys.push_back(k);
    EXPECT_EQ(value(doc, "AJUSTES", k.c_str()), v) << k;
  }
  EXPECT_EQ(doc.keys("AJUSTES"), ajustes_keys);

  EXPECT_EQ(doc.keys("ESTRATEGIA"), (Keys{"estrategia", "tipo", "timeframe", "qnt_velas", "confluencias"}));
  EXPECT_EQ(value(doc, "ESTRATEGIA", "estrategia"), "39");
  EXPECT_EQ(value(doc, "ESTRATEGIA", "timeframe"), "60");
  EXPECT_EQ(value(doc, "ESTRATEGIA", "qnt_velas"), "100");
  // Confluences typed as "rsi, macd" are stored upper-cased as a list.
  ASSERT_TRUE(doc.find("ESTRATEGIA", "confluencias")->is_list());
  EXPECT_EQ(doc.find("ESTRATEGIA", "confluencias")->items(), (Keys{"RSI", "MACD"}));
  EXPECT_EQ(value(doc, "MARTINGALE", "usar_martingale"), "N");
  EXPECT_EQ(value(doc, "MARTINGALE", "niveis_martingale"), "0");
  EXPECT_EQ(value(doc, "MARTINGALE", "fator_martingale"), "2.0");
  EXPECT_EQ(doc.keys("SOROS"), (Keys{"usar_soros", "niveis_soros"}));
  EXPECT_EQ(value(doc, "SOROS", "niveis_soros"), "1");

  // The login is read back from the store under the lower-case broker name.
  auto login = stored_login("iqoption");
  ASSERT_TRUE(login);
  EXPECT_EQ((*login)["email"], kEmail);
  EXPECT_EQ((*login)["senha"], kPassword);

  // What ConfigManager reads back from the created file.
  ConfigManager reread(config_path().string());
  EXPECT_EQ(reread.get("ESTRATEGIA", "confluencias")->items(), (Keys{"RSI", "MACD"}));
}

// Without a configuration file the manager holds the template: the created
// file keeps its other settings but no login, no comments and only the
// wizard's AJUSTES keys.
TEST_F(SetupWizardTest, ConfigCreatedFromTemplate) {
  const std::string sample =
      "# Tarvelo sample\n[LOGIN]\ncorretora = avalon  # broker\nemail = sample@example.com\n"
      "senha = samplepass\nnotificar_telegram = N\n\n[AJUSTES]\nidioma = pt-BR\nanalise_tendencia = S\n"
      "valor_entrada = 10\n\n[ESTRATEGIA]\nestrategia = 0\nmax_segundo_entrada = 3\n\n[MARTINGALE]\n"
      "usar_martingale = N\nniveis_martingale = 1\nfator_martingale = 2.0\n\n[VELTHAR]\n# note\nx = 1\n";
  write_text(dir_ / "config.sample.txt", sample);
  Script s;
  s.broker = {"1"};
  Run r = run(s);
  ASSERT_TRUE(r.result) << r.out;
  // The template file itself must stay unchanged.
  EXPECT_EQ(read_text(dir_ / "config.sample.txt"), sample);
  std::string file = read_text(config_path());
  EXPECT_EQ(file.find('#'), std::string::npos) << file;
  EXPECT_EQ(file.find("sample@example.com"), std::string::npos) << file;
  EXPECT_EQ(file.find("samplepass"), std::string::npos) << file;

  ini::Document doc = created();
  using Keys = std::vector<std::string>;
  // The template's e-mail and password are dropped from the created config, not copied into it.
  EXPECT_EQ(doc.find("LOGIN", "email"), nullptr);
  EXPECT_EQ(doc.find("LOGIN", "senha"), nullptr);
  EXPECT_EQ(value(doc, "LOGIN", "corretora"), "avalon");
  // The template's analise_tendencia is gone: AJUSTES holds just the wizard's keys, in the
  // wizard's order.
  EXPECT_EQ(doc.keys("AJUSTES"), (Keys{"idioma", "conta", "valor_entrada", "stop_win", "stop_loss", "tipo", "auto",
                                       "recarregar_config", "ocultar_valores", "atualizar_pares", "filtrar_ativos",
                                       "ignorar_ativos", "filtrar_ttz"}));
  EXPECT_EQ(value(doc, "AJUSTES", "idioma"), "en-US");
  // ESTRATEGIA keys the wizard does not set, such as max_segundo_entrada, keep the template's
  // values.
  EXPECT_EQ(value(doc, "ESTRATEGIA", "max_segundo_entrada"), "3");
  EXPECT_EQ(value(doc, "ESTRATEGIA", "estrategia"), "39");
  // An existing MARTINGALE section is left as it was; a missing SOROS is added.
  EXPECT_EQ(value(doc, "MARTINGALE", "niveis_martingale"), "1");
  EXPECT_EQ(value(doc, "SOROS", "usar_soros"), "N");
  // A section the wizard does not know is copied over unchanged.
  EXPECT_EQ(value(doc, "VELTHAR", "x"), "1");
  EXPECT_EQ((*stored_login("avalon"))["email"], kEmail);
}

TEST_F(SetupWizardTest, SummaryShowsTheAnswers) {
  Script s;
  s.broker = {"10"};
  s.telegram = {"y", "12345"};
  s.account = {"3"};
  s.strategy = {"7"};
  s.stake = {"5"};
  s.timeframe = {"3"};
  s.candles = {"250"};
  Run r = run(s);
  ASSERT_TRUE(r.result) << r.out;
  // The stop texts end with a heading's colon: one colon before the value.
  auto label = [](const char* key) {
    std::string text = t(key);
    if (!text.empty() && text.back() == ':') text.pop_back();
    return text;
  };
  EXPECT_EQ(r.out.find("::"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("🎯 STOP WIN (Profit target): 20.0\n"), std::string::npos) << r.out;
  // The whole summary block from rule to rule, followed by the confirm prompt. No confluences are
  // shown as None and are stored as an empty list.
  std::string expected = "\n" + kRule + "\n📋 " + t("configuration_summary") + "\n" + kRule + "\n" +
                         "🏢 " + t("broker") + ": MANGOTRADE\n" +
                         "📧 " + t("email") + ": " + kEmail + "\n" +
                         "💳 " + t("account") + ": TOURNAMENT\n" +
                         "📊 " + t("strategy") + ": 7\n" +
                         "💰 " + t("entry") + ": 5.0\n" +
                         "🎯 " + label("stop_win") + ": 20.0\n" +
                         "🛑 " + label("stop_loss") + ": 50.0\n" +
                         "📈 " + t("timeframe_display", {{"timeframe", "900"}, {"minutes", "15.0"}}) + "\n" +
                         "🕯️ " + t("candles_display", {{"candles", "250"}}) + "\n" +
                         "🔍 " + t("confluences_display", {{"confluences", "None"}}) + "\n" +
                         "🎯 " + t("management") + ": " + t("management_fixed") + "\n" +
                         "📱 Telegram: " + t("telegram_enabled") + "\n" + kRule + "\n" +
                         "\n>> " + t("confirm_configuration") + " ";
  EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
  // Choosing the tournament account prints its own notice with the target symbol.
  EXPECT_NE(r.out.find(ASCII_SYMBOLS::TARGET + " " + t("tournament_account_selected")), std::string::npos);

  ini::Document doc = created();
  EXPECT_EQ(value(doc, "LOGIN", "corretora"), "mangotrade");
  EXPECT_EQ(value(doc, "LOGIN", "notificar_telegram"), "S");
  EXPECT_EQ(value(doc, "LOGIN", "telegram_chat_id"), "12345");
  EXPECT_EQ(value(doc, "AJUSTES", "conta"), "3");
  EXPECT_EQ(value(doc, "ESTRATEGIA", "timeframe"), "900");
  EXPECT_EQ(value(doc, "ESTRATEGIA", "qnt_velas"), "250");
  ASSERT_TRUE(doc.find("ESTRATEGIA", "confluencias")->is_list());
  EXPECT_TRUE(doc.find("ESTRATEGIA", "confluencias")->items().empty());
  EXPECT_TRUE(stored_login("mangotrade"));
}

// Every refused answer names its reason and the same prompt comes again.
TEST_F(SetupWizardTest, RefusedAnswersAreAskedAgain) {
  // Each step lists its refused answers before the accepted one, and the counts below are how many
  // of each error line these refusals must print. For the broker, 01 is refused while 10 is
  // accepted, but strategy 05 is accepted and stored exactly as typed.
  Script s;
  s.language = {"", "0", "4", "2"};
  s.broker = {"", "0", "11", "01", "10"};
  // S turns Telegram on; an empty answer, abc and 1.5 are then refused as chat ids, and the
  // negative -100123 is accepted.
  s.telegram = {"S", "", "abc", "1.5", "-100123"};
  s.account = {"", "4", "3"};
  s.strategy = {"", "x", "0", "91", "05"};
  // FRACTALS is refused by name, the empty item in RSI,,MACD is refused as an empty name, and "ema
  // ,  macd" is accepted as EMA and MACD.
  s.confluences = {"rsi, FRACTALS", "RSI,,MACD", "ema ,  macd"};
  // With account 3 the minimum stake is 2, so the typed 1 is refused. 0% and 101% are out of the
  // percentage range, and the stop win 150% later makes that count three.
  s.stake = {"abc", "0%", "101%", "x%", "1", "3"};
  // Stops must be positive numbers: -1, 0 and later 0.0 are refused as not positive, while abc,
  // inf and nan are refused as bad format.
  s.stop_win = {"-1", "0", "abc", "inf", "150%", "25"};
  s.stop_loss = {"nan", "0.0", "7.5"};
  s.management = {"5", "x", "1"};
  s.timeframe = {"4", "0", "2"};
  // 49 and 501 fall outside the accepted candle range, abc is not a number, and 0200 is accepted
  // and written as 200.
  s.candles = {"49", "501", "abc", "0200"};
  s.confirm = {"maybe", "", "y"};
  Run r = run(s);
  ASSERT_TRUE(r.result) << r.out;

  // Counts every occurrence, overlapping ones included, since each search restarts one byte after
  // the previous hit.
  auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t pos = r.out.find(needle); pos != std::string::npos; pos = r.out.find(needle, pos + 1)) ++n;
    return n;
  };
  // Language refusals come before the language is set: the multilingual text.
  EXPECT_EQ(count("\n>> Escolha o idioma / Choose language / Elige idioma (1-3): "), 4u);
  I18nManager pt("pt-BR");
  EXPECT_EQ(count(err(pt.t("invalid_option_multilang"))), 3u);
  EXPECT_EQ(count(err(t("invalid_option")) + "\n"), 4u + 2u);  // broker and account
  EXPECT_EQ(count(err(t("invalid_number"))), 3u);
  EXPECT_EQ(count(err(t("enter_valid_number")) + "\n"), 2u);
  EXPECT_EQ(count(err(t("strategy_range_error"))), 2u);
  EXPECT_EQ(count(err(t("invalid_confluences", {{"confluences", "FRACTALS"}}))), 1u);
  EXPECT_EQ(count(err(t("invalid_confluences", {{"confluences", ""}})) + "\n"), 1u);
  std::string all_names;
  for (const auto& n : SetupWizard::confluence_names()) all_names += (all_names.empty() ? "" : ", ") + n;
  EXPECT_EQ(count("   " + t("valid_confluences", {{"confluences", all_names}})), 2u);
  EXPECT_EQ(count(err(t("invalid_format"))), 5u);  // stake abc, x%; stop win abc, inf; stop loss nan
  EXPECT_EQ(count(err(t("percentage_range_error"))), 3u);
  EXPECT_EQ(count(err(t("value_must_be_minimum", {{"minimum", "2"}}))), 1u);  // tournament: minimum 2
  EXPECT_EQ(count(err(t("value_must_be_positive"))), 3u);
  EXPECT_EQ(count(err(t("invalid_management_option"))), 2u);
  EXPECT_EQ(count(err(t("invalid_timeframe_option"))), 2u);
  EXPECT_EQ(count(err(t("candles_range_error"))), 2u);
  EXPECT_EQ(count(err(t("enter_valid_number_candles"))), 1u);
  EXPECT_EQ(count(err(t("enter_y_or_n"))), 2u);

  ini::Document doc = created();
  EXPECT_EQ(value(doc, "LOGIN", "corretora"), "mangotrade");
  EXPECT_EQ(value(doc, "LOGIN", "telegram_chat_id"), "-100123");
  EXPECT_EQ(value(doc, "ESTRATEGIA", "estrategia"), "05");
  EXPECT_EQ(doc.find("ESTRATEGIA", "confluencias")->items(), (std::vector<std::string>{"EMA", "MACD"}));
  EXPECT_EQ(value(doc, "AJUSTES", "valor_entrada"), "3.0");
  EXPECT_EQ(value(doc, "AJUSTES", "stop_win"), "25.0");
  EXPECT_EQ(value(doc, "AJUSTES", "stop_loss"), "7.5");
  EXPECT_EQ(value(doc, "ESTRATEGIA", "timeframe"), "300");
  EXPECT_EQ(value(doc, "ESTRATEGIA", "qnt_velas"), "200");
}

TEST_F(SetupWizardTest, StakeAndStopDefaults) {
  struct Case {
    std::string account, stake, stop_win, stop_loss;
    std::string want_stake, want_win, want_loss, default_line;
  };
  const Case cases[] = {
      {"1", "10%", "", "", "10%", "40.0", "100.0", "   %s: 1 (%m: 1)"},
      {"1", "5", "", "", "5.0", "20.0", "50.0", ""},
      {"1", "", "", "", "1", "4.0", "10.0", ""},
      {"3", "", "", "", "2", "8.0", "20.0", "   %s: 2 (%m: 2)"},
      {"1", "2.50", "15%", "7", "2.5", "15%", "7.0", ""},
      {"1", "100%", "0.5", "100%", "100%", "0.5", "100%", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stake);
    // Removes the previous row's config, so every run creates a new file instead of meeting an
    // existing one.
    fs::remove(config_path());
    Script s;
    s.account = {c.account};
    s.stake = {c.stake};
    s.stop_win = {c.stop_win};
    s.stop_loss = {c.stop_loss};
    Run r = run(s);
    ASSERT_TRUE(r.result) << r.out;
    ini::Document doc = created();
    EXPECT_EQ(value(doc, "AJUSTES", "valor_entrada"), c.want_stake);
    EXPECT_EQ(value(doc, "AJUSTES", "stop_win"), c.want_win);
    EXPECT_EQ(value(doc, "AJUSTES", "stop_loss"), c.want_loss);
    // With a percentage stake, the stop prompts state their defaults as multiples of the entry
    // value.
    if (c.stake == "10%") {
      EXPECT_NE(r.out.find("   " + t("default_value") + ": 40.0 (4x " + t("entry_value") + ")\n"), std::string::npos);
      EXPECT_NE(r.out.find("   " + t("default_value") + ": 100.0 (10x " + t("entry_value") + ")\n"),
                std::string::npos);
    }
    if (!c.default_line.empty()) {
      // %s and %m in the row stand for the translated default and minimum labels.
      std::string line = c.default_line;
      line.replace(line.find("%s"), 2, t("default_value"));
      line.replace(line.find("%m"), 2, t("minimum_value"));
      EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << r.out;
    }
  }
}

TEST_F(SetupWizardTest, MoneyManagementChoices) {
  using Section = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    // Management answers from the menu choice on, refused answers included.
    std::vector<std::string> answers;
    // The section that must hold exactly want, in that order; it is empty for the fixed stake,
    // where no section is checked.
    std::string section;
    Section want;
    std::string summary;  // with L/E/W standing for the translated unit words
  };
  // Martingale: Enter gives 2 levels and factor 2.1; levels 0, 13 and x and factors 1.4 and 3.1
  // are refused. Masaniello: Enter gives 10 events, 6 wins and payout 80; 2 and 51 events, 0 wins,
  // 13 wins against 12 events, and payouts 49 and 96 are refused. Soros: Enter gives 3 levels and
  // multiplier 2; levels 1 and 9 and multipliers 1.4 and 5.5 are refused.
  const Case cases[] = {
      {{""}, "", {}, "F"},
      {{"2", "", "", "", "", ""},
       "MARTINGALE",
       {{"usar_martingale", "S"},
        {"niveis_martingale", "2"},
        {"fator_martingale", "2.1"},
        {"inverter_gale", "S"},
        {"somente_recuperacao", "N"},
        {"gale_oposto", "N"}},
       "M (2 L, 2.1x)"},
      {{"2", "0", "13", "x", "3", "1.4", "3.1", "2.5", "maybe", "n", "Y", "s"},
       "MARTINGALE",
       {{"usar_martingale", "S"},
        {"niveis_martingale", "3"},
        {"fator_martingale", "2.5"},
        {"inverter_gale", "N"},
        {"somente_recuperacao", "S"},
        {"gale_oposto", "S"}},
       "M (3 L, 2.5x)"},
      {{"3", "2", "51", "", "", "", ""},
       "MASANIELLO",
       {{"usar_masaniello", "S"},
        {"num_eventos", "10"},
        {"vitorias_esperadas", "6"},
        {"payout_medio", "80"},
        {"reiniciar_ciclos", "N"}},
       "A (10 E, 6 W)"},
      {{"3", "12", "0", "13", "12", "49", "96", "87", "y"},
       "MASANIELLO",
       {{"usar_masaniello", "S"},
        {"num_eventos", "12"},
        {"vitorias_esperadas", "12"},
        {"payout_medio", "87"},
        {"reiniciar_ciclos", "S"}},
       "A (12 E, 12 W)"},
      {{"4", "1", "9", "4", ""},
       "SOROS",
       {{"usar_soros", "S"}, {"niveis_soros", "4"}, {"multiplicador_soros", "2"}},
       "S (4 L, 2x)"},
      {{"4", "", "1.4", "5.5", "1.5"},
       "SOROS",
       {{"usar_soros", "S"}, {"niveis_soros", "3"}, {"multiplicador_soros", "1.5"}},
       "S (3 L, 1.5x)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    fs::remove(config_path());
    Script s;
    s.management = c.answers;
    Run r = run(s);
    ASSERT_TRUE(r.result) << r.out;
    ini::Document doc = created();
    if (!c.section.empty()) {
      std::vector<std::string> keys;
      for (const auto& [k, v] : c.want) {
        keys.push_back(k);
        EXPECT_EQ(value(doc, c.section.c_str(), k.c_str()), v) << k;
      }
      EXPECT_EQ(doc.keys(c.section), keys);
    }
    std::string summary;
    // Expands the summary letters into translated words; any other character is copied as it is.
    for (char ch : c.summary) {
      switch (ch) {
        case 'F': summary += t("management_fixed"); break;
        case 'M': summary += t("management_martingale"); break;
        case 'A': summary += t("management_masaniello"); break;
        case 'S': summary += t("management_soros"); break;
        case 'L': summary += t("levels"); break;
        case 'E': summary += t("events"); break;
        case 'W': summary += t("wins"); break;
        default: summary += ch;
      }
    }
    EXPECT_NE(r.out.find("🎯 " + t("management") + ": " + summary + "\n"), std::string::npos) << r.out;
    // Sections not chosen keep (or get) their "off" defaults.
    if (c.section != "SOROS") {
      EXPECT_EQ(value(doc, "SOROS", "usar_soros"), "N");
    }
    if (c.section != "MARTINGALE") {
      EXPECT_EQ(value(doc, "MARTINGALE", "usar_martingale"), "N");
    }
  }
}

// After each Martingale prompt the wizard prints a line end of its own before the next
// explanation, because piped answers are not echoed into the output.
TEST_F(SetupWizardTest, MartingaleExplanationsAreSeparatedByEmptyLines) {
  Script s;
  s.management = {"2", "", "", "", "", ""};
  Run r = run(s);
  ASSERT_TRUE(r.result);
  std::string expected = "📈 " + t("martingale_config") + "\n" + t("martingale_explanation") + "\n>> " +
                         t("enter_martingale_levels") + " \n" + t("martingale_factor_explanation") + "\n>> " +
                         t("enter_martingale_factor") + " \n" + t("martingale_invert_explanation") + "\n";
  EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
}

// The default of 6 expected wins is capped at the events just chosen, and the
// prompt names the default that Enter gives.
TEST_F(SetupWizardTest, MasanielloDefaultWinsNeverExceedsTheEvents) {
  for (const auto& [events, wins] : std::vector<std::pair<std::string, std::string>>{
           {"3", "3"}, {"5", "5"}, {"6", "6"}, {"50", "6"}}) {
    SCOPED_TRACE(events);
    fs::remove(config_path());
    Script s;
    // Chooses Masaniello with the events under test, then presses Enter for wins, payout and
    // restart.
    s.management = {"3", events, "", "", ""};
    Run r = run(s);
    ASSERT_TRUE(r.result) << r.out;
    EXPECT_NE(r.out.find(">> " + t("enter_masaniello_wins", {{"default", wins}}) + " "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(err(t("masaniello_wins_range_error"))), std::string::npos);
    EXPECT_EQ(value(created(), "MASANIELLO", "vitorias_esperadas"), wins);
  }
}

// The average payout is a range, so a payout with a fraction is taken as typed.
TEST_F(SetupWizardTest, MasanielloPayoutTakesFractions) {
  Script s;
  // 49.9 and 95.01 are refused by range and abc as not a number; 87.5 is then stored as typed, and
  // the last Enter takes the restart default.
  s.management = {"3", "", "", "49.9", "95.01", "abc", "87.5", ""};
  Run r = run(s);
  ASSERT_TRUE(r.result) << r.out;
  EXPECT_EQ(value(created(), "MASANIELLO", "payout_medio"), "87.5");
  const std::string range = err(t("masaniello_payout_range_error"));
  std::size_t refusals = 0;
  for (auto pos = r.out.find(range); pos != std::string::npos; pos = r.out.find(range, pos + 1)) ++refusals;
  EXPECT_EQ(refusals, 2u);
  EXPECT_NE(r.out.find(err(t("enter_valid_number"))), std::string::npos);
}

// Choosing the real account asks for confirmation. N and an empty answer both lead back to the
// account choice, and y accepts, so the warning with its prompt appears three times. The real
// account's minimum stake is 2, so the typed 1 is refused and Enter then stores 2.
TEST_F(SetupWizardTest, RealAccountNeedsConfirmation) {
  Script s;
  s.account = {"2", "N", "2", "", "2", "y"};
  s.stake = {"1", ""};
  Run r = run(s);
  ASSERT_TRUE(r.result) << r.out;
  std::string warning = ASCII_SYMBOLS::WARNING + " " + t("real_account_warning") + "\n>> " +
                        t("confirm_real_account") + " ";
  std::size_t n = 0;
  for (auto pos = r.out.find(warning); pos != std::string::npos; pos = r.out.find(warning, pos + 1)) ++n;
  EXPECT_EQ(n, 3u);
  EXPECT_NE(r.out.find(err(t("value_must_be_minimum", {{"minimum", "2"}}))), std::string::npos);
  EXPECT_NE(r.out.find("💳 " + t("account") + ": REAL\n"), std::string::npos);
  ini::Document doc = created();
  EXPECT_EQ(value(doc, "AJUSTES", "conta"), "2");
  EXPECT_EQ(value(doc, "AJUSTES", "valor_entrada"), "2");
}

// Choosing Spanish switches the process language at once: the next prompt is already in Spanish
// and stays so after the run. The language is then reset and the config removed, so the second run
// starts like the first.
TEST_F(SetupWizardTest, LanguageIsAppliedAtOnce) {
  Script s;
  s.language = {"3"};
  Run r = run(s);
  ASSERT_TRUE(r.result);
  // The wizard left the process in Spanish.
  EXPECT_EQ(i18n().language(), "es-ES");
  EXPECT_NE(r.out.find(ASCII_SYMBOLS::SUCCESS + " Idioma selecionado: Español\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n>> " + t("choose_broker") + " "), std::string::npos);
  EXPECT_EQ(value(created(), "AJUSTES", "idioma"), "es-ES");

  i18n().set_language("pt-BR");
  fs::remove(config_path());
  s.language = {"1"};
  r = run(s);
  ASSERT_TRUE(r.result);
  EXPECT_NE(r.out.find("Idioma selecionado: Português\n"), std::string::npos);
  EXPECT_EQ(value(created(), "AJUSTES", "idioma"), "pt-BR");
}

// Ten brokers are numbered from 1 in this order, upper-cased; answer 8 selects polarium, which is
// stored in lower case.
TEST_F(SetupWizardTest, BrokerListShowsTenBrokers) {
  Script s;
  s.broker = {"8"};
  Run r = run(s);
  ASSERT_TRUE(r.result);
  std::string list = "📋 " + t("available_brokers") + "\n";
  const char* upper[] = {"AVALON", "BROKER10", "EXNOVA",   "IQOPTION",    "CASATRADE",
                         "CAPITALBEAR", "BULLEX", "POLARIUM", "OPTGOBROKER", "MANGOTRADE"};
  for (int i = 0; i < 10; ++i) list += "   " + std::to_string(i + 1) + ". " + upper[i] + "\n";
  EXPECT_NE(r.out.find(list), std::string::npos) << r.out;
  EXPECT_EQ(value(created(), "LOGIN", "corretora"), "polarium");
  EXPECT_TRUE(stored_login("polarium"));
}

// An existing config that has a login is left byte for byte as it was. The login prompts are
// skipped, and the e-mail is shown with the password masked as one asterisk per character. The
// login is stored under the broker chosen in the script (4, iqoption), not the file's exnova.
TEST_F(SetupWizardTest, ExistingConfigIsLeftAloneAndItsLoginStored) {
  const std::string original =
      "# my settings\n[LOGIN]\ncorretora = exnova\nemail = me@example.com\nsenha = " + std::string(kPassword) +
      "  # keep\n\n[AJUSTES]\nconta = 2\nanalise = S\n";
  write_text(config_path(), original);
  Script s;
  s.login = {};  // not asked
  s.management = {"4", "", ""};
  Run r = run(s);
  ASSERT_TRUE(r.result) << r.out;
  EXPECT_EQ(read_text(config_path()), original);
  EXPECT_NE(r.out.find(SetupWizard::_format_message("📧 " + t("credentials_found_in_config")) + "\n" +
                       ASCII_SYMBOLS::SUCCESS + " " + t("email") + ": me@example.com\n" + ASCII_SYMBOLS::SUCCESS +
                       " " + t("password") + ": " + std::string(std::string(kPassword).size(), '*') + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(ASCII_SYMBOLS::INFO + " " + t("config_file_exists_not_modified")), std::string::npos);
  EXPECT_EQ(r.out.find(t("config_file_created")), std::string::npos);
  auto login = stored_login("iqoption");
  ASSERT_TRUE(login);
  EXPECT_EQ((*login)["email"], "me@example.com");
  EXPECT_EQ((*login)["senha"], kPassword);
}

// An empty e-mail counts as no login, so the wizard asks for one; the file still stays untouched.
TEST_F(SetupWizardTest, ExistingConfigWithoutLoginAsksForIt) {
  const std::string original = "[LOGIN]\ncorretora = exnova\nemail = \nsenha = x\n";
  write_text(config_path(), original);
  Run r = run(Script{});
  ASSERT_TRUE(r.result) << r.out;
  EXPECT_EQ(read_text(config_path()), original);
  EXPECT_NE(r.out.find(">> " + t("enter_email") + " "), std::string::npos);
  EXPECT_EQ((*stored_login("iqoption"))["senha"], kPassword);
}

// A login already in the store is neither asked for nor written again: the store file keeps its
// bytes, and the created config has no login keys.
TEST_F(SetupWizardTest, LoginFromStoreIsNotAskedNorStoredAgain) {
  {
    std::ostringstream quiet;
    CredentialsManagerAutoMigrate store(CredentialsStoreOptions{dir_, &quiet, {}, {}});
    ASSERT_TRUE(store.save_credentials("iqoption", kEmail, kPassword));
  }
  const fs::path file = dir_ / "credentials_iqoption.json";
  const std::string before = read_text(file);
  Script s;
  s.login = {};
  Run r = run(s);
  ASSERT_TRUE(r.result) << r.out;
  EXPECT_EQ(r.out.find(">> " + t("enter_email")), std::string::npos);
  EXPECT_NE(r.out.find(SetupWizard::_format_message(
                "📧 " + t("credentials_loaded_from_file", {{"broker", "IQOPTION"}}))),
            std::string::npos);
  EXPECT_NE(r.out.find(ASCII_SYMBOLS::INFO + " " + t("config_created_without_credentials")), std::string::npos);
  EXPECT_NE(r.out.find(ASCII_SYMBOLS::INFO + " " + t("credentials_already_encrypted", {{"broker", "iqoption"}})),
            std::string::npos);
  EXPECT_EQ(read_text(file), before);
  ini::Document doc = created();
  EXPECT_EQ(doc.find("LOGIN", "email"), nullptr);
  EXPECT_EQ(doc.find("LOGIN", "senha"), nullptr);
}

// A store file that cannot be parsed counts as no login, so the wizard asks for one and the new
// login can then be read back from the store.
TEST_F(SetupWizardTest, UnreadableStoreFileFallsBackToAsking) {
  {
    std::ostringstream quiet;
    LegacyCredentialsManager store(CredentialsStoreOptions{dir_, &quiet, {}, {}});
  }
  write_text(dir_ / "credentials_iqoption.json", "{broken");
  Run r = run(Script{});
  ASSERT_TRUE(r.result) << r.out;
  EXPECT_NE(r.out.find(">> " + t("enter_email")), std::string::npos);
  EXPECT_EQ((*stored_login("iqoption"))["email"], kEmail);
}

// Declining the summary, after one refused answer, cancels: the result is false and neither the
// config nor the store file is written.
TEST_F(SetupWizardTest, NoAtConfirmationSavesNothing) {
  Script s;
  s.management = {"2", "", "", "", "", ""};
  s.confirm = {"x", "n"};
  Run r = run(s);
  EXPECT_FALSE(r.result);
  EXPECT_NE(r.out.find(err(t("configuration_cancelled"))), std::string::npos);
  EXPECT_FALSE(fs::exists(config_path()));
  EXPECT_FALSE(fs::exists(dir_ / "credentials_iqoption.json"));
}

// For each prefix of the answers, input that ends there must cancel with the cancelled message as
// the last output and write nothing. Before the first answer no language has been chosen, so the
// message is the multilingual one.
TEST_F(SetupWizardTest, EndOfInputAtEveryPromptCancels) {
  Script s;
  s.management = {"3", "", "", "", ""};
  s.account = {"2", "Y"};
  s.telegram = {"S", "1"};
  const auto lines = s.lines();
  for (std::size_t n = 0; n < lines.size(); ++n) {
    SCOPED_TRACE(n);
    // Reset on every pass, because an earlier prefix may have switched the process to English.
    i18n().set_language("pt-BR");
    // The first n answers; n runs from none up to one short of the full script.
    std::vector<std::string> head(lines.begin(), lines.begin() + static_cast<long>(n));
    Run r = run_lines(head, true);
    EXPECT_FALSE(r.result);
    const char* key = n == 0 ? "config_cancelled_multilang" : "config_cancelled";
    EXPECT_TRUE(r.out.ends_with("\n" + err(t(key)) + "\n")) << r.out.substr(r.out.size() > 300 ? r.out.size() - 300 : 0);
    EXPECT_FALSE(fs::exists(config_path()));
    EXPECT_FALSE(fs::exists(dir_ / "credentials_iqoption.json"));
  }
  // A last line without its line end is still an answer.
  Run r = run_lines(lines, false);
  EXPECT_TRUE(r.result) << r.out;
}

// Puts Ctrl+C at each prompt in turn. Whether the wizard catches it and cancels or lets it escape,
// no prompt after the interrupted one may be shown and no config may be written.
TEST_F(SetupWizardTest, InterruptCancelsOnlyAtSomePrompts) {
  // Answers of a run with a real account and Martingale (index: prompt).
  const std::vector<std::string> answers{
      "2",         // 0 language
      "4",         // 1 broker
      kEmail,      // 2 e-mail
      kPassword,   // 3 password
      "S",         // 4 Telegram
      "77",        // 5 chat id
      "2",         // 6 account
      "Y",         // 7 real account confirmation
      "39",        // 8 strategy
      "",          // 9 confluences
      "",          // 10 stake
      "",          // 11 stop win
      "",          // 12 stop loss
      "2",         // 13 management
      "",          // 14 martingale levels
      "",          // 15 factor
      "",          // 16 invert
      "",          // 17 recovery
      "",          // 18 opposite
      "",          // 19 timeframe
      "",          // 20 candles
      "Y",         // 21 confirmation
  };
  // Prompts where the wizard catches the interrupt and cancels with its message. At the others
  // (e-mail, password, Telegram, chat id, strategy, stake, stops, candles and final confirmation),
  // ConsoleInterrupted leaves interactive_setup.
  const std::set<std::size_t> cancels{0, 1, 6, 7, 9, 13, 14, 15, 16, 17, 18, 19};
  for (std::size_t k = 0; k < answers.size(); ++k) {
    SCOPED_TRACE(k);
    i18n().set_language("pt-BR");
    std::vector<std::optional<std::string>> script(answers.begin(), answers.end());
    script[k] = std::nullopt;
    ScriptedConsole console(script);
    bool interrupted = false;
    Run r = run_scripted(console, &interrupted);
    // Exactly k+1 prompts: the interrupted one is the last one shown.
    EXPECT_EQ(console.prompts.size(), k + 1);
    if (cancels.count(k)) {
      EXPECT_FALSE(interrupted);
      EXPECT_FALSE(r.result);
      const char* key = k == 0 ? "config_cancelled_multilang" : "config_cancelled";
      EXPECT_TRUE(r.out.ends_with("\n" + err(t(key)) + "\n")) << r.out;
    } else {
      EXPECT_TRUE(interrupted);
    }
    EXPECT_FALSE(fs::exists(config_path()));
  }
}

// Only the password prompt goes through read_password, exactly once, with the ">> " prefix.
TEST_F(SetupWizardTest, PasswordIsReadHidden) {
  auto lines = Script{}.lines();
  ScriptedConsole console(std::vector<std::optional<std::string>>(lines.begin(), lines.end()));
  bool interrupted = false;
  Run r = run_scripted(console, &interrupted);
  ASSERT_TRUE(r.result);
  ASSERT_EQ(console.hidden_prompts.size(), 1u);
  EXPECT_EQ(console.hidden_prompts[0], ">> " + t("enter_password") + " ");
  EXPECT_EQ(r.out.find(kPassword), std::string::npos);
}

// A config path in a folder that does not exist makes the save fail. The result is false, an error
// line is printed, and the login is not stored either.
TEST_F(SetupWizardTest, FailedSaveEndsWithFalse) {
  Run r = run_lines(Script{}.lines(), true, dir_ / "missing" / "config.txt");
  EXPECT_FALSE(r.result);
  EXPECT_NE(r.out.find(err(t("error_saving_config"))), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "credentials_iqoption.json"));
}

// The hook throws at the store's file write step. The run still succeeds with a warning, the
// config is written, and no store file remains.
TEST_F(SetupWizardTest, FailedCredentialsSaveIsAWarning) {
  hook_ = [](CredentialsWriteStep step, const std::string&) {
    if (step == CredentialsWriteStep::WriteFile) throw std::runtime_error("disk full");
  };
  Run r = run(Script{});
  EXPECT_TRUE(r.result);
  EXPECT_NE(r.out.find(ASCII_SYMBOLS::WARNING + " " + t("warning_could_not_save_credentials")), std::string::npos);
  EXPECT_TRUE(fs::exists(config_path()));
  EXPECT_FALSE(fs::exists(dir_ / "credentials_iqoption.json"));
}

// Calls the step that applies the answers directly. LOGIN keeps only the broker, lowered, and the
// Telegram keys, and AJUSTES is replaced, so analise goes. An existing SOROS is kept, a missing
// MARTINGALE is added with its off values, and neither the new nor the old login reaches the text.
TEST_F(SetupWizardTest, UpdateConfigDropsLoginAndReplacesAjustes) {
  write_text(config_path(),
             "[LOGIN]\nemail = a@b.c\nsenha = secret\ncorretora = AVALON\n[AJUSTES]\nanalise = S\nconta = 3\n"
             "[SOROS]\nusar_soros = S\nniveis_soros = 5\n");
  ConfigManager manager(config_path().string());
  SetupWizard wizard(manager, {nullptr, dir_, {}});
  wizard._update_config_from_interactive("es-ES", "Bullex", "x@y.z", "pw", "S", "42", "2", "12", "3.0", "12.0",
                                         "30.0", "300", "80", {"RSI"});
  const ini::Document& doc = manager.config();
  using Keys = std::vector<std::string>;
  EXPECT_EQ(doc.keys("LOGIN"), (Keys{"corretora", "notificar_telegram", "telegram_chat_id"}));
  EXPECT_EQ(value(doc, "LOGIN", "corretora"), "bullex");
  EXPECT_EQ(doc.find("AJUSTES", "analise"), nullptr);
  EXPECT_EQ(value(doc, "AJUSTES", "conta"), "2");
  EXPECT_EQ(value(doc, "AJUSTES", "stop_loss"), "30.0");
  EXPECT_EQ(doc.find("ESTRATEGIA", "confluencias")->items(), Keys{"RSI"});
  EXPECT_EQ(value(doc, "SOROS", "niveis_soros"), "5");
  EXPECT_EQ(value(doc, "MARTINGALE", "niveis_martingale"), "0");
  std::string text = doc.write();
  EXPECT_EQ(text.find("x@y.z"), std::string::npos);
  EXPECT_EQ(text.find("pw"), std::string::npos);
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

// _show_strategies_list reads estrategias.txt from the folder. Lines of the form "number - name"
// are listed trimmed, and CRLF is accepted. Comments, blank lines, lines without a dash and "5
// -tight" are skipped. With no usable line, no file, or bytes that are not valid UTF-8, the range
// 1-90 is shown instead.
TEST_F(SetupWizardTest, StrategiesList) {
  auto listed = [&] {
    std::istringstream in;
    std::ostringstream out;
    StreamConsole console(in, out);
    ConfigManager manager(config_path().string());
    SetupWizard(manager, {&console, dir_, {}})._show_strategies_list();
    return out.str();
  };
  const std::string fallback = "   " + t("strategies_available") + ": 1-90\n";
  EXPECT_EQ(listed(), fallback);

  write_text(dir_ / "estrategias.txt",
             "# list\n\n  1 - MHI  \nno dash here\n#2 - hidden\r\n39 - Winner Strategy\r\n5 -tight\n");
  EXPECT_EQ(listed(), "   " + t("strategies_available") + "\n   1 - MHI\n   39 - Winner Strategy\n");

  write_text(dir_ / "estrategias.txt", "# only comments\nnothing\n");
  EXPECT_EQ(listed(), fallback);

  write_text(dir_ / "estrategias.txt", "1 - Caf\xe9\n");
  EXPECT_EQ(listed(), fallback);
}

// _format_message replaces known emoji, with or without a variation selector, by ASCII_SYMBOLS
// text and leaves unknown emoji as they are; two different emoji can map to the same MONEY symbol.
TEST(SetupWizardFormat, EmojiBecomeConsoleSymbols) {
  EXPECT_EQ(SetupWizard::_format_message("📧 a ✅ b ⚠️ c 🕯️ d 🏢"),
            ASCII_SYMBOLS::MESSAGE + " a " + ASCII_SYMBOLS::SUCCESS + " b " + ASCII_SYMBOLS::WARNING + " c " +
                ASCII_SYMBOLS::CANDLES + " d " + ASCII_SYMBOLS::BROKER);
  EXPECT_EQ(SetupWizard::_format_message("💳💰 ℹ️🏆📱📱"), ASCII_SYMBOLS::MONEY + ASCII_SYMBOLS::MONEY + " " +
                                                             ASCII_SYMBOLS::INFO + ASCII_SYMBOLS::TARGET +
                                                             ASCII_SYMBOLS::TELEGRAM + ASCII_SYMBOLS::TELEGRAM);
  EXPECT_EQ(SetupWizard::_format_message("no emoji 🎲"), "no emoji 🎲");
}

// --- console input ---------------------------------------------------------

TEST(StreamConsoleTest, LinesAndEndOfInput) {
  // StreamConsole strips only CR and LF and keeps other spaces. It writes each prompt, returns a
  // final line that has no line end, and then returns nullopt on every later read.
  std::istringstream in("one\r\n  two \nlast");
  std::ostringstream out;
  StreamConsole console(in, out);
  EXPECT_EQ(console.read_line("a: "), "one");
  EXPECT_EQ(console.read_password("b: "), "  two ");
  EXPECT_EQ(console.read_line("c: "), "last");
  EXPECT_EQ(console.read_line("d: "), std::nullopt);
  EXPECT_EQ(console.read_line("e: "), std::nullopt);
  EXPECT_EQ(out.str(), "a: b: c: d: e: ");
}

// Owns both ends of a pipe and closes the ones still open; close_write marks its end as closed so
// the destructor skips it.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  // An ASSERT inside a void member only returns from write; the failure is recorded, but the
  // calling test goes on.
  void write(const std::string& s) { ASSERT_EQ(::write(fds[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void close_write() {
    ::close(fds[1]);
    fds[1] = -1;
  }
};

// A pipe is not a terminal, so read_password reads like read_line. Each call takes one line, CRLF
// included, and after the unterminated last line the console reports end of input.
TEST(TerminalConsoleTest, ReadsOneLineAtATimeFromADescriptor) {
  Pipe p;
  p.write("first\nsecond\r\nrest");
  p.close_write();
  std::ostringstream out;
  TerminalConsole console(p.fds[0], out);
  EXPECT_FALSE(console.is_terminal());
  EXPECT_EQ(console.read_line("> "), "first");
  EXPECT_EQ(console.read_password("pw: "), "second");  // not a terminal: read plainly
  EXPECT_EQ(console.read_line("> "), "rest");
  EXPECT_EQ(console.read_line("> "), std::nullopt);
  EXPECT_EQ(out.str(), "> pw: > > ");
}

// Opens a pseudo-terminal pair and reads a password on the slave side from another thread. The
// test checks the value read, the line end printed after the prompt, that echo is on again
// afterwards, and that nothing read back on the master holds the password.
TEST(TerminalConsoleTest, PasswordIsNotEchoedOnATerminal) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  ASSERT_TRUE(before.c_lflag & ECHO);

  std::ostringstream out;
  TerminalConsole console(slave, out);
  EXPECT_TRUE(console.is_terminal());
  std::optional<std::string> got;
  // The read blocks until the master writes, so it runs on a thread of its own.
  std::thread reader([&] { got = console.read_password("pw: "); });
  // Type only once echo is off, as a user would after the prompt.
  for (int i = 0; i < 500; ++i) {
    // Polls up to 500 times at 5 ms, about 2.5 seconds, and types anyway once the loop runs out.
    termios now{};
    ::tcgetattr(slave, &now);
    if (!(now.c_lflag & ECHO)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string typed = "hunter2\n";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  reader.join();
  EXPECT_EQ(got, "hunter2");
  // The line end after the prompt is printed by the console itself, since the hidden input was not
  // echoed.
  EXPECT_EQ(out.str(), "pw: \n");

  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_TRUE(after.c_lflag & ECHO) << "echo not restored";

  // Whatever the terminal sent back holds no echo of the password.
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  char buf[256];
  // The master was set to non-blocking, so this read returns at once with whatever the terminal
  // has sent back instead of waiting.
  ssize_t n = ::read(master, buf, sizeof buf);
  std::string echoed = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  EXPECT_EQ(echoed.find("hunter2"), std::string::npos);

  // A line read normally is echoed again.
  const std::string line = "visible\n";
  // A normal read after the password must still work once echo is restored.
  std::thread reader2([&] { got = console.read_line("> "); });
  ASSERT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  reader2.join();
  EXPECT_EQ(got, "visible");
  ::close(slave);
  ::close(master);
}

// Does nothing; it serves as a marker for telling whether the read has put its own SIGINT handler
// in place.
extern "C" void ignore_signal(int) {}

// Installs ignore_signal for SIGINT and reads from a pipe that never gets data. Another thread
// sends SIGINT to the reading thread once the handler is no longer ignore_signal. The read must
// throw ConsoleInterrupted and put ignore_signal back, and the test then restores its own previous
// handler.
TEST(TerminalConsoleTest, CtrlCInterruptsAWaitingRead) {
  // A handler of our own, so that a stray SIGINT never ends the test program.
  struct sigaction mine {}, previous {};
  mine.sa_handler = ignore_signal;
  sigemptyset(&mine.sa_mask);
  ASSERT_EQ(::sigaction(SIGINT, &mine, &previous), 0);

  Pipe p;
  std::ostringstream out;
  TerminalConsole console(p.fds[0], out);
  // The read runs on this thread, so the signal is aimed at it with pthread_kill rather than at
  // the whole process.
  const pthread_t waiting = ::pthread_self();
  std::atomic<bool> done{false};
  std::thread sender([&] {
    // Interrupt only once the read has put its own handler in place.
    while (!done) {
      struct sigaction now {};
      ::sigaction(SIGINT, nullptr, &now);
      if (now.sa_handler != ignore_signal) {
        ::pthread_kill(waiting, SIGINT);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  bool interrupted = false;
  try {
    console.read_line("> ");
  } catch (const ConsoleInterrupted&) {
    interrupted = true;
  }
  done = true;
  sender.join();
  EXPECT_TRUE(interrupted);

  struct sigaction after {};
  ::sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, ignore_signal) << "previous SIGINT handling not restored";
  ::sigaction(SIGINT, &previous, nullptr);
}

// The wizard's own program, as a new user starts it: in the working folder,
// answers typed (here piped) on standard input.
struct ProgramCase {
  const char* name;
  std::vector<std::string> answers;  // every line of input
  // Exit status the program must end with.
  int status;
  // Whether config.txt must exist after the run.
  bool config_created;
};

// Parameterised over ProgramCase; it reuses the wizard fixture's temporary folder as the program's
// working folder.
class SetupProgram : public SetupWizardTest, public ::testing::WithParamInterface<ProgramCase> {
 protected:
  // Runs the built program in dir_ with `input` on standard input; (status, output).
  std::pair<int, std::string> run_program(const std::string& input) {
    const char* bin = std::getenv("TARVELO_BINARY_DIR");
    // Without TARVELO_BINARY_DIR the status is -1, which fails the status expectation and carries
    // the reason as output.
    if (!bin) return {-1, "TARVELO_BINARY_DIR not set"};
    const fs::path program = fs::path(bin) / "tarvelo_setup";
    // The input is written to a file that the child opens as standard input; standard output and
    // standard error share one output file.
    write_text(dir_ / ".stdin", input);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int in = ::open((dir_ / ".stdin").c_str(), O_RDONLY);
      const int out = ::open((dir_ / ".stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Any failure to redirect or to exec ends the child with status 127 through _exit, which
      // skips the exit handlers and stream buffers inherited from the test process.
      if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(127);
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int wstatus = 0;
    // A child that did not exit normally, for example one killed by a signal, is reported as -1.
    if (pid < 0 || ::waitpid(pid, &wstatus, 0) != pid || !WIFEXITED(wstatus)) return {-1, "did not exit"};
    std::string text = read_text(dir_ / ".stdout");
    fs::remove(dir_ / ".stdin");
    fs::remove(dir_ / ".stdout");
    return {WEXITSTATUS(wstatus), text};
  }
};

// confirmed must exit with 0 and leave the config and the stored login; declined and no_input must
// exit with 1 and leave neither. Every run shows the wizard's opening and never the password.
TEST_P(SetupProgram, RunsTheWizardInItsWorkingFolder) {
  const ProgramCase& c = GetParam();
  std::string input;
  for (const auto& line : c.answers) input += line + "\n";
  const auto [status, out] = run_program(input);

  EXPECT_EQ(status, c.status) << out;
  EXPECT_NE(out.find("🤖 "), std::string::npos) << out;  // the wizard's opening
  EXPECT_EQ(out.find(kPassword), std::string::npos) << "password printed";
  EXPECT_EQ(fs::exists(config_path()), c.config_created) << out;
  if (c.config_created) {
    const ini::Document doc = created();
    EXPECT_EQ(value(doc, "LOGIN", "corretora"), "iqoption");
    EXPECT_EQ(value(doc, "AJUSTES", "idioma"), "en-US");
    EXPECT_EQ(value(doc, "ESTRATEGIA", "estrategia"), "39");
    EXPECT_EQ(read_text(config_path()).find(kPassword), std::string::npos);
    auto login = stored_login("iqoption");
    ASSERT_TRUE(login) << out;
    EXPECT_EQ((*login)["senha"], kPassword);
    // Texts after the language step come from the English translations
    // installed beside the program.
    I18nManager en("en-US");
    EXPECT_NE(out.find(en.t("config_file_created")), std::string::npos) << out;
  } else {
    EXPECT_FALSE(stored_login("iqoption")) << out;
  }
}

// The default script with only the final confirmation answer replaced.
std::vector<std::string> with_confirmation(const std::string& answer) {
  Script s;
  s.confirm = {answer};
  return s.lines();
}

// The wizard's login is the trading program's: a password its store cannot
// hold is refused at the prompt with the reason, and the program's first run
// reads the stored login as it is, without a key migration on the console.
TEST_F(SetupWizardTest, TheProgramReadsTheLoginTheWizardAccepted) {
  const char* bin = std::getenv("TARVELO_BINARY_DIR");
  ASSERT_NE(bin, nullptr);
  // (status, standard output, standard error) of a built program run in dir_.
  auto run_built = [&](const char* name, const std::vector<std::string>& args, const std::string& input) {
    // Same fork and redirect as run_program, but standard error gets its own file, and argv is
    // built NUL-terminated from storage, whose strings outlive the execv call.
    const fs::path program = fs::path(bin) / name;
    write_text(dir_ / ".stdin", input);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int in = ::open((dir_ / ".stdin").c_str(), O_RDONLY);
      const int out = ::open((dir_ / ".stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int error = ::open((dir_ / ".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0 || error < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(error, 2) < 0)
        ::_exit(127);
      std::vector<std::string> storage{program.string()};
      storage.insert(storage.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : storage) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    int wstatus = 0;
    const bool exited = pid > 0 && ::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus);
    std::tuple<int, std::string, std::string> r{exited ? WEXITSTATUS(wstatus) : -1, read_text(dir_ / ".stdout"),
                                                read_text(dir_ / ".stderr")};
    for (const char* f : {".stdin", ".stdout", ".stderr"}) fs::remove(dir_ / f);
    return r;
  };

  Script s;
  // abc is refused as too short, and the password typed next is accepted.
  s.login = {kEmail, "abc", kPassword};
  std::string input;
  for (const auto& line : s.lines()) input += line + "\n";
  const auto [status, out, error] = run_built("tarvelo_setup", {}, input);
  EXPECT_EQ(status, 0) << out << error;
  EXPECT_NE(out.find(err("Senha muito curta (mínimo 4 caracteres)")), std::string::npos) << out;
  EXPECT_EQ(out.find(kPassword), std::string::npos);
  // The setup program must print no INFO log line on standard error.
  EXPECT_EQ(error.find("INFO:"), std::string::npos) << error;

  // The credentials menu of the trading program: list, then leave.
  const auto [status2, out2, error2] = run_built("tarvelo", {"--credentials"}, "1\n0\n");
  EXPECT_EQ(status2, 0) << out2 << error2;
  EXPECT_NE(out2.find("IQOPTION"), std::string::npos) << out2;
  // The trading program must read the stored login without any crypto_manager log line, and
  // neither of its outputs may contain danificada.
  EXPECT_EQ(error2.find("INFO:crypto_manager:"), std::string::npos) << error2;
  EXPECT_EQ((out2 + error2).find("danificada"), std::string::npos) << out2 << error2;
  auto login = stored_login("iqoption");
  ASSERT_TRUE(login);
  EXPECT_EQ((*login)["email"], kEmail);
  EXPECT_EQ((*login)["senha"], kPassword);
}

// Each case is named by its name field, so the tests show up as confirmed, declined and no_input.
INSTANTIATE_TEST_SUITE_P(
    Program, SetupProgram,
    ::testing::Values(ProgramCase{"confirmed", with_confirmation("Y"), 0, true},
                      ProgramCase{"declined", with_confirmation("N"), 1, false},
                      ProgramCase{"no_input", {}, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvelo
