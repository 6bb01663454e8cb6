/*
 * Tests the engine's choice of asset: the open set with its "-op" twins, the cached open check,
 * the timed and loss blacklists, ignore and filter lists, the catalogue, the payout threshold and
 * its search bound, candle downloads that time out or fail, and the time-zone warning. Each test
 * builds a bot with make() from settings text, then drives the EngineTest fake facade and scaled
 * clock and reads the printed output. choices() calls the selector many times and collects every
 * asset that comes out, so a test compares the whole set of assets that can be picked.
 */
#include <gtest/gtest.h>

#include "bot/engine_fake.hpp"
#include "records/catalog.hpp"

namespace tarvelo {
namespace {

using testing::EngineTest;

TEST(OpenSet, OpTwinsAndEquivalence) {
  // EURUSD gains the twin EURUSD-op, while EURUSD-OTC gains no twin and GBPUSD-op gains no plain
  // name, as the expected set shows.
  const auto set = open_set_with_twins({"EURUSD", "EURUSD-OTC", "GBPUSD-op"});
  EXPECT_EQ(set, (std::set<std::string>{"EURUSD", "EURUSD-op", "EURUSD-OTC", "GBPUSD-op"}));
  EXPECT_TRUE(ativo_em_set_abertos("EURUSD", set));
  EXPECT_TRUE(ativo_em_set_abertos("EURUSD-op", set));
  EXPECT_TRUE(ativo_em_set_abertos("EURUSD-OTC-op", set));  // "-op" dropped: EURUSD-OTC
  // Neither GBPUSD-OTC nor GBPUSD-OTC-op is in the set, and "-OTC" is never stripped, so it does
  // not count as open.
  EXPECT_FALSE(ativo_em_set_abertos("GBPUSD-OTC", set));
  EXPECT_TRUE(ativo_em_set_abertos("GBPUSD", set));  // its twin is listed
  EXPECT_FALSE(ativo_em_set_abertos("USDJPY", set));
}

class AssetChoice : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // USDJPY is listed but closed, so only three digital assets count as open.
    facade_->open_time = {{"digital", {{"EURUSD", true}, {"EURUSD-OTC", true}, {"GBPUSD", true}, {"USDJPY", false}}}};
  }
  // A draw that selects nothing adds nothing, so an empty set means no draw picked any asset.
  std::set<std::string> choices(const std::vector<std::string>& assets, int draws = 60) {
    std::set<std::string> seen;
    for (int i = 0; i < draws; ++i) {
      if (auto a = bot_->_selecionar_melhor_ativo(assets)) seen.insert(*a);
    }
    return seen;
  }
};

TEST_F(AssetChoice, OpenAssetsFillTheCache) {
  make();
  // The list keeps only assets marked open and fills _digital_open_set; once open_time is cleared,
  // the list comes back empty.
  EXPECT_EQ(bot_->obter_ativos_disponiveis(), (std::vector<std::string>{"EURUSD", "EURUSD-OTC", "GBPUSD"}));
  ASSERT_TRUE(bot_->_digital_open_set);
  EXPECT_TRUE(bot_->_verificar_ativo_ainda_aberto("EURUSD-op"));
  EXPECT_FALSE(bot_->_verificar_ativo_ainda_aberto("USDJPY"));
  facade_->open_time.clear();
  EXPECT_TRUE(bot_->obter_ativos_disponiveis().empty());
}

TEST_F(AssetChoice, OpenCheckReadsTheScheduleAfter55Seconds) {
  make();
  bot_->obter_ativos_disponiveis();
  const double now = clock().now();
  // USDJPY's window already holds now, but EURUSD opens only at now + 500, so the schedule says
  // EURUSD is closed once it is read.
  facade_->underlying = std::vector<broker::UnderlyingRecord>{
      {"USDJPY", {{now - 100, now + 1000}}},
      {"EURUSD", {{now + 500, now + 1000}}},
  };
  // At 55 seconds the cached answer still stands; one more second forces the schedule to be read.
  clock_->advance(55);
  EXPECT_TRUE(bot_->_verificar_ativo_ainda_aberto("EURUSD"));  // still the cached answer
  clock_->advance(1);
  EXPECT_FALSE(bot_->_verificar_ativo_ainda_aberto("EURUSD"));
  EXPECT_TRUE(bot_->_verificar_ativo_ainda_aberto("USDJPY-op"));
  facade_->underlying.reset();
  // Another 56 seconds lets the cache expire again, so the missing schedule is what gets
  // consulted.
  clock_->advance(56);
  EXPECT_TRUE(bot_->_verificar_ativo_ainda_aberto("ANYTHING"));  // undecidable counts as open
}

TEST_F(AssetChoice, TimedBlacklistLastsStrictlyMoreThan300Seconds) {
  // A pay_minimo of 0 keeps the payout out of the choice, so only the blacklist decides.
  make("[AJUSTES]\npay_minimo = 0\n");
  bot_->_adicionar_ativo_blacklist("EURUSD");
  EXPECT_EQ(choices({"EURUSD", "GBPUSD"}), std::set<std::string>{"GBPUSD"});
  // At exactly 300 seconds the entry still holds; only at 301 does the cleanup remove it.
  clock_->advance(300);
  EXPECT_TRUE(bot_->_is_ativo_blacklisted("EURUSD"));
  clock_->advance(1);
  bot_->_limpar_blacklist_expirada();
  EXPECT_TRUE(bot_->ativos_blacklist.empty());
  EXPECT_EQ(choices({"EURUSD", "GBPUSD"}), (std::set<std::string>{"EURUSD", "GBPUSD"}));
}

TEST_F(AssetChoice, LossListFollowsTheSettingAndIsClearedOnRefresh) {
  make("[AJUSTES]\npay_minimo = 0\nnegativar_em_loss = S\n");
  // The loss list does not expire with time: 100000 seconds later GBPUSD is still excluded, until
  // the catalogue cleanup clears it.
  bot_->_negativar_em_loss_se_ativado("GBPUSD");
  clock_->advance(100000);
  EXPECT_EQ(choices({"EURUSD", "GBPUSD"}), std::set<std::string>{"EURUSD"});
  bot_->_limpar_blacklist_por_loss_catalogacao();
  EXPECT_FALSE(bot_->_is_ativo_blacklisted("GBPUSD"));

  // With the setting off, the same call adds nothing to the loss list.
  make("[AJUSTES]\npay_minimo = 0\nnegativar_em_loss = N\n");
  bot_->_negativar_em_loss_se_ativado("GBPUSD");
  EXPECT_TRUE(bot_->ativos_blacklist_loss.empty());
}

TEST_F(AssetChoice, IgnoreAndFilterLists) {
  const std::vector<std::string> assets{"EURUSD", "EURUSD-OTC", "GBPUSD", "USDJPY-OTC", "AUDCAD"};
  struct Case {
    std::string settings;
    std::set<std::string> expected;
  };
  // The ignore match is case-sensitive, so "otc" removes nothing; the filter keeps names
  // containing EUR or GBP, and when both lists are set, both apply.
  for (const Case& c : {
           Case{"ignorar_ativos = OTC\n", {"EURUSD", "GBPUSD", "AUDCAD"}},
           Case{"ignorar_ativos = otc\n", {"EURUSD", "EURUSD-OTC", "GBPUSD", "USDJPY-OTC", "AUDCAD"}},
           Case{"filtrar_ativos = EUR,GBP\n", {"EURUSD", "EURUSD-OTC", "GBPUSD"}},
           Case{"filtrar_ativos = EUR,GBP\nignorar_ativos = OTC\n", {"EURUSD", "GBPUSD"}},
           Case{"", {"EURUSD", "EURUSD-OTC", "GBPUSD", "USDJPY-OTC", "AUDCAD"}},
       }) {
    make("[AJUSTES]\npay_minimo = 0\n" + c.settings);
    // 200 draws give each of the five assets room to appear.
    EXPECT_EQ(choices(assets, 200), c.expected) << c.settings;
  }
}

TEST_F(AssetChoice, EverythingFilteredOutNamesTheLists) {
  // No asset contains XAU, so nothing passes, and the message names both lists.
  make("[AJUSTES]\npay_minimo = 0\nfiltrar_ativos = XAU\nignorar_ativos = OTC\n");
  EXPECT_FALSE(bot_->_selecionar_melhor_ativo({"EURUSD", "GBPUSD-OTC"}));
  EXPECT_NE(output().find("Nenhum ativo disponível após aplicar filtros"), std::string::npos);
  EXPECT_NE(output().find("   Ignorar: ['OTC']"), std::string::npos);
  EXPECT_NE(output().find("   Filtrar: ['XAU']"), std::string::npos);
  // An empty list also selects nothing.
  EXPECT_FALSE(bot_->_selecionar_melhor_ativo({}));
}

TEST_F(AssetChoice, CatalogueKeepsOnlyListedAssets) {
  folder_.write("catalogo.txt", "EURUSD\n");
  make("[AJUSTES]\npay_minimo = 0\nusar_catalogacao = S\narquivo_catalogacao = catalogo.txt\n");
  // The manager is built after make() from the loaded configuration and the test folder, where
  // catalogo.txt was written.
  bot_->catalog_manager = std::make_unique<CatalogManager>(*bot_->config_manager, folder_.path());
  ASSERT_TRUE(bot_->catalog_manager->is_catalog_enabled());
  // EURUSD-OTC passes alongside EURUSD, while GBPUSD, which the file does not list, is dropped.
  EXPECT_EQ(choices({"EURUSD", "EURUSD-OTC", "GBPUSD"}), (std::set<std::string>{"EURUSD", "EURUSD-OTC"}));
}

TEST_F(AssetChoice, PayoutThreshold) {
  // Payouts of 75, 75 and 80 against a minimum of 80: only AUDCAD reaches it, and equality passes.
  facade_->payouts = {{"EURUSD", 75}, {"GBPUSD", 75}, {"AUDCAD", 80}};
  make("[AJUSTES]\npay_minimo = 80\n");
  EXPECT_EQ(choices({"EURUSD", "GBPUSD", "AUDCAD"}, 10), std::set<std::string>{"AUDCAD"});  // exactly 80 passes
  EXPECT_FALSE(bot_->_selecionar_melhor_ativo({"EURUSD", "GBPUSD"}));
  EXPECT_NE(output().find("Nenhum ativo com payout >= 80% encontrado após verificar TODOS os 2 ativos"),
            std::string::npos);

  make("[AJUSTES]\npay_minimo = 0\n");
  // With no minimum, selection reads no payout at all.
  facade_->payout_reads = 0;
  EXPECT_TRUE(bot_->_selecionar_melhor_ativo({"EURUSD", "GBPUSD"}));
  EXPECT_EQ(facade_->payout_reads.load(), 0);
}

TEST_F(AssetChoice, PayoutSearchStopsAfter30Seconds) {
  std::vector<std::string> assets;
  for (int i = 0; i < 40; ++i) assets.push_back("AST" + std::to_string(i));
  // Each payout read costs 3 simulated seconds, so it is the 30-second search bound that ends the
  // search, well before all 40 assets are read.
  facade_->on_payout = [this] { clock_->advance(3); };
  make("[AJUSTES]\npay_minimo = 80\n");
  EXPECT_FALSE(bot_->_selecionar_melhor_ativo(assets));
  EXPECT_EQ(facade_->payout_reads.load(), 11);  // 0, 3, ..., 30 s; the 12th would start after 33 s
  EXPECT_NE(output().find("Tempo limite de busca atingido (30s)"), std::string::npos);
}

TEST_F(AssetChoice, SlowPayoutCountsAsNotPassing) {
  facade_->payouts = {{"EURUSD", 90}};
  // The read takes 300 ms of real time against a 0.05 s timeout, so a payout of 90 still counts as
  // not passing.
  facade_->on_payout = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
  make("[AJUSTES]\npay_minimo = 80\n");
  bot_->engine_timings.payout_timeout = 0.05;
  EXPECT_EQ(bot_->_verificar_payout_ativo("EURUSD"), std::make_pair(false, 0.0));
}

TEST_F(AssetChoice, CandleDownloadTimeOutChecksTheConnectionAndRetriesOnce) {
  make();
  bot_->engine_timings.candle_timeout = 0.1;
  facade_->candles = [](const std::string&, int, int) { return testing::some_candles(5); };
  // Holding the candles makes the first read hang past candle_timeout; releasing the hold inside
  // the liveness check lets the single retry return the five candles.
  facade_->hold_candles(true);
  bot_->engine_hooks.liveness_check = [this] {
    ++liveness_calls_;
    facade_->hold_candles(false);  // the hanging read ends; the retry may go
    return true;
  };
  auto velas = bot_->_obter_velas_ativo("EURUSD");
  ASSERT_TRUE(velas);
  EXPECT_EQ(velas->size(), 5u);
  EXPECT_EQ(liveness_calls_.load(), 1);
  EXPECT_EQ(facade_->candle_reads.load(), 2);
  EXPECT_NE(output().find("Timeout ao obter velas para EURUSD"), std::string::npos);
  EXPECT_NE(output().find("Velas obtidas após reconexão"), std::string::npos);
}

TEST_F(AssetChoice, CandleDownloadTimeOutWithADeadConnectionGivesNothing) {
  make();
  bot_->engine_timings.candle_timeout = 0.1;
  liveness_answer_ = false;
  // The connection is reported dead, so no retry follows; the hold is released afterwards so the
  // hanging read can end.
  facade_->hold_candles(true);
  EXPECT_FALSE(bot_->_obter_velas_ativo("EURUSD"));
  facade_->hold_candles(false);
  EXPECT_EQ(liveness_calls_.load(), 1);
}

TEST_F(AssetChoice, CandleConnectionErrorRunsTheLivenessCheck) {
  make();
  int n = 0;
  facade_->candles = [&n](const std::string&, int, int) -> std::optional<Candles> {
    // The first read throws a connection error, which runs the liveness check and a retry
    // returning three candles; the later "bad asset" error is reported without a second liveness
    // check.
    if (++n == 1) throw std::runtime_error("WebSocket closed");
    return testing::some_candles(3);
  };
  auto velas = bot_->_obter_velas_ativo("EURUSD");
  ASSERT_TRUE(velas);
  EXPECT_EQ(liveness_calls_.load(), 1);
  facade_->candles = [](const std::string&, int, int) -> std::optional<Candles> { throw std::runtime_error("bad asset"); };
  EXPECT_FALSE(bot_->_obter_velas_ativo("EURUSD"));
  EXPECT_EQ(liveness_calls_.load(), 1);
  EXPECT_NE(output().find("Erro ao obter velas de EURUSD: bad asset"), std::string::npos);
}

TEST_F(AssetChoice, TimeZoneColoursWarnOnceAndChangeNothing) {
  make("[AJUSTES]\npay_minimo = 0\nfiltrar_ttz = verde,vermelho\n");
  // Two selections both succeed with the colour filter set, and the [TTZ] warning is printed only
  // on the first.
  EXPECT_TRUE(bot_->_selecionar_melhor_ativo({"EURUSD"}));
  EXPECT_TRUE(bot_->_selecionar_melhor_ativo({"EURUSD"}));
  const std::string out = output();
  const auto first = out.find("[TTZ]");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(out.find("[TTZ]", first + 1), std::string::npos);
}

}  // namespace
}  // namespace tarvelo
