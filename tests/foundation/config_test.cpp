/*
 * Tests ConfigManager on real files in a temporary folder made current for each test, with
 * std::cout redirected into a buffer that console() drains line by line. over() writes config.txt
 * and builds a manager on it, so every case starts from a known file. Table-driven cases cover the
 * typed getters (int, float, bool, switch, percentage, list) and their fallback notices, then the
 * grouped getters, validation, template fallback, byte-preserving save, permission narrowing and
 * hot reload. The last tests check the template found through TARVELO_SOURCE_DIR against a table
 * of every key and its shipped default.
 */
#include <gtest/gtest.h>

#include <limits>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <tuple>
#include <string>
#include <vector>

#include "foundation/config_manager.hpp"
#include "foundation/i18n.hpp"
#include "foundation/symbols.hpp"

namespace tarvelo {
namespace {
namespace fs = std::filesystem;
using List = std::vector<std::string>;

// The file is read in binary mode so CR LF endings and leading bytes compare exactly against the
// text that was written.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncating binary write: the file holds exactly text, with no newline translation and nothing
// left from earlier writes.
void write_all(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A fresh working folder per test (the template is looked up there) and the
// console captured.
class ConfigTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX and creates the folder; if it fails, ASSERT aborts the test before
  // the working folder changes.
  void SetUp() override {
    old_cwd_ = fs::current_path();
    std::string tmpl = (fs::temp_directory_path() / "tarvelo-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // With the fresh folder current, relative names such as config.txt and config.sample.txt
    // resolve inside it and never touch another test's files.
    fs::current_path(dir_);
    // The old stream buffer is kept so TearDown can give std::cout back its real output.
    old_buf_ = std::cout.rdbuf(out_.rdbuf());
  }
  void TearDown() override {
    // std::cout is restored and the old folder made current before the temporary folder is
    // removed, since a current folder cannot be removed safely.
    std::cout.rdbuf(old_buf_);
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  // Returns the captured lines and empties the buffer, so each call sees only output printed since
  // the last one; a bare call just discards.
  std::vector<std::string> console() {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(out_.str());
    while (std::getline(in, line)) lines.push_back(line);
    out_.str("");
    return lines;
  }
  // A manager over config.txt holding `text`.
  ConfigManager over(const std::string& text) {
    // Building the manager loads the file at once, so load messages are already captured when over
    // returns.
    write_all("config.txt", text);
    return ConfigManager("config.txt");
  }

  // dir_ is the temporary folder; old_cwd_ is the working folder restored in TearDown.
  fs::path dir_, old_cwd_;
  std::ostringstream out_;
  std::streambuf* old_buf_ = nullptr;
};

// --- typed lookups ------------------------------------------------------------

TEST_F(ConfigTest, GetIntParsesWholeNumbersAndAppliesTheLowerBound) {
  struct Case {
    const char* value;  // null: key missing
    int def;
    std::optional<int> min;
    int expected;
  };
  // A value below min falls back to the default raised to min: "7" with default 5 and min 10 gives
  // 10, "3" with default 20 and min 5 gives 20. An unparseable value gives the default unbounded
  // ("abc" gives 5 despite min 10), while a missing key's default is raised (5 becomes 10). Spaces
  // and a plus sign are accepted; decimals, commas, hex, empty text and "99999999999" give the
  // default.
  const std::vector<Case> cases = {
      {"70.5", 70, {}, 70},  {"7", 5, 10, 10},      {"abc", 5, 10, 5},     {nullptr, 5, 10, 10},
      {nullptr, 3, {}, 3},   {" -3 ", 0, {}, -3},   {"+4", 0, {}, 4},      {"1,5", 9, {}, 9},
      {"", 9, {}, 9},        {"99999999999", 9, {}, 9}, {"3", 20, 5, 20},  {"-1", 0, 0, 0},
      {"12", 0, 5, 12},      {"0x10", 1, {}, 1},
  };
  for (const auto& c : cases) {
    // A null value writes the section without the key.
    auto cfg = over(c.value ? std::string("[S]\nk = ") + c.value + "\n" : "[S]\n");
    EXPECT_EQ(cfg.get_int("S", "k", c.def, c.min), c.expected) << (c.value ? c.value : "(missing)");
  }
}

TEST_F(ConfigTest, GetFloatParsesDecimalsAndAppliesBothBounds) {
  struct Case {
    const char* value;
    double def;
    std::optional<double> min, max;
    double expected;
  };
  // A value outside the bounds gives the default (1.5 and -0.2 with [0, 1] give 0.85), and a
  // default outside them is clamped: "5" with default 7 and max 3 gives 3. Exponents and a leading
  // dot parse; nan, inf, "1e999", commas and words give the default.
  const std::vector<Case> cases = {
      {"70.5", 70.0, {}, {}, 70.5}, {"1.5", 0.85, 0.0, 1.0, 0.85}, {"-0.2", 0.85, 0.0, 1.0, 0.85},
      {"0.3", 0.85, 0.0, 1.0, 0.3}, {"1e2", 0.0, {}, {}, 100.0},   {".5", 0.0, {}, {}, 0.5},
      {"nan", 1.0, {}, {}, 1.0},    {"inf", 1.0, {}, {}, 1.0},     {"1,5", 2.0, {}, {}, 2.0},
      {"abc", 2.0, {}, {}, 2.0},    {"5", 7.0, {}, 3.0, 3.0},      {"-1", -5.0, 0.0, {}, 0.0},
      {nullptr, 0.05, 0.1, {}, 0.1}, {"1e999", 4.0, {}, {}, 4.0},
  };
  for (const auto& c : cases) {
    auto cfg = over(c.value ? std::string("[S]\nk = ") + c.value + "\n" : "[S]\n");
    EXPECT_DOUBLE_EQ(cfg.get_float("S", "k", c.def, c.min, c.max), c.expected) << (c.value ? c.value : "(missing)");
  }
}

// A default or a bound taken in place of a value the user wrote is said once
// per written value, naming section, key and the value used; an empty or
// missing key asks for the default and is not reported.
TEST_F(ConfigTest, DefaultsTakenInPlaceOfWrittenValuesAreSaidOnce) {
  // Each of these values is wrong in its own way and each should cause exactly one notice; vazio
  // is empty and is expected to stay silent.
  auto cfg = over(
      "[AJUSTES]\nvalor_entrada = abc\nstop_win = -5\nstop_loss = 10,5\nconta = 7\nsma = 0\npct = 2%\nvazio =\n"
      "[MARTINGALE]\nusar_martingale = S\nniveis_martingale = dois\n[SOROS]\nfator_protecao = 9\n");
  // Load output is discarded so nothing from loading mixes with what follows.
  console();
  std::vector<std::string> said;
  // Each notice is collected in said.
  cfg.set_fallback_notice([&](const std::string& line) { said.push_back(line); });
  // A NaN balance means the balance is not known, so a percentage cannot be taken and its default
  // is used.
  const double no_balance = std::numeric_limits<double>::quiet_NaN();
  // The getters run twice, yet each notice appears only once in the expected list, so repeated
  // reads must not repeat a notice.
  for (int round = 0; round < 2; ++round) {
    const auto amounts = cfg.get_ajustes_config();
    EXPECT_DOUBLE_EQ(amounts.valor_entrada, 10.0);
    EXPECT_DOUBLE_EQ(amounts.stop_win, 0.0);  // never reached, so shown as none
    // "10,5" is refused rather than read as 10.5, so the default 50 is used.
    EXPECT_DOUBLE_EQ(amounts.stop_loss, 50.0);
    EXPECT_EQ(cfg.get_martingale_config().niveis_martingale, 0);
    EXPECT_EQ(cfg.get_broker_config().conta, "PRACTICE");
    EXPECT_EQ(cfg.get_int("AJUSTES", "sma", 21, 1), 21);
    EXPECT_DOUBLE_EQ(cfg.get_percentage_value("AJUSTES", "pct", 10.0, no_balance), 10.0);
    EXPECT_DOUBLE_EQ(cfg.get_float("SOROS", "fator_protecao", 2.0, 1.0, 5.0), 2.0);
    // Neither the empty key nor the missing one adds a notice.
    EXPECT_EQ(cfg.get_int("AJUSTES", "vazio", 4), 4);
    EXPECT_EQ(cfg.get_int("AJUSTES", "ausente", 4), 4);
  }
  auto w = [](const std::string& text) { return format_warning("Configuração " + text); };
  // The notices follow the order in which values are first read: the getters of the first round,
  // top to bottom. The written 10,5 appears in its notice as 10, 5.
  EXPECT_EQ(said, (std::vector<std::string>{
                      w("[AJUSTES] valor_entrada = abc: não é um número; usando 10.0"),
                      w("[AJUSTES] stop_win = -5: um stop win negativo nunca é atingido; usando 0 (sem stop win)"),
                      w("[AJUSTES] stop_loss = 10, 5: vírgula não é separador decimal (use ponto); usando 50.0"),
                      w("[MARTINGALE] niveis_martingale = dois: não é um número inteiro; usando 0"),
                      w("[AJUSTES] conta = 7: não é 1, 2 ou 3; usando 1 (PRACTICE)"),
                      w("[AJUSTES] sma = 0: abaixo do mínimo 1; usando 21"),
                      w("[AJUSTES] pct = 2%: saldo da conta indisponível para o percentual; usando 10.0"),
                      w("[SOROS] fator_protecao = 9: acima do máximo 5.0; usando 2.0"),
                  }));
  // Switched on without a level: martingale is off, and that is said too.
  auto zero = over("[MARTINGALE]\nusar_martingale = S\nniveis_martingale = 0\n");
  // A fresh manager with its own callback, so only its notice is collected.
  said.clear();
  zero.set_fallback_notice([&](const std::string& line) { said.push_back(line); });
  EXPECT_EQ(zero.get_martingale_config().niveis_martingale, 0);
  EXPECT_EQ(said, std::vector<std::string>{w("[MARTINGALE] niveis_martingale = 0: com usar_martingale = S são "
                                             "precisos 1 ou mais níveis; usando 0 (sem martingale)")});
}

TEST_F(ConfigTest, GetBoolAndSwitches) {
  // Truthy spellings, empty values and list-shaped values side by side.
  auto cfg = over(
      "[S]\na = sim\nb = Yes\nc = no\nd =\ne = EMA,\nf = 1\ng = true\nh = 0\ni = ,\n"
      "[AJUSTES]\nauto = SIM\nx = s\n");
  EXPECT_TRUE(cfg.get_bool("S", "a"));
  EXPECT_TRUE(cfg.get_bool("S", "b"));
  EXPECT_FALSE(cfg.get_bool("S", "c", true));
  EXPECT_FALSE(cfg.get_bool("S", "d", true));  // empty is false even with a true default
  EXPECT_TRUE(cfg.get_bool("S", "e"));         // one-item list
  EXPECT_TRUE(cfg.get_bool("S", "f"));
  EXPECT_TRUE(cfg.get_bool("S", "g"));
  // Zero is false even with a true default.
  EXPECT_FALSE(cfg.get_bool("S", "h", true));
  EXPECT_FALSE(cfg.get_bool("S", "i", true));  // empty list
  EXPECT_TRUE(cfg.get_bool("S", "missing", true));
  EXPECT_FALSE(cfg.get_bool("S", "missing"));
  // S/N switches: only "S" counts.
  EXPECT_FALSE(cfg.get_switch("AJUSTES", "auto"));
  EXPECT_TRUE(cfg.get_switch("AJUSTES", "x"));
  EXPECT_FALSE(cfg.get_switch("AJUSTES", "missing"));
  // The third argument is the switch text used when the key is missing.
  EXPECT_TRUE(cfg.get_switch("AJUSTES", "missing", "S"));
}

TEST_F(ConfigTest, PercentagesAreTakenOfTheBalanceWithTheirSign) {
  struct Case {
    const char* value;
    double def, balance, expected;
  };
  // "10%" of 250 is 25 and of 0 is 0; a number without % is used as written whatever the balance;
  // "10 %" and "2%%" still take 2% or 10% of the balance; "33.333%" of 100 comes back rounded to
  // 33.33. "%", "abc%", commas, empty text, nan and a result as large as "1e308%" of 1e10 give the
  // default. The sign of the value or of the balance carries into the result.
  const std::vector<Case> cases = {
      {"10%", 1.0, 250.0, 25.0},   {"10%", 1.0, 0.0, 0.0},     {"%", 7.0, 250.0, 7.0},
      {"abc%", 7.0, 250.0, 7.0},   {"12.5", 7.0, 999.0, 12.5}, {"10 %", 1.0, 50.0, 5.0},
      {"33.333%", 1.0, 100.0, 33.33}, {"12.5%", 1.0, 1.0, 0.12},  // half-even on the exact value
      {"2%%", 1.0, 100.0, 2.0},    {"1,5", 3.0, 100.0, 3.0},   {"", 3.0, 100.0, 3.0},
      {nullptr, 10.0, 100.0, 10.0},
      // The sign is kept: a stop loss of -30 means a limit of 30 to its readers.
      {"-5", 10.0, 100.0, -5.0},   {"-10%", 10.0, 100.0, -10.0}, {"10%", 10.0, -100.0, -10.0},
      {"nan", 10.0, 100.0, 10.0},  {"0", 10.0, 100.0, 0.0},     {"1e308%", 10.0, 1e10, 10.0},
  };
  for (const auto& c : cases) {
    auto cfg = over(c.value ? std::string("[AJUSTES]\nk = ") + c.value + "\n" : "[AJUSTES]\n");
    EXPECT_DOUBLE_EQ(cfg.get_percentage_value("AJUSTES", "k", c.def, c.balance), c.expected)
        << (c.value ? c.value : "(missing)") << " balance " << c.balance;
  }
  auto cfg = over("[AJUSTES]\nvalor_entrada = 2%\nstop_win = 20%\nstop_loss = -30\n");
  // With a balance of 500, "2%" becomes 10, "20%" becomes 100 and "-30" keeps its sign.
  auto a = cfg.get_ajustes_config(500.0);
  EXPECT_DOUBLE_EQ(a.valor_entrada, 10.0);
  EXPECT_DOUBLE_EQ(a.stop_win, 100.0);
  EXPECT_DOUBLE_EQ(a.stop_loss, -30.0);
  // Without a balance argument the percentage entry comes out as 0.0, unlike the NaN balance
  // earlier, which fell back to the default with a notice.
  EXPECT_DOUBLE_EQ(cfg.get_ajustes_config().valor_entrada, 0.0);  // before connecting
}

TEST_F(ConfigTest, GetListSplitsTextsAndLists) {
  // Plain, quoted, doubled-comma, trailing-comma, nested-quote, empty and blank-item lists.
  auto cfg = over(
      "[S]\na = EMA, RSI\nb = \"EMA, RSI\"\nc = EMA,,RSI\nd = ,\ne = EMA,\nf = '\"EMA ,RSI\"'\n"
      "g =\nh = \" EMA \"\ni = \"\", \" \"\n");
  const List two{"EMA", "RSI"};
  EXPECT_EQ(cfg.get_list("S", "a"), two);
  // Quoting the whole value does not stop it being split at the comma.
  EXPECT_EQ(cfg.get_list("S", "b"), two);
  EXPECT_EQ(cfg.get_list("S", "c"), two);
  // A lone comma counts as no value, so the default list is given.
  EXPECT_EQ(cfg.get_list("S", "d", {"X"}), List{"X"});
  EXPECT_EQ(cfg.get_list("S", "e"), List{"EMA"});
  EXPECT_EQ(cfg.get_list("S", "f"), two);
  EXPECT_EQ(cfg.get_list("S", "g", {"X"}), List{"X"});
  EXPECT_EQ(cfg.get_list("S", "h"), List{"EMA"});
  // Quoted empty and blank items give an empty list rather than the default, unlike the lone
  // comma.
  EXPECT_EQ(cfg.get_list("S", "i", {"X"}), List{});
  EXPECT_EQ(cfg.get_list("S", "missing", {"X"}), List{"X"});
  EXPECT_EQ(cfg.get_list("S", "missing"), List{});
}

TEST_F(ConfigTest, GetAnswersTheStoredValueOrTheDefault) {
  auto cfg = over("[S]\nempty =\nlist = a, b\n");
  // An empty value is still stored, so the empty text is returned and not the default; a
  // comma-separated value comes back as a list.
  EXPECT_EQ(cfg.get("S", "empty", ConfigValue("d")), ConfigValue(""));
  EXPECT_EQ(cfg.get("S", "list"), ConfigValue(List{"a", "b"}));
  // A missing key with no default gives no value; a missing section with a default gives the
  // default.
  EXPECT_EQ(cfg.get("S", "missing"), std::nullopt);
  EXPECT_EQ(cfg.get("X", "empty", ConfigValue("d")), ConfigValue("d"));
}

TEST_F(ConfigTest, PayoutBecomesOdds) {
  // Whole-number payouts read as percentages: 87 gives 1.87, 100 gives 2.0. Decimal odds such as
  // 1.87, 2.5 and 3.5 are kept, but 3.6 is read as a percentage, 1.036, rounded to 1.04. Values of
  // 0, 1, 150, -5 and words give 1.87.
  const std::vector<std::pair<const char*, double>> cases = {
      {"87", 1.87}, {"1.87", 1.87}, {"3.6", 1.04}, {"1", 1.87},  {"0", 1.87},     {"150", 1.87},
      {"3.5", 3.5}, {"100", 2.0},   {"-5", 1.87},  {"2.5", 2.5}, {"word", 1.87},  {"1.01", 1.01},
  };
  for (const auto& [value, odds] : cases) {
    auto cfg = over(std::string("[MASANIELLO]\npayout_medio = ") + value + "\n");
    EXPECT_DOUBLE_EQ(cfg.get_masaniello_config().payout_medio, odds) << value;
  }
}

TEST_F(ConfigTest, AccountCodesBecomeAccountTypes) {
  // Only the codes 1, 2 and 3 map to their types, and "+2" still counts as 2; any other code,
  // "2.0", a list or a missing key gives PRACTICE.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"1", "PRACTICE"}, {"2", "REAL"},     {"3", "TOURNAMENT"}, {"4", "PRACTICE"}, {"5", "PRACTICE"},
      {"real", "PRACTICE"}, {"2.0", "PRACTICE"}, {"2, 3", "PRACTICE"}, {"+2", "REAL"}, {nullptr, "PRACTICE"},
  };
  for (const auto& [value, type] : cases) {
    auto cfg = over(value ? std::string("[AJUSTES]\nconta = ") + value + "\n" : "[AJUSTES]\n");
    EXPECT_EQ(cfg.get_broker_config().conta, type) << (value ? value : "(missing)");
  }
}

TEST_F(ConfigTest, GroupedGettersOnAnEmptyConfigurationAnswerTheirDefaults) {
  // An empty file: every grouped getter must fall back to its built-in defaults.
  auto cfg = over("");
  auto mg = cfg.get_martingale_config();
  EXPECT_FALSE(mg.usar_martingale);
  EXPECT_EQ(mg.niveis_martingale, 0);
  EXPECT_DOUBLE_EQ(mg.fator_martingale, 2.0);
  auto ms = cfg.get_masaniello_config();
  EXPECT_EQ(ms.num_eventos, 0);
  EXPECT_DOUBLE_EQ(ms.payout_medio, 1.87);
  auto so = cfg.get_soros_config();
  EXPECT_EQ(so.niveis_soros, 1);
  EXPECT_EQ(so.niveis_protecao, 0);
  EXPECT_DOUBLE_EQ(so.fator_protecao, 2.0);
  auto st = cfg.get_strategy_config();
  EXPECT_EQ(st.estrategia, 0);
  EXPECT_EQ(st.timeframe, 60);
  EXPECT_EQ(st.tipo, "DIGITAL");
  EXPECT_EQ(st.confluencias, List{});
  EXPECT_EQ(st.qnt_velas, 100);
  EXPECT_EQ(st.max_segundo_entrada, 3);
  // With no values written, the amounts are the plain defaults and are not taken as percentages of
  // the balance of 1000.
  auto aj = cfg.get_ajustes_config(1000.0);
  EXPECT_DOUBLE_EQ(aj.valor_entrada, 10.0);
  EXPECT_DOUBLE_EQ(aj.stop_win, 100.0);
  EXPECT_DOUBLE_EQ(aj.stop_loss, 50.0);
  EXPECT_EQ(cfg.get_display_config().atualizar_pares, 0);
  EXPECT_EQ(cfg.get_limite_config().max_loss_consecutivo, 0);
  auto br = cfg.get_broker_config();
  EXPECT_EQ(br.broker, "");
  EXPECT_EQ(br.conta, "PRACTICE");
  auto tg = cfg.get_telegram_config();
  EXPECT_EQ(tg.token, "");
  EXPECT_FALSE(tg.notificar_resultado);
  EXPECT_EQ(cfg.get_confluencias_config(), List{});
}

TEST_F(ConfigTest, GroupedGettersReadTheirSections) {
  // Values for every grouped getter, including a quoted password holding # and a comma.
  auto cfg = over(
      "[LOGIN]\ncorretora = PolariumBroker\nemail = a@b.c\nsenha = \"p#ss, w\"\n"
      "[AJUSTES]\nconta = 2\nocultar_valores = S\natualizar_pares = 15\nlimite_win = 3\nlimite_duracao = 30\n"
      "filtrar_ativos = EURUSD, GBP\nignorar_ativos = OTC,\nfiltrar_ttz = n\n"
      "[ESTRATEGIA]\nestrategia = 12\ntimeframe = 300\ntipo = binaria\nconfluencias = EMA, RSI\n"
      "[MARTINGALE]\nusar_martingale = S\nniveis_martingale = 2\nfator_martingale = 2.5\ngale_oposto = sim\n"
      "[SOROS]\nusar_soros = S\nniveis_soros = 3\n"
      "[TELEGRAM]\ntoken = 123:abc\nchat_id = -100\nnotificar_entrada = S\n"
      "[CONFLUENCIAS]\nconfluencias = TREND\n");
  auto br = cfg.get_broker_config();
  EXPECT_EQ(br.broker, "PolariumBroker");  // raw; the dialogue normalises it
  EXPECT_EQ(br.conta, "REAL");
  EXPECT_EQ(br.email, "a@b.c");
  // The quotes keep the # and the comma inside the password.
  EXPECT_EQ(br.senha, "p#ss, w");
  EXPECT_TRUE(cfg.get_display_config().ocultar_valores);
  EXPECT_EQ(cfg.get_display_config().atualizar_pares, 15);
  EXPECT_EQ(cfg.get_limite_config().limite_win, 3);
  EXPECT_EQ(cfg.get_limite_config().limite_duracao, 30);
  auto af = cfg.get_asset_filter_config();
  EXPECT_EQ(af.filtrar_ativos, (List{"EURUSD", "GBP"}));
  EXPECT_EQ(af.ignorar_ativos, List{"OTC"});
  // The asset filter gives no list for filtrar_ttz = n, while the filters getter below keeps the
  // raw ["n"].
  EXPECT_EQ(af.filtrar_ttz, List{});
  EXPECT_EQ(cfg.get_filtros_config().filtrar_ttz, List{"n"});
  auto st = cfg.get_strategy_config();
  EXPECT_EQ(st.estrategia, 12);
  EXPECT_EQ(st.timeframe, 300);
  EXPECT_EQ(st.tipo, "binaria");
  EXPECT_EQ(st.confluencias, (List{"EMA", "RSI"}));
  auto mg = cfg.get_martingale_config();
  EXPECT_TRUE(mg.usar_martingale);
  EXPECT_EQ(mg.niveis_martingale, 2);
  EXPECT_DOUBLE_EQ(mg.fator_martingale, 2.5);
  EXPECT_TRUE(mg.gale_oposto);
  // inverter_gale is not written, so its default false is used.
  EXPECT_FALSE(mg.inverter_gale);
  EXPECT_EQ(cfg.get_soros_config().niveis_soros, 3);
  auto tg = cfg.get_telegram_config();
  EXPECT_EQ(tg.token, "123:abc");
  EXPECT_EQ(tg.chat_id, "-100");
  EXPECT_TRUE(tg.notificar_entrada);
  EXPECT_EQ(cfg.get_confluencias_config(), List{"TREND"});

  auto ttz = over("[AJUSTES]\nfiltrar_ttz = ABC, DEF\n");
  EXPECT_EQ(ttz.get_asset_filter_config().filtrar_ttz, (List{"ABC", "DEF"}));
  EXPECT_EQ(ttz.get_filtros_config().filtrar_ttz, (List{"ABC", "DEF"}));
  auto no_ttz = over("[AJUSTES]\n");
  EXPECT_EQ(no_ttz.get_asset_filter_config().filtrar_ttz, List{});
  EXPECT_EQ(no_ttz.get_filtros_config().filtrar_ttz, List{});
}

TEST_F(ConfigTest, KeyNormalisations) {
  // Each name is expected to come back lower-cased with a trailing Broker dropped, or renamed as
  // the table shows; names that are unknown or empty give no value.
  const std::vector<std::pair<const char*, std::optional<std::string>>> brokers = {
      {"PolariumBroker", "polarium"}, {"atriuna", "atriun"}, {"NyrionBroker", "nyrion"}, {"IQOption", "iqoption"},
      {"exnova", "exnova"},           {"broker10", "broker10"}, {"binance", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [name, expected] : brokers) EXPECT_EQ(normalize_broker(name), expected) << name;
  // The supported list must hold exactly 13 brokers.
  EXPECT_EQ(supported_brokers().size(), 13u);

  // Underscores become hyphens; a name already using a hyphen is kept as it is.
  EXPECT_EQ(normalize_language("en_US"), "en-US");
  EXPECT_EQ(normalize_language("pt_BR"), "pt-BR");
  EXPECT_EQ(normalize_language("es_ES"), "es-ES");
  EXPECT_EQ(normalize_language("fr-FR"), "fr-FR");

  // Classic, basic and traditional spellings in either language and any case count as plain;
  // anything else, including an empty name, does not.
  for (const char* plain : {"classic", "Classica", "BASICA", "basic", "tradicional", "traditional"})
    EXPECT_TRUE(is_plain_interface(plain)) << plain;
  for (const char* modern : {"moderna", "modern", "adaptativa", "qualquer", ""})
    EXPECT_FALSE(is_plain_interface(modern)) << modern;
}

// --- validation -----------------------------------------------------------------

TEST_F(ConfigTest, ValidationTexts) {
  using Errors = std::vector<std::string>;
  // A missing or negative estrategia is reported; 0 is accepted.
  EXPECT_EQ(over("").validate_config(), Errors{"Estratégia não configurada"});
  EXPECT_EQ(over("[ESTRATEGIA]\nestrategia = -3\n").validate_config(), Errors{"Estratégia não configurada"});
  EXPECT_EQ(over("[ESTRATEGIA]\nestrategia = 0\n").validate_config(), Errors{});
  // With false, the empty file yields no errors.
  EXPECT_EQ(over("").validate_config(false), Errors{});
  // Martingale switched on with 0 levels and factor 1.0 gives both errors in this order; switched
  // off, the same levels give none.
  auto mg = over("[ESTRATEGIA]\nestrategia = 1\n[MARTINGALE]\nusar_martingale = S\nniveis_martingale = 0\n"
                 "fator_martingale = 1.0\n");
  EXPECT_EQ(mg.validate_config(),
            (Errors{"Níveis de Martingale devem ser > 0", "Fator de Martingale deve ser > 1.0"}));
  auto off = over("[ESTRATEGIA]\nestrategia = 1\n[MARTINGALE]\nusar_martingale = N\nniveis_martingale = 0\n");
  EXPECT_EQ(off.validate_config(), Errors{});
  auto both = over("[MARTINGALE]\nusar_martingale = S\nniveis_martingale = 2\nfator_martingale = 0.5\n");
  // The strategy error comes before the martingale one.
  EXPECT_EQ(both.validate_config(), (Errors{"Estratégia não configurada", "Fator de Martingale deve ser > 1.0"}));
}

// --- loading, template, saving ------------------------------------------------

TEST_F(ConfigTest, MissingFileLoadsTheTemplateWithoutLoginDataAndSaveCreatesTheFile) {
  // A template holding login data, comment lines and values with trailing comments.
  const std::string sample =
      "[LOGIN]\n# conta\ncorretora = exnova\nemail = a@b.c\nsenha = x\nsignal_mode = N\n"
      "[AJUSTES]\nvalor_entrada = \"5 # cinco\"\nfiltro = A, B # lista\n";
  write_all("config.sample.txt", sample);
  // With no config.txt in the folder, the manager loads the template instead.
  ConfigManager cfg("config.txt");
  EXPECT_EQ(console(), (std::vector<std::string>{t("config_file_not_found_display", {{"file", "config.txt"}}),
                                                 t("config_loaded_from_sample")}));
  EXPECT_TRUE(cfg.is_config_missing());
  // The credentials and the broker name are left out of what the template gives, while other LOGIN
  // keys such as signal_mode are kept.
  EXPECT_EQ(cfg.get("LOGIN", "email"), std::nullopt);
  EXPECT_EQ(cfg.get("LOGIN", "senha"), std::nullopt);
  EXPECT_EQ(cfg.get("LOGIN", "corretora"), std::nullopt);
  EXPECT_EQ(cfg.get("LOGIN", "signal_mode"), ConfigValue("N"));
  // From the template, the quoted valor_entrada reads as 5 and the commented list as two items.
  EXPECT_EQ(cfg.get("AJUSTES", "valor_entrada"), ConfigValue("5"));
  EXPECT_EQ(cfg.get("AJUSTES", "filtro"), ConfigValue(List{"A", "B"}));

  // Saving creates config.txt, clears the missing flag and leaves the template untouched.
  EXPECT_TRUE(cfg.save_config());
  EXPECT_EQ(console(), std::vector<std::string>{ASCII_SYMBOLS::SUCCESS + " Arquivo config.txt salvo com sucesso"});
  EXPECT_FALSE(cfg.is_config_missing());
  EXPECT_EQ(read_all("config.sample.txt"), sample);
  // Read back from the new file, the values are kept and the password is still absent.
  ConfigManager reread("config.txt");
  EXPECT_EQ(reread.get("AJUSTES", "valor_entrada"), ConfigValue("5"));
  EXPECT_EQ(reread.get("LOGIN", "senha"), std::nullopt);
}

TEST_F(ConfigTest, NoUsableTemplateLeavesAnEmptyConfiguration) {
  {
    ConfigManager cfg("config.txt");
    EXPECT_EQ(console(), (std::vector<std::string>{t("config_file_not_found_display", {{"file", "config.txt"}}),
                                                   t("sample_file_not_found")}));
    EXPECT_TRUE(cfg.config().empty());
    EXPECT_EQ(cfg.get_strategy_config().timeframe, 60);
  }
  write_all("config.sample.txt", "[A]\nk = \"aberto\n");
  ConfigManager cfg("config.txt");
  auto lines = console();
  // Three lines: the missing file, the template's load error and the missing-template line.
  ASSERT_EQ(lines.size(), 3u);
  // rfind with position 0 checks that the line starts with the given text.
  EXPECT_EQ(lines[1].rfind("Erro ao carregar arquivo sample: linha 2", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], t("sample_file_not_found"));
  EXPECT_TRUE(cfg.config().empty());
}

TEST_F(ConfigTest, FileThatFailsToLoadIsEmptiedInMemoryAndNeverOverwritten) {
  const std::string broken = "[AJUSTES]\nvalor_entrada = 5\nvalor_entrada = 6\n# e muito mais\n";
  // A valid template exists, but since config.txt exists it is not used.
  write_all("config.sample.txt", "[AJUSTES]\nvalor_entrada = 1\n");
  auto cfg = over(broken);
  auto lines = console();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], t("error_loading_config", {{"e", "linha 3: chave \"valor_entrada\" repetida na seção [AJUSTES]"}}));
  // What it means for the run, and nothing about credentials.
  EXPECT_EQ(lines[1], format_warning("config.txt não foi lido: valem os valores padrão nesta execução, e o arquivo não "
                                     "será alterado enquanto não for corrigido"));
  EXPECT_EQ(cfg.load_error(), "linha 3: chave \"valor_entrada\" repetida na seção [AJUSTES]");
  EXPECT_TRUE(cfg.load_failed());
  EXPECT_TRUE(cfg.config().empty());  // not the template: the file exists
  EXPECT_DOUBLE_EQ(cfg.get_ajustes_config().valor_entrada, 10.0);

  // A value set in memory after the failed load is not saved: save returns false, prints one error
  // line and the broken file keeps every byte.
  cfg.config().set("AJUSTES", "valor_entrada", ConfigValue("7"));
  EXPECT_FALSE(cfg.save_config());
  lines = console();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(ASCII_SYMBOLS::ERROR + " Arquivo config.txt não foi salvo", 0), 0u) << lines[0];
  EXPECT_EQ(read_all("config.txt"), broken);
}

// What a file that failed to load means for the run.
std::string not_read_line() {
  // The warning shared by the load-failure tests below.
  return format_warning(
      "config.txt não foi lido: valem os valores padrão nesta execução, e o arquivo não será alterado enquanto não "
      "for corrigido");
}

TEST_F(ConfigTest, InvalidUtf8FailsToLoad) {
  // The single byte written as the value is not valid UTF-8, so the whole file fails to load.
  auto cfg = over("[AJUSTES]\nconta = \xE9\n");
  EXPECT_TRUE(cfg.load_failed());
  EXPECT_EQ(console(), (std::vector<std::string>{
                           t("error_loading_config", {{"e", "o arquivo não é texto UTF-8 válido"}}), not_read_line()}));
}

TEST_F(ConfigTest, AFolderInPlaceOfTheFileFailsToLoadAndIsNotReplaced) {
  // A folder named config.txt stands where the file should be.
  fs::create_directory("config.txt");
  ConfigManager cfg("config.txt");
  EXPECT_TRUE(cfg.load_failed());
  EXPECT_EQ(console(), (std::vector<std::string>{
                           t("error_loading_config", {{"e", "config.txt não é um arquivo comum"}}), not_read_line()}));
  // Saving is refused and the folder is left in place.
  EXPECT_FALSE(cfg.save_config());
  EXPECT_TRUE(fs::is_directory("config.txt"));
}

TEST_F(ConfigTest, SaveLeavesEveryUntouchedByteAsItWas) {
  // Text with CR LF endings, leading bytes, indentation, spacing around =, trailing comments,
  // quoted # and commas and a last line with no line break.
  const std::string text =
      "\xEF\xBB\xBF# Configuração\r\n\r\n[LOGIN]\r\ncorretora =   # vazio\r\n\r\n[AJUSTES]\r\n"
      "  valor_entrada = 2%   # dois por cento\r\nfiltrar_ativos = 'EUR,USD', GBP\r\nnome = \"a # b\"\r\n"
      "\r\n# rodapé sem quebra";
  auto cfg = over(text);
  console();
  ASSERT_FALSE(cfg.load_failed());
  // Saving with nothing changed writes the input back byte for byte.
  EXPECT_TRUE(cfg.save_config());
  EXPECT_EQ(read_all("config.txt"), text);

  // The new value goes between the kept spacing and the inline comment, a value set to what it
  // already was leaves its line as it is, and the new section goes after the last key, before the
  // closing blank line and footer, with the file's own CR LF endings.
  cfg.config().set("LOGIN", "corretora", ConfigValue("exnova"));
  cfg.config().set("AJUSTES", "valor_entrada", ConfigValue("2%"));  // unchanged value
  cfg.config().add_section("MARTINGALE");
  cfg.config().set("MARTINGALE", "usar_martingale", ConfigValue("S"));
  EXPECT_TRUE(cfg.save_config());
  EXPECT_EQ(read_all("config.txt"),
            "\xEF\xBB\xBF# Configuração\r\n\r\n[LOGIN]\r\ncorretora =   exnova # vazio\r\n\r\n[AJUSTES]\r\n"
            "  valor_entrada = 2%   # dois por cento\r\nfiltrar_ativos = 'EUR,USD', GBP\r\nnome = \"a # b\"\r\n"
            "\r\n[MARTINGALE]\r\nusar_martingale = S\r\n\r\n# rodapé sem quebra");
}

TEST_F(ConfigTest, SaveWithCommentRemoval) {
  // Comment-only lines and inline comments are expected to go; the # inside quotes and the blank
  // line between keys are kept.
  auto cfg = over("# topo\n[AJUSTES]\n# sobre\nnome = \"a # b\"   # nota\n\nconta = 1 # prática\n");
  console();
  EXPECT_TRUE(cfg.save_config(true));
  EXPECT_EQ(read_all("config.txt"), "[AJUSTES]\nnome = \"a # b\"\n\nconta = 1\n");
  EXPECT_EQ(console(),
            (std::vector<std::string>{ASCII_SYMBOLS::SUCCESS + " " + t("comments_removed_from_config"),
                                      ASCII_SYMBOLS::SUCCESS + " " +
                                          t("config_file_saved_success", {{"file", "config.txt"}})}));
  // The quoted value still reads with its # after comments are removed.
  EXPECT_EQ(cfg.get("AJUSTES", "nome"), ConfigValue("a # b"));
  // A later plain save keeps the comments removed, as they are no longer held in memory.
  EXPECT_TRUE(cfg.save_config());  // the comments do not come back
  EXPECT_EQ(read_all("config.txt"), "[AJUSTES]\nnome = \"a # b\"\n\nconta = 1\n");
}

TEST_F(ConfigTest, SaveFailureIsReportedNotThrown) {
  // The file sits in a folder that does not exist, so it can never be written.
  ConfigManager cfg((dir_ / "no-such-folder" / "config.txt").string());
  console();
  cfg.config().set("A", "k", ConfigValue("1"));
  // The failure comes back as false and one line starting with the error symbol, not as an
  // exception.
  EXPECT_FALSE(cfg.save_config());
  auto lines = console();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(ASCII_SYMBOLS::ERROR + " ", 0), 0u);
}

TEST_F(ConfigTest, SaveKeepsTheFilePermissions) {
  auto cfg = over("[A]\nk = 1\n");
  // Mode 0640 is owner read and write plus group read; the check afterwards expects the save to
  // keep exactly that.
  ASSERT_EQ(::chmod("config.txt", 0640), 0);
  cfg.config().set("A", "k", ConfigValue("2"));
  ASSERT_TRUE(cfg.save_config());
  EXPECT_EQ(fs::status("config.txt").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// Returns the permission and special bits of the file, or 0 if stat fails.
unsigned mode_of(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 ? st.st_mode & 07777 : 0u;
}

// A file that holds a password or a token is narrowed to its owner when it is
// read; other files keep the permissions they have.
TEST_F(ConfigTest, FileHoldingASecretIsNarrowedToItsOwner) {
  struct Case {
    const char* text;
    bool secret;
  };
  // Secrets are a non-empty password or token, a database password, or a database URL with a user
  // and password; blank values, a URL without credentials and a senha outside LOGIN do not count.
  const std::vector<Case> cases = {
      {"[LOGIN]\nemail = a@b.c\nsenha = x\n", true},
      {"[TELEGRAM]\ntoken = 123:abc\n", true},
      {"[CLOUD]\ndb_host = h\ndb_password = pw\n", true},
      {"[CLOUD]\ndb_url = mysql://u:pw@h/db\n", true},
      {"[LOGIN]\nemail = a@b.c\nsenha =   \n[TELEGRAM]\ntoken =\n", false},
      {"[CLOUD]\ndb_url = mysql://h/db\n[AJUSTES]\nsenha = x\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_all("config.txt", c.text);
    // Each case starts from mode 0644 so that narrowing shows.
    ASSERT_EQ(::chmod("config.txt", 0644), 0);
    ConfigManager cfg("config.txt");
    // Secret files are narrowed to 0600 with one warning; others keep 0644 and print nothing.
    EXPECT_EQ(mode_of("config.txt"), c.secret ? 0600u : 0644u);
    const auto lines = console();
    if (c.secret) {
      EXPECT_EQ(lines, std::vector<std::string>{format_warning(
                           "config.txt guarda senha ou token e podia ser lido por outros usuários: "
                           "permissões restritas ao dono")});
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }

  // A secret added by a dialogue narrows the file when it is saved.
  auto cfg = over("[LOGIN]\ncorretora = exnova\n");
  // The file starts as 0664 with no secret; after a password is set and saved it must be 0600.
  ASSERT_EQ(::chmod("config.txt", 0664), 0);
  cfg.config().set("LOGIN", "senha", ConfigValue("segredo"));
  ASSERT_TRUE(cfg.save_config());
  EXPECT_EQ(mode_of("config.txt"), 0600u);
  // A hot reload narrows a file loosened meanwhile.
  ASSERT_EQ(::chmod("config.txt", 0644), 0);
  // The file is loosened to 0644 and reloaded; the reload must narrow it to 0600 again.
  cfg.reload_config();
  EXPECT_EQ(mode_of("config.txt"), 0600u);
}

// --- hot reload -------------------------------------------------------------------

void touch_later(const char* path, int seconds) {
  // Moving the time two seconds ahead makes sure it differs from the one recorded before the
  // rewrite, as the next assertion checks, even if the rewrite fell within the same clock tick.
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(seconds));
}

TEST_F(ConfigTest, ReloadFollowsTheFileWhenItsModificationTimeChanges) {
  auto cfg = over("[ESTRATEGIA]\nestrategia = 1\n");
  // The modification time before the rewrite.
  auto seen = fs::last_write_time(cfg.config_file());
  write_all("config.txt", "[ESTRATEGIA]\nestrategia = 7\n");
  touch_later("config.txt", 2);
  ASSERT_NE(fs::last_write_time(cfg.config_file()), seen);
  cfg.reload_config();
  EXPECT_EQ(cfg.get_strategy_config().estrategia, 7);
  EXPECT_FALSE(cfg.load_failed());
}

TEST_F(ConfigTest, FailedReloadKeepsThePreviousConfiguration) {
  auto cfg = over("[ESTRATEGIA]\nestrategia = 1\n");
  console();
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: the file is removed
    std::string error_line;
  };
  // An unclosed quote, an empty file, a file with only leading bytes and blank lines (also counted
  // empty) and a removed file.
  const std::vector<Case> cases = {
      {"broken", "[ESTRATEGIA]\nestrategia = \"5\n",
       t("error_loading_config", {{"e", "linha 2: aspas sem fechamento"}})},
      {"empty", "", t("error_loading_config", {{"e", "o arquivo está vazio"}})},
      {"blank", "\xEF\xBB\xBF\n\n", t("error_loading_config", {{"e", "o arquivo está vazio"}})},
      {"missing", std::nullopt, t("config_file_not_found_display", {{"file", "config.txt"}})},
  };
  for (const auto& c : cases) {
    if (c.content)
      write_all("config.txt", *c.content);
    else
      fs::remove("config.txt");
    // Each failed reload keeps estrategia 1 and prints the cause followed by the
    // kept-configuration warning.
    cfg.reload_config();
    EXPECT_EQ(cfg.get_strategy_config().estrategia, 1) << c.name;
    EXPECT_EQ(console(), (std::vector<std::string>{c.error_line, format_warning("Configuração anterior mantida")}))
        << c.name;
    if (c.content) {
      // The file on disk is the user's unfinished edit: a save must not replace it.
      EXPECT_FALSE(cfg.save_config()) << c.name;
      EXPECT_EQ(read_all("config.txt"), *c.content) << c.name;
      // Drains the save's error line before the next case.
      console();
    }
  }
  // A valid file loads again, clears the failure and allows saving once more.
  write_all("config.txt", "[ESTRATEGIA]\nestrategia = 9\n");
  cfg.reload_config();
  EXPECT_EQ(cfg.get_strategy_config().estrategia, 9);
  EXPECT_FALSE(cfg.load_failed());
  EXPECT_TRUE(cfg.save_config());
}

// --- the shipped template --------------------------------------------------------------

struct KeyDefault {
  const char* section;
  const char* key;
  const char* value;
};

// Every key the system reads, with the default it is shipped with.
const std::vector<KeyDefault> kShippedDefaults = {
    {"LOGIN", "corretora", ""}, {"LOGIN", "email", ""}, {"LOGIN", "senha", ""},
    {"LOGIN", "notificar_telegram", "N"}, {"LOGIN", "telegram_chat_id", "0"}, {"LOGIN", "signal_mode", "N"},
    {"LOGIN", "signal_channel", "0"}, {"LOGIN", "signal_broker_text", ""}, {"LOGIN", "signal_broker_url", ""},
    {"AJUSTES", "conta", "1"}, {"AJUSTES", "auto", "N"}, {"AJUSTES", "idioma", "pt-BR"},
    {"AJUSTES", "interface", "moderna"}, {"AJUSTES", "valor_entrada", "10.0"}, {"AJUSTES", "stop_win", "100.0"},
    {"AJUSTES", "stop_loss", "50.0"}, {"AJUSTES", "limite_win", "0"}, {"AJUSTES", "limite_loss", "0"},
    {"AJUSTES", "limite_duracao", "0"}, {"AJUSTES", "max_win_consecutivo", "0"},
    {"AJUSTES", "max_loss_consecutivo", "0"}, {"AJUSTES", "pay_minimo", "70"},
    {"AJUSTES", "recarregar_config", "N"}, {"AJUSTES", "ocultar_valores", "N"}, {"AJUSTES", "atualizar_pares", "0"},
    {"AJUSTES", "negativar_em_loss", "N"}, {"AJUSTES", "entrada_invertida", "N"},
    {"AJUSTES", "usar_catalogacao", "N"}, {"AJUSTES", "arquivo_catalogacao", "catalogacao.txt"},
    {"AJUSTES", "arquivo_de_sinais", "sinais.txt"}, {"AJUSTES", "delimitador_de_sinais", ";"},
    {"AJUSTES", "filtrar_ativos", ""}, {"AJUSTES", "ignorar_ativos", ""}, {"AJUSTES", "filtrar_ttz", "N"},
    {"AJUSTES", "detalhar_operacoes", "S"}, {"AJUSTES", "notificar_telegram", "N"},
    {"AJUSTES", "telegram_chat_id", "0"}, {"AJUSTES", "timeframe", "1"}, {"AJUSTES", "tipo", "digital"},
    {"AJUSTES", "trend_threshold", "0.5"}, {"AJUSTES", "reversal_candles", "3"}, {"AJUSTES", "max_trend", "1.0"},
    {"AJUSTES", "fator_tendencia", "0.85"}, {"AJUSTES", "max_tendencia", "1.0"}, {"AJUSTES", "max_sequencia", "7"},
    {"AJUSTES", "min_sequencia", "3"}, {"AJUSTES", "velas_tendencia", "10"}, {"AJUSTES", "rsi_periodo", "14"},
    {"AJUSTES", "rsi_compra_inicio", "0"}, {"AJUSTES", "rsi_compra_final", "30"},
    {"AJUSTES", "rsi_venda_inicio", "70"}, {"AJUSTES", "rsi_venda_final", "100"}, {"AJUSTES", "rsi_minimo", "0"},
    {"AJUSTES", "rsi_maximo", "0"}, {"AJUSTES", "ema_rapida", "9"}, {"AJUSTES", "ema_lenta", "21"},
    {"AJUSTES", "ema_sinal", "5"}, {"AJUSTES", "sma_rapida", "9"}, {"AJUSTES", "sma_lenta", "21"},
    {"AJUSTES", "sma_sinal", "5"}, {"AJUSTES", "adx_periodo", "14"}, {"AJUSTES", "adx_minimo", "20"},
    {"AJUSTES", "adx_maximo", "100"}, {"AJUSTES", "macd_rapida", "12"}, {"AJUSTES", "macd_lenta", "26"},
    {"AJUSTES", "macd_sinal", "9"}, {"AJUSTES", "keltner_periodo", "20"},
    {"AJUSTES", "keltner_deslocamento", "2.0"}, {"AJUSTES", "keltner_media", "ema"},
    {"AJUSTES", "fractal_periodo", "7"}, {"AJUSTES", "donchian_periodo", "20"}, {"AJUSTES", "chop_periodo", "14"},
    {"AJUSTES", "chop_atr_periodo", "1"}, {"AJUSTES", "chop_minimo", "38.2"}, {"AJUSTES", "chop_maximo", "61.8"},
    {"AJUSTES", "pearson_periodo", "30"}, {"AJUSTES", "pearson_minimo", "0.5"},
    {"AJUSTES", "pearson_source1", "close"}, {"AJUSTES", "pearson_source2", "close"},
    {"AJUSTES", "pearson_shift", "0"}, {"AJUSTES", "stoch_k_periodo", "14"}, {"AJUSTES", "stoch_d_periodo", "3"},
    {"AJUSTES", "stoch_smooth_k", "1"}, {"AJUSTES", "stoch_smooth_d", "3"},
    {"AJUSTES", "stoch_sobrecompra", "80.0"}, {"AJUSTES", "stoch_sobrevenda", "20.0"},
    {"AJUSTES", "alma_length", "10"}, {"AJUSTES", "alma_sigma", "6.0"},
    {"AJUSTES", "alma_distribution_offset", "0.85"}, {"AJUSTES", "alma_lenta", "21"},
    {"AJUSTES", "alma_rapida", "9"}, {"AJUSTES", "alma_sinal", "5"}, {"AJUSTES", "chinesa_periodo", "12"},
    {"AJUSTES", "chinesa_sma_a", "2"}, {"AJUSTES", "chinesa_sma_b", "30"}, {"AJUSTES", "chinesa_ema", "2"},
    {"AJUSTES", "chinesa_sma_a_o", "3"}, {"AJUSTES", "chinesa_sma_b_o", "30"}, {"AJUSTES", "sr_ma_rapida", "9"},
    {"AJUSTES", "sr_ma_lenta", "21"}, {"AJUSTES", "sr_lookback", "20"}, {"AJUSTES", "sr_gap_percentage", "0.1"},
    {"AJUSTES", "sr_proximity", "0.2"}, {"AJUSTES", "sr_use_proximity", "S"}, {"AJUSTES", "pl_lookback", "20"},
    {"AJUSTES", "pl_proximity_pct", "0.2"}, {"AJUSTES", "pl_min_channel_pct", "0.3"},
    {"AJUSTES", "pl_wick_max_pct", "0.08"}, {"AJUSTES", "pl_allow_breakout", "S"},
    {"AJUSTES", "pl_confirmar_teste_nivel", "S"}, {"AJUSTES", "pl_exigir_comando_unico", "N"},
    {"AJUSTES", "pl_evitar_apos_marubozu", "N"}, {"AJUSTES", "pl_taxa_dividida_reforca", "N"},
    {"AJUSTES", "fit_ma_fast", "1"}, {"AJUSTES", "fit_ma_slow", "34"}, {"AJUSTES", "fit_signal", "5"},
    {"AJUSTES", "seal_ma_fast_period", "5"}, {"AJUSTES", "seal_ma_slow_period", "8"},
    {"AJUSTES", "seal_ma_trend_period", "100"}, {"AJUSTES", "seal_ma_avg", "2"},
    {"AJUSTES", "seal_signal_period", "5"}, {"AJUSTES", "seal_sync_resolution", "300"},
    {"AJUSTES", "seal_filter_resolution", "300"}, {"AJUSTES", "seal_use_engulfing_ma_aligned", "N"},
    {"AJUSTES", "seal_use_macd_cross", "N"}, {"AJUSTES", "seal_use_macd_zero", "N"},
    {"AJUSTES", "seal_use_histo_zero", "N"}, {"ESTRATEGIA", "estrategia", "0"}, {"ESTRATEGIA", "timeframe", "60"},
    {"ESTRATEGIA", "tipo", "DIGITAL"}, {"ESTRATEGIA", "confluencias", ""}, {"ESTRATEGIA", "qnt_velas", "100"},
    {"ESTRATEGIA", "max_segundo_entrada", "3"}, {"MARTINGALE", "usar_martingale", "N"},
    {"MARTINGALE", "niveis_martingale", "0"}, {"MARTINGALE", "fator_martingale", "2.0"},
    {"MARTINGALE", "somente_recuperacao", "N"}, {"MARTINGALE", "inverter_gale", "N"},
    {"MARTINGALE", "gale_oposto", "N"}, {"MASANIELLO", "usar_masaniello", "N"}, {"MASANIELLO", "num_eventos", "0"},
    {"MASANIELLO", "vitorias_esperadas", "0"}, {"MASANIELLO", "payout_medio", "1.87"},
    {"MASANIELLO", "reiniciar_ciclos", "N"}, {"SOROS", "usar_soros", "N"}, {"SOROS", "niveis_soros", "1"},
    {"SOROS", "usar_protecao", "N"}, {"SOROS", "niveis_protecao", "0"}, {"SOROS", "fator_protecao", "2.0"},
    {"TELEGRAM", "token", ""}, {"TELEGRAM", "chat_id", ""}, {"TELEGRAM", "notificar_entrada", "N"},
    {"TELEGRAM", "notificar_resultado", "N"}, {"CONFLUENCIAS", "confluencias", ""},
    {"VELTHAR", "ma_fast_period", "1"}, {"VELTHAR", "ma_slow_period", "34"}, {"VELTHAR", "signal_period", "5"},
    {"VELTHAR", "ma_value", "close"}, {"VELTHAR", "sr_timeframe", "15"}, {"VELTHAR", "sr_candles_count", "1"},
    {"CLOUD", "db_host", ""}, {"CLOUD", "db_port", "3306"}, {"CLOUD", "db_user", "root"},
    {"CLOUD", "db_password", ""}, {"CLOUD", "db_name", "tarvelo_cloud"}, {"CLOUD", "db_url", ""},
};

// The template is looked up in TARVELO_SOURCE_DIR, or in the current folder when that variable is
// unset.
fs::path shipped_sample() {
  const char* src = std::getenv("TARVELO_SOURCE_DIR");
  return fs::path(src ? src : ".") / "config.sample.txt";
}

TEST_F(ConfigTest, ShippedTemplateHoldsEveryKeyWithItsDefault) {
  // The shipped template is copied in as config.txt and loaded as the user's own file.
  fs::copy_file(shipped_sample(), "config.txt");
  ConfigManager cfg("config.txt");
  // If loading fails, the first captured line becomes the failure message.
  ASSERT_FALSE(cfg.load_failed()) << console().front();
  size_t keys = 0;
  // The key count over all sections must equal the table's size, so a template key missing from
  // the table fails here and a table key missing from the template fails the lookup below.
  for (const auto& name : cfg.config().section_names()) keys += cfg.config().keys(name).size();
  EXPECT_EQ(keys, kShippedDefaults.size()) << "a key in the template is not in the table";
  for (const auto& k : kShippedDefaults) {
    auto v = cfg.get(k.section, k.key);
    ASSERT_TRUE(v.has_value()) << k.section << "." << k.key;
    EXPECT_EQ(*v, ConfigValue(k.value)) << k.section << "." << k.key;
  }
  // Read through the getters, the template gives the built-in defaults.
  ConfigManager empty("absent.txt");
  // A manager on a file that does not exist uses only built-in defaults, so the template's values
  // must read the same through the getters.
  auto a = cfg.get_strategy_config(), b = empty.get_strategy_config();
  EXPECT_EQ(std::tie(a.estrategia, a.timeframe, a.tipo, a.confluencias, a.qnt_velas, a.max_segundo_entrada),
            std::tie(b.estrategia, b.timeframe, b.tipo, b.confluencias, b.qnt_velas, b.max_segundo_entrada));
  EXPECT_DOUBLE_EQ(cfg.get_masaniello_config().payout_medio, empty.get_masaniello_config().payout_medio);
  EXPECT_DOUBLE_EQ(cfg.get_ajustes_config(0).stop_loss, empty.get_ajustes_config(0).stop_loss);
  // The template's filtrar_ttz = N gives an empty list to the asset filter but ["N"] to the
  // filters getter.
  EXPECT_EQ(cfg.get_asset_filter_config().filtrar_ttz, List{});
  EXPECT_EQ(cfg.get_filtros_config().filtrar_ttz, List{"N"});
  EXPECT_DOUBLE_EQ(cfg.get_float("AJUSTES", "alma_distribution_offset", 0.85, 0.0, 1.0), 0.85);
  // The template's estrategia = 0 is accepted, so it validates without errors.
  EXPECT_EQ(cfg.validate_config(), std::vector<std::string>{});
}

TEST_F(ConfigTest, ShippedTemplateServesAsTheFallback) {
  // This time the template is the only file, so it serves as the fallback.
  fs::copy_file(shipped_sample(), "config.sample.txt");
  ConfigManager cfg("config.txt");
  EXPECT_EQ(console().back(), t("config_loaded_from_sample"));
  // Loaded as a fallback, the template gives no broker name but keeps signal_mode.
  EXPECT_EQ(cfg.get("LOGIN", "corretora"), std::nullopt);
  EXPECT_EQ(cfg.get("LOGIN", "signal_mode"), ConfigValue("N"));
  // Saving writes config.txt, which must load without failure and keep the template's CLOUD
  // values.
  EXPECT_TRUE(cfg.save_config());
  ConfigManager saved("config.txt");
  EXPECT_FALSE(saved.load_failed());
  EXPECT_EQ(saved.get("CLOUD", "db_name"), ConfigValue("tarvelo_cloud"));
}

}  // namespace
}  // namespace tarvelo
