/*
 * Exercises the start-up parameter dialogue, the console input helpers, the post-connection value
 * prompts and the risk-management menu, each against a real configuration file in a temporary
 * folder and scripted answers. Harness writes the ini text, loads it with ConfigManager, builds a
 * credentials store in a subfolder and a TradingParametersStore, and builds a ParameterDialogue on
 * demand from these, a strategy list and a sink that collects emitted lines. Results are read from
 * the parameter snapshot, the DialogueBotFields that the dialogue fills, and the file as a fresh
 * ConfigManager rereads it. Running out of answers ends in InputCancelled or a false result, which
 * shows where reading stopped.
 */
#include "bot/console/parameter_dialogue.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bot/console/risk_menu.hpp"
#include "bot/money/masaniello.hpp"
#include "bot/parameters/trading_parameters.hpp"
#include "foundation/config_manager.hpp"
#include "foundation/console_input.hpp"
#include "foundation/credentials.hpp"
#include "foundation/i18n.hpp"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;

// Drops ANSI sequences of ESC '[', parameter bytes and one final byte in '@'..'~'. For example,
// "\x1b[1mX" becomes "X", and an ESC not followed by '[' is kept.
std::string strip_ansi(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      i += 2;
      while (i < s.size() && !(s[i] >= '@' && s[i] <= '~')) ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

// Counts non-overlapping matches, because each search resumes after the previous match.
int count(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + needle.size()))
    ++n;
  return n;
}

std::string read_file(const fs::path& p) {
  // Binary mode, so the comparison sees exactly the bytes that were written, line endings
  // included.
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The store's lines through the process translation table.
std::string translate(std::string_view key, std::string_view name, std::string_view value) {
  // A key without a placeholder is looked up alone; otherwise its single value is substituted.
  if (name.empty()) return t(key);
  return t(key, {{name, value}});
}

// A mkdtemp-made folder that holds one test's configuration file and store, removed together with
// its contents on destruction.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tarvelo-dialogue-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// An automatic run with everything configured: no prompt at all.
constexpr const char* kComplete =
    "[LOGIN]\n"
    "corretora = exnova\n"
    "email = user@example.com\n"
    "senha = s3cret-pass\n"
    "[AJUSTES]\n"
    "auto = S\n"
    "conta = 2\n"
    "[ESTRATEGIA]\n"
    "estrategia = 7\n"
    "[MARTINGALE]\n"
    "usar_martingale = S\n"
    "niveis_martingale = 3\n";

// The same in manual mode, with the management already configured.
constexpr const char* kManual =
    "[LOGIN]\n"
    "corretora = exnova\n"
    "email = user@example.com\n"
    "senha = s3cret-pass\n"
    "[AJUSTES]\n"
    "auto = N\n"
    "conta = 2\n"
    "[ESTRATEGIA]\n"
    "estrategia = 7\n"
    "[MARTINGALE]\n"
    "usar_martingale = S\n"
    "niveis_martingale = 3\n";

std::string replace(std::string text, const std::string& from, const std::string& to) {
  // Replaces only the first match and returns the text unchanged when there is none. For example,
  // replace(kComplete, "auto = S", "auto = N") turns the complete automatic run into a manual one.
  auto pos = text.find(from);
  if (pos != std::string::npos) text.replace(pos, from.size(), to);
  return text;
}

// A cloud configuration source: keys from a map, the robot's account type.
class FakeCloudSource : public ConfigSource {
 public:
  std::map<std::pair<std::string, std::string>, std::string> values;
  std::string account = "PRACTICE";

  std::optional<ConfigValue> get(std::string_view section, std::string_view key,
                                 std::optional<ConfigValue> default_value) const override {
    auto it = values.find({std::string(section), std::string(key)});
    if (it == values.end()) return default_value;
    return ConfigValue(it->second);
  }
  BrokerConfig get_broker_config() const override {
    // Keeps the base class's broker config and overrides only the account with the robot's stored
    // spelling.
    BrokerConfig c = ConfigSource::get_broker_config();
    c.conta = account;
    return c;
  }
  void reload_config() override {}
  bool is_config_missing() const override { return false; }
  std::string config_file() const override { return "cloud"; }
};

// A dialogue's collaborators, all owned here, so that each test can inspect them after the run.
struct Harness {
  TempDir dir;
  fs::path config_path;
  std::unique_ptr<ConfigManager> config;
  std::ostringstream store_out;
  std::unique_ptr<CredentialsManagerAutoMigrate> store;
  TradingParametersStore params;
  DialogueBotFields bot;
  std::istringstream in;
  std::ostringstream out;
  StreamConsole console{in, out};
  std::vector<std::string> emitted;
  // 91 and 92 sit above the listed range; the strategy tests show they are left off the printed
  // list.
  std::map<int, std::string> strategies = {{0, "Sinais TXT"}, {1, "MHI"},       {39, "Winner"},
                                           {51, "Ultima"},     {91, "Oculta A"}, {92, "Oculta B"}};
  // Reads the member at call time, so a test can clear the map or replace this function before
  // running.
  std::function<std::map<int, std::string>()> list_strategies = [this] { return strategies; };

  explicit Harness(const std::string& ini, const std::string& answers = "") : in(answers) {
    config_path = dir.path() / "config.txt";
    std::ofstream(config_path, std::ios::binary) << ini;
    config = std::make_unique<ConfigManager>(config_path.string());
    CredentialsStoreOptions options;
    options.folder = dir.path() / "store";
    // The store gets its own subfolder, created before the store is built in it.
    fs::create_directories(options.folder);
    options.out = &store_out;
    options.translate = translate;
    store = std::make_unique<CredentialsManagerAutoMigrate>(options);
  }

  ParameterDialogue dialogue(ConfigSource* source = nullptr, bool cloud = false) {
    // Uses the given source, if any, instead of the file's ConfigManager. Each call builds a new
    // dialogue over the same store, parameters and bot fields, and the sink records every emitted
    // line.
    return ParameterDialogue(ParameterDialogueDeps{console, source ? *source : *config, *store, params, bot, cloud,
                                                   list_strategies,
                                                   [this](const std::string& l) { emitted.push_back(l); }});
  }
  bool run(bool modo_teste = false) { return dialogue().verificar_e_solicitar_parametros(modo_teste); }
  std::string output() const { return strip_ansi(out.str()); }
  std::string file() const { return read_file(config_path); }
  // The configuration as the next run reads it.
  ConfigManager reread() const { return ConfigManager(config_path.string()); }
  // True while scripted answers remain unread, which shows how many prompts the dialogue actually
  // asked.
  bool input_left() { return in.peek() != std::char_traits<char>::eof(); }
};

// --- test mode and modes ---------------------------------------------------

TEST(ParameterDialogue, TestModeSetsFixedValuesAndAsksNothing) {
  // An empty configuration, because test mode reads none of it.
  Harness h("");
  EXPECT_TRUE(h.run(true));
  const auto p = h.params.snapshot();
  EXPECT_TRUE(p.automatic_mode);
  EXPECT_EQ(p.broker, "iqoption");
  EXPECT_EQ(p.conta, "PRACTICE");
  EXPECT_EQ(p.estrategia, "sinais_txt");
  // E-mail and password are compared with a default-constructed TradingParameters, so the test
  // does not depend on what those defaults are.
  EXPECT_EQ(p.email, TradingParameters{}.email);
  EXPECT_EQ(p.senha, TradingParameters{}.senha);
  EXPECT_EQ(p.valor_entrada, 10.0);
  EXPECT_EQ(p.stop_win, 100.0);
  EXPECT_EQ(p.stop_loss, 50.0);
  // The bot's own fields are left untouched in test mode.
  EXPECT_TRUE(h.bot.broker.empty());
  EXPECT_TRUE(h.bot.email.empty());
  EXPECT_EQ(h.output(), "");
}

TEST(ParameterDialogue, AutomaticRunWithEverythingConfiguredAsksNothing) {
  Harness h(kComplete);
  ASSERT_TRUE(h.run());
  const auto p = h.params.snapshot();
  EXPECT_TRUE(p.automatic_mode);
  EXPECT_EQ(p.broker, "exnova");
  EXPECT_EQ(p.email, "user@example.com");
  EXPECT_EQ(p.senha, "s3cret-pass");
  // conta = 2 in the file becomes REAL, both in the parameters and in the bot's account fields.
  EXPECT_EQ(p.conta, "REAL");
  EXPECT_EQ(h.bot.broker, "exnova");
  EXPECT_EQ(h.bot.conta, "REAL");
  EXPECT_EQ(h.bot.account_type, "REAL");
  // The configured strategy is taken later by the derivations.
  EXPECT_FALSE(h.bot.estrategia_escolhida.has_value());
  EXPECT_EQ(h.output().find("s3cret-pass"), std::string::npos);
  // The credentials from the file are also kept in the store.
  auto stored = h.store->load_credentials("exnova");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)["senha"], "s3cret-pass");
}

TEST(ParameterDialogue, AutoSwitchOnlySMeansAutomatic) {
  struct Case {
    const char* value;
    bool automatic;
  } cases[] = {{"s", true}, {"S", true}, {"SIM", false}, {"N", false}, {"yes", false}};
  for (const auto& c : cases) {
    // Manual mode asks for the account type and the strategy: two empty answers.
    Harness h(replace(kComplete, "auto = S", std::string("auto = ") + c.value), "\n\n");
    EXPECT_TRUE(h.run()) << c.value;
    EXPECT_EQ(h.params.snapshot().automatic_mode, c.automatic) << c.value;
    // Automatic mode asks nothing, so the two empty answers stay unread; manual mode uses both of
    // them.
    EXPECT_EQ(h.input_left(), c.automatic) << c.value;
  }
}

// --- broker ------------------------------------------------------------------

TEST(ParameterDialogue, ConfiguredBrokerNamesAndAliases) {
  struct Case {
    const char* configured;
    const char* selector;
  } cases[] = {{"Exnova", "exnova"},           {"polariumbroker", "polarium"}, {"Atriuna", "atriun"},
               {"NYRIONBROKER", "nyrion"},     {"iqoption", "iqoption"},       {"Broker10", "broker10"}};
  for (const auto& c : cases) {
    Harness h(replace(kComplete, "corretora = exnova", std::string("corretora = ") + c.configured));
    ASSERT_TRUE(h.run()) << c.configured;
    EXPECT_EQ(h.params.snapshot().broker, c.selector);
    EXPECT_EQ(h.bot.broker, c.selector);
    EXPECT_EQ(h.output().find(t("broker_not_configured")), std::string::npos);
  }
}

TEST(ParameterDialogue, AutomaticModeStopsOnMissingOrUnsupportedBroker) {
  {
    // An unknown broker in automatic mode ends the start with a closure reason and never shows the
    // broker menu.
    Harness h(replace(kComplete, "corretora = exnova", "corretora = foo"));
    EXPECT_FALSE(h.run());
    EXPECT_NE(h.output().find(t("broker_not_supported_by_tarvelo", {{"broker", "FOO"}})), std::string::npos);
    EXPECT_EQ(h.bot.motivo_encerramento, t("closure_broker_not_supported"));
    EXPECT_EQ(h.output().find(t("broker_number_prompt")), std::string::npos);
  }
  {
    // An empty broker value is reported as not configured, with a configuration-error closure.
    Harness h(replace(kComplete, "corretora = exnova", "corretora ="));
    EXPECT_FALSE(h.run());
    EXPECT_NE(h.output().find(t("broker_not_configured")), std::string::npos);
    EXPECT_EQ(h.bot.motivo_encerramento, t("closure_config_error"));
  }
}

TEST(ParameterDialogue, ManualUnsupportedBrokerOffersTheMenuAndWritesTheChoiceBack) {
  // Broker: empty, out of range, text, then 8 (Exnova); then account type and strategy defaults.
  Harness h(replace(kManual, "corretora = exnova", "corretora = foo"), "\n14\nabc\n8\n\n\n");
  ASSERT_TRUE(h.run());
  const std::string out = h.output();
  EXPECT_NE(out.find(t("broker_not_supported_by_tarvelo", {{"broker", "FOO"}})), std::string::npos);
  EXPECT_NE(out.find(">>> " + t("select_supported_broker")), std::string::npos);
  // This menu has 13 entries with Atriun second, while the credentials menu lists twelve without
  // it.
  EXPECT_NE(out.find("1 - Avalon\n2 - Atriun\n3 - Broker10\n"), std::string::npos);
  EXPECT_NE(out.find("13 - Polarium\n"), std::string::npos);
  EXPECT_EQ(count(out, t("invalid_input_try_again")), 3);
  EXPECT_EQ(h.params.snapshot().broker, "exnova");
  EXPECT_EQ(h.reread().get_broker_config().broker, "exnova");
  // Only the one line changed; the rest of the file is as it was.
  EXPECT_EQ(h.file(), kManual);
}

TEST(ParameterDialogue, ManualMissingBrokerCreatesTheLoginSection) {
  // No [LOGIN] section at all, so choosing a broker has to create it.
  std::string ini = "[AJUSTES]\nauto = N\nconta = 1\n[ESTRATEGIA]\nestrategia = 7\n"
                    "[MARTINGALE]\nusar_martingale = S\nniveis_martingale = 3\n";
  // Broker 13, e-mail, password, account, strategy.
  Harness h(ini, "13\nme@example.com\ntyped-secret\n\n\n");
  ASSERT_TRUE(h.run());
  EXPECT_NE(h.output().find(">>> " + t("broker_not_configured")), std::string::npos);
  auto again = h.reread();
  EXPECT_EQ(again.get_broker_config().broker, "polarium");
  EXPECT_EQ(h.bot.broker, "polarium");
}

TEST(ParameterDialogue, BrokerChoiceThatCannotBeWrittenHoldsForTheRun) {
  // A file that fails to load is never overwritten; the choice still holds.
  Harness h("[LOGIN]\ncorretora = exnova\n[LOGIN]\nbroken\n", "");
  ASSERT_TRUE(h.config->load_failed());
  auto dialogue = h.dialogue();
  dialogue._salvar_corretora_no_config("Bullex");
  // The file's own refusal says why; nothing about credentials, which are not at stake.
  EXPECT_TRUE(h.emitted.empty()) << h.emitted[0];
  EXPECT_EQ(h.file(), "[LOGIN]\ncorretora = exnova\n[LOGIN]\nbroken\n");
  // The file keeps its bytes, while the loaded configuration now reports bullex for the rest of
  // the run.
  EXPECT_EQ(h.config->get_broker_config().broker, "bullex");
}

// --- login -----------------------------------------------------------------

TEST(ParameterDialogue, OnlyEmailConfiguredTakesTheStoredLoginAndMasksThePassword) {
  // With the password removed, the stored login for this broker replaces the configured e-mail as
  // well.
  Harness h(replace(kComplete, "senha = s3cret-pass\n", ""));
  ASSERT_TRUE(h.store->save_credentials("exnova", "stored@example.com", "stored-secret"));
  ASSERT_TRUE(h.run());
  const std::string out = h.output();
  EXPECT_NE(out.find(t("credentials_loaded_from_file", {{"broker", "EXNOVA"}})), std::string::npos);
  EXPECT_NE(out.find(t("email") + ": stored@example.com"), std::string::npos);
  // The stored password is shown only as eight asterisks.
  EXPECT_NE(out.find(t("password") + ": ********"), std::string::npos);
  EXPECT_EQ(out.find("stored-secret"), std::string::npos);
  const auto p = h.params.snapshot();
  EXPECT_EQ(p.email, "stored@example.com");
  EXPECT_EQ(p.senha, "stored-secret");
  EXPECT_EQ(h.bot.senha, "stored-secret");
}

// A login in the configuration (a robot's, run in the user's own folder)
// replaces the stored one: said in one line, in the user's language, when it
// was another login, never with a password.
TEST(ParameterDialogue, ConfiguredLoginReplacingAnotherStoredOneSaysSo) {
  struct Case {
    const char* name;
    // The login saved before the run, or none, and whether the replacement line must appear.
    std::optional<std::pair<std::string, std::string>> stored;
    bool said;
  };
  struct Language {
    const char* code;
    const char* line;  // the line as the user reads it, up to the stored e-mail
  };
  // Translations are loaded from the source tree named by this variable, and the test cannot run
  // without it.
  const char* source = std::getenv("TARVELO_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  I18nManager::set_install_dir(source);
  // Puts back the install folder and pt-BR when the test ends, also when an ASSERT leaves the loop
  // early.
  struct Restore {
    ~Restore() {
      I18nManager::set_install_dir("");
      i18n().set_language("pt-BR");
    }
  } restore;
  for (const Language& lang :
       {Language{"pt-BR", "O login salvo de EXNOVA (mine@example.com) foi substituído pelo login da configuração"},
        Language{"en-US", "The stored login of EXNOVA (mine@example.com) was replaced by the login of the configuration"},
        Language{"es-ES",
                 "El login guardado de EXNOVA (mine@example.com) fue sustituido por el login de la configuración"}}) {
    i18n().set_language(lang.code);
    // The line's start, up to the stored e-mail, detects any replacement line in this language,
    // whichever login it names.
    const std::string start = std::string(lang.line).substr(0, std::string(lang.line).find(" (mine"));
    for (const Case& c :
         {Case{"nothing stored", std::nullopt, false},
          Case{"same login", std::pair<std::string, std::string>{"user@example.com", "s3cret-pass"}, false},
          Case{"same login, old password", std::pair<std::string, std::string>{"user@example.com", "old-pass"}, false},
          Case{"another login", std::pair<std::string, std::string>{"mine@example.com", "my-secret"}, true}}) {
      SCOPED_TRACE(std::string(lang.code) + " " + c.name);
      Harness h(kComplete);
      if (c.stored) {
        ASSERT_TRUE(h.store->save_credentials("exnova", c.stored->first, c.stored->second));
      }
      ASSERT_TRUE(h.run());
      const std::string out = h.output();
      // Only a different e-mail counts as another login. The same e-mail with an older password
      // replaces it without a word.
      EXPECT_EQ(out.find(start) != std::string::npos, c.said) << out;
      if (c.said) {
        EXPECT_NE(out.find(lang.line), std::string::npos) << out;
      }
      for (const char* secret : {"s3cret-pass", "my-secret", "old-pass"}) {
        EXPECT_EQ(out.find(secret), std::string::npos);
        // No password, configured or stored, reaches the dialogue's output or the store's.
        EXPECT_EQ(h.store_out.str().find(secret), std::string::npos);
      }
      // After the run the configured login is the stored one in every case.
      EXPECT_EQ((*h.store->load_credentials("exnova"))["email"], "user@example.com");
    }
  }
}

TEST(ParameterDialogue, AutomaticModeWithoutAnyLoginStops) {
  // Without a configured password and nothing stored, automatic mode has no way to ask, so the
  // start stops.
  Harness h(replace(kComplete, "senha = s3cret-pass\n", ""));
  EXPECT_FALSE(h.run());
  EXPECT_NE(h.output().find(t("credentials_not_configured")), std::string::npos);
}

TEST(ParameterDialogue, BlankConfiguredPasswordCountsAsMissing) {
  // Three quoted spaces are treated as no password, so the automatic run stops as if none were
  // configured.
  Harness h(replace(kComplete, "senha = s3cret-pass", "senha = \"   \""));
  EXPECT_FALSE(h.run());
}

TEST(ParameterDialogue, ManualModeAsksForTheLoginAndStoresIt) {
  // E-mail and password are typed, then two empty answers take the account type and strategy
  // defaults.
  Harness h(replace(kManual, "senha = s3cret-pass\n", ""), "typed@example.com\ntyped-secret\n\n\n");
  ASSERT_TRUE(h.run());
  const std::string out = h.output();
  EXPECT_NE(out.find(">>> " + t("credentials_for_broker", {{"broker", "EXNOVA"}})), std::string::npos);
  EXPECT_NE(out.find("E-mail: "), std::string::npos);
  EXPECT_NE(out.find(t("password") + ": "), std::string::npos);
  EXPECT_EQ(out.find("typed-secret"), std::string::npos);
  // The typed password appears neither in the dialogue's lines nor in the store's.
  EXPECT_EQ(h.store_out.str().find("typed-secret"), std::string::npos);
  EXPECT_EQ(h.params.snapshot().senha, "typed-secret");
  auto stored = h.store->load_credentials("exnova");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["email"], "typed@example.com");
}

TEST(ParameterDialogue, RefusedLoginStillHoldsForTheRun) {
  // The store refuses an e-mail without '@', yet the run still goes ahead with it.
  Harness h(replace(kManual, "senha = s3cret-pass\n", ""), "no-at-sign\nsecret\n\n\n");
  ASSERT_TRUE(h.run());
  EXPECT_FALSE(h.store->load_credentials("exnova"));
  EXPECT_EQ(h.params.snapshot().email, "no-at-sign");
}

// --- account type --------------------------------------------------------------

TEST(ParameterDialogue, AccountTypeFromTheConfiguration) {
  struct Case {
    const char* conta;
    const char* automatic;  // account in automatic mode
    const char* offered;    // default shown in manual mode
  } cases[] = {{"1", "PRACTICE", "[1]--> "}, {"2", "REAL", "[2]--> "}, {"3", "TOURNAMENT", "[3]--> "},
               {"5", "PRACTICE", "[1]--> "}, {"abc", "PRACTICE", "[1]--> "}, {"0", "PRACTICE", "[1]--> "}};
  for (const auto& c : cases) {
    Harness automatic(replace(kComplete, "conta = 2", std::string("conta = ") + c.conta));
    ASSERT_TRUE(automatic.run());
    EXPECT_EQ(automatic.params.snapshot().conta, c.automatic) << c.conta;

    // Manual mode with two empty answers: the offered default is taken, then the strategy default.
    Harness manual(replace(kManual, "conta = 2", std::string("conta = ") + c.conta), "\n\n");
    ASSERT_TRUE(manual.run());
    EXPECT_NE(manual.output().find(c.offered), std::string::npos) << c.conta;
    EXPECT_EQ(manual.params.snapshot().conta, c.automatic) << c.conta;
  }
}

TEST(ParameterDialogue, ManualAccountTypeRetriesUntilOneToThree) {
  // 4 is out of range, "x" is not a number, and " 3 " is accepted after trimming; the last line
  // answers the strategy prompt.
  Harness h(kManual, "4\nx\n 3 \n\n");
  ASSERT_TRUE(h.run());
  const std::string out = h.output();
  EXPECT_EQ(count(out, t("invalid_option")), 1);
  EXPECT_EQ(count(out, t("invalid_input")), 1);
  // The account prompt is shown once for each answer: two refusals and one acceptance.
  EXPECT_EQ(count(out, ">> " + t("choose_account_type")), 3);
  EXPECT_NE(out.find(" 2 - " + t("real_account_description") + "\n"), std::string::npos);
  EXPECT_EQ(h.params.snapshot().conta, "TOURNAMENT");
  EXPECT_EQ(h.bot.account_type, "TOURNAMENT");
}

TEST(ParameterDialogue, CloudModeTakesTheRobotsAccountTypeAndNeverPrompts) {
  struct Case {
    const char* stored;
    const char* account;
  } cases[] = {{"real", "REAL"}, {"Tournament", "TOURNAMENT"}, {"PRACTICE", "PRACTICE"}, {"demo", "PRACTICE"}};
  for (const auto& c : cases) {
    // No scripted answers, so any prompt would hit end of input and the run would fail.
    Harness h("");
    FakeCloudSource cloud;
    cloud.values = {{{"LOGIN", "corretora"}, "bullex"},
                    {{"LOGIN", "email"}, "robot@example.com"},
                    {{"LOGIN", "senha"}, "robot-secret"},
                    {{"ESTRATEGIA", "estrategia"}, "12"}};
    cloud.account = c.stored;
    ASSERT_TRUE(h.dialogue(&cloud, true).verificar_e_solicitar_parametros());
    EXPECT_EQ(h.params.snapshot().conta, c.account);
    EXPECT_TRUE(h.params.snapshot().automatic_mode);
  }
}

TEST(ParameterDialogue, CloudModeWithoutAStrategyStopsInsteadOfPrompting) {
  // The "5" stays unread: a cloud start without a strategy stops instead of asking for one.
  Harness h("", "5\n");
  FakeCloudSource cloud;
  cloud.values = {{{"LOGIN", "corretora"}, "bullex"},
                  {{"LOGIN", "email"}, "robot@example.com"},
                  {{"LOGIN", "senha"}, "robot-secret"}};
  EXPECT_FALSE(h.dialogue(&cloud, true).verificar_e_solicitar_parametros());
  EXPECT_EQ(h.bot.motivo_encerramento, t("closure_config_error"));
  EXPECT_TRUE(h.input_left());
}

// --- strategy ---------------------------------------------------------------

TEST(ParameterDialogue, StrategyPromptListsUpToNinetyAndAcceptsTheWholeRange) {
  struct Case {
    const char* configured;
    const char* answers;  // after the account type
    const char* chosen;
    int refusals;
  } cases[] = {
      {"0", "\n", "0", 0},             // empty: the configured 0, no range check
      {"7", "\n", "7", 0},             // empty: the configured number even when unlisted
      {"7", "60\n", "60", 0},          // no strategy 60, still within 0..92
      {"7", "93\nabc\n92\n", "92", 2},  // beyond the whole list, text
      {"7", " 39 \n", "39", 0},
  };
  for (const auto& c : cases) {
    // The leading empty line answers the account-type prompt, and the case's answers then go to
    // the strategy prompt.
    Harness h(replace(kManual, "estrategia = 7", std::string("estrategia = ") + c.configured),
              std::string("\n") + c.answers);
    ASSERT_TRUE(h.run()) << c.answers;
    const std::string out = h.output();
    EXPECT_EQ(h.params.snapshot().estrategia, c.chosen);
    EXPECT_EQ(h.bot.estrategia_escolhida, c.chosen);
    EXPECT_EQ(count(out, t("invalid_input_try_again")), c.refusals) << c.answers;
    // The printed list stops before the hidden 91 and 92, which are still accepted when typed.
    EXPECT_NE(out.find(t("choose_strategy") + "\n0 - Sinais TXT\n1 - MHI\n39 - Winner\n51 - Ultima\n\n"),
              std::string::npos);
    EXPECT_EQ(out.find("Oculta"), std::string::npos);
    // The prompt's default in brackets is the configured number.
    EXPECT_NE(out.find(std::string("Digite o número da estratégia [") + c.configured + "]:"), std::string::npos);
  }
}

TEST(ParameterDialogue, AutomaticModeAsksForTheStrategyOnlyWhenItIsZero) {
  // A configured strategy of 0 makes even automatic mode ask, and the "39" typed is used and
  // consumed.
  Harness h(replace(kComplete, "estrategia = 7", "estrategia = 0"), "39\n");
  ASSERT_TRUE(h.run());
  EXPECT_EQ(h.bot.estrategia_escolhida, "39");
  EXPECT_FALSE(h.input_left());
}

TEST(ParameterDialogue, StrategyListMissingOrFailingFallsBackTo39) {
  {
    // An empty list falls back to 39 with an error line and the beginner recommendation; the "\n"
    // answers the account prompt.
    Harness h(kManual, "\n");
    h.strategies.clear();
    ASSERT_TRUE(h.run());
    EXPECT_EQ(h.bot.estrategia_escolhida, "39");
    EXPECT_NE(h.output().find(t("error_load_strategies_list")), std::string::npos);
    EXPECT_NE(h.output().find("   Recomendado para iniciantes: 39 (Winner Strategy)"), std::string::npos);
  }
  {
    Harness h(kManual, "\n");
    // A list that throws also falls back to 39 and names the exception's message in its error
    // line.
    h.list_strategies = []() -> std::map<int, std::string> { throw std::runtime_error("registry down"); };
    ASSERT_TRUE(h.run());
    EXPECT_EQ(h.bot.estrategia_escolhida, "39");
    EXPECT_NE(h.output().find("📊 Estratégias disponíveis: 1-90"), std::string::npos);
    EXPECT_NE(h.output().find(t("error_load_strategies", {{"e", "registry down"}})), std::string::npos);
  }
}

// --- end of input ----------------------------------------------------------------

TEST(ParameterDialogue, EndOfInputAtAnyPromptCancelsTheStart) {
  struct Case {
    std::string ini;
    std::string answers;
  } cases[] = {
      {replace(kManual, "corretora = exnova", "corretora = foo"), ""},     // broker menu
      {replace(kManual, "corretora = exnova", "corretora = foo"), "99\n"},  // after a refusal
      {replace(kManual, "senha = s3cret-pass\n", ""), "a@b.c\n"},         // password
      {kManual, ""},                                                        // account type
      {kManual, "\n"},                                                      // strategy
      {replace(kManual, "niveis_martingale = 3", "niveis_martingale = 0"), "\n\n"},  // risk menu
      {replace(kManual, "niveis_martingale = 3", "niveis_martingale = 0"), "\n\n2\n"},  // martingale levels
  };
  for (const auto& c : cases) {
    Harness h(c.ini, c.answers);
    EXPECT_FALSE(h.run()) << c.answers;
    EXPECT_NE(h.output().find("Operação cancelada."), std::string::npos);
  }
}

// --- configuration check -----------------------------------------------------

TEST(ParameterDialogue, ConfigurationCheckListsErrorsOnlyWithValidation) {
  // A negative strategy and martingale level 0 are both invalid.
  Harness h("[ESTRATEGIA]\nestrategia = -1\n[MARTINGALE]\nusar_martingale = S\nniveis_martingale = 0\n");
  auto dialogue = h.dialogue();
  // With validation on, both errors are listed and the load fails without emitting anything.
  EXPECT_FALSE(dialogue.carregar_configuracao(true));
  const std::string out = h.output();
  EXPECT_NE(out.find(t("loading_configuration")), std::string::npos);
  EXPECT_NE(out.find(t("config_errors") + "\n  - Estratégia não configurada\n  - Níveis de Martingale devem ser > 0\n"),
            std::string::npos);
  EXPECT_TRUE(h.emitted.empty());

  // Without validation the same file loads, and only the success line is emitted.
  EXPECT_TRUE(dialogue.carregar_configuracao(false));
  ASSERT_EQ(h.emitted.size(), 1u);
  EXPECT_NE(h.emitted[0].find(t("config_load_success")), std::string::npos);
}

// --- input helpers -------------------------------------------------------------

struct Scripted {
  std::istringstream in;
  std::ostringstream out;
  StreamConsole console{in, out};
  explicit Scripted(const std::string& answers) : in(answers) {}
  std::string output() const { return strip_ansi(out.str()); }
};

TEST(InputHelpers, AmountOrPercentage) {
  // Built through the same translation with the minimum 0.01, so it matches what the helper
  // prints.
  const std::string minimum = t("value_must_be_minimum", {{"minimum", 0.01}});
  struct Case {
    const char* answers;
    double balance;
    std::optional<double> min_value;
    double result;
    // The cases apply a percentage to the balance and round to cents. 50% of 200 is 100 and 0.05%
    // of 200 is 0.1, while 0.001% of 200 is 0.002: below 0.01 it is refused, and without a minimum
    // it rounds to 0.0. 33.333% of 100 gives 33.33.
    std::string refusal;  // printed once before the last answer
  } cases[] = {
      {"50%\n", 200.0, 0.01, 100.0, ""},
      {"0%\n7\n", 200.0, 0.01, 7.0, t("percentage_range_error")},
      {"150%\n7\n", 200.0, 0.01, 7.0, t("percentage_range_error")},
      {"0.05%\n", 200.0, 0.01, 0.1, ""},
      {"0.001%\n7\n", 200.0, 0.01, 7.0, minimum},  // would be a stake of 0.0
      {"0.001%\n", 200.0, std::nullopt, 0.0, ""},  // a stop without a minimum
      {"5,5\n", 0.0, 0.01, 5.5, ""},
      {" 12.25 \n", 0.0, 0.01, 12.25, ""},
      {"0.001\n7\n", 200.0, 0.01, 7.0, minimum},
      {"-5\n7\n", 200.0, std::nullopt, 7.0, t("value_must_be_positive")},
      {"0\n7\n", 200.0, std::nullopt, 7.0, t("value_must_be_positive")},
      {"10%\n7\n", 0.0, 0.01, 7.0, t("percent_requires_balance")},
      {"abc\n7\n", 200.0, 0.01, 7.0, t("invalid_format")},
      {"x%\n7\n", 200.0, 0.01, 7.0, t("invalid_format")},
      {"nan\n7\n", 200.0, 0.01, 7.0, t("invalid_format")},
      {"\n", 200.0, 0.01, 25.0, ""},
      {"33.333%\n", 100.0, 0.01, 33.33, ""},
  };
  for (const auto& c : cases) {
    Scripted s(c.answers);
    EXPECT_EQ(input_float_or_percent(s.console, "Valor: ", 25.0, c.balance, c.min_value), c.result) << c.answers;
    if (!c.refusal.empty()) {
      EXPECT_EQ(count(s.output(), c.refusal), 1) << c.answers;
    }
    // Every case uses exactly its answers, refusals included.
    EXPECT_EQ(s.in.peek(), std::char_traits<char>::eof()) << c.answers;
  }
  Scripted none("");
  // With no input at all the helper throws InputCancelled instead of returning the default.
  EXPECT_THROW(input_float_or_percent(none.console, "Valor: ", 25.0, 10.0, 0.01), InputCancelled);
}

TEST(InputHelpers, ValidInputOptionsRealsAndIntegers) {
  {
    // Only an exact option is accepted: "maybe" and the empty line are both refused.
    Scripted s("maybe\n\nyes\n");
    InputRules rules;
    rules.valid_options = std::vector<std::string>{"yes", "no"};
    EXPECT_EQ(std::get<std::string>(get_valid_input(s.console, "? ", rules)), "yes");
    EXPECT_EQ(count(s.output(), t("invalid_input_try_again")), 2);
  }
  {
    // "3,5" reads as 3.5, which is above the maximum of 3, and 9.5 is refused the same way; 2.5 is
    // accepted.
    Scripted s("3,5\n9.5\n2.5\n");
    InputRules rules;
    rules.is_float = true;
    rules.min_value = 1.0;
    rules.max_value = 3.0;
    EXPECT_EQ(std::get<double>(get_valid_input(s.console, "? ", rules)), 2.5);
    EXPECT_EQ(count(s.output(), t("invalid_input_try_again")), 2);
  }
  {
    // 1.5 is not an integer and 0 is below 1; the empty answer then returns 9.
    Scripted s("1.5\n0\n\n");
    EXPECT_EQ(get_valid_int(s.console, "? ", 1, 5, 9), 9);  // the default is not range-checked
    EXPECT_EQ(count(s.output(), t("invalid_input_try_again")), 2);
  }
}

TEST(InputHelpers, NumbersAndReals) {
  // For input_number, "abc" is refused, " 42 " gives 42 and the empty line gives 5. For
  // input_float, "x" is refused, "2,75" gives 2.75 and the empty line gives 1.5. Then the input
  // runs out.
  Scripted s("abc\n 42 \n\nx\n2,75\n\n");
  EXPECT_EQ(input_number(s.console, "n: ", 5), 42);
  EXPECT_EQ(input_number(s.console, "n: ", 5), 5);
  EXPECT_EQ(input_float(s.console, "f: ", 1.5), 2.75);
  EXPECT_EQ(input_float(s.console, "f: ", 1.5), 1.5);
  EXPECT_EQ(count(s.output(), t("invalid_input")), 2);
  EXPECT_THROW(input_number(s.console, "n: ", 5), InputCancelled);
  EXPECT_THROW(input_float(s.console, "f: "), InputCancelled);

  // Without a default, an empty answer is refused instead of accepted.
  Scripted no_default("\n7\n");
  EXPECT_EQ(input_number(no_default.console, "n: "), 7);
  EXPECT_EQ(count(no_default.output(), t("invalid_input")), 1);
}

TEST(InputHelpers, ClearInputBufferNeverFails) {
  Scripted s("typed ahead\n");
  // Passes if the call returns without throwing on a stream console.
  clear_input_buffer(s.console);
  SUCCEED();
}

// --- post-connection dialogue -------------------------------------------------

TEST(PostConnectionDialogue, ManualModeTakesTypedAmountsAndPercentages) {
  // Entry "50%" of the 200 balance gives 100, the empty answer keeps stop win at 100, "-20" is
  // refused, and "5%" of 200 sets stop loss to 10.
  Harness h(kManual, "50%\n\n-20\n5%\n");
  h.params.update([](TradingParameters& p) {
    p.automatic_mode = false;
    p.valor_entrada = 12.0;
    p.stop_win = 100.0;
    p.stop_loss = 40.0;
  });
  // The plan whose stop loss the dialogue changes to match the new stop loss.
  Masaniello plan(1000.0, 40.0, 10, 3, 1.87);
  ASSERT_TRUE(h.dialogue().solicitar_valores_pos_conexao(200.0, &plan));
  const auto p = h.params.snapshot();
  EXPECT_EQ(p.valor_entrada, 100.0);
  EXPECT_EQ(p.stop_win, 100.0);
  EXPECT_EQ(p.stop_loss, 10.0);
  EXPECT_EQ(plan.stop_loss, 10.0);
  // Showing the first stake leaves the plan where it was.
  ASSERT_FALSE(plan.stake_history.empty());
  EXPECT_EQ(plan.stake_history[0], 0.0);
  const std::string out = h.output();
  EXPECT_NE(out.find(t("values_config_after_connection")), std::string::npos);
  EXPECT_NE(out.find(">> " + t("entry_value_prompt", {{"default", 12.0}}) + ": "), std::string::npos);
  EXPECT_NE(out.find(">> " + t("stop_loss_prompt", {{"default", 40.0}}) + ": "), std::string::npos);
  EXPECT_EQ(count(out, t("value_must_be_positive")), 1);
  EXPECT_NE(out.find(t("masaniello_stop_loss_updated", {{"valor", 10.0}})), std::string::npos);
  EXPECT_NE(out.find(t("entry_value_display", {{"valor", 100.0}})), std::string::npos);
  EXPECT_NE(out.find(t("stop_loss_display", {{"valor", 10.0}})), std::string::npos);
  // The stake is computed on a copy, so the expected text leaves the checked plan as it is.
  Masaniello probe = plan;
  EXPECT_NE(out.find(t("masaniello_entry_value", {{"valor", *probe.calculate_stake(1.87)}})), std::string::npos);
}

TEST(PostConnectionDialogue, AutomaticModeAsksNothingAndEndOfInputKeepsTheValues) {
  {
    // Automatic mode neither prints nor reads, so the "5" stays unread.
    Harness h(kComplete, "5\n");
    h.params.update([](TradingParameters& p) { p.automatic_mode = true; });
    EXPECT_TRUE(h.dialogue().solicitar_valores_pos_conexao(200.0));
    EXPECT_EQ(h.output(), "");
    EXPECT_TRUE(h.input_left());
  }
  {
    // The "30" answers the entry prompt, and the next prompt meets end of input.
    Harness h(kManual, "30\n");
    h.params.update([](TradingParameters& p) {
      p.automatic_mode = false;
      p.valor_entrada = 12.0;
    });
    EXPECT_FALSE(h.dialogue().solicitar_valores_pos_conexao(200.0));
    // The typed 30 is not kept when a later prompt cancels.
    EXPECT_EQ(h.params.snapshot().valor_entrada, 12.0);
  }
}

// --- risk-management menu ---------------------------------------------------

struct MenuHarness {
  // The risk menu alone, over a configuration file in its own folder.
  TempDir dir;
  fs::path path;
  std::unique_ptr<ConfigManager> config;
  std::istringstream in;
  std::ostringstream out;
  StreamConsole console{in, out};
  std::vector<std::string> emitted;

  MenuHarness(const std::string& ini, const std::string& answers) : in(answers) {
    path = dir.path() / "config.txt";
    std::ofstream(path, std::ios::binary) << ini;
    config = std::make_unique<ConfigManager>(path.string());
  }
  void run() {
    RiskMenu(console, *config, [this](const std::string& l) { emitted.push_back(l); })
        ._configurar_gerenciamentos_interativo();
  }
  std::string output() const { return strip_ansi(out.str()); }
  // Rereads the file with a fresh ConfigManager, so only what was written counts, and returns
  // "<missing>" for an absent key.
  std::string saved(const char* section, const char* key) const {
    ConfigManager again(path.string());
    auto v = again.get(section, key);
    return v ? v->to_text() : "<missing>";
  }
};

TEST(RiskMenu, AlreadyConfiguredManagementIsNamedWithoutAMenu) {
  struct Case {
    const char* ini;
    // The translation key of the line that must name the configured management.
    const char* key;
  } cases[] = {
      {"[MARTINGALE]\nusar_martingale = S\nniveis_martingale = 3\n", "martingale_selected"},
      {"[MASANIELLO]\nusar_masaniello = S\nnum_eventos = 5\n", "masaniello_selected"},
      {"[SOROS]\nusar_soros = S\nniveis_soros = 2\nusar_protecao = S\n", "soros_protection_selected"},
      {"[SOROS]\nusar_soros = S\n", "soros_selected"},  // 1 level by default
      // Soros makes it configured; the line names the first switch that is on.
      {"[MARTINGALE]\nusar_martingale = S\nniveis_martingale = 0\n[SOROS]\nusar_soros = S\nniveis_soros = 2\n",
       "martingale_selected"},
  };
  for (const auto& c : cases) {
    MenuHarness h(c.ini, "1\n");
    h.run();
    EXPECT_NE(h.output().find(t(c.key)), std::string::npos) << c.ini;
    // An already configured management is only named: no menu is shown and the "1" is never read.
    EXPECT_EQ(h.output().find(t("choose_risk_management")), std::string::npos) << c.ini;
    EXPECT_EQ(h.in.peek(), 0x31) << c.ini;  // nothing read
  }
}

TEST(RiskMenu, DefaultEntryFollowsTheSwitches) {
  struct Case {
    const char* ini;
    const char* preset;
  } cases[] = {
      {"[MARTINGALE]\nusar_martingale = S\nniveis_martingale = 0\n", "[2]"},
      {"[MASANIELLO]\nusar_masaniello = S\nnum_eventos = 0\n", "[3]"},
      {"[SOROS]\nusar_soros = S\nniveis_soros = 0\nusar_protecao = S\n", "[5]"},
      {"[SOROS]\nusar_soros = S\nniveis_soros = 0\n", "[4]"},
      {"[AJUSTES]\nauto = N\n", "[1]"},
  };
  for (const auto& c : cases) {
    MenuHarness h(c.ini, "1\n");
    h.run();
    const std::string out = h.output();
    EXPECT_NE(out.find(t("risk_management_configuration")), std::string::npos);
    EXPECT_NE(out.find("  1 - Mão Fixa (sem gerenciamento)\n  2 - Martingale\n  3 - Masaniello\n  4 - SOROS\n"
                       "  5 - SOROS com Proteção\n\n"),
              std::string::npos);
    EXPECT_NE(out.find(std::string("Escolha o gerenciamento de risco ") + c.preset + ": "), std::string::npos)
        << c.ini;
  }
}

TEST(RiskMenu, EveryEntryWritesItsKeysBack) {
  using Keys = std::vector<std::tuple<const char*, const char*, const char*>>;
  struct Case {
    const char* answers;
    int refusals;
    const char* confirmation;
    // Each answer script trips the listed number of refusals. Martingale refuses 13 and 0,
    // masaniello refuses 6 wins for 5 events, and SOROS refuses 6 levels. The empty answers take
    // defaults: 1 SOROS level and 2 protection levels.
    Keys keys;
  } cases[] = {
      {"1\n", 0, "fixed_hand_configured",
       {{"MARTINGALE", "usar_martingale", "N"}, {"MASANIELLO", "usar_masaniello", "N"},
        {"SOROS", "usar_soros", "N"}, {"SOROS", "usar_protecao", "N"}}},
      {"2\n13\n0\n4\n2,5\n", 2, "martingale_configured",
       {{"MARTINGALE", "usar_martingale", "S"}, {"MARTINGALE", "niveis_martingale", "4"},
        {"MARTINGALE", "fator_martingale", "2.5"}, {"MASANIELLO", "usar_masaniello", "N"},
        {"SOROS", "usar_soros", "N"}, {"SOROS", "usar_protecao", "N"}}},
      {"3\n5\n6\n3\n87\n", 1, "masaniello_configured",
       {{"MASANIELLO", "usar_masaniello", "S"}, {"MASANIELLO", "num_eventos", "5"},
        {"MASANIELLO", "vitorias_esperadas", "3"}, {"MASANIELLO", "payout_medio", "87.0"},
        {"MARTINGALE", "usar_martingale", "N"}, {"SOROS", "usar_soros", "N"}, {"SOROS", "usar_protecao", "N"}}},
      {"4\n6\n\n", 1, "soros_configured",
       {{"SOROS", "usar_soros", "S"}, {"SOROS", "usar_protecao", "N"}, {"SOROS", "niveis_soros", "1"},
        {"MARTINGALE", "usar_martingale", "N"}, {"MASANIELLO", "usar_masaniello", "N"}}},
      {"5\n3\n\n1.5\n", 0, "soros_protection_configured",
       {{"SOROS", "usar_soros", "S"}, {"SOROS", "usar_protecao", "S"}, {"SOROS", "niveis_soros", "3"},
        {"SOROS", "niveis_protecao", "2"}, {"SOROS", "fator_protecao", "1.5"},
        {"MARTINGALE", "usar_martingale", "N"}, {"MASANIELLO", "usar_masaniello", "N"}}},
  };
  for (const auto& c : cases) {
    // Only AJUSTES exists: every other section is created.
    MenuHarness h("# my settings\n[AJUSTES]\nauto = N\n", c.answers);
    h.run();
    for (const auto& [section, key, value] : c.keys)
      EXPECT_EQ(h.saved(section, key), value) << c.answers << " " << section << "." << key;
    const std::string out = h.output();
    EXPECT_EQ(count(out, t("invalid_input_try_again")), c.refusals) << c.answers;
    // Only the confirmation's first six characters are compared, since the rest of the line is not
    // fixed here.
    EXPECT_NE(out.find(t(c.confirmation).substr(0, 6)), std::string::npos) << c.answers;
    EXPECT_EQ(h.in.peek(), std::char_traits<char>::eof()) << c.answers;
    // The comment and the existing section stay at the start of the file, and the new sections
    // follow them.
    EXPECT_EQ(read_file(h.path).rfind("# my settings\n[AJUSTES]\nauto = N\n", 0), 0u);
  }
}

TEST(RiskMenu, EmptyAnswersKeepCurrentValuesEvenOutOfRange) {
  // The martingale switch is on with level 0, so the menu opens with 2 as default. The first empty
  // answer takes it, and the next two keep 0 and 1.3, the 0 even though it is out of range.
  MenuHarness h("[MARTINGALE]\nusar_martingale = S\nniveis_martingale = 0\nfator_martingale = 1.3\n", "\n\n\n");
  h.run();
  const std::string out = h.output();
  EXPECT_NE(out.find(t("martingale_levels_prompt", {{"atual", 0}}) + ": "), std::string::npos);
  EXPECT_NE(out.find(t("martingale_factor_prompt", {{"atual", 1.3}}) + ": "), std::string::npos);
  EXPECT_EQ(h.saved("MARTINGALE", "niveis_martingale"), "0");
  EXPECT_EQ(h.saved("MARTINGALE", "fator_martingale"), "1.3");
  EXPECT_EQ(h.saved("MARTINGALE", "usar_martingale"), "S");
}

TEST(RiskMenu, MasanielloWinsAreBoundedByTheEventsJustGiven) {
  // 3 picks masaniello, 5 events, 6 wins refused, 5 accepted, then the empty answer keeps payout
  // 1.9.
  MenuHarness h("[MASANIELLO]\nnum_eventos = 9\npayout_medio = 1.9\n", "3\n5\n6\n5\n\n");
  h.run();
  // The wins prompt is bounded by the 5 events just typed, not by the 9 in the file, and shows 1
  // as current with no wins configured.
  EXPECT_NE(h.output().find(t("masaniello_wins_prompt", {{"max", 5}, {"atual", 1}})), std::string::npos);
  EXPECT_EQ(count(h.output(), t("invalid_input_try_again")), 1);
  EXPECT_EQ(h.saved("MASANIELLO", "vitorias_esperadas"), "5");
  EXPECT_EQ(h.saved("MASANIELLO", "payout_medio"), "1.9");
}

TEST(RiskMenu, ChoiceThatCannotBeWrittenHoldsForTheRun) {
  // The repeated [SOROS] section makes the load fail, so nothing may be written.
  const std::string broken = "[SOROS]\nusar_soros = N\n[SOROS]\n";
  MenuHarness h(broken, "4\n3\n");
  ASSERT_TRUE(h.config->load_failed());
  h.run();
  EXPECT_EQ(read_file(h.path), broken);
  EXPECT_TRUE(h.emitted.empty()) << h.emitted[0];
  // SOROS with 3 levels holds in the loaded configuration while the file stays as it was.
  EXPECT_TRUE(h.config->get_soros_config().usar_soros);
  EXPECT_EQ(h.config->get_soros_config().niveis_soros, 3);
}

TEST(RiskMenu, EndOfInputIsACancel) {
  // The input ends at the menu, at the martingale levels, at its factor, at the masaniello wins,
  // and after a refused choice.
  for (const char* answers : {"", "2\n", "2\n3\n", "3\n5\n", "9\n"}) {
    MenuHarness h("[AJUSTES]\nauto = N\n", answers);
    EXPECT_THROW(h.run(), InputCancelled) << answers;
    // A cancelled menu writes nothing, so the key never appears in the file.
    EXPECT_EQ(h.saved("MARTINGALE", "usar_martingale"), "<missing>");
  }
}

}  // namespace
}  // namespace tarvelo
