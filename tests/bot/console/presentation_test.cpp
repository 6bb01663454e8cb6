/*
 * Tests the console presentation layer: routing of log records to the dashboard, level icons, the
 * configuration table rows and the rendered text table. The ForwardingTest fixture puts two
 * capturing callbacks in place. One is a root handler standing in for the process output. The
 * other is a DashboardForwarder registered through setup_dashboard_logging. Both append into
 * vectors under one mutex, so each test emits records through named loggers and then compares what
 * reached each side. The table tests build a ConfigManager from a temporary file and check
 * configuration_rows and render_table by label and by position.
 */
#include "bot/console/presentation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bot/fake_facade.hpp"
#include "foundation/config_manager.hpp"
#include "foundation/i18n.hpp"
#include "foundation/logging.hpp"

namespace tarvelo {
namespace {

class ForwardingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resetting first drops the handlers and levels left by an earlier test, so only this
    // fixture's two captures see the records.
    log::reset_for_tests();
    // INFO lets info records such as "sent" reach the handlers.
    log::root().set_level(log::Level::INFO);
    // Only the bare message is kept here, without an icon, so process-output checks compare raw
    // text like "db down".
    process_output_ = std::make_shared<log::CallbackHandler>([this](const log::Record& r) {
      // The one mutex guards both vectors, because the two callbacks write to them independently.
      std::lock_guard lock(m_);
      stderr_lines_.push_back(r.message);
    });
    log::root().add_handler(process_output_);
    // The forwarder hands over a finished line, icon prefix included, which is why dashboard
    // expectations read like "⚠️ slow pong".
    forwarder_ = std::make_shared<DashboardForwarder>([this](const std::string& line) {
      std::lock_guard lock(m_);
      dashboard_.push_back(line);
    });
    setup_dashboard_logging(forwarder_);
  }
  // Resetting again removes the handlers whose lambdas capture this, so no record reaches the
  // fixture after it is gone.
  void TearDown() override { log::reset_for_tests(); }

  std::mutex m_;
  std::vector<std::string> dashboard_, stderr_lines_;
  std::shared_ptr<log::Handler> process_output_;
  std::shared_ptr<DashboardForwarder> forwarder_;
};

// The websocket client logger forwards its warning once, does not forward its info record, and
// writes nothing to the root handler, so it does not propagate.
TEST_F(ForwardingTest, WebsocketClientWarningsReachTheDashboardOnlyOnce) {
  auto& ws = log::get_logger("broker_client.ws.client");
  ws.warning("slow pong");
  ws.info("frame sent");
  EXPECT_EQ(dashboard_, std::vector<std::string>{"⚠️ slow pong"});
  EXPECT_TRUE(stderr_lines_.empty());
}

TEST_F(ForwardingTest, RecordsThroughSeveralForwardingLoggersArriveOnce) {
  // "broker_client.facade" sits under the forwarding "broker_client", yet its warning appears only
  // once on the dashboard.
  log::get_logger("broker_client").error("login failed");
  log::get_logger("broker_client.facade").warning("late reply");
  log::get_logger("records.cloud").error("db down");
  log::get_logger("telegram_manager").info("sent");
  log::get_logger("telegram_manager").error("refused");
  // A logger outside the forwarding set adds no dashboard line.
  log::get_logger("some.module").info("not shown");
  // Dashboard lines keep emission order and carry one icon per level; error and info both pass for
  // telegram_manager.
  EXPECT_EQ(dashboard_, (std::vector<std::string>{"❌ login failed", "⚠️ late reply", "❌ db down", "ℹ️ sent",
                                                  "❌ refused"}));
  // Propagating loggers still reach the process output.
  EXPECT_NE(std::find(stderr_lines_.begin(), stderr_lines_.end(), "db down"), stderr_lines_.end());
}

TEST_F(ForwardingTest, SuppressedTextIsDropped) {
  // A message containing the suppressed phrase yields no dashboard line at all.
  log::get_logger("broker_client").error("Connection to remote host was lost. - goodbye");
  log::get_logger("broker_client").error("same text twice");
  log::get_logger("broker_client").error("same text twice");
  // Repeats are not collapsed: the identical error shows twice.
  EXPECT_EQ(dashboard_, (std::vector<std::string>{"❌ same text twice", "❌ same text twice"}));
}

TEST(LevelIcon, ByLevel) {
  // CRITICAL shares the error icon.
  EXPECT_EQ(level_icon(log::Level::CRITICAL), "❌");
  EXPECT_EQ(level_icon(log::Level::WARNING), "⚠️");
  EXPECT_EQ(level_icon(log::Level::INFO), "ℹ️");
  EXPECT_EQ(level_icon(log::Level::DEBUG), "🔍");
}

class ConfigurationTableTest : public ::testing::Test {
 protected:
  // The fixed LOGIN and ESTRATEGIA sections are followed by the caller's AJUSTES text. With hide
  // set, format_currency masks every amount as "***".
  std::vector<TableRow> rows(const std::string& ajustes, double balance, bool hide) {
    auto file = folder_.write("config.txt", "[LOGIN]\ncorretora = bullex\n[ESTRATEGIA]\nestrategia = 3\ntipo = binary\n"
                                            "confluencias = rsi, adx\n[AJUSTES]\n" + ajustes);
    ConfigManager config(file);
    ConfigurationTableInput in;
    in.conta = "PRACTICE";
    in.balance = balance;
    in.hide_amounts = hide;
    in.format_currency = [hide](double v) { return hide ? std::string("***") : fmt::format("$ {:.2f}", v); };
    // Only strategy 3 has a name, so its row reads "3 - Terceira".
    in.strategy_name = [](int n) { return n == 3 ? std::string("Terceira") : std::string(); };
    in.management_summary = "Mão fixa";
    return configuration_rows(config, in);
  }
  // Rows are matched by their translated label t(key). "<missing>" comes back when no row has that
  // label, so a test can assert that a row is absent.
  static std::string value(const std::vector<TableRow>& rows, const std::string& key) {
    for (const auto& [l, v] : rows) {
      if (l == t(key)) return v;
    }
    return "<missing>";
  }
  testing::TempFolder folder_;
};

TEST_F(ConfigurationTableTest, RowsInOrderWithPercentagesOfTheBalance) {
  // 5% of a balance of 200 makes the entry value 10.00.
  auto r = rows("valor_entrada = 5%\nlimite_duracao = 30\npay_minimo = 80\n", 200.0, false);
  // With amounts shown there are 19 rows, from broker first to management last.
  ASSERT_EQ(r.size(), 19u);
  EXPECT_EQ(r.front().first, t("broker"));
  EXPECT_EQ(r.back().first, t("management"));
  EXPECT_EQ(value(r, "broker"), "BULLEX");
  EXPECT_EQ(value(r, "operation_type"), "BINARY");
  EXPECT_EQ(value(r, "strategy"), "3 - Terceira");
  // "rsi, adx" in the file is listed sorted as "adx, rsi".
  EXPECT_EQ(value(r, "confluences"), "adx, rsi");
  EXPECT_EQ(value(r, "entry_value"), "$ 10.00");
  EXPECT_EQ(value(r, "initial_balance"), "$ 200.00");
  EXPECT_EQ(value(r, "duration_limit"), "30 min");
  // A limit left out of the file reads as "unlimited".
  EXPECT_EQ(value(r, "win_limit"), t("unlimited"));
  EXPECT_EQ(value(r, "minimum_payout"), "80%");
  EXPECT_EQ(value(r, "filter_assets"), t("none"));
  EXPECT_EQ(value(r, "management"), "Mão fixa");
}

TEST_F(ConfigurationTableTest, HiddenAmountsLeaveSixteenRows) {
  // Hiding amounts removes three rows (19 down to 16), stop_win among them, and masks the entry
  // value.
  auto r = rows("filtrar_ttz = N\n", 1000.0, true);
  ASSERT_EQ(r.size(), 16u);
  EXPECT_EQ(value(r, "entry_value"), "***");
  EXPECT_EQ(value(r, "stop_win"), "<missing>");
  EXPECT_EQ(value(r, "filter_ttz"), "N");
}

TEST(RenderTable, TitleHeaderAndRowsInOrder) {
  // Only the relative order of the title, header and rows is checked, plus that the value text is
  // present.
  std::string s = render_table("Título", "Configuração", "Valor", {{"Corretora", "BULLEX"}, {"Conta", "PRACTICE"}});
  auto title = s.find("Título"), header = s.find("Configuração"), first = s.find("Corretora"), second = s.find("Conta");
  EXPECT_LT(title, header);
  EXPECT_LT(header, first);
  EXPECT_LT(first, second);
  EXPECT_NE(s.find("BULLEX"), std::string::npos);
}

}  // namespace
}  // namespace tarvelo
