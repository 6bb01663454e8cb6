// A cloud session ended by SIGTERM in the middle of a trade. Its own program:
// one run of the trading program per process.
#include <fmt/format.h>

#include <thread>

#include "bot/session_cloud_fixture.hpp"
#include "bot/session_harness.hpp"
#include "foundation/i18n.hpp"
#include "foundation/interrupt.hpp"
#include "support/mariadb_fixture.hpp"

namespace tarvelo::testing {
namespace {

// SIGTERM (the container stopping) while an order stands at the broker: the
// session row is closed and no result is invented: the order whose result
// nobody saw is "UNKNOWN", never a draw.
TEST_F(CloudSession, TerminationDuringATradeClosesTheRowAndInventsNoResult) {
  {
    std::thread terminate([&] {
      if (market_.wait_for_orders(1, 20.0, false)) interrupt::request();
    });
    EXPECT_EQ(run_robot(), 0);
    terminate.join();

    auto sessions = db_.rows("SELECT id, status, exit_code, error_message FROM sessions WHERE robot_id = ?", {robot_});
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["status"], "stopped");
    EXPECT_EQ(sessions[0]["exit_code"], "0");
    EXPECT_EQ(sessions[0]["error_message"], t("closure_user_interrupt"));

    const auto orders = market_.orders();
    auto ops = db_.rows("SELECT broker_order_id, resultado, pnl, status FROM operations WHERE robot_id = ? ORDER BY id",
                        {robot_});
    ASSERT_EQ(ops.size(), orders.size()) << plain();
    for (size_t i = 0; i < ops.size(); ++i) {
      const SimOrder& order = orders[i];
      EXPECT_EQ(ops[i]["broker_order_id"], std::to_string(order.id));
      EXPECT_EQ(ops[i]["status"], "closed");
      EXPECT_NE(ops[i]["resultado"], "DRAW");
      if (ops[i]["resultado"] == "UNKNOWN") {
        EXPECT_EQ(ops[i]["pnl"], std::nullopt);
      } else {
        EXPECT_TRUE(order.settled);
        EXPECT_EQ(ops[i]["resultado"], "WIN");
      }
    }
    EXPECT_EQ(ops.at(0)["resultado"], "UNKNOWN");
  }
}

}  // namespace
}  // namespace tarvelo::testing
