// A cloud session whose database stalls mid-session: the test server's
// process is stopped (SIGSTOP) after the broker took an order and continued
// a while later. An order's frame waits for its row only a moment inside its
// entry tolerance: one whose row the stalled server does not take is not
// sent (a kill right after a frame must leave its row), with a line; every
// row is written once the server answers, and the rows agree with the broker.
#include <fmt/format.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "bot/session_cloud_fixture.hpp"
#include "bot/session_harness.hpp"
#include "foundation/i18n.hpp"
#include "support/mariadb_fixture.hpp"

namespace tarvelo::testing {
namespace {

using O = Outcome;

// Scale 50: a stall of 4 real seconds spans more than three virtual minutes.
SimMarket::Options slower_market() {
  SimMarket::Options o;
  o.scale = 50;
  return o;
}

class CloudStall : public CloudSession {
 protected:
  CloudStall() : CloudSession(slower_market()) {}

  void set(const std::string& section, const std::string& key, const std::string& value) {
    db_.db().execute("DELETE FROM robot_config WHERE robot_id = ? AND section = ? AND k = ?", {robot_, section, key});
    db_.add_config(robot_, section, key, value);
  }

  // The test server's process (scripts/test-db keeps its pid in its folder).
  static pid_t server_pid() {
    const char* dir = std::getenv("TARVELO_TEST_DB_DIR");
    if (!dir) return 0;
    std::ifstream f(std::string(dir) + "/mariadbd.pid");
    long pid = 0;
    f >> pid;
    return static_cast<pid_t>(pid);
  }
};

// The virtual times the server was stopped between.
struct Stall {
  double from = 0;
  double to = 0;
};

TEST_F(CloudStall, AnOrderGoesOutOnlyWithItsRowAndInItsEntrySecondWhileTheDatabaseStalls) {
  const pid_t server = server_pid();
  ASSERT_GT(server, 0) << "TARVELO_TEST_DB_DIR names no server (run under scripts/test-db)";
  struct Case {
    const char* tipo;
    std::vector<O> outcomes;
    int stall_seconds;  // real
  };
  // Both kinds (a binary frame sent after second 30 takes the next minute's
  // expiry); a short stall, and one longer than the database's read and
  // connect bounds that lasts past the session's stop.
  const Case cases[] = {
      {"DIGITAL", {O::win, O::win, O::loss, O::win, O::win, O::win, O::win}, 4},
      {"BINARY", {O::loss, O::win, O::win, O::win, O::win, O::win, O::win}, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tipo);
    set("ESTRATEGIA", "tipo", c.tipo);
    set("AJUSTES", "stop_win", "25");
    set("AJUSTES", "stop_loss", "1000");
    market_.script(c.outcomes);
    const size_t before = market_.orders().size();
    const size_t from = plain().size();

    // Stopped once the second order is booked and its row closed: the bot
    // then waits for its next entry, whose frame falls inside the stall.
    Stall stall;
    std::thread stopper([&] {
      if (!market_.wait_for_orders(before + 2, 60.0, true)) return;
      for (int i = 0; i < 2000; ++i) {
        const auto closed = db_.rows("SELECT COUNT(*) AS n FROM operations WHERE robot_id = ? AND status = 'closed'",
                                     {robot_});
        if (std::stoul(column_text(closed[0], "n")) >= before + 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      stall.from = market_.clock().now();
      ::kill(server, SIGSTOP);
      std::this_thread::sleep_for(std::chrono::seconds(c.stall_seconds));
      stall.to = market_.clock().now();
      ::kill(server, SIGCONT);
    });
    // The stores' own lines go to standard output.
    ::testing::internal::CaptureStdout();
    const int status = run_robot();
    stopper.join();
    ::kill(server, SIGCONT);  // never leave it stopped
    const std::string text = ::testing::internal::GetCapturedStdout() + plain().substr(from);
    EXPECT_EQ(status, 0) << text;
    ASSERT_GT(stall.to, 0) << "the session ended before the stall:\n" << text;

    std::vector<SimOrder> orders = market_.orders();
    orders.erase(orders.begin(), orders.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_GE(orders.size(), 4u) << text;

    auto sessions = db_.rows("SELECT id FROM sessions WHERE robot_id = ? ORDER BY id DESC LIMIT 1", {robot_});
    ASSERT_EQ(sessions.size(), 1u);
    const auto rows = db_.rows(
        "SELECT broker_order_id, order_ticket, resultado, pnl, status FROM operations WHERE session_id = ? ORDER BY id",
        {std::stoll(sessions[0]["id"].value_or("0"))});
    // One row per order the broker took, none twice, none without its id.
    ASSERT_EQ(rows.size(), orders.size()) << text;
    std::map<std::string, DbRow> by_id;
    for (const auto& r : rows) by_id[column_text(r, "broker_order_id")] = r;
    ASSERT_EQ(by_id.size(), orders.size()) << text;

    int wins = 0;
    for (const SimOrder& o : orders) {
      SCOPED_TRACE(o.id);
      ASSERT_TRUE(by_id.count(std::to_string(o.id))) << text;
      const DbRow& row = by_id[std::to_string(o.id)];
      // The frame left within a few seconds of the instant its ticket was
      // made (a frame held by the stalled database: minutes).
      const auto ticket = nlohmann::json::parse(column_text(row, "order_ticket"));
      const double sent_at = ticket.value("sent_at", 0.0);
      EXPECT_LT(o.placed_at - sent_at, 10.0) << text;
      EXPECT_LT(std::fmod(o.placed_at, 60.0), 30.0) << text;
      EXPECT_GT(static_cast<double>(o.expiry), o.placed_at);
      EXPECT_LE(static_cast<double>(o.expiry) - o.placed_at, 60.0);
      // The row says what the broker settled.
      ASSERT_TRUE(o.settled);
      EXPECT_EQ(column_text(row, "status"), "closed");
      EXPECT_EQ(column_text(row, "resultado"), o.outcome == O::win ? "WIN" : "LOSS");
      const std::string pnl = column_text(row, "pnl");
      if (pnl.empty()) {
        ADD_FAILURE() << "row without profit:\n" << text;
      } else {
        EXPECT_NEAR(std::stod(pnl), o.profit, 0.005);
      }
      if (o.outcome == O::win) ++wins;
    }
    // An entry fell inside the stall: its order was held back, said so, and
    // its row (written once the server answered) went again.
    EXPECT_GE(count_in(text, "Banco de dados sem resposta: ordem não enviada"), 1u) << text;
    // Each result booked once: the report counts what the broker took.
    const int n = static_cast<int>(orders.size());
    EXPECT_EQ(report_value(t("total_operations")), fmt::format("{} ({}x{})", n, wins, n - wins)) << text;
    // Nothing given up: every write waited for the database.
    EXPECT_EQ(count_in(text, "recusada pelo banco"), 0u) << text;
    EXPECT_EQ(count_in(text, "não feita(s)"), 0u) << text;
    EXPECT_EQ(count_in(text, "não encontrada"), 0u) << text;
  }
}

}  // namespace
}  // namespace tarvelo::testing
