// A cloud session whose database stalls mid-session: the test server's
// process is stopped (SIGSTOP) after the broker took an order and continued
// a while later. An order's frame waits for its row only a moment inside its
// entry tolerance: one whose row the stalled server does not take is not
// sent (a kill right after a frame must leave its row), with a line; every
// row is written once the server answers, and the rows agree with the broker.
// The same with the dashboard on (every redraw shows the session clock), and
// a Ctrl+C pressed during the stall is heard at once.
#include <fmt/format.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "bot/cloud_end_fixture.hpp"
#include "bot/session_cloud_fixture.hpp"
#include "bot/session_harness.hpp"
#include "foundation/i18n.hpp"
#include "foundation/interrupt.hpp"
#include "support/http_server.hpp"
#include "support/mariadb_fixture.hpp"

namespace tarvelo::testing {
namespace {

using O = Outcome;

// The market of scale 50: a stall of 4 real seconds spans more than three
// virtual minutes.

class CloudStall : public CloudSession {
 protected:
  CloudStall() : CloudSession(slower_market()) {}

  void set(const std::string& section, const std::string& key, const std::string& value) {
    db_.db().execute("DELETE FROM robot_config WHERE robot_id = ? AND section = ? AND k = ?", {robot_, section, key});
    db_.add_config(robot_, section, key, value);
  }
};

// The virtual times the server was stopped between.
struct Stall {
  double from = 0;
  double to = 0;
  // Real seconds from a Ctrl+C pressed during the stall to the loop's line
  // that it stopped (none: not heard before the server went on).
  std::optional<double> heard_after;
};

// The end of a long output (a dashboard redraws the whole screen each pass).
std::string tail(const std::string& text) {
  constexpr std::size_t kShown = 40000;
  return text.size() > kShown ? "...\n" + text.substr(text.size() - kShown) : text;
}

TEST_F(CloudStall, AnOrderGoesOutOnlyWithItsRowAndInItsEntrySecondWhileTheDatabaseStalls) {
  const pid_t server = server_pid();
  ASSERT_GT(server, 0) << "TARVELO_TEST_DB_DIR names no server (run under scripts/test-db)";
  struct Case {
    const char* interface;
    const char* tipo;
    std::vector<O> outcomes;
    int stall_seconds;  // real
    bool ctrl_c;        // pressed once an entry fell inside the stall
  };
  // Both kinds (a binary frame sent after second 30 takes the next minute's
  // expiry); a short stall, and one longer than the database's read and
  // connect bounds that lasts past the session's stop; each with the plain
  // console and with the dashboard, whose every redraw shows the session
  // clock (one before each order's frame).
  const std::vector<O> digital = {O::win, O::win, O::loss, O::win, O::win, O::win, O::win};
  const std::vector<O> binary = {O::loss, O::win, O::win, O::win, O::win, O::win, O::win};
  const Case cases[] = {
      {"classica", "DIGITAL", digital, 4, false}, {"classica", "BINARY", binary, 16, false},
      {"moderna", "DIGITAL", digital, 4, false},  {"moderna", "BINARY", binary, 16, false},
      {"classica", "BINARY", binary, 8, true},    {"moderna", "DIGITAL", digital, 8, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} stall {}s{}", c.interface, c.tipo, c.stall_seconds, c.ctrl_c ? " Ctrl+C" : ""));
    set("AJUSTES", "interface", c.interface);
    set("ESTRATEGIA", "tipo", c.tipo);
    set("AJUSTES", "stop_win", "25");
    set("AJUSTES", "stop_loss", "1000");
    market_.script(c.outcomes);
    const size_t before = market_.orders().size();
    const size_t from = plain().size();
    const std::string held_back = "Banco de dados sem resposta: ordem não enviada";
    const std::string stopped = t("bot_interrupted");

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
      const std::size_t out_from = out().size();
      const auto since = [&](const std::string& needle) { return out().find(needle, out_from) != std::string::npos; };
      stall.from = market_.clock().now();
      const auto stopped_at = std::chrono::steady_clock::now();
      const auto until = stopped_at + std::chrono::seconds(c.stall_seconds);
      ::kill(server, SIGSTOP);
      if (c.ctrl_c) {
        // Pressed once an entry was held back (at most halfway through).
        const auto latest = stopped_at + std::chrono::seconds(c.stall_seconds / 2);
        while (!since(held_back) && std::chrono::steady_clock::now() < latest)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto pressed = std::chrono::steady_clock::now();
        interrupt::request();
        while (!since(stopped) && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (since(stopped))
          stall.heard_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count();
      }
      std::this_thread::sleep_until(until);
      stall.to = market_.clock().now();
      ::kill(server, SIGCONT);
    });
    // The stores' own lines go to standard output.
    ::testing::internal::CaptureStdout();
    const int status = run_robot();
    stopper.join();
    ::kill(server, SIGCONT);  // never leave it stopped
    const std::string all = ::testing::internal::GetCapturedStdout() + plain().substr(from);
    const std::string text = tail(all);
    EXPECT_EQ(status, 0) << text;
    ASSERT_GT(stall.to, 0) << "the session ended before the stall:\n" << text;
    if (c.ctrl_c) {
      // The loop heard it while the database still stalled, and the run
      // ended once the database answered.
      ASSERT_TRUE(stall.heard_after.has_value()) << "Ctrl+C not heard during the stall:\n" << text;
      EXPECT_LE(*stall.heard_after, 2.0) << text;
    }

    std::vector<SimOrder> orders = market_.orders();
    orders.erase(orders.begin(), orders.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_GE(orders.size(), c.ctrl_c ? 2u : 4u) << text;

    auto sessions = db_.rows(
        "SELECT id, status, exit_code, error_message, finished_at FROM sessions WHERE robot_id = ? ORDER BY id DESC "
        "LIMIT 1",
        {robot_});
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["status"], "stopped");
    EXPECT_EQ(sessions[0]["exit_code"], "0");
    EXPECT_TRUE(sessions[0]["finished_at"].has_value());
    if (c.ctrl_c) {
      EXPECT_EQ(sessions[0]["error_message"], t("closure_user_interrupt"));
    }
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
    EXPECT_GE(count_in(all, held_back), 1u) << text;
    // Each result booked once: the report counts what the broker took.
    const int n = static_cast<int>(orders.size());
    EXPECT_EQ(report_value(t("total_operations")), fmt::format("{} ({}x{})", n, wins, n - wins)) << text;
    // Nothing given up: every write waited for the database.
    EXPECT_EQ(count_in(all, "recusada pelo banco"), 0u) << text;
    EXPECT_EQ(count_in(all, "não feita(s)"), 0u) << text;
    EXPECT_EQ(count_in(all, "não encontrada"), 0u) << text;
  }
}

// A stop that comes while an order's frame waits for its row (the database
// stalled) ends that wait at once and sends nothing, also when the database
// takes the row a moment after the stop: the order is not placed, its row
// goes, no entry of unknown result is left, and the run ends as any stop
// ends it. The row gets three real seconds here, so that the stop lands
// inside the wait.
TEST_F(CloudStall, AStopWhileAnOrderWaitsForItsRowSendsNothing) {
  const pid_t server = server_pid();
  ASSERT_GT(server, 0) << "TARVELO_TEST_DB_DIR names no server (run under scripts/test-db)";
  constexpr double kRowWait = 3.0;  // real seconds
  set_row_before_frame_for_tests(market_.clock().scale() * kRowWait);
  struct Restore {
    ~Restore() { set_row_before_frame_for_tests(2.0); }
  } restore;
  struct Case {
    const char* name;
    bool answers_after_stop;  // the database takes the row 0.3 s after the stop
  };
  const Case cases[] = {{"the database answers right after the stop", true},
                        {"the database stalls until the stop is heard", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set("AJUSTES", "stop_win", "1000");
    set("AJUSTES", "stop_loss", "1000");
    market_.script({O::win, O::win, O::win, O::win, O::win});
    const size_t before = market_.orders().size();
    const size_t from = plain().size();
    const std::string executing = t("executing_operation_simple");
    std::atomic<size_t> orders_at_stop{0};
    std::optional<double> heard_after;
    bool stopped = false;
    std::thread stopper([&] {
      if (!market_.wait_for_orders(before + 1, 60.0, true)) return;
      // The first order's row is closed: its writes are done.
      for (int i = 0; i < 2000; ++i) {
        const auto closed = db_.rows(
            "SELECT COUNT(*) AS n FROM operations WHERE robot_id = ? AND status = 'closed'", {robot_});
        if (std::stoul(column_text(closed[0], "n")) >= before + 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      const size_t executed = count_in(plain().substr(from), executing);
      ::kill(server, SIGSTOP);
      // The next order begins: its frame now waits for its row.
      const auto latest = Steady::now() + std::chrono::seconds(20);
      while (count_in(plain().substr(from), executing) == executed && Steady::now() < latest)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      orders_at_stop = market_.orders().size();
      const size_t said = plain().size();
      const auto pressed = Steady::now();
      interrupt::request();
      stopped = true;
      if (c.answers_after_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(server, SIGCONT);
      }
      const auto look = pressed + std::chrono::seconds(10);
      while (plain().find(t("bot_interrupted"), said) == std::string::npos && Steady::now() < look)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (plain().find(t("bot_interrupted"), said) != std::string::npos) heard_after = seconds_between(pressed, Steady::now());
      ::kill(server, SIGCONT);
    });
    ::testing::internal::CaptureStdout();
    const int status = run_robot();
    stopper.join();
    ::kill(server, SIGCONT);
    const std::string all = ::testing::internal::GetCapturedStdout() + plain().substr(from);
    const std::string text = tail(all);
    EXPECT_EQ(status, 0) << text;
    ASSERT_TRUE(stopped) << "the run ended before the stop:\n" << text;
    ASSERT_TRUE(heard_after.has_value()) << "the stop was not heard:\n" << text;
    // Heard at once, not when the row's wait ran out.
    EXPECT_LT(*heard_after, 1.0) << text;
    // Nothing went out after the stop.
    EXPECT_EQ(market_.orders().size(), orders_at_stop.load()) << text;
    EXPECT_EQ(count_in(all, "sem resultado visto"), 0u) << text;
    EXPECT_EQ(count_in(all, "Banco de dados sem resposta: ordem não enviada"), 0u) << text;

    auto sessions = db_.rows(
        "SELECT id, status, error_message FROM sessions WHERE robot_id = ? ORDER BY id DESC LIMIT 1", {robot_});
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(column_text(sessions[0], "error_message"), t("closure_user_interrupt")) << text;
    // The database answered by the end: one row per order the broker took,
    // the withheld one's removed.
    EXPECT_EQ(column_text(sessions[0], "status"), "stopped") << text;
    const auto rows = db_.rows("SELECT COUNT(*) AS n FROM operations WHERE session_id = ?",
                               {std::stoll(column_text(sessions[0], "id"))});
    EXPECT_EQ(std::stoul(column_text(rows[0], "n")), market_.orders().size() - before) << text;
  }
}

// The panel completes the dashboard's session clock (its key is set), but
// answers slowly and without a duration for a while: no order waits for it,
// every one goes out inside its entry window, the panel hears that the
// session is ready, and once it answers the clock shows its duration.
TEST_F(CloudStall, ASlowPanelNeverHoldsAnOrderAndTheClockShowsItsAnswer) {
  set("AJUSTES", "interface", "moderna");
  set("AJUSTES", "stop_win", "60");
  market_.script({O::win, O::win, O::win, O::win, O::win, O::win, O::win});
  std::atomic<bool> answers{false};
  test_support::HttpServer panel(test_support::HttpServer::Mode::Plain);
  panel.set_handler([&](const test_support::HttpRequest& r) {
    if (r.method == "POST") return test_support::HttpResponse{201, "application/json", "{}"};
    // Three seconds: a minute and a half of the session's virtual time.
    if (!answers) return test_support::HttpResponse{503, "application/json", "{}", 3.0};
    return test_support::HttpResponse{
        200, "application/json", R"({"started_at":"2024-03-05T12:00:00Z","duration_seconds":7200})"};
  });
  ScopedEnv url("TARVELO_APP_URL", panel.base_url());
  ScopedEnv key("TARVELO_APP_KEY", std::string("panel-test-key"));
  std::thread answer([&] {
    if (market_.wait_for_orders(2, 60.0, false)) answers = true;
  });
  ::testing::internal::CaptureStdout();
  const int status = run_robot();
  answer.join();
  const std::string all = ::testing::internal::GetCapturedStdout() + plain();
  const std::string text = tail(all);
  EXPECT_EQ(status, 0) << text;

  const std::vector<SimOrder> orders = market_.orders();
  ASSERT_EQ(orders.size(), 7u) << text;
  // Each order enters by the candle after the one its predecessor's result
  // opened (the first: after the market's start). A frame that waited for
  // the panel (3 real seconds: 150 virtual) would come later.
  double previous = SimMarket::Options{}.start_epoch;
  for (const SimOrder& o : orders) {
    SCOPED_TRACE(o.id);
    // Decided by second 15 of its candle at the latest (the rule reads whole
    // seconds), then its row and its trip: well before second 30, where a
    // binary takes the next expiry.
    EXPECT_LT(std::fmod(o.placed_at, 60.0), 30.0) << text;
    EXPECT_LT(o.placed_at - previous, 90.0) << text;
    previous = static_cast<double>(o.expiry);
    EXPECT_TRUE(o.settled);
  }
  std::size_t slow = 0, ready = 0;
  for (const auto& r : panel.requests()) {
    if (r.method == "GET" && r.target.find("/api/bot/session-started-at?") == 0) ++slow;
    if (r.method == "POST" && r.target == "/api/bot/session-ready") {
      ++ready;
      EXPECT_EQ(r.headers.count("x-tarvelo-app-key") ? r.headers.at("x-tarvelo-app-key") : "", "panel-test-key");
    }
  }
  EXPECT_GE(slow, 2u) << text;
  EXPECT_EQ(ready, 1u) << text;
  // Its two hours and the minutes since; asked no more once known.
  EXPECT_EQ(count_in(all, "Cronômetro: started_at e duração obtidos via API"), 1u) << text;
  const std::string screen = plain();
  const std::size_t last_frame = screen.rfind("┌");
  ASSERT_NE(last_frame, std::string::npos);
  EXPECT_NE(screen.find("002:", screen.rfind("┌", last_frame - 1)), std::string::npos) << text;
}

}  // namespace
}  // namespace tarvelo::testing
