// A cloud database that answers and refuses an order's row: the order is held
// back, and its line says that the database refused the row, not that it did
// not answer. Real MariaDB (a table constraint refuses every insert), simulated
// broker.
#include <fmt/format.h>

#include <thread>

#include "bot/session_cloud_fixture.hpp"
#include "bot/session_harness.hpp"
#include "foundation/interrupt.hpp"
#include "support/mariadb_fixture.hpp"

namespace tarvelo::testing {
namespace {

// Real time: an order's frame waits its two real seconds for its row, as in
// production, whatever the load of the machine; the market starts just
// before the first entry window.
SimMarket::Options real_time_market() {
  SimMarket::Options o;
  o.scale = 1;
  o.start_epoch = 1741356048.0;  // 2025-03-07 14:00:48 UTC
  return o;
}

class CloudRefusal : public CloudSession {
 protected:
  CloudRefusal() : CloudSession(real_time_market()) {}
};

TEST_F(CloudRefusal, AnOrderWhoseRowTheDatabaseRefusesIsHeldBackWithTheRefusalSaid) {
  // The server answers every insert of an operation with an error.
  db_.db().execute("ALTER TABLE operations ADD CONSTRAINT no_rows_here CHECK (valor_entrada < 0)");

  std::thread stopper([&] {
    for (int i = 0; i < 6000 && count("ordem não enviada") == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    interrupt::request();
  });
  ::testing::internal::CaptureStdout();
  const int status = run_robot();
  stopper.join();
  const std::string text = ::testing::internal::GetCapturedStdout() + plain();
  EXPECT_EQ(status, 0) << text;

  EXPECT_GE(count("Banco de dados recusou o registro da operação: ordem não enviada"), 1u) << text;
  EXPECT_EQ(count("Banco de dados sem resposta"), 0u) << text;
  // The server's own error is in the store's line.
  EXPECT_NE(text.find("Erro ao abrir operação no banco"), std::string::npos) << text;
  EXPECT_TRUE(market_.orders().empty()) << text;
  EXPECT_EQ(db_.rows("SELECT COUNT(*) AS n FROM operations")[0]["n"], "0");
}

}  // namespace
}  // namespace tarvelo::testing
