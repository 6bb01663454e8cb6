// Whole sessions against a broker that drops connections, withholds, loses,
// delays and doubles its answers and close messages and leaves position lists
// unanswered, on the facade's production bounds in virtual time. Once every
// order settled, the broker's book and the program's bookings must agree
// trade by trade: nothing placed twice, lost or invented, not a cent apart.
//
// Knobs for long runs (scripts/fault-bench): TARVELO_FAULT_SEED,
// TARVELO_FAULT_TRADES (orders per case at least; sessions are repeated),
// TARVELO_FAULT_SCALE (virtual seconds per real one), TARVELO_FAULT_MINUTES
// (virtual length of a session), TARVELO_FAULT_LOG_DIR (the program's output
// of each case goes there). Each case prints a "FAULT-FIGURES" line.
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <random>
#include <thread>

#include "bot/session_harness.hpp"
#include "broker_client/broker_client.hpp"
#include "foundation/i18n.hpp"
#include "support/mariadb_fixture.hpp"
#include "support/sim_faults.hpp"

namespace tarvelo::testing {
namespace {

double env_number(const char* name, double fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  try {
    return std::stod(v);
  } catch (const std::exception&) {
    return fallback;
  }
}

enum class Money { fixed, martingale, soros };

struct FaultCase {
  const char* name;
  bool digital;
  Money money;
  bool cloud;
  bool restart;  // cloud: the first run is stopped with an order in flight and resumed
  bool faults = true;
};

// Database of a cloud case, driven from the session fixture.
struct Database : MariaDbTest {
  void TestBody() override {}
  using MariaDbTest::add_config;
  using MariaDbTest::add_credential;
  using MariaDbTest::add_robot;
  using MariaDbTest::db;
  using MariaDbTest::params;
  using MariaDbTest::rows;
  using MariaDbTest::SetUp;
  using MariaDbTest::TearDown;
};

SimMarket::Options market_options() {
  SimMarket::Options o;
  o.scale = env_number("TARVELO_FAULT_SCALE", 100);
  return o;
}

class SessionFaults : public SessionTest, public ::testing::WithParamInterface<FaultCase> {
 protected:
  SessionFaults() : SessionTest(market_options()) {
    // The facade's own bounds, not the market's lengthened ones: the scaled
    // clock alone makes them short in real time.
    broker::set_facade_timing_for_tests(broker::FacadeTiming{});
    broker::BrokerClient::set_trading_timing_for_tests(broker::BrokerClient::TradingTiming{});
  }

  void SetUp() override {
    SessionTest::SetUp();
    if (!GetParam().cloud) return;
    db_.emplace();
    db_->SetUp();
    if (HasFatalFailure()) return;
    const DbConnectionParams p = db_->params();
    url_.emplace("TARVELO_DB_URL", fmt::format("mysql://{}:{}@{}:{}/{}", p.user, p.password, p.host, p.port, p.database));
    robot_ = db_->add_robot("Sim", "exnova", "PRACTICE");
    db_->add_credential(robot_, "email", "trader@example.com");
    db_->add_credential(robot_, "password", "sim-secret-pw");
  }
  void TearDown() override {
    if (db_) db_->TearDown();
    SessionTest::TearDown();
  }

  ConfigSections settings(const FaultCase& c) const {
    auto cfg = base_config();
    cfg["ESTRATEGIA"]["tipo"] = c.digital ? "DIGITAL" : "BINARY";
    // The session ends by its duration unless a stop comes first; a program
    // that loses results still ends.
    cfg["AJUSTES"]["limite_duracao"] = fmt::format("{:.0f}", env_number("TARVELO_FAULT_MINUTES", 12));
    cfg["AJUSTES"]["stop_win"] = "1000";
    cfg["AJUSTES"]["stop_loss"] = "1000";
    if (c.money == Money::martingale) {
      cfg["MARTINGALE"] = {{"usar_martingale", "S"}, {"niveis_martingale", "2"}, {"fator_martingale", "2.0"}};
    } else if (c.money == Money::soros) {
      cfg["SOROS"] = {{"usar_soros", "S"}, {"niveis_soros", "2"}, {"usar_protecao", "N"}};
    }
    return cfg;
  }

  void configure(const FaultCase& c) {
    const ConfigSections cfg = settings(c);
    if (!c.cloud) return write_config(cfg);
    for (const auto& [section, keys] : cfg) {
      if (section == "LOGIN") continue;
      for (const auto& [k, v] : keys) db_->add_config(robot_, section, k, v);
    }
  }

  std::vector<std::string> args(const FaultCase& c) const {
    if (!c.cloud) return {};
    return {"--robot-id", std::to_string(robot_)};
  }

  // The cloud rows of the robot from `after` on: every order the program booked.
  std::vector<Booking> cloud_bookings(long long after, long long* last) {
    std::vector<Booking> out;
    for (auto& r : db_->rows("SELECT id, broker_order_id, ativo, direcao, resultado, pnl FROM operations "
                             "WHERE robot_id = ? AND id > ? ORDER BY id",
                             {robot_, after})) {
      Booking b;
      *last = std::stoll(r["id"].value_or("0"));
      if (r["broker_order_id"] && !r["broker_order_id"]->empty()) b.order_id = std::stoll(*r["broker_order_id"]);
      b.asset = r["ativo"].value_or("");
      b.direction = r["direcao"].value_or("");
      b.result = r["resultado"].value_or("(open)");
      if (r["pnl"]) b.pnl = std::stod(*r["pnl"]);
      b.source = fmt::format("operations row {} order {} {}", *last, r["broker_order_id"].value_or("-"), b.result);
      out.push_back(std::move(b));
    }
    return out;
  }

  // One session (two runs when it restarts); the figures of its orders.
  LedgerFigures session(const FaultCase& c, size_t first_order, long long* last_row, double limit) {
    const size_t before = out().size();
    if (c.cloud) env_vars_.erase("TARVELO_SESSION_ID");
    std::optional<ScopedEnv> resume;
    if (c.cloud && c.restart) {
      // Stopped with its third order in flight, as a container that goes down.
      std::atomic<bool> done{false};
      std::thread stopper([&] {
        while (!done && market_.orders().size() < first_order + 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!done) interrupt::request();
      });
      run(args(c), std::nullopt, limit);
      done = true;
      stopper.join();
      market_.new_process();
      auto rows = db_->rows("SELECT id FROM sessions WHERE robot_id = ? ORDER BY id DESC LIMIT 1", {robot_});
      if (!rows.empty()) {
        const std::string id = rows[0]["id"].value_or("");
        db_->db().execute("UPDATE sessions SET status = 'running', finished_at = NULL WHERE id = ?", {std::stoll(id)});
        env_vars_["TARVELO_SESSION_ID"] = id;
        resume.emplace("TARVELO_SESSION_ID", id);
      }
    }
    const int status = run(args(c), std::nullopt, limit);
    EXPECT_EQ(status, 0) << plain().substr(before);
    market_.new_process();

    // Every order of the session settled (the market settles on its clock).
    const size_t orders = market_.orders().size();
    EXPECT_TRUE(market_.wait_for_orders(orders, 30)) << "orders still open at the broker";
    auto all = faults_->book();
    std::vector<BookEntry> mine(all.begin() + static_cast<long>(first_order), all.end());
    std::vector<Booking> booked = c.cloud ? cloud_bookings(*last_row, last_row) : history_bookings(plain().substr(before));
    for (const auto& b : booked)
      bookings_seen_.push_back(fmt::format("{} pnl {}", b.source, b.pnl ? fmt::format("{:+.2f}", *b.pnl) : "-"));
    return compare_ledgers(mine, booked);
  }

  std::optional<Database> db_;
  std::optional<ScopedEnv> url_;
  ScopedEnv session_env_{"TARVELO_SESSION_ID", std::nullopt};
  long long robot_ = 0;
  std::unique_ptr<SimFaults> faults_;
  std::vector<std::string> bookings_seen_;  // for the logs of a failed case
};

TEST_P(SessionFaults, TheProgramsBookingsAreTheBrokersBookTradeByTrade) {
  const FaultCase& c = GetParam();
  const uint64_t seed = static_cast<uint64_t>(env_number("TARVELO_FAULT_SEED", 19)) * 1000 +
                        static_cast<uint64_t>(std::hash<std::string>{}(c.name) % 1000);
  faults_ = std::make_unique<SimFaults>(market_, seed, c.faults ? FaultRates::mixed() : FaultRates::none());
  configure(c);
  // Wins and losses in a seeded turn, so that every management changes its stake.
  std::mt19937_64 rng(seed);
  std::vector<Outcome> script;
  for (int i = 0; i < 20000; ++i) script.push_back(rng() % 100 < 55 ? Outcome::win : Outcome::loss);
  market_.script(script);

  const double minutes = env_number("TARVELO_FAULT_MINUTES", 12);
  const double scale = market_.clock().scale();
  // A session's virtual minutes in real seconds, twice, and the start-up.
  const double limit = 2 * minutes * 60 / scale + 30;
  const size_t wanted = static_cast<size_t>(env_number("TARVELO_FAULT_TRADES", 0));
  LedgerFigures total;
  long long last_row = 0;
  size_t sessions = 0;
  do {
    total += session(c, market_.orders().size(), &last_row, limit);
    ++sessions;
    // A fault case whose seed happened to inject nothing checked nothing: it runs on.
  } while ((total.broker_orders < wanted || (c.faults && faults_->injected().empty())) && !HasFailure());

  std::string injected;
  for (const auto& [name, n] : faults_->injected()) injected += fmt::format(" {}={}", name, n);
  std::cout << fmt::format("FAULT-FIGURES case={} sessions={} trades={} placed_twice={} lost={} unknown={} "
                           "invented={} cents={} crashes=0 injected:{}\n",
                           c.name, sessions, total.broker_orders, total.placed_twice, total.lost, total.unknown,
                           total.invented, total.cents, injected);
  for (const auto& line : total.lines) std::cout << "FAULT-LINE " << c.name << ": " << line << "\n";
  if (const char* dir = std::getenv("TARVELO_FAULT_LOG_DIR")) {
    std::ofstream(std::filesystem::path(dir) / fmt::format("{}-{}.txt", c.name, seed)) << plain();
    std::ofstream frames(std::filesystem::path(dir) / fmt::format("{}-{}.frames.txt", c.name, seed));
    for (const auto& line : market_.broker().log()) frames << line << "\n";
    std::ofstream bookings(std::filesystem::path(dir) / fmt::format("{}-{}.bookings.txt", c.name, seed));
    for (const auto& line : bookings_seen_) bookings << line << "\n";
  }

  ASSERT_GT(total.broker_orders, 0u) << plain();
  if (c.faults) {
    EXPECT_FALSE(faults_->injected().empty());
  }
  EXPECT_TRUE(total.clean()) << total.summary();
  faults_.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Session, SessionFaults,
    ::testing::Values(FaultCase{"binary_fixed_no_fault", false, Money::fixed, false, false, false},
                      FaultCase{"binary_fixed_local", false, Money::fixed, false, false},
                      FaultCase{"digital_martingale_local", true, Money::martingale, false, false},
                      FaultCase{"binary_soros_local", false, Money::soros, false, false},
                      FaultCase{"digital_fixed_cloud_restart", true, Money::fixed, true, true},
                      FaultCase{"binary_martingale_cloud_restart", false, Money::martingale, true, true},
                      FaultCase{"digital_soros_cloud", true, Money::soros, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvelo::testing
