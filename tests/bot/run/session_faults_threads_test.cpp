// Whole sessions against a broker that drops connections, withholds, loses,
// delays and doubles its answers and close messages and leaves position lists
// unanswered, on the facade's production bounds in virtual time. Once every
// order settled, the broker's book and the program's bookings must agree
// trade by trade: nothing placed twice, lost or invented, no unknown entry
// that stands for no order, not a cent apart; and a Masaniello plan's stakes
// are one plan's going on over the broker's own results (it saw each one),
// across a stopped or killed run and its resumed one.
//
// The edge cases meet one edge of an order's life each (support/sim_faults:
// Edge), forced on one of the first orders of every session: a long outage,
// an answer after the looks gave up, an identical order while the lists are
// silent, a stop in the result wait or in the lookup's reconnection, a kill
// (a real process killed, then a resumed run), a connect that times out
// under a Masaniello order, a run ending right after a lost answer, a kill or
// a stop mid-order of a Masaniello cycle that the resumed run goes on with,
// also a few orders in, after cycles that completed and restarted.
//
// Knobs for long runs (scripts/fault-bench): TARVELO_FAULT_SEED,
// TARVELO_FAULT_TRADES (orders per case at least; sessions are repeated),
// TARVELO_FAULT_SCALE (virtual seconds per real one), TARVELO_FAULT_MINUTES
// (virtual length of a session), TARVELO_FAULT_LOG_DIR (the program's output
// of each case goes there). Each case prints a "FAULT-FIGURES" line.
#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

#include "bot/money/masaniello.hpp"
#include "bot/money/masaniello_table.hpp"
#include "bot/money/money_management.hpp"
#include "bot/session_harness.hpp"
#include "broker_client/broker_client.hpp"
#include "broker_client/profiles/broker_profile.hpp"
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

enum class Money { fixed, martingale, soros, masaniello };

struct FaultCase {
  const char* name;
  bool digital;
  Money money;
  bool cloud;
  bool restart;  // cloud: the first run is stopped (by the edge, if any) and resumed
  bool faults = true;           // the mixed faults
  Edge edge = Edge::none;       // instead, this edge alone
  double minutes = 12;          // virtual length of a run, unless TARVELO_FAULT_MINUTES says
  bool restart_cycles = true;   // Masaniello: a complete cycle starts the next (else it ends the session)
  std::array<int, 2> edge_at = {1, 3};  // the session's order the edge is forced on, drawn
};

// The Masaniello plan of the cases: 4 events, 2 wins, odds 1.88, the stop
// loss of 1000 as the plan's and the session's, the configured stake of 10 on
// an account in USD (minimum stake 1).
constexpr int kPlanEvents = 4;
constexpr int kPlanWins = 2;
constexpr double kPlanOdds = 1.88;
constexpr double kPlanStopLoss = 1000;
constexpr double kPlanStake = 10;

// Whether the plan saw every result: the stakes the broker took against one
// plan going on over the broker's own results, in order, its cycles
// restarting when configured. A resumed run (from `resumed_at`, the session's
// first order of the resumed run) must stake exactly as that one continuing
// run. `off` counts the orders whose stake is not the plan's, or that the
// plan would not have placed.
struct PlanFigures {
  size_t off = 0;
  std::vector<std::string> lines;
};

PlanFigures masaniello_plan_check(const std::vector<BookEntry>& orders, std::optional<size_t> resumed_at,
                                  bool restart_cycles) {
  PlanFigures f;
  const double minimum = default_minimum_stake("USD");
  const auto fresh = [] { return Masaniello(10000, kPlanStopLoss, kPlanEvents, kPlanWins, kPlanOdds); };
  // The scale is fixed by the first stake of a cycle: the same for every cycle.
  Masaniello first = fresh();
  const double raw0 = first.calculate_stake(kPlanOdds).value_or(0);
  const double smallest =
      masaniello_tabela_sl_minimo::obter_minima_entrada_em_todas_sequencias(kPlanEvents, kPlanStopLoss, kPlanWins,
                                                                             kPlanOdds, minimum)
          .first;
  const double scale = masaniello_cycle_scale(kPlanStake, raw0, smallest > 0 ? std::optional<double>(smallest)
                                                                             : std::nullopt,
                                              minimum)
                           .scale.value_or(1.0);
  Masaniello plan = fresh();
  bool over = false;  // the plan has ended the session
  const auto ended = [&](const Masaniello& p) {
    return p.current_wins >= p.expected_wins || p.current_step >= p.num_events ||
           round2(p.accumulated_pnl) <= -round2(kPlanStopLoss);
  };
  for (size_t i = 0; i < orders.size(); ++i) {
    const BookEntry& o = orders[i];
    const char* run = resumed_at && i >= *resumed_at ? "resumed run" : "first run";
    std::optional<double> stake = over ? std::nullopt : plan.calculate_stake(kPlanOdds);
    if (stake && scale != 1.0) stake = round2(*stake * scale);
    // A stake the broker would not take is refused: no order.
    if (stake && (!is_placeable_stake(*stake) || *stake < minimum)) stake.reset();
    if (!stake) {
      ++f.off;
      f.lines.push_back(fmt::format("Masaniello: order {} ({} {:.2f}, {}) placed where the plan (step {}/{}, wins "
                                    "{}/{}) places none",
                                    o.id, o.asset, o.stake, run, plan.current_step + 1, kPlanEvents,
                                    plan.current_wins, kPlanWins));
    } else {
      if (std::fabs(*stake - o.stake) > 0.005) {
        ++f.off;
        f.lines.push_back(fmt::format("Masaniello: order {} ({}, {}) staked {:.2f}, the plan (step {}/{}, wins {}/{}) "
                                      "{:.2f}",
                                      o.id, o.asset, run, o.stake, plan.current_step + 1, kPlanEvents,
                                      plan.current_wins, kPlanWins, *stake));
      }
      plan.register_result(o.profit > 0 ? 1.0 : (o.profit < 0 ? 0.0 : 0.5));
      if (plan.current_wins >= plan.expected_wins && restart_cycles) plan.reset();
      over = ended(plan);
    }
  }
  return f;
}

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
    cfg["AJUSTES"]["limite_duracao"] = fmt::format("{:.0f}", minutes(c));
    cfg["AJUSTES"]["stop_win"] = "1000";
    cfg["AJUSTES"]["stop_loss"] = "1000";
    if (c.money == Money::martingale) {
      cfg["MARTINGALE"] = {{"usar_martingale", "S"}, {"niveis_martingale", "2"}, {"fator_martingale", "2.0"}};
    } else if (c.money == Money::soros) {
      cfg["SOROS"] = {{"usar_soros", "S"}, {"niveis_soros", "2"}, {"usar_protecao", "N"}};
    } else if (c.money == Money::masaniello) {
      cfg["MASANIELLO"] = {{"usar_masaniello", "S"},
                           {"num_eventos", std::to_string(kPlanEvents)},
                           {"vitorias_esperadas", std::to_string(kPlanWins)},
                           {"payout_medio", fmt::format("{}", kPlanOdds)},
                           {"reiniciar_ciclos", c.restart_cycles ? "S" : "N"}};
    }
    return cfg;
  }

  static double minutes(const FaultCase& c) { return env_number("TARVELO_FAULT_MINUTES", c.minutes); }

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

  // What an edge calls to stop the run: Ctrl+C in this process, or a signal
  // to the process of its own that runs it (SIGTERM as a container's stop,
  // SIGKILL for a kill).
  bool stop_run() {
    std::lock_guard lock(stop_mutex_);
    if (child_ > 0) {
      if (signalled_) return false;
      ::kill(child_, child_signal_);
      signalled_ = true;
      return true;
    }
    if (!running_) return false;
    interrupt::request();
    return true;
  }

  // A run in this process that an edge may stop.
  int run_stoppable(const FaultCase& c, double limit) {
    {
      // A resumed run is never stopped by the edge: it was its first run's,
      // and a stop late from there must not reach this one.
      std::lock_guard lock(stop_mutex_);
      running_ = !c.restart;
    }
    const int status = run(args(c), std::nullopt, limit);
    {
      std::lock_guard lock(stop_mutex_);
      running_ = false;
      interrupt::clear();
    }
    faults_->run_ended();
    return status;
  }

  // The first run of a resumed session in a process of its own (this
  // program started again, see ChildRunEntry), as a container runs it: the
  // edge stops it (SIGTERM) or kills it (SIGKILL, no orderly stop), or it ends
  // by itself; nothing it leaves running reaches the resumed run. Its output
  // is added to this one's.
  void run_child(const FaultCase& c, double limit) {
    const std::filesystem::path dir = folder_.path();
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
      // The child runs one named test: a shard of ctest's must not filter it out.
      const std::string_view v(*e);
      if (v.rfind("GTEST_TOTAL_SHARDS=", 0) == 0 || v.rfind("GTEST_SHARD_INDEX=", 0) == 0 ||
          v.rfind("GTEST_SHARD_STATUS_FILE=", 0) == 0)
        continue;
      vars.emplace_back(*e);
    }
    std::string joined;
    for (const auto& a : args(c)) joined += (joined.empty() ? "" : " ") + a;
    const auto steady = std::chrono::steady_clock::now().time_since_epoch();
    vars.push_back("TARVELO_FAULT_CHILD=" + dir.string());
    vars.push_back(fmt::format("TARVELO_FAULT_CHILD_CLOCK={:.6f} {} {}", market_.clock().now(),
                               std::chrono::duration_cast<std::chrono::nanoseconds>(steady).count(),
                               market_.clock().scale()));
    vars.push_back(fmt::format("TARVELO_FAULT_CHILD_BROKER={} {}", market_.broker().host_port(),
                               market_.broker().ca_file()));
    vars.push_back("TARVELO_FAULT_CHILD_ARGS=" + joined);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    // A test is named, or no environment is set up; this one is never reached.
    std::string filter = "--gtest_filter=Session/SessionFaults.*/binary_fixed_no_fault";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    const std::string err = (dir / "first-run.stderr.txt").string();
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    pid_t pid = 0;
    {
      // Held while spawning, so that the edge sees the process at once.
      std::lock_guard lock(stop_mutex_);
      const int rc = ::posix_spawn(&pid, exe.c_str(), &files, nullptr, argv, envp.data());
      posix_spawn_file_actions_destroy(&files);
      ASSERT_EQ(rc, 0) << "the first run's process could not start";
      child_ = pid;
      child_signal_ = c.edge == Edge::kill_mid_order ? SIGKILL : SIGTERM;
      signalled_ = false;
    }
    // Ended, not yet reaped: the edge never kills another process.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    bool overran = false;
    while (true) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
      if (!overran && std::chrono::steady_clock::now() > deadline) {
        overran = true;
        ::kill(pid, SIGKILL);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    bool signalled = false;
    {
      std::lock_guard lock(stop_mutex_);
      child_ = 0;
      signalled = signalled_;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::stringstream text;
    for (const char* name : {"first-run.txt", "first-run.stderr.txt"}) {
      std::ifstream log(dir / name);
      text << log.rdbuf();
      std::filesystem::remove(dir / name);
    }
    out_stream_ << text.str() << "\n(the first run, in a process of its own: "
                << (signalled ? (c.edge == Edge::kill_mid_order ? "killed by the edge" : "stopped by the edge")
                              : overran ? "killed, it overran" : "ended by itself")
                << ")\n";
    EXPECT_FALSE(overran) << "the first run's process did not end:\n" << text.str();
    const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (sig != 0 && sig != SIGKILL && sig != SIGINT && sig != SIGTERM) {
      // A crash of the program like any other (the bench counts these lines).
      std::cout << "CRASH case=" << c.name << " signal=" << sig << " (the first run, in a process of its own)\n";
      ADD_FAILURE() << "the first run's process ended by signal " << sig << "\n" << text.str();
    }
  }

  // One session (two runs when it restarts); the figures of its orders.
  LedgerFigures session(const FaultCase& c, size_t first_order, long long* last_row, double limit) {
    // An offset in the text without colour codes, as it is cut below.
    const size_t before = plain().size();
    if (c.cloud) env_vars_.erase("TARVELO_SESSION_ID");
    faults_->new_session();
    std::optional<ScopedEnv> resume;
    std::optional<size_t> resumed_at;  // the session's first order of the resumed run
    if (c.cloud && c.restart) {
      if (c.edge != Edge::none) {
        // The edge stops or kills it, or the run ends by itself (its
        // duration, a reconnection that gave up during an outage).
        run_child(c, limit);
      } else {
        // Stopped with its third order in flight, as a container that goes down.
        std::atomic<bool> done{false};
        std::thread stopper([&] {
          while (!done && market_.orders().size() < first_order + 3)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          if (!done) interrupt::request();
        });
        run(args(c), std::nullopt, limit);
        done = true;
        stopper.join();
      }
      resumed_at = market_.orders().size() - first_order;
      // The edge was the first run's, given or not: none reaches the resumed run.
      faults_->first_run_ended();
      // The resumed run starts once the broker can be reached again.
      EXPECT_TRUE(faults_->wait_calm(limit)) << "the broker never came back";
      market_.new_process();
      auto rows = db_->rows("SELECT id FROM sessions WHERE robot_id = ? ORDER BY id DESC LIMIT 1", {robot_});
      if (!rows.empty()) {
        const std::string id = rows[0]["id"].value_or("");
        db_->db().execute("UPDATE sessions SET status = 'running', finished_at = NULL WHERE id = ?", {std::stoll(id)});
        env_vars_["TARVELO_SESSION_ID"] = id;
        resume.emplace("TARVELO_SESSION_ID", id);
      }
    }
    const int status = run_stoppable(c, limit);
    EXPECT_EQ(status, 0) << plain().substr(before);
    market_.new_process();

    // Every order of the session settled (the market settles on its clock).
    const size_t orders = market_.orders().size();
    EXPECT_TRUE(market_.wait_for_orders(orders, 30)) << "orders still open at the broker";
    auto all = faults_->book();
    std::vector<BookEntry> mine(all.begin() + static_cast<long>(first_order), all.end());
    const std::string text = plain().substr(before);
    std::vector<Booking> booked = c.cloud ? cloud_bookings(*last_row, last_row) : history_bookings(text);
    for (const auto& b : booked)
      bookings_seen_.push_back(fmt::format("{} pnl {}", b.source, b.pnl ? fmt::format("{:+.2f}", *b.pnl) : "-"));
    // A local run's report counts its unknown orders too.
    LedgerFigures figures = compare_ledgers(mine, booked, c.cloud ? std::nullopt : reported_unknown(text));
    if (c.money == Money::masaniello) {
      PlanFigures plan = masaniello_plan_check(mine, resumed_at, c.restart_cycles);
      plan_off_ += plan.off;
      figures.lines.insert(figures.lines.end(), plan.lines.begin(), plan.lines.end());
    }
    return figures;
  }

  // Whether the case met what it is about.
  bool case_met(const FaultCase& c) const {
    const auto injected = faults_->injected();
    if (c.edge != Edge::none) return injected.count(edge_name(c.edge)) > 0;
    return !c.faults || !injected.empty();
  }

  std::optional<Database> db_;
  std::optional<ScopedEnv> url_;
  ScopedEnv session_env_{"TARVELO_SESSION_ID", std::nullopt};
  long long robot_ = 0;
  std::unique_ptr<SimFaults> faults_;
  std::vector<std::string> bookings_seen_;  // for the logs of a failed case
  size_t plan_off_ = 0;                     // Masaniello stakes off the plan (masaniello_plan_check)
  std::mutex stop_mutex_;
  bool running_ = false;  // a run in this process that a stop may reach
  pid_t child_ = 0;       // the process of a first run that the edge stops or kills
  int child_signal_ = SIGTERM;
  bool signalled_ = false;
};

// The process of a first run (see run_child): this program started again
// with TARVELO_FAULT_CHILD. Before any test, it runs the program as the
// session's own run would, on the session's broker and virtual clock, in its
// working folder, with the signals of a stop handled as the program's main
// does, and ends without tearing anything down.
class ChildRunEntry : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* dir = std::getenv("TARVELO_FAULT_CHILD");
    if (!dir) return;
    interrupt::install_signal_handling([] {});  // before any thread of this process
    std::_Exit(run(dir));
  }

 private:
  // The harness's environment and bounds, as the session's own runs have them.
  struct Run : SessionTest {
    explicit Run(SimMarket::Options o) : SessionTest(std::move(o)) {}
    void TestBody() override {}
    BotEnvironment env() { return environment(); }
  };

  static int run(const std::string& dir) {
    std::istringstream clock_spec(std::getenv("TARVELO_FAULT_CHILD_CLOCK"));
    double now = 0, scale = 0;
    long long steady_ns = 0;
    clock_spec >> now >> steady_ns >> scale;
    std::istringstream broker_spec(std::getenv("TARVELO_FAULT_CHILD_BROKER"));
    std::string host_port, ca;
    broker_spec >> host_port >> ca;
    std::vector<std::string> args{"tarvelo"};
    std::istringstream arg_spec(std::getenv("TARVELO_FAULT_CHILD_ARGS"));
    for (std::string a; arg_spec >> a;) args.push_back(a);

    SimMarket::Options options;
    options.scale = scale;
    Run harness(options);  // the bounds of a session's market
    std::ofstream log(std::filesystem::path(dir) / "first-run.txt");
    log << std::unitbuf;
    BotEnvironment env = harness.env();
    env.out = &log;
    env.credentials_folder = dir;
    env.facade_factory = [host_port, ca](const broker::BrokerProfile& profile, const std::string& email,
                                         const std::string& password, const std::string& account_type)
        -> std::shared_ptr<broker::BrokerFacade> {
      return std::make_shared<broker::BrokerClient>(broker::testing_override_hosts(profile, host_port, ca), email,
                                                    password, account_type.empty() ? "PRACTICE" : account_type);
    };
    // The session's virtual time, not this process's market's.
    const long long elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count() -
        steady_ns;
    set_clock(std::make_shared<ScaledClock>(now + static_cast<double>(elapsed) / 1e9 * scale, scale));
    std::filesystem::current_path(dir);
    int status = 3;
    try {
      status = run_trading_program(args, std::move(env), ProgramOptions{false});
    } catch (const std::exception& e) {
      log << "(the run ended by an exception: " << e.what() << ")\n";
    }
    log << "\n(the run ended by itself with status " << status << ")\n";
    return status == 0 ? 0 : 3;
  }
};
[[maybe_unused]] ::testing::Environment* const child_run_entry =
    ::testing::AddGlobalTestEnvironment(new ChildRunEntry);

TEST_P(SessionFaults, TheProgramsBookingsAreTheBrokersBookTradeByTrade) {
  const FaultCase& c = GetParam();
  const uint64_t seed = static_cast<uint64_t>(env_number("TARVELO_FAULT_SEED", 19)) * 1000 +
                        static_cast<uint64_t>(std::hash<std::string>{}(c.name) % 1000);
  FaultRates rates =
      c.edge != Edge::none ? FaultRates::only(c.edge) : (c.faults ? FaultRates::mixed() : FaultRates::none());
  rates.edge_order[0] = c.edge_at[0];
  rates.edge_order[1] = c.edge_at[1];
  faults_ = std::make_unique<SimFaults>(market_, seed, rates);
  faults_->set_stopper([this] { return stop_run(); });
  configure(c);
  // Wins and losses in a seeded turn, so that every management changes its stake.
  std::mt19937_64 rng(seed);
  std::vector<Outcome> script;
  for (int i = 0; i < 20000; ++i) script.push_back(rng() % 100 < 55 ? Outcome::win : Outcome::loss);
  market_.script(script);

  const double scale = market_.clock().scale();
  // A session's virtual minutes in real seconds, twice, and the start-up;
  // an outage's minutes on top, and a connect that times out.
  const double limit = 2 * minutes(c) * 60 / scale + 30 +
                       (c.edge == Edge::outage ? rates.outage_minutes[1] * 60 / scale : 0) +
                       (c.edge == Edge::connect_timeout ? 60 : 0);
  const size_t wanted = static_cast<size_t>(env_number("TARVELO_FAULT_TRADES", 0));
  LedgerFigures total;
  long long last_row = 0;
  size_t sessions = 0;
  do {
    total += session(c, market_.orders().size(), &last_row, limit);
    ++sessions;
    // A case whose fault was never injected checked nothing: it runs on, a
    // score of sessions at most when no number of trades is asked for (a plan
    // may end a session before the order its edge was drawn for).
  } while ((total.broker_orders < wanted || !case_met(c)) && !HasFailure() && (wanted > 0 || sessions < 20));

  std::string injected;
  for (const auto& [name, n] : faults_->injected()) injected += fmt::format(" {}={}", name, n);
  std::cout << fmt::format("FAULT-FIGURES case={} sessions={} trades={} placed_twice={} lost={} unknown={} "
                           "invented={} ghost_unknown={} cents={} plan_off={} crashes=0 injected:{}\n",
                           c.name, sessions, total.broker_orders, total.placed_twice, total.lost, total.unknown,
                           total.invented, total.ghost_unknown, total.cents, plan_off_, injected);
  for (const auto& line : total.lines) std::cout << "FAULT-LINE " << c.name << ": " << line << "\n";
  if (const char* dir = std::getenv("TARVELO_FAULT_LOG_DIR")) {
    std::ofstream(std::filesystem::path(dir) / fmt::format("{}-{}.txt", c.name, seed)) << plain();
    std::ofstream frames(std::filesystem::path(dir) / fmt::format("{}-{}.frames.txt", c.name, seed));
    for (const auto& line : market_.broker().log()) frames << line << "\n";
    std::ofstream bookings(std::filesystem::path(dir) / fmt::format("{}-{}.bookings.txt", c.name, seed));
    for (const auto& line : bookings_seen_) bookings << line << "\n";
  }

  ASSERT_GT(total.broker_orders, 0u) << plain();
  EXPECT_TRUE(case_met(c)) << "the case's fault was never injected:" << injected;
  EXPECT_TRUE(total.clean()) << total.summary();
  EXPECT_EQ(plan_off_, 0u) << "Masaniello stakes off the plan replayed over the broker's results";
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
                      FaultCase{"digital_soros_cloud", true, Money::soros, true, false},
                      // The edges, each in binary and digital; short runs (the
                      // bench's knobs make them long).
                      FaultCase{"binary_outage_cloud", false, Money::martingale, true, true, false, Edge::outage, 6},
                      FaultCase{"digital_outage_cloud", true, Money::fixed, true, true, false, Edge::outage, 6},
                      FaultCase{"binary_answer_after_looks_local", false, Money::soros, false, false, false,
                                Edge::answer_after_looks, 6},
                      FaultCase{"digital_answer_after_looks_cloud", true, Money::fixed, true, false, false,
                                Edge::answer_after_looks, 6},
                      FaultCase{"binary_twin_while_silent_cloud", false, Money::fixed, true, false, false,
                                Edge::twin_while_silent, 6},
                      FaultCase{"digital_twin_while_silent_local", true, Money::fixed, false, false, false,
                                Edge::twin_while_silent, 6},
                      FaultCase{"binary_ctrl_c_in_result_wait_local", false, Money::martingale, false, false, false,
                                Edge::stop_in_wait, 6},
                      FaultCase{"digital_ctrl_c_in_result_wait_local", true, Money::fixed, false, false, false,
                                Edge::stop_in_wait, 6},
                      FaultCase{"binary_stop_in_lookup_reconnect_cloud", false, Money::fixed, true, true, false,
                                Edge::stop_in_reconnect, 6},
                      FaultCase{"digital_stop_in_lookup_reconnect_cloud", true, Money::martingale, true, true, false,
                                Edge::stop_in_reconnect, 6},
                      FaultCase{"binary_kill_mid_order_cloud", false, Money::soros, true, true, false,
                                Edge::kill_mid_order, 6},
                      FaultCase{"digital_kill_mid_order_cloud", true, Money::fixed, true, true, false,
                                Edge::kill_mid_order, 6},
                      FaultCase{"binary_recreate_masaniello_local", false, Money::masaniello, false, false, false,
                                Edge::connect_timeout, 6},
                      FaultCase{"digital_recreate_masaniello_cloud", true, Money::masaniello, true, false, false,
                                Edge::connect_timeout, 6},
                      FaultCase{"binary_end_after_lost_answer_local", false, Money::martingale, false, false, false,
                                Edge::stop_after_lost_answer, 6},
                      // Masaniello in cloud mode with restarts while an order is
                      // in doubt: a cycle per session, so that the resumed run's
                      // plan is rebuilt into the cycle its orders belong to. Its
                      // first two orders always go out (two wins end it).
                      FaultCase{"binary_kill_mid_order_masaniello_cloud", false, Money::masaniello, true, true, false,
                                Edge::kill_mid_order, 6, false, {1, 2}},
                      FaultCase{"digital_stop_in_reconnect_masaniello_cloud", true, Money::masaniello, true, true,
                                false, Edge::stop_in_reconnect, 6, false, {1, 2}},
                      // And with cycles restarting, stopped or killed a few
                      // orders in: as a rule after cycles that completed, so
                      // that the resumed run's plan is rebuilt across them.
                      FaultCase{"digital_kill_across_cycles_masaniello_cloud", true, Money::masaniello, true, true,
                                false, Edge::kill_mid_order, 12, true, {4, 8}},
                      FaultCase{"binary_stop_in_reconnect_across_cycles_masaniello_cloud", false, Money::masaniello,
                                true, true, false, Edge::stop_in_reconnect, 12, true, {4, 8}},
                      FaultCase{"digital_end_after_lost_answer_local", true, Money::fixed, false, false, false,
                                Edge::stop_after_lost_answer, 6}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvelo::testing
