// Sessions in the program's other modes and through what happens to a
// running session: a signal list, a stake edited during the run, a dropped
// connection.
#include <chrono>
#include <fstream>
#include <thread>

#include "bot/session_harness.hpp"
#include "foundation/i18n.hpp"

namespace tarvelo::testing {
namespace {

using O = Outcome;

TEST_F(SessionTest, StakeEditedInTheConfigurationDuringTheRunIsTheNextStake) {
  auto cfg = base_config();
  cfg["AJUSTES"]["recarregar_config"] = "S";
  cfg["AJUSTES"]["stop_win"] = "30";
  write_config(cfg);
  std::thread editor([&] {
    if (!market_.wait_for_orders(1, 30, false)) return;
    cfg["AJUSTES"]["valor_entrada"] = "25";
    write_config(cfg);
    // The reload looks at the file's time in whole seconds: make it another second.
    const auto path = folder_.path() / "config.txt";
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() + std::chrono::seconds(2));
  });

  EXPECT_EQ(run(), 0);
  editor.join();

  const auto stakes = market_.stakes();
  ASSERT_GE(stakes.size(), 2u) << plain();
  EXPECT_EQ(stakes.front(), 10);
  EXPECT_EQ(stakes.back(), 25) << ::testing::PrintToString(stakes) << plain();
  // The new stake holds from the first order after the reload on.
  bool reloaded = false;
  for (double s : stakes) {
    if (s == 25) reloaded = true;
    EXPECT_EQ(s, reloaded ? 25 : 10);
  }
  EXPECT_EQ(report_value(t("closed_by")), "STOP WIN");
}

TEST_F(SessionTest, DroppedConnectionIsRestoredAndTheSessionGoesOn) {
  auto cfg = base_config();
  cfg["AJUSTES"]["stop_win"] = "20";
  write_config(cfg);
  std::thread dropper([&] {
    if (!market_.wait_for_orders(1, 30)) return;
    market_.broker().drop_websockets();
  });

  EXPECT_EQ(run(), 0);
  dropper.join();

  EXPECT_GE(market_.broker().websockets_accepted(), 2u) << plain();  // logged in again
  const auto orders = market_.orders();
  ASSERT_EQ(orders.size(), 3u) << plain();
  for (const auto& o : orders) EXPECT_TRUE(o.settled);
  EXPECT_EQ(report_value(t("total_operations")), "3 (3x0)");
  EXPECT_EQ(report_value(t("closed_by")), "STOP WIN");
}

TEST_F(SessionTest, SignalListIsTradedAtItsTimesOnItsAssets) {
  auto cfg = base_config();
  cfg["ESTRATEGIA"]["estrategia"] = "28";
  cfg["AJUSTES"]["arquivo_de_sinais"] = "sinais.txt";
  cfg["AJUSTES"]["delimitador_de_sinais"] = ";";
  write_config(cfg);
  // The list is read again on every pass: once the loop runs, it gets two
  // signals of the coming minutes (how long start-up takes on the scaled
  // clock varies), one of them already named as the digital twin, and a
  // malformed row between them.
  folder_.write("sinais.txt", "EURUSD;23:59;CALL;M1\n");
  long long first_minute = 0;
  std::thread writer([&] {
    for (int i = 0; i < 3000 && out().find("Iniciando loop de sinais") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    first_minute = static_cast<long long>(market_.clock().now()) / 60 + 2;
    auto hhmm = [](long long minute) { return fmt::format("{:02d}:{:02d}", minute / 60 % 24, minute % 60); };
    folder_.write("sinais.txt", "EURUSD;" + hhmm(first_minute) + ";CALL;M1\nGBPUSD;14:0x;PUT;M1\nEURUSD-op;" +
                                    hhmm(first_minute + 2) + ";PUT;M1\n");
  });

  EXPECT_EQ(run(), 0);
  writer.join();

  const auto orders = market_.orders();
  ASSERT_EQ(orders.size(), 2u) << plain();
  EXPECT_EQ(orders[0].asset, "EURUSD");
  EXPECT_EQ(orders[0].direction, "call");
  EXPECT_EQ(orders[1].asset, "EURUSD");
  EXPECT_EQ(orders[1].direction, "put");
  // Each in its minute on the broker's clock.
  EXPECT_EQ(static_cast<long long>(orders[0].placed_at) / 60, first_minute);
  EXPECT_EQ(static_cast<long long>(orders[1].placed_at) / 60, first_minute + 2);
  EXPECT_EQ(orders[1].outcome, O::loss);  // a rising market
  EXPECT_EQ(report_value(t("total_operations")), "2 (1x1)");
  EXPECT_NE(plain().find("Linha 2 do arquivo de sinais ignorada"), std::string::npos);
  EXPECT_EQ(plain().find("-OP-op"), std::string::npos);
}

}  // namespace
}  // namespace tarvelo::testing
