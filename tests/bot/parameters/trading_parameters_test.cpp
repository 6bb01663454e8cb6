/*
 * Checks how TradingParameters are derived: by inicializar_variaveis at start, by
 * _reconfigurar_variaveis_dinamicas at each connection or reload, and by
 * verificar_e_recarregar_config when the configuration file changes on disk. MapConfig supplies
 * configuration values from memory and FakeFacade supplies a scripted balance and currency.
 * ParamsTest passes one store, bot state, context and output sink to every call, and collects each
 * printed line so that printed() can search them. HotReloadTest writes a real file with chosen
 * modification times and reads it through ConfigManager. The expected texts are the pt-BR
 * translations loaded from the source tree's locale files.
 */
#include "bot/parameters/trading_parameters.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "bot/money/masaniello.hpp"
#include "broker_client/broker_facade.hpp"
#include "foundation/clock.hpp"
#include "foundation/config_manager.hpp"
#include "foundation/i18n.hpp"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;

// A configuration held in memory: "SECTION.key" -> value.
class MapConfig : public ConfigSource {
 public:
  std::map<std::string, std::string> values;
  // The path does not exist, so any attempt to read the file's date fails.
  // SwitchOffOrUnreadableTime depends on this.
  std::string file = "/nonexistent/config.txt";

  MapConfig(std::initializer_list<std::pair<const std::string, std::string>> v = {}) : values(v) {}

  std::optional<ConfigValue> get(std::string_view section, std::string_view key,
                                 std::optional<ConfigValue> default_value) const override {
    auto it = values.find(std::string(section) + "." + std::string(key));
    // An absent key answers the caller's default, so an empty MapConfig exercises every default.
    if (it == values.end()) return default_value;
    return ConfigValue(it->second);
  }
  void reload_config() override {}
  bool is_config_missing() const override { return false; }
  std::string config_file() const override { return file; }
};

class FakeFacade : public broker::BrokerFacade {
 public:
  std::optional<double> balance = 1000.0;
  // With this flag set, get_balance throws. The message is the one the currency test expects to
  // see printed.
  bool balance_throws = false;
  std::optional<std::string> currency = "USD";
  bool currency_throws = false;

  std::optional<double> get_balance() override {
    if (balance_throws) throw std::runtime_error("no balances answer");
    return balance;
  }
  std::optional<std::string> get_currency() override {
    if (currency_throws) throw std::runtime_error("no balances answer");
    return currency;
  }

  // The remaining overrides do nothing and return empty answers, because the derivations only read
  // balance and currency.
  double get_server_timestamp() override { return 0; }
  broker::ConnectResult connect() override { return {true, ""}; }
  void set_active_account_type(const std::string&) override {}
  bool check_connect() override { return true; }
  void change_balance(const std::string&) override {}
  std::optional<long long> get_balance_id() override { return 1; }
  broker::OpenTimeTable get_all_open_time() override { return {}; }
  std::optional<std::vector<broker::UnderlyingRecord>> get_digital_underlying_list_data() override { return {}; }
  double get_digital_payout(const std::string&, double) override { return 0; }
  std::map<std::string, broker::ProfitPair> get_all_profit() override { return {}; }
  void update_ACTIVES_OPCODE() override {}
  std::optional<Candles> get_candles(const std::string&, int, int, double) override { return {}; }
  void logout() override {}
  void abandon_connect() override {}
  broker::OrderAnswer buy(double, const std::string&, const std::string&, int) override { return {}; }
  broker::OrderAnswer buy_digital_spot_v2(const std::string&, double, const std::string&, int) override { return {}; }
  broker::ResultAnswer check_win_v4(long long) override { return {}; }
  broker::ResultAnswer check_win_digital_v2(long long) override { return {}; }
  std::map<std::string, nlohmann::json> get_async_order(long long) override { return {}; }
};

class ParamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The locale files of the source tree give the texts checked below.
    const char* source = std::getenv("TARVELO_SOURCE_DIR");
    // Four parent_path steps climb from tests/bot/parameters/ to the source root.
    I18nManager::set_install_dir(source ? source : fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path().string());
    i18n().set_language("pt-BR");
    facade = std::make_shared<FakeFacade>();
    ctx.facade = facade;
    ctx.strategy_name = [](int n) { return "Estrategia " + std::to_string(n); };
    // Each line the derivations print is kept in lines.
    out.write = [this](const std::string& line) { lines.push_back(line); };
  }
  void TearDown() override {
    // The language is reset so that a language switch in one test does not change the texts seen
    // by the next.
    I18nManager::set_install_dir("");
    i18n().set_language("pt-BR");
  }

  void first(const ConfigSource& config) { inicializar_variaveis(config, store, state, ctx, out); }
  // reload false stands for a fresh connection, and reload true for a configuration reload on an
  // existing connection.
  bool connect(const ConfigSource& config, std::optional<double> balance = 1000.0, bool reload = false) {
    return _reconfigurar_variaveis_dinamicas(config, store, state, ctx, out, balance, reload);
  }
  TradingParameters params() const { return store.snapshot(); }
  bool printed(std::string_view text) const {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  TradingParametersStore store;
  ParameterBotState state;
  DerivationContext ctx;
  ParameterSink out;
  std::vector<std::string> lines;
  std::shared_ptr<FakeFacade> facade;
};

TEST_F(ParamsTest, StartValuesAndTheIndicatorTable) {
  TradingParameters p;
  EXPECT_EQ(p.broker, "IQOPTION");
  EXPECT_EQ(p.conta, "PRACTICE");
  EXPECT_EQ(p.estrategia, "sinais_txt");
  EXPECT_FALSE(p.qnt_velas || p.exp || p.usar_protecao || p.bot_start_time);
  EXPECT_EQ(indicator_settings().size(), 87u);
  auto analysis = analysis_settings(p);
  EXPECT_EQ(analysis.size(), 88u);  // and timeframe
  EXPECT_EQ(confluence_settings(p).size(), 46u);
  EXPECT_EQ(analysis.get_string("keltner_media", ""), "ema");
  EXPECT_EQ(analysis.get_int("seal_sync_resolution", 0), 300);
  EXPECT_TRUE(analysis.get_bool("pl_allow_breakout", false));
  EXPECT_DOUBLE_EQ(analysis.get_double("alma_distribution_offset", 0), 0.85);
}

// The two derivations use different defaults. The first ignores AJUSTES.trend_threshold and keeps
// 0.7. The connection derivation reads 0.9 and also resets reversal_candles from 5 to 3,
// max_sequencia from 7 to 5 and the other trend values.
TEST_F(ParamsTest, DefaultsDifferBetweenTheDerivations) {
  MapConfig config({{"AJUSTES.trend_threshold", "0.9"}});
  first(config);
  auto p = params();
  EXPECT_EQ(p.estrategia, "0");
  EXPECT_EQ(p.estrategia_num, 0);
  EXPECT_EQ(p.timeframe, 60);
  EXPECT_EQ(p.tipo, "DIGITAL");
  EXPECT_EQ(p.qnt_velas, 100);
  EXPECT_EQ(p.exp, 60);
  EXPECT_EQ(p.valor_entrada, 10.0);
  EXPECT_EQ(p.stop_win, 100.0);
  EXPECT_EQ(p.stop_loss, 50.0);
  EXPECT_EQ(p.trend_threshold, 0.7);  // not read before connecting
  EXPECT_EQ(p.reversal_candles, 5);
  EXPECT_EQ(p.max_sequencia, 7);
  EXPECT_EQ(p.min_sequencia, 3);
  EXPECT_EQ(p.velas_tendencia, 10);
  EXPECT_EQ(p.fator_tendencia, 0.85);
  EXPECT_EQ(p.usar_protecao, false);
  EXPECT_EQ(p.niveis_protecao, 0);
  EXPECT_EQ(p.fator_protecao, 2.0);
  EXPECT_TRUE(printed("Inicializando variáveis..."));
  EXPECT_TRUE(printed("Variáveis inicializadas"));

  ASSERT_TRUE(connect(config));
  p = params();
  EXPECT_EQ(p.trend_threshold, 0.9);
  EXPECT_EQ(p.reversal_candles, 3);
  EXPECT_EQ(p.max_sequencia, 5);
  EXPECT_EQ(p.min_sequencia, 2);
  EXPECT_EQ(p.velas_tendencia, 5);
  EXPECT_EQ(p.fator_tendencia, 1.0);
  EXPECT_EQ(p.rsi_minimo, 30);
  EXPECT_EQ(p.rsi_maximo, 70);
}

// Values out of range or unparsable fall back to the default, for example sma_lenta 0 → 21,
// seal_sync_resolution 30 → 300 and alma_distribution_offset 1.5 → 0.85. Accepted values such as a
// negative pearson_shift are kept. Both derivations must agree, and each case uses a fresh store.
TEST_F(ParamsTest, BoundsAndUnparsableValues) {
  struct Case {
    const char* key;
    const char* value;
    double expected;
  };
  const Case cases[] = {
      {"sma_lenta", "0", 21},       {"seal_sync_resolution", "30", 300}, {"alma_distribution_offset", "1.5", 0.85},
      {"alma_sigma", "0.05", 6.0},  {"pearson_shift", "-3", -3},         {"ema_lenta", "-4", 21},
      {"macd_rapida", "x", 12},     {"chop_minimo", "40.5", 40.5},       {"fit_ma_fast", "0", 1},
  };
  for (const auto& c : cases) {
    MapConfig config({{std::string("AJUSTES.") + c.key, c.value}});
    TradingParametersStore s;
    inicializar_variaveis(config, s, state, ctx, out);
    EXPECT_DOUBLE_EQ(analysis_settings(s.snapshot()).get_double(c.key, -999), c.expected) << c.key << "=" << c.value;
    ASSERT_TRUE(_reconfigurar_variaveis_dinamicas(config, s, state, ctx, out, 1000.0));
    EXPECT_DOUBLE_EQ(analysis_settings(s.snapshot()).get_double(c.key, -999), c.expected) << c.key << "=" << c.value;
  }
}

// The first derivation has no balance, so percentage values become 0. After connecting with 500,
// 2% gives 10 and 10% gives 50. With 333.33, 2% gives 6.6666, shown and stored as 6.67. An
// unparsable stake keeps the default of 10.
TEST_F(ParamsTest, StakesAsPercentagesOfTheBalance) {
  MapConfig config({{"AJUSTES.valor_entrada", "2%"}, {"AJUSTES.stop_win", "10%"}, {"AJUSTES.stop_loss", "-5"}});
  first(config);
  EXPECT_EQ(params().valor_entrada, 0.0);
  EXPECT_EQ(params().stop_win, 0.0);
  EXPECT_EQ(params().stop_loss, -5.0);  // the sign is kept
  ASSERT_TRUE(connect(config, 500.0));
  EXPECT_EQ(params().valor_entrada, 10.0);
  EXPECT_EQ(params().stop_win, 50.0);
  ASSERT_TRUE(connect(config, 333.33));
  EXPECT_EQ(params().valor_entrada, 6.67);
  EXPECT_TRUE(printed("Valor de entrada calculado: 6.67"));

  MapConfig bad({{"AJUSTES.valor_entrada", "abc"}});
  first(bad);
  EXPECT_EQ(params().valor_entrada, 10.0);
  ASSERT_TRUE(connect(bad, 500.0));
  EXPECT_EQ(params().valor_entrada, 10.0);
}

// With no balance passed, the facade is asked: 250 × 1% = 2.5. A throwing facade counts as 1000,
// giving 10. A facade without any balance leaves percentages at their defaults and prints N/A.
TEST_F(ParamsTest, BalanceReadFromTheFacadeWhenNotGiven) {
  MapConfig config({{"AJUSTES.valor_entrada", "1%"}});
  facade->balance = 250.0;
  ASSERT_TRUE(connect(config, std::nullopt));
  EXPECT_EQ(params().valor_entrada, 2.5);

  facade->balance_throws = true;  // unreadable: 1000.0
  ASSERT_TRUE(connect(config, std::nullopt));
  EXPECT_EQ(params().valor_entrada, 10.0);

  facade->balance_throws = false;
  facade->balance = std::nullopt;  // no balance at all: percentages take their defaults
  lines.clear();
  ASSERT_TRUE(connect(config, std::nullopt));
  EXPECT_EQ(params().valor_entrada, 10.0);
  EXPECT_TRUE(printed("Saldo da Conta: $ N/A"));
}

// When both bounds are non-zero, the first derivation makes the zones 0–min and max–100. The
// connection derivation sets the zones back to 0, 30, 70, 100 but keeps rsi_minimo and rsi_maximo.
// If either bound is 0, an explicit rsi_compra_final is used and no zone line is printed.
TEST_F(ParamsTest, RsiZoneRuleOfTheFirstDerivation) {
  MapConfig both({{"AJUSTES.rsi_minimo", "25"}, {"AJUSTES.rsi_maximo", "75"}});
  first(both);
  auto p = params();
  EXPECT_EQ((std::array{p.rsi_compra_inicio, p.rsi_compra_final, p.rsi_venda_inicio, p.rsi_venda_final}),
            (std::array{0, 25, 75, 100}));
  EXPECT_TRUE(printed("RSI: Zonas RSI calculadas: min=25, max=75"));
  ASSERT_TRUE(connect(both));
  p = params();
  EXPECT_EQ((std::array{p.rsi_compra_inicio, p.rsi_compra_final, p.rsi_venda_inicio, p.rsi_venda_final}),
            (std::array{0, 30, 70, 100}));
  EXPECT_EQ(p.rsi_minimo, 25);
  EXPECT_EQ(p.rsi_maximo, 75);

  MapConfig one({{"AJUSTES.rsi_minimo", "25"}, {"AJUSTES.rsi_maximo", "0"}, {"AJUSTES.rsi_compra_final", "35"}});
  lines.clear();
  first(one);
  EXPECT_EQ(params().rsi_compra_final, 35);
  EXPECT_EQ(params().rsi_venda_inicio, 70);
  EXPECT_FALSE(printed("Zonas RSI"));
}

TEST_F(ParamsTest, PayoutBecomesOdds) {
  // The cases expect a percentage to become 1 + p/100 rounded to two places (87 → 1.87, 3.6 →
  // 1.04), odds between 1 and 2 to be kept, and 1.0, 0, 150 and text to give the default 1.87.
  const std::pair<const char*, double> cases[] = {{"87", 1.87}, {"1.9", 1.9}, {"3.6", 1.04}, {"1.0", 1.87},
                                                  {"0", 1.87},  {"150", 1.87}, {"x", 1.87}};
  for (auto [value, odds] : cases) {
    MapConfig config({{"MASANIELLO.payout_medio", value}});
    first(config);
    EXPECT_DOUBLE_EQ(params().masaniello_payout_medio, odds) << value;
  }
}

// With martingale off the level count is 0 even though niveis_martingale is 4, and won_step has 11
// slots. With 15 levels on it has 16, one for each level plus the entry.
TEST_F(ParamsTest, MartingaleLevelsAndPerLevelList) {
  MapConfig off({{"MARTINGALE.usar_martingale", "N"}, {"MARTINGALE.niveis_martingale", "4"}});
  first(off);
  EXPECT_EQ(params().martingale, 0);
  EXPECT_EQ(state.won_step.size(), 11u);
  MapConfig on({{"MARTINGALE.usar_martingale", "S"}, {"MARTINGALE.niveis_martingale", "15"}});
  first(on);
  EXPECT_EQ(params().martingale, 15);
  EXPECT_EQ(state.won_step.size(), 16u);
  // Later derivations do not resize it.
  ASSERT_TRUE(connect(off));
  EXPECT_EQ(state.won_step.size(), 16u);
}

TEST_F(ParamsTest, MinimumStakeByAccountAndCurrency) {
  struct Case {
    const char* account;
    const char* currency;
    const char* stake;
    bool passes;
    const char* min;
    const char* word;
  };
  // REAL/USD requires 1.00, TOURNAMENT/BRL 2.00 and PRACTICE/BRL 1.00. Lower-case account and
  // currency names are accepted, and a stake of 0 passes. A refusal returns false and sets
  // motivo_encerramento.
  const Case cases[] = {
      {"REAL", "USD", "0.99", false, "1.00", "REAL"},
      {"TOURNAMENT", "BRL", "1.50", false, "2.00", "TORNEIO"},
      {"PRACTICE", "BRL", "0.50", false, "1.00", "DEMO"},
      {"real", "usd", "1.00", true, "1.00", "REAL"},
      {"REAL", "BRL", "0", true, "2.00", "REAL"},
  };
  for (const auto& c : cases) {
    auto min = minimum_stake(c.account, c.currency);
    EXPECT_EQ(fmt::format("{:.2f}", min.min_stake), c.min);
    EXPECT_EQ(min.account_word, c.word);

    MapConfig config({{"AJUSTES.valor_entrada", c.stake}});
    ctx.account_type = c.account;
    facade->currency = c.currency;
    // The state is reset for each case so that one case's refusal reason does not carry into the
    // next.
    state = ParameterBotState{};
    lines.clear();
    EXPECT_EQ(connect(config), c.passes) << c.account << " " << c.currency << " " << c.stake;
    EXPECT_EQ(state.motivo_encerramento.has_value(), !c.passes);
    if (!c.passes) {
      EXPECT_TRUE(printed(std::string("Valor de entrada ") + c.stake + " abaixo do mínimo da corretora (" + c.min +
                          ") para a conta " + c.word));
      EXPECT_EQ(state.motivo_encerramento, "Valor de entrada inválido na configuração");
    }
  }
}

TEST_F(ParamsTest, RefusalGoesToTheDashboardWithItsOwnMark) {
  MapConfig config({{"AJUSTES.valor_entrada", "0.5"}});
  // In dashboard mode the refusal line is printed with its own mark.
  out.dashboard = true;
  ctx.account_type = "REAL";
  EXPECT_FALSE(connect(config));
  EXPECT_TRUE(printed("⛔ "));
}

// A currency without a known symbol uses its code as the symbol. A missing currency becomes USD
// and $. A throwing getter also gives $ and prints the error.
TEST_F(ParamsTest, AccountCurrencyAndSymbol) {
  MapConfig config;
  facade->currency = "EUR";
  ASSERT_TRUE(connect(config));
  EXPECT_EQ(state.currency_code, "EUR");
  EXPECT_EQ(state.cifrao, "€");
  facade->currency = "XAU";
  ASSERT_TRUE(connect(config));
  EXPECT_EQ(state.cifrao, "XAU");
  facade->currency = std::nullopt;
  ASSERT_TRUE(connect(config));
  EXPECT_EQ(state.currency_code, "USD");
  EXPECT_EQ(state.cifrao, "$");
  facade->currency_throws = true;
  lines.clear();
  ASSERT_TRUE(connect(config));
  EXPECT_EQ(state.cifrao, "$");
  EXPECT_TRUE(printed("Erro ao obter a moeda da conta: no balances answer"));
}

// Known names are matched regardless of case and upper-cased, and unknown names are returned as
// written. The printed list is alphabetical even though rsi is configured first.
TEST_F(ParamsTest, ConfluenceCheckAndLines) {
  auto [valid, invalid] = _validar_confluencias({"ema", "Rsi", "foo"});
  EXPECT_EQ(valid, (std::vector<std::string>{"EMA", "RSI"}));
  EXPECT_EQ(invalid, (std::vector<std::string>{"foo"}));

  MapConfig config({{"ESTRATEGIA.confluencias", "rsi, ema, foo"}});
  ASSERT_TRUE(connect(config));
  EXPECT_TRUE(printed("Confluências: EMA, RSI"));
  EXPECT_TRUE(printed("Confluências inválidas ignoradas"));
  lines.clear();
  ASSERT_TRUE(connect(MapConfig{}));
  EXPECT_TRUE(printed("CONFLUÊNCIAS:: Nenhuma confluência"));
}

// Masaniello without an instance says so. Once martingale has levels, its description replaces
// Masaniello's, and the factor is written with one decimal.
TEST_F(ParamsTest, ManagementSummary) {
  TradingParameters p;
  EXPECT_EQ(_obter_texto_gerenciamento(p, false), "Mão fixa");
  p.usar_soros = true;
  p.niveis_soros = 2;
  p.usar_protecao = true;
  p.niveis_protecao = 3;
  EXPECT_EQ(_obter_texto_gerenciamento(p, false), "Soros, 2 níveis + Proteção (3 níveis)");
  p.usar_masaniello = true;
  p.masaniello_num_eventos = 10;
  p.masaniello_vitorias_esperadas = 3;
  EXPECT_EQ(_obter_texto_gerenciamento(p, false), "Masaniello (instância não disponível)");
  EXPECT_EQ(_obter_texto_gerenciamento(p, true), "Masaniello, 10 eventos, 3 vitórias");
  p.martingale = 3;
  p.fator_mg = 2.5;
  p.inverter_gale = p.gale_oposto = true;
  EXPECT_EQ(_obter_texto_gerenciamento(p, true), "Martingale, 3 níveis, fator 2.5, gale invertido, gale oposto");
  p.fator_mg = 2.0;
  p.inverter_gale = p.gale_oposto = false;
  p.somente_recuperacao = true;
  EXPECT_EQ(_obter_texto_gerenciamento(p, true), "Martingale, 3 níveis, fator 2.0, somente recuperação");
}

// The strategy chosen in the dialogue overrides ESTRATEGIA.estrategia in the first derivation and
// on plain reconnects. Only a reload reads 7 from the configuration.
TEST_F(ParamsTest, DialogueStrategyHoldsUntilAReload) {
  MapConfig config({{"ESTRATEGIA.estrategia", "7"}, {"ESTRATEGIA.confluencias", "rsi,ema"}});
  ctx.estrategia_escolhida = "5";
  first(config);
  EXPECT_EQ(params().estrategia_num, 5);
  EXPECT_EQ(params().estrategia, "5");
  ASSERT_TRUE(connect(config));
  EXPECT_EQ(params().estrategia_num, 5);
  ASSERT_TRUE(connect(config, std::nullopt, true));
  EXPECT_EQ(params().estrategia_num, 7);
  EXPECT_EQ(params().estrategia, "7");

  auto info = _obter_info_telegram(config, params(), ctx.estrategia_escolhida, "IQOPTION", "PRACTICE",
                                   ctx.strategy_name, false);
  EXPECT_EQ(info.estrategia, "Estrategia 5");
  // The Telegram info names the dialogue's strategy, and its confluences come out lower-case and
  // alphabetical.
  EXPECT_EQ(info.confluencias, "ema, rsi");
  EXPECT_EQ(info.gerenciamento, "Mão fixa");
  EXPECT_EQ(info.broker, "IQOPTION");

  // When strategy_name throws, broker and account are still filled, while strategy and management
  // are left empty.
  auto failed = _obter_info_telegram(config, params(), "", "IQOPTION", "REAL",
                                     [](int) -> std::string { throw std::runtime_error("x"); }, false);
  EXPECT_EQ(failed.broker, "IQOPTION");
  EXPECT_EQ(failed.conta, "REAL");
  EXPECT_EQ(failed.estrategia, "");
  EXPECT_EQ(failed.gerenciamento, "");
}

// The broker is taken from LOGIN.corretora, while conta and senha keep their stored values even
// though the configuration sets others. No printed line contains either password.
TEST_F(ParamsTest, LoginFieldsAreNotDerivedAndThePasswordIsNeverPrinted) {
  store.update([](TradingParameters& p) {
    p.broker = "";
    p.conta = "REAL";
    p.email = "a@b.c";
    p.senha = "Segredo!42";
  });
  MapConfig config({{"LOGIN.corretora", "exnova"}, {"LOGIN.senha", "Outro!99"}, {"AJUSTES.conta", "1"},
                    {"MASANIELLO.usar_masaniello", "S"}, {"MASANIELLO.num_eventos", "10"},
                    {"MASANIELLO.vitorias_esperadas", "3"}, {"SOROS.usar_soros", "S"}});
  first(config);
  ASSERT_TRUE(connect(config));
  auto p = params();
  EXPECT_EQ(p.broker, "exnova");
  EXPECT_EQ(p.conta, "REAL");
  EXPECT_EQ(p.senha, "Segredo!42");
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("Segredo"), std::string::npos) << l;
    EXPECT_EQ(l.find("Outro"), std::string::npos) << l;
  }
  EXPECT_EQ(mask_password(p.senha).find("Segredo"), std::string::npos);
  // Every password masks to the same length, here compared with a one-character password.
  EXPECT_EQ(mask_password(p.senha).size(), mask_password("x").size());  // not even its length
}

// The first derivation builds no plan. Connecting with 1000 builds one with stop_loss 10% × 1000 =
// 100 and odds 1.87. It runs the replay hook once and clears the stake scale.
TEST_F(ParamsTest, MasanielloBuiltPreservedAndRebuilt) {
  MapConfig config({{"MASANIELLO.usar_masaniello", "S"},
                    {"MASANIELLO.num_eventos", "10"},
                    {"MASANIELLO.vitorias_esperadas", "3"},
                    {"MASANIELLO.payout_medio", "87"},
                    {"AJUSTES.stop_loss", "10%"}});
  int replays = 0;
  ctx.replay_masaniello = [&](Masaniello&) { ++replays; };
  state._masaniello_stake_scale = 0.5;
  first(config);
  EXPECT_FALSE(state.masaniello_instance);
  ASSERT_TRUE(connect(config, 1000.0));
  ASSERT_TRUE(state.masaniello_instance);
  auto plan = state.masaniello_instance;
  EXPECT_EQ(plan->stop_loss, 100.0);
  EXPECT_EQ(plan->bankroll, 1000.0);
  EXPECT_DOUBLE_EQ(plan->odds_mean, 1.87);
  EXPECT_EQ(replays, 1);
  EXPECT_FALSE(state._masaniello_stake_scale);
  EXPECT_TRUE(printed("Masaniello inicializado: 10 eventos, 3 vitórias esperadas - Saldo: $ 1000.00"));

  plan->current_step = 2;
  plan->current_wins = 1;
  config.values["AJUSTES.stop_loss"] = "20%";
  lines.clear();
  // A reload with unchanged events and wins keeps the same plan and its step. It only updates
  // stop_loss to 20% × 1000 = 200.
  ASSERT_TRUE(connect(config, 1000.0, true));
  EXPECT_EQ(state.masaniello_instance, plan);
  EXPECT_EQ(plan->stop_loss, 200.0);
  EXPECT_TRUE(printed("Masaniello preservado (Step: 2/10, Wins: 1/3)"));

  config.values["MASANIELLO.num_eventos"] = "12";
  lines.clear();
  // Changing num_eventos rebuilds the plan from step 0, and a plain reconnect also builds a new
  // one. A balance of 0 leaves no plan.
  ASSERT_TRUE(connect(config, 1000.0, true));
  EXPECT_NE(state.masaniello_instance, plan);
  EXPECT_EQ(state.masaniello_instance->current_step, 0);
  EXPECT_TRUE(printed("(Reiniciado: configuração alterada)"));

  // A new connection starts the cycle afresh.
  plan = state.masaniello_instance;
  ASSERT_TRUE(connect(config, 1000.0));
  EXPECT_NE(state.masaniello_instance, plan);

  lines.clear();
  ASSERT_TRUE(connect(config, 0.0));
  EXPECT_FALSE(state.masaniello_instance);
  EXPECT_TRUE(printed("Masaniello desativado temporariamente"));
}

// With stop_loss 1 the plan's first stake is 0.02, below the REAL minimum of 1.00, so the
// connection is refused. With stop_loss 500 it passes, even though valor_entrada 0.5 is itself
// below 1.00.
TEST_F(ParamsTest, MasanielloFirstStakeIsCheckedAgainstTheMinimum) {
  MapConfig config({{"MASANIELLO.usar_masaniello", "S"},
                    {"MASANIELLO.num_eventos", "10"},
                    {"MASANIELLO.vitorias_esperadas", "3"},
                    {"AJUSTES.stop_loss", "1"},
                    {"AJUSTES.valor_entrada", "0.5"}});
  ctx.account_type = "REAL";
  EXPECT_FALSE(connect(config, 1000.0));
  EXPECT_TRUE(printed("Entrada Masaniello: 0.02"));
  EXPECT_TRUE(printed("Entrada Masaniello 0.02 abaixo do mínimo da corretora (1.00) para a conta REAL"));
  config.values["AJUSTES.stop_loss"] = "500";
  state.motivo_encerramento.reset();
  EXPECT_TRUE(connect(config, 1000.0));  // plan stake counts, not valor_entrada
  EXPECT_FALSE(state.motivo_encerramento);
}

// Only the third call shows the dialogue. The first has first_connection unset, and the second is
// a reload.
TEST_F(ParamsTest, PostConnectionDialogueOnlyAtTheFirstConnection) {
  std::vector<double> asked;
  ctx.post_connection_dialogue = [&](double b) { asked.push_back(b); };
  MapConfig config;
  ASSERT_TRUE(connect(config, 400.0));
  ctx.first_connection = true;
  ASSERT_TRUE(connect(config, 400.0, true));
  ASSERT_TRUE(connect(config, 400.0));
  EXPECT_EQ(asked, (std::vector<double>{400.0}));
}

TEST_F(ParamsTest, LanguageChoice) {
  // en_US is normalized to en-US. fr-FR is accepted, yet the lookup after it still yields the
  // Portuguese text checked next.
  EXPECT_EQ(_configure_language(MapConfig({{"AJUSTES.idioma", "en_US"}}), out), "en-US");
  EXPECT_EQ(_configure_language(MapConfig({{"AJUSTES.idioma", "fr-FR"}}), out), "fr-FR");
  EXPECT_EQ(t("config_reloaded"), "Configuração recarregada");  // built-in texts
  i18n().set_language("pt-BR");
  lines.clear();
  // A reload that changes the language prints the language's display name.
  ASSERT_TRUE(connect(MapConfig({{"AJUSTES.idioma", "es_ES"}}), 1000.0, true));
  EXPECT_TRUE(printed("Español"));
  EXPECT_EQ(language_display_name("pt-BR"), "Português (Brasil)");
  EXPECT_EQ(language_display_name("en-US"), "English (United States)");
}

// The label is the expiry in minutes, with M1 as the floor: 0, 30 and 60 seconds all give M1.
TEST(ExpiryLabelTest, Minutes) {
  EXPECT_EQ(expiry_label(0), "M1");
  EXPECT_EQ(expiry_label(30), "M1");
  EXPECT_EQ(expiry_label(60), "M1");
  EXPECT_EQ(expiry_label(300), "M5");
}

// --- hot reload on a real configuration file ------------------------------------

class HotReloadTest : public ParamsTest {
 protected:
  void SetUp() override {
    ParamsTest::SetUp();
    std::string tmpl = (fs::temp_directory_path() / "tarvelo-params-XXXXXX").string();
    // mkdtemp creates a unique directory. Each file is written with a fixed modification second,
    // so the tests decide whether a change can be seen.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    path = (dir / "config.txt").string();
    write("[AJUSTES]\nrecarregar_config = S\nvalor_entrada = 5\n[ESTRATEGIA]\nestrategia = 3\n", 1'700'000'000);
    config = std::make_unique<ConfigManager>(path);
    // The hook counts rebuilds and answers the chat id that the reload prints.
    hooks.rebuild_telegram = [this]() -> std::optional<std::int64_t> {
      ++telegram_rebuilds;
      return 12345;
    };
  }
  void TearDown() override {
    // The ConfigManager is released before its directory is removed.
    config.reset();
    fs::remove_all(dir);
    ParamsTest::TearDown();
  }
  void write(const std::string& text, long long mtime_epoch) {
    {
      std::ofstream f(path, std::ios::trunc);
      f << text;
    }
    auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(mtime_epoch));
    // The system time is converted through file_clock so that the file's modification time is
    // exactly the given epoch second.
    fs::last_write_time(path, std::chrono::file_clock::from_sys(sys));
  }
  ReloadResult reload() { return verificar_e_recarregar_config(*config, store, state, ctx, out, hooks); }

  fs::path dir;
  std::string path;
  std::unique_ptr<ConfigManager> config;
  HotReloadHooks hooks;
  int telegram_rebuilds = 0;
};

// The file time is recorded to the second as a 19-character text. A save in the same second is not
// seen, and one a second later is reloaded, applying the new stake and strategy and rebuilding
// Telegram once.
TEST_F(HotReloadTest, ChangesAreSeenToTheSecond) {
  first(*config);
  ASSERT_TRUE(state.recarregar_config);
  ASSERT_TRUE(state.config_timestamp.has_value());
  EXPECT_EQ(state.config_timestamp->size(), 19u);  // "%Y-%m-%d %H:%M:%S"
  ASSERT_TRUE(connect(*config));
  EXPECT_EQ(reload(), ReloadResult::NotReloaded);

  // Saved again within the same second: not seen.
  write("[AJUSTES]\nrecarregar_config = S\nvalor_entrada = 6\n[ESTRATEGIA]\nestrategia = 4\n", 1'700'000'000);
  EXPECT_EQ(reload(), ReloadResult::NotReloaded);
  EXPECT_EQ(params().valor_entrada, 5.0);

  write("[AJUSTES]\nrecarregar_config = S\nvalor_entrada = 7\n[ESTRATEGIA]\nestrategia = 4\n", 1'700'000'001);
  lines.clear();
  EXPECT_EQ(reload(), ReloadResult::Reloaded);
  EXPECT_EQ(params().valor_entrada, 7.0);
  EXPECT_EQ(params().estrategia_num, 4);
  EXPECT_TRUE(printed("🔄 Arquivo de configuração alterado"));
  EXPECT_TRUE(printed("📱 Telegram reconfigurado após reload - chat_id: 12345"));
  EXPECT_TRUE(printed("Configuração recarregada"));
  EXPECT_EQ(telegram_rebuilds, 1);
  EXPECT_EQ(reload(), ReloadResult::NotReloaded);

  // Dropping the ESTRATEGIA section is still a valid reload.
  write("[AJUSTES]\nrecarregar_config = S\nvalor_entrada = 8\n", 1'700'000'005);
  EXPECT_EQ(reload(), ReloadResult::Reloaded);
  EXPECT_EQ(params().valor_entrada, 8.0);
}

TEST_F(HotReloadTest, DashboardGetsTheUpdate) {
  first(*config);
  out.dashboard = true;
  int updates = 0;
  // In dashboard mode each reload calls the update hook once and prints the new strategy's name.
  hooks.update_dashboard = [&] { ++updates; };
  write("[AJUSTES]\nrecarregar_config = S\n[ESTRATEGIA]\nestrategia = 9\n", 1'700'000'100);
  EXPECT_EQ(reload(), ReloadResult::Reloaded);
  EXPECT_EQ(updates, 1);
  EXPECT_TRUE(printed("Estrategia 9"));
}

TEST_F(HotReloadTest, StakeBelowTheMinimumIsFatalAndNotRetried) {
  first(*config);
  ctx.account_type = "REAL";
  write("[AJUSTES]\nrecarregar_config = S\nvalor_entrada = 0.5\n", 1'700'000'010);
  // A stake below the REAL minimum makes the reload fatal and sets motivo_encerramento.
  EXPECT_EQ(reload(), ReloadResult::FatalError);
  EXPECT_TRUE(state.motivo_encerramento.has_value());
  EXPECT_EQ(reload(), ReloadResult::NotReloaded);  // same change is not tried again
}

TEST_F(HotReloadTest, SwitchOffOrUnreadableTime) {
  // With recarregar_config = N, a later change on disk is never reloaded.
  write("[AJUSTES]\nrecarregar_config = N\n", 1'700'000'000);
  config->reload_config();
  first(*config);
  EXPECT_FALSE(state.recarregar_config);
  EXPECT_TRUE(printed("Recarregamento automático de configuração desabilitado"));
  write("[AJUSTES]\nrecarregar_config = N\nvalor_entrada = 3\n", 1'700'000'050);
  EXPECT_EQ(reload(), ReloadResult::NotReloaded);

  // The MapConfig file does not exist, so its date cannot be read. Reloading is then turned off
  // and no timestamp is kept.
  MapConfig missing({{"AJUSTES.recarregar_config", "S"}});
  lines.clear();
  inicializar_variaveis(missing, store, state, ctx, out);
  EXPECT_FALSE(state.recarregar_config);
  EXPECT_FALSE(state.config_timestamp.has_value());
  EXPECT_TRUE(printed("Erro ao obter a data do arquivo de configuração: "));
}

// Deleting the file after start makes the reload fail with an error message instead of a reload.
TEST_F(HotReloadTest, FileVanishingAfterStartIsAReloadError) {
  first(*config);
  fs::remove(path);
  lines.clear();
  EXPECT_EQ(reload(), ReloadResult::NotReloaded);
  EXPECT_TRUE(printed("Erro ao recarregar configuração"));
}

TEST_F(HotReloadTest, FirstDerivationSettingsOfTheBot) {
  write(
      "[AJUSTES]\nrecarregar_config = S\nocultar_valores = S\natualizar_pares = 15\nlimite_win = 3\n"
      "limite_duracao = 90\n[SOROS]\nusar_soros = S\nniveis_soros = 2\n",
      1'700'000'000);
  config->reload_config();
  // A ManualClock is installed only around the first derivation, so last_assets_update takes its
  // time. No loss limit is configured, so none is printed.
  auto manual = std::make_shared<ManualClock>(1'700'000'500.0);
  auto previous = set_clock(manual);
  first(*config);
  set_clock(previous);
  EXPECT_TRUE(state.hide_amounts);
  EXPECT_EQ(state.atualizar_pares_intervalo, 15);
  EXPECT_EQ(state.last_assets_update, 1'700'000'500.0);
  EXPECT_EQ(state.limite_win, 3);
  EXPECT_EQ(state.limite_duracao, 90);
  EXPECT_TRUE(printed("Limite de vitórias: 3"));
  EXPECT_TRUE(printed("Limite de duração: 90 min"));
  EXPECT_FALSE(printed("Limite de perdas"));
  EXPECT_TRUE(printed("SOROS inicializado: 2 níveis"));
  EXPECT_TRUE(printed("Intervalo de atualização de ativos: 15 minutos"));
}

}  // namespace
}  // namespace tarvelo
