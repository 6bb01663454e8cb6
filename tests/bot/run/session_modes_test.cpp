// Sessions in the program's other modes and through what happens to a
// running session: a signal list, a stake edited during the run, a dropped
// connection.
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "bot/session_harness.hpp"
#include "foundation/credentials.hpp"
#include "foundation/i18n.hpp"

namespace tarvelo::testing {
namespace {

using O = Outcome;

TEST_F(SessionTest, StakeEditedInTheConfigurationDuringTheRunIsTheNextStake) {
  auto cfg = base_config();
  cfg["AJUSTES"]["recarregar_config"] = "S";
  cfg["AJUSTES"]["stop_win"] = "60";
  write_config(cfg);
  // The stake is edited once the first order stands; the loop looks for a
  // changed file every few passes, so the orders booked before it noticed
  // keep the old stake.
  std::atomic<size_t> orders_at_reload{0};
  std::atomic<bool> stop{false};
  std::thread editor([&] {
    if (!market_.wait_for_orders(1, 30, false)) return;
    cfg["AJUSTES"]["valor_entrada"] = "25";
    write_config(cfg);
    // The reload looks at the file's time in whole seconds: make it another second.
    std::filesystem::last_write_time(folder_.path() / "config.txt",
                                     std::filesystem::file_time_type::clock::now() + std::chrono::seconds(2));
    while (!stop && out().find(t("config_reloaded")) == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    orders_at_reload = market_.orders().size();
  });

  EXPECT_EQ(run(), 0);
  stop = true;
  editor.join();

  const auto stakes = market_.stakes();
  ASSERT_NE(out().find(t("config_reloaded")), std::string::npos) << plain();
  ASSERT_LT(orders_at_reload.load(), stakes.size()) << plain();
  for (size_t i = 0; i < stakes.size(); ++i) EXPECT_EQ(stakes[i], i < orders_at_reload ? 10 : 25) << i;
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

// The signal file may lie in a subfolder of the working folder or have a
// blank in its name; a name that leaves the folder is refused with a line
// that says why, not reported as missing.
TEST_F(SessionTest, SignalFileInASubfolderIsTradedAndOneOutsideIsRefused) {
  struct Case {
    const char* file;
    bool inside;
  };
  const Case cases[] = {{"listas/sinais.txt", true}, {"meus sinais.txt", true}, {"../sinais.txt", false},
                        {"/tmp/sinais.txt", false}};
  std::filesystem::create_directories(folder_.path() / "listas");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto cfg = base_config();
    cfg["ESTRATEGIA"]["estrategia"] = "28";
    cfg["AJUSTES"]["arquivo_de_sinais"] = c.file;
    write_config(cfg);
    const size_t orders_before = market_.orders().size();
    const size_t before = plain().size();
    if (c.inside) folder_.write(c.file, "EURUSD;23:59;CALL;M1\n");
    std::thread writer([&] {
      if (!c.inside) return;
      for (int i = 0; i < 12000 && plain().substr(before).find("Iniciando loop de sinais") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const long long minute = static_cast<long long>(market_.clock().now()) / 60 + 2;
      folder_.write(c.file, fmt::format("EURUSD;{:02d}:{:02d};CALL;M1\n", minute / 60 % 24, minute % 60));
    });

    EXPECT_EQ(run(), 0);
    writer.join();

    const std::string text = plain().substr(before);
    const std::string not_found = t("signal_file_not_found", {{"file", c.file}});
    EXPECT_EQ(text.find(not_found), std::string::npos) << text;
    if (c.inside) {
      EXPECT_EQ(market_.orders().size(), orders_before + 1) << text;
    } else {
      EXPECT_NE(text.find(fmt::format("Arquivo de sinais recusado: \"{}\" - use um caminho dentro da pasta de trabalho",
                                      c.file)),
                std::string::npos)
          << text;
      EXPECT_NE(text.find("Encerrando sessão - arquivo de sinais obrigatório"), std::string::npos) << text;
      EXPECT_EQ(market_.orders().size(), orders_before);
    }
  }
}

TEST_F(SessionTest, ManualSessionTakesItsChoicesFromTheDialogue) {
  auto cfg = base_config();
  cfg["AJUSTES"]["auto"] = "N";
  cfg["ESTRATEGIA"]["estrategia"] = "0";
  write_config(cfg);
  // The practice account, strategy 1, martingale with 1 level of factor 2;
  // after connecting, a stake of 5, stop win 8, stop loss 100; Enter at the end.
  input("1\n1\n2\n1\n2.0\n5\n8\n100\n\n");
  market_.script({O::loss, O::win, O::win});

  EXPECT_EQ(run(), 0);

  EXPECT_EQ(market_.stakes(), (std::vector<double>{5, 10, 5})) << plain();
  EXPECT_EQ(report_value(t("closed_by")), "STOP WIN");
  // The strategy picked at the prompt, not the 0 of the setting.
  EXPECT_EQ(report_value(t("strategy")).rfind("1 - ", 0), 0u) << report_value(t("strategy"));
  EXPECT_NE(count(t("press_key_to_exit")), 0u);
  // The menus' choices are kept in the configuration.
  const std::string saved = read_file("config.txt");
  EXPECT_NE(saved.find("usar_martingale = S"), std::string::npos) << saved;
  EXPECT_NE(saved.find("niveis_martingale = 1"), std::string::npos) << saved;
}

TEST_F(SessionTest, CredentialsMenuSavesALoginFromScriptedInput) {
  write_config(base_config());
  // Save (2) for the first broker of the menu (Avalon), then leave (0).
  input("2\n1\nme@example.com\nsecret-1\n0\n");

  EXPECT_EQ(run({"--credentials"}), 0);

  EXPECT_NE(count(t("credentials_saved_success", {{"broker", "AVALON"}})), 0u) << plain();
  EXPECT_EQ(out().find("secret-1"), std::string::npos);
  EXPECT_EQ(market_.broker().websockets_accepted(), 0u);  // no session
  CredentialsStoreOptions options;
  options.folder = folder_.path();
  std::ostringstream quiet;
  options.out = &quiet;
  auto stored = CredentialsManagerAutoMigrate(options).load_credentials("avalon");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["email"], "me@example.com");
  EXPECT_EQ((*stored)["senha"], "secret-1");
}

}  // namespace
}  // namespace tarvelo::testing
