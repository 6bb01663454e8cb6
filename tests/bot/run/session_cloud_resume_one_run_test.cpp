// A cloud session stopped as a container stop stops it and resumed with its
// session id is one run: against one uninterrupted run of the same outcomes
// on the same account, in the same test, it places the same stakes to the
// cent, nothing after one run's end, and ends with the same reason and
// scoreboard. Fixed stake, martingale and Masaniello, binary and digital,
// the first run stopped with its last result booked or still in doubt, and
// the resumed run's first pass inside or outside the entry window.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <tuple>

#include "bot/cloud_resume_fixture.hpp"
#include "broker_client/broker_client.hpp"
#include "foundation/i18n.hpp"

namespace tarvelo::testing {
namespace {

using O = Outcome;
using Settings = std::vector<std::tuple<std::string, std::string, std::string>>;

enum class Stop { booked, in_doubt };
// Where the resumed run's first pass of its loop falls: in the entry window
// (where an order can go out at once) or outside it.
enum class FirstPass { inside, outside };

struct OneRunCase {
  const char* name;
  const char* tipo;
  Settings settings;
  std::vector<Outcome> outcomes;
  size_t stop_at;  // the first run is stopped at this order
  Stop stop;
  FirstPass first_pass;
  // One run of the outcomes, as the settings make it: its stakes and reason.
  std::vector<double> stakes;
  const char* closed_by;
};

void PrintTo(const OneRunCase& c, std::ostream* os) { *os << c.name; }

// What a session shows of itself: the broker's stakes and the final report.
struct Figures {
  std::vector<long long> cents;
  std::string closed_by, orders, wins, losses, result, won_without_gale;
};

std::vector<long long> cents_of(const std::vector<double>& stakes) {
  std::vector<long long> out;
  for (double s : stakes) out.push_back(std::llround(s * 100));
  return out;
}

// A case's settings on the robot (its limits off unless it sets them), and
// what one session shows of itself; the same account and outcomes again.
template <class Case>
class AgainstOneRun : public CloudResume, public ::testing::WithParamInterface<Case> {
 protected:
  using ::testing::WithParamInterface<Case>::GetParam;
  void SetUp() override {
    CloudResume::SetUp();
    if (HasFatalFailure()) return;
    set("AJUSTES", "stop_win", "1000");
    set("AJUSTES", "stop_loss", "1000");
    set("ESTRATEGIA", "tipo", GetParam().tipo);
    for (const auto& [section, key, value] : GetParam().settings) set(section, key, value);
  }

  Figures figures(size_t first_order) const {
    Figures f;
    const std::vector<double> all = market_.stakes();
    f.cents = cents_of(std::vector<double>(all.begin() + static_cast<long>(first_order), all.end()));
    f.closed_by = report_value(t("closed_by"));
    f.orders = report_value(t("total_operations"));
    f.wins = report_value(t("total_wins"));
    f.losses = report_value(t("total_losses"));
    f.result = report_value(t("current_result"));
    f.won_without_gale = report_value(t("win_without_gale"));
    return f;
  }

  // One uninterrupted run of the case's outcomes: it ends by itself as the
  // case writes it down (its stakes and reason). Its figures, and the orders
  // it placed.
  void one_run(Figures& one, size_t& placed) {
    market_.script(GetParam().outcomes);
    EXPECT_EQ(run_robot(), 0);
    placed = market_.orders().size();
    ASSERT_TRUE(market_.wait_for_orders(placed, 30.0)) << "one run's orders did not close at the broker";
    one = figures(0);
    ASSERT_EQ(one.cents, cents_of(GetParam().stakes)) << plain();
    ASSERT_EQ(one.closed_by, GetParam().closed_by) << plain();
  }

  // The same account and outcomes again, as a new container would find them.
  void start_over() {
    db_.db().execute("DELETE FROM operations WHERE robot_id = ?", {robot_});
    db_.db().execute("DELETE FROM sessions WHERE robot_id = ?", {robot_});
    market_.set_balance(4, 10000.0);
    market_.script(GetParam().outcomes);
    market_.new_process();
  }
};

class ResumedSession : public AgainstOneRun<OneRunCase> {
 protected:
  // Runs the resumed session with its loop's first pass moved to the case's
  // side of the entry window (open from second 50 to second 15 of a minute).
  int run_resumed() {
    std::atomic<bool> over{false};
    std::thread mover([&] {
      while (!over && second_run().find("Iniciando loop principal do bot") == std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (over) return;
      const double target = GetParam().first_pass == FirstPass::inside ? 53 : 22;
      const double second = std::fmod(market_.clock().now(), 60.0);
      market_.clock().jump(std::fmod(target - second + 60.0, 60.0));
    });
    const int status = run_robot();
    over = true;
    mover.join();
    return status;
  }
};

TEST_P(ResumedSession, StopsStakesAndCountsAsOneRun) {
  const OneRunCase& c = GetParam();

  Figures one;
  size_t placed = 0;
  ASSERT_NO_FATAL_FAILURE(one_run(one, placed));
  ASSERT_LE(c.stop_at, placed);

  start_over();
  from_ = plain().size();
  // Stopped with a result booked that ended one run: that run ends by
  // itself, and its session is taken up again as the container's would be
  // had it gone down before the close (a stop during its end would end the
  // test's own process as interrupted).
  const int first = c.stop == Stop::in_doubt ? run_until_order(placed + c.stop_at)
                    : c.stop_at == placed    ? run_robot()
                                             : run_until_booked(c.stop_at);
  EXPECT_EQ(first, 0);
  ASSERT_EQ(market_.orders().size(), placed + c.stop_at) << second_run();
  ASSERT_TRUE(market_.wait_for_orders(placed + c.stop_at, 30.0)) << "the order did not close at the broker";
  if (c.stop == Stop::in_doubt) {
    const auto rows =
        db_.rows("SELECT resultado FROM operations WHERE robot_id = ? ORDER BY id DESC LIMIT 1", {robot_});
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].at("resultado"), "UNKNOWN") << second_run();
  }

  restart();
  EXPECT_EQ(run_resumed(), 0);
  const std::string text = second_run();
  const Figures resumed = figures(placed);
  EXPECT_EQ(resumed.cents, one.cents) << text;
  EXPECT_EQ(resumed.closed_by, one.closed_by) << text;
  EXPECT_EQ(resumed.orders, one.orders) << text;
  EXPECT_EQ(resumed.wins, one.wins) << text;
  EXPECT_EQ(resumed.losses, one.losses) << text;
  EXPECT_EQ(resumed.result, one.result) << text;
  EXPECT_EQ(resumed.won_without_gale, one.won_without_gale) << text;
}

// The stopped run's last order is still open when the resumed run starts,
// and the broker tells its result only a while after its close (its lists
// silent): the resumed run waits for it as one run waits for a result, so
// the limit that result reaches ends the session before any order.
TEST_F(CloudResume, AnOrderStillOpenAtTheStartIsWaitedForAsOneRunWaitsForItsResult) {
  set("AJUSTES", "stop_win", "1000");
  set("AJUSTES", "stop_loss", "1000");
  set("AJUSTES", "limite_win", "2");
  market_.script({O::win, O::loss, O::win});
  std::vector<std::thread> late;
  SimMarket::FaultHooks hooks;
  hooks.result = [this, &late](const SimOrder& order, const std::string& frame) {
    if (order.id != 9003) return market_.broker().push(frame);
    // Ten virtual seconds after the close.
    late.emplace_back([this, frame] {
      std::this_thread::sleep_for(std::chrono::duration<double>(market_.clock().real_seconds(10)));
      market_.broker().push(frame);
    });
  };
  market_.set_fault_hooks(hooks);

  // Stopped once the third order's id is in its row, long before its close.
  std::thread stop([&] {
    for (int i = 0; i < 15000; ++i) {
      auto rows = db_.rows("SELECT id FROM operations WHERE robot_id = ? AND broker_order_id = '9003'", {robot_});
      if (!rows.empty()) return interrupt::request();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  EXPECT_EQ(run_robot(), 0);
  stop.join();
  interrupt::clear();
  ASSERT_EQ(market_.orders().size(), 3u) << plain();
  ASSERT_FALSE(market_.orders()[2].settled) << "the order closed before the restart";

  market_.answer_lists(false);
  restart();
  EXPECT_EQ(run_robot(), 0);
  for (auto& t : late) t.join();
  const std::string text = second_run();
  EXPECT_EQ(market_.orders().size(), 3u) << text;
  EXPECT_EQ(report_value(t("closed_by")), "LIMITE DE WINS") << text;
  EXPECT_EQ(report_value(t("total_operations")), "3 (2x1)") << text;
}

// A result the broker tells late: the resumed run's stopped order in doubt,
// or an order of one uninterrupted run whose result its own wait did not
// see. The broker's lists stay silent until the decision that asks for it
// has begun (its dispatch line), so that decision's own question books it
// (not the loop's chase, nor the resumed start): the stop check one run
// makes after that result comes before the decision's first order.
struct LateCase {
  const char* name;
  const char* tipo;
  Settings settings;
  std::vector<Outcome> outcomes;
  size_t stop_at;  // the first run is stopped with this order in doubt; 0: one uninterrupted run
  size_t hidden;   // uninterrupted: the order whose result is told late
  std::vector<double> stakes;
  const char* closed_by;
};

void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

class LateResult : public AgainstOneRun<LateCase> {
 protected:
  // Runs the program with the broker's lists silent until the run's
  // `decision`-th dispatch line (from 1) is out.
  int run_with_lists_back_at(size_t decision) {
    market_.answer_lists(false);
    std::atomic<bool> over{false};
    std::thread watcher([&] {
      const std::string line = "Executando operação com";
      while (!over) {
        const std::string text = second_run();
        size_t n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        if (n >= decision) return market_.answer_lists(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const int status = run_robot();
    over = true;
    watcher.join();
    market_.answer_lists(true);
    return status;
  }
};

TEST_P(LateResult, TheStopCheckAfterItComesBeforeTheNextOrder) {
  const LateCase& c = GetParam();

  Figures one;
  size_t placed = 0;
  ASSERT_NO_FATAL_FAILURE(one_run(one, placed));

  start_over();
  from_ = plain().size();
  int status = 0;
  if (c.stop_at > 0) {
    EXPECT_EQ(run_until_order(placed + c.stop_at), 0);
    ASSERT_TRUE(market_.wait_for_orders(placed + c.stop_at, 30.0)) << "the order did not close at the broker";
    const auto rows =
        db_.rows("SELECT resultado FROM operations WHERE robot_id = ? ORDER BY id DESC LIMIT 1", {robot_});
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].at("resultado"), "UNKNOWN") << second_run();
    restart();
    // The resumed run's first decision asks for it.
    status = run_with_lists_back_at(1);
  } else {
    // Its close message never comes; its own wait gives it up as unknown,
    // and the next decision asks for it.
    const long long hidden_id = market_.orders().back().id + static_cast<long long>(c.hidden);
    SimMarket::FaultHooks hooks;
    hooks.result = [this, hidden_id](const SimOrder& order, const std::string& frame) {
      if (order.id != hidden_id) market_.broker().push(frame);
    };
    market_.set_fault_hooks(hooks);
    status = run_with_lists_back_at(c.hidden + 1);
  }
  EXPECT_EQ(status, 0);
  const std::string text = second_run();
  const Figures late = figures(placed);
  EXPECT_EQ(late.cents, one.cents) << text;
  EXPECT_EQ(late.closed_by, one.closed_by) << text;
  EXPECT_EQ(late.orders, one.orders) << text;
  EXPECT_EQ(late.wins, one.wins) << text;
  EXPECT_EQ(late.losses, one.losses) << text;
  EXPECT_EQ(late.result, one.result) << text;
  EXPECT_NE(text.find("Resultado da ordem"), std::string::npos) << "the result was not told late:\n" << text;
}

const Settings kMasanielloWinLimit1 = {
    {"AJUSTES", "limite_win", "1"},           {"MASANIELLO", "usar_masaniello", "S"},
    {"MASANIELLO", "num_eventos", "4"},       {"MASANIELLO", "vitorias_esperadas", "2"},
    {"MASANIELLO", "payout_medio", "1.88"},   {"MASANIELLO", "reiniciar_ciclos", "S"}};

INSTANTIATE_TEST_SUITE_P(
    Session, LateResult,
    ::testing::Values(
        // A resumed martingale leg in doubt that wins to the win limit.
        LateCase{"martingale_leg_wins_to_the_win_limit", "DIGITAL",
                 {{"MARTINGALE", "usar_martingale", "S"}, {"MARTINGALE", "niveis_martingale", "2"},
                  {"AJUSTES", "limite_win", "1"}},
                 {O::loss, O::win}, 2, 0, {10, 20}, "LIMITE DE WINS"},
        // One that loses and exhausts its cycle: at the loss limit, and at the stop loss.
        LateCase{"martingale_leg_exhausts_at_the_loss_limit", "BINARY",
                 {{"MARTINGALE", "usar_martingale", "S"}, {"MARTINGALE", "niveis_martingale", "1"},
                  {"AJUSTES", "limite_loss", "1"}},
                 {O::loss, O::loss, O::win}, 2, 0, {10, 20}, "LIMITE DE LOSS"},
        LateCase{"martingale_leg_exhausts_at_the_stop_loss", "DIGITAL",
                 {{"MARTINGALE", "usar_martingale", "S"}, {"MARTINGALE", "niveis_martingale", "1"},
                  {"AJUSTES", "stop_loss", "25"}},
                 {O::loss, O::loss, O::win, O::win}, 2, 0, {10, 20}, "STOP LOSS (Limite de perda):"},
        // A resumed Masaniello event in doubt completes the cycle that reaches the win limit.
        LateCase{"masaniello_event_resumed", "BINARY", kMasanielloWinLimit1, {O::win, O::win, O::win}, 2, 0,
                 {10, 5.12}, "LIMITE DE WINS"},
        // A resumed Soros step whose protection leg in doubt recovers the
        // loss: one win, which reaches the win limit.
        LateCase{"soros_protection_leg_recovers_to_the_win_limit", "DIGITAL",
                 {{"SOROS", "usar_soros", "S"}, {"SOROS", "niveis_soros", "2"}, {"SOROS", "usar_protecao", "S"},
                  {"SOROS", "niveis_protecao", "1"}, {"SOROS", "fator_protecao", "2"}, {"AJUSTES", "limite_win", "1"}},
                 {O::loss, O::win, O::win}, 2, 0, {10, 20}, "LIMITE DE WINS"},
        // One uninterrupted run whose event's result its own wait did not see.
        LateCase{"masaniello_event_one_run", "DIGITAL", kMasanielloWinLimit1, {O::win, O::win, O::win}, 0, 2,
                 {10, 5.12}, "LIMITE DE WINS"}),
    [](const auto& info) { return std::string(info.param.name); });

const Settings kWinLimit2 = {{"AJUSTES", "limite_win", "2"}};
const Settings kMartingale2WinLimit2 = {
    {"MARTINGALE", "usar_martingale", "S"}, {"MARTINGALE", "niveis_martingale", "2"}, {"AJUSTES", "limite_win", "2"}};
const Settings kMasanielloPercent = {
    {"AJUSTES", "valor_entrada", "0.1%"},     {"AJUSTES", "limite_win", "2"},
    {"MASANIELLO", "usar_masaniello", "S"},   {"MASANIELLO", "num_eventos", "6"},
    {"MASANIELLO", "vitorias_esperadas", "2"}, {"MASANIELLO", "payout_medio", "1.88"},
    {"MASANIELLO", "reiniciar_ciclos", "S"}};

// Stake 10, payout 88 %: a win is +8.80.
INSTANTIATE_TEST_SUITE_P(
    Session, ResumedSession,
    ::testing::Values(
        // A limit one run reached with the result the first run was stopped at.
        OneRunCase{"win_limit", "DIGITAL", kWinLimit2, {O::win, O::loss, O::win}, 3, Stop::booked,
                   FirstPass::inside, {10, 10, 10}, "LIMITE DE WINS"},
        OneRunCase{"win_limit_in_doubt", "BINARY", kWinLimit2, {O::win, O::loss, O::win}, 3, Stop::in_doubt,
                   FirstPass::outside, {10, 10, 10}, "LIMITE DE WINS"},
        OneRunCase{"loss_limit_in_doubt", "DIGITAL", {{"AJUSTES", "limite_loss", "2"}},
                   {O::loss, O::win, O::loss}, 3, Stop::in_doubt, FirstPass::inside, {10, 10, 10}, "LIMITE DE LOSS"},
        OneRunCase{"stop_win", "BINARY", {{"AJUSTES", "stop_win", "16"}}, {O::win, O::loss, O::win, O::win}, 4,
                   Stop::booked, FirstPass::inside, {10, 10, 10, 10}, "STOP WIN"},
        OneRunCase{"stop_loss", "DIGITAL", {{"AJUSTES", "stop_loss", "30"}},
                   {O::loss, O::win, O::loss, O::loss, O::loss}, 5, Stop::booked, FirstPass::inside,
                   {10, 10, 10, 10, 10}, "STOP LOSS (Limite de perda):"},
        // The streaks come from the rows.
        OneRunCase{"consecutive_losses", "BINARY", {{"AJUSTES", "max_loss_consecutivo", "2"}},
                   {O::win, O::loss, O::loss}, 3, Stop::booked, FirstPass::inside, {10, 10, 10},
                   "LIMITE DE LOSSES CONSECUTIVOS"},
        OneRunCase{"consecutive_wins_in_doubt", "DIGITAL", {{"AJUSTES", "max_win_consecutivo", "2"}},
                   {O::loss, O::win, O::win}, 3, Stop::in_doubt, FirstPass::outside, {10, 10, 10},
                   "LIMITE DE WINS CONSECUTIVOS"},
        // Martingale: the exhausted cycle's loss ended one run.
        OneRunCase{"martingale_loss_limit", "DIGITAL",
                   {{"MARTINGALE", "usar_martingale", "S"}, {"MARTINGALE", "niveis_martingale", "1"},
                    {"AJUSTES", "limite_loss", "1"}},
                   {O::loss, O::loss}, 2, Stop::booked, FirstPass::inside, {10, 20}, "LIMITE DE LOSS"},
        // A cycle still open past the stop loss: one run places its next leg
        // and checks after the cycle. (The next leg follows a loss at once:
        // the first run is stopped with that loss in doubt.)
        OneRunCase{"martingale_cycle_open_past_the_stop_loss", "BINARY",
                   {{"MARTINGALE", "usar_martingale", "S"}, {"MARTINGALE", "niveis_martingale", "2"},
                    {"AJUSTES", "stop_loss", "25"}, {"AJUSTES", "limite_win", "1"}},
                   {O::loss, O::loss, O::win}, 2, Stop::in_doubt, FirstPass::outside, {10, 20, 40}, "LIMITE DE WINS"},
        // A leg in doubt at the stop keeps its cycle and counts no loss.
        OneRunCase{"martingale_first_leg_in_doubt", "DIGITAL", kMartingale2WinLimit2,
                   {O::loss, O::win, O::loss, O::loss, O::win}, 1, Stop::in_doubt, FirstPass::inside,
                   {10, 20, 10, 20, 40}, "LIMITE DE WINS"},
        OneRunCase{"martingale_second_leg_in_doubt", "BINARY", kMartingale2WinLimit2,
                   {O::loss, O::win, O::loss, O::loss, O::win}, 4, Stop::in_doubt, FirstPass::outside,
                   {10, 20, 10, 20, 40}, "LIMITE DE WINS"},
        // An exhausted cycle is over: the next cycle starts at its first level.
        OneRunCase{"martingale_after_an_exhausted_cycle", "DIGITAL",
                   {{"MARTINGALE", "usar_martingale", "S"}, {"MARTINGALE", "niveis_martingale", "1"},
                    {"AJUSTES", "limite_win", "1"}},
                   {O::loss, O::loss, O::loss, O::win}, 2, Stop::booked, FirstPass::inside, {10, 20, 10, 20},
                   "LIMITE DE WINS"},
        // A limit in percent is the session's initial balance's (21.20 of 10,000).
        OneRunCase{"stop_loss_in_percent", "BINARY", {{"AJUSTES", "stop_loss", "0.212%"}},
                   {O::win, O::loss, O::loss, O::loss}, 1, Stop::booked, FirstPass::inside, {10, 10, 10, 10},
                   "STOP LOSS (Limite de perda):"},
        // Masaniello: cycles the limit counts, and a stake in percent that
        // each cycle's first event scales at the balance then.
        OneRunCase{"masaniello_win_limit_in_doubt", "DIGITAL",
                   {{"AJUSTES", "limite_win", "2"}, {"MASANIELLO", "usar_masaniello", "S"},
                    {"MASANIELLO", "num_eventos", "4"}, {"MASANIELLO", "vitorias_esperadas", "2"},
                    {"MASANIELLO", "payout_medio", "1.88"}, {"MASANIELLO", "reiniciar_ciclos", "S"}},
                   {O::win, O::win, O::win, O::win}, 4, Stop::in_doubt, FirstPass::inside, {10, 5.12, 10, 5.12},
                   "LIMITE DE WINS"},
        OneRunCase{"masaniello_stake_in_percent", "BINARY", kMasanielloPercent,
                   {O::win, O::win, O::loss, O::loss, O::win, O::win}, 3, Stop::booked, FirstPass::outside,
                   {10, 3.53, 10.01, 18.47, 34.28, 17.57}, "LIMITE DE WINS"},
        OneRunCase{"masaniello_stake_in_percent_in_doubt", "DIGITAL", kMasanielloPercent,
                   {O::win, O::win, O::loss, O::loss, O::win, O::win}, 4, Stop::in_doubt, FirstPass::inside,
                   {10, 3.53, 10.01, 18.47, 34.28, 17.57}, "LIMITE DE WINS"},
        // Soros with protection: a Soros order and its protection legs are
        // one step of the score and the streaks (a resumed plan starts at its
        // base stake, which is where each case's one run stands at the stop).
        // Lost with the protection failed: one loss, not two in a row.
        OneRunCase{"soros_protection_failed", "DIGITAL",
                   {{"SOROS", "usar_soros", "S"}, {"SOROS", "niveis_soros", "2"}, {"SOROS", "usar_protecao", "S"},
                    {"SOROS", "niveis_protecao", "1"}, {"SOROS", "fator_protecao", "2"},
                    {"AJUSTES", "max_loss_consecutivo", "2"}, {"AJUSTES", "limite_win", "1"}},
                   {O::loss, O::loss, O::win}, 2, Stop::booked, FirstPass::inside, {10, 20, 10}, "LIMITE DE WINS"},
        // The same with the protection leg in doubt at the stop: settled at
        // the resumed start into its step, not as an order by itself.
        OneRunCase{"soros_protection_failed_leg_in_doubt", "BINARY",
                   {{"SOROS", "usar_soros", "S"}, {"SOROS", "niveis_soros", "2"}, {"SOROS", "usar_protecao", "S"},
                    {"SOROS", "niveis_protecao", "1"}, {"SOROS", "fator_protecao", "2"},
                    {"AJUSTES", "max_loss_consecutivo", "2"}, {"AJUSTES", "limite_win", "1"}},
                   {O::loss, O::loss, O::win}, 2, Stop::in_doubt, FirstPass::outside, {10, 20, 10}, "LIMITE DE WINS"},
        // A win, then a loss its protection recovers with a positive total: two wins in a row.
        OneRunCase{"soros_protection_recovered", "BINARY",
                   {{"SOROS", "usar_soros", "S"}, {"SOROS", "niveis_soros", "2"}, {"SOROS", "usar_protecao", "S"},
                    {"SOROS", "niveis_protecao", "1"}, {"SOROS", "fator_protecao", "3"},
                    {"AJUSTES", "max_win_consecutivo", "2"}},
                   {O::win, O::loss, O::win, O::win}, 3, Stop::booked, FirstPass::outside, {10, 18.8, 30},
                   "LIMITE DE WINS CONSECUTIVOS"},
        // Recovered short of the Soros loss (18.80 lost, 17.60 won back): neither a win nor a loss.
        OneRunCase{"soros_protection_partial", "DIGITAL",
                   {{"SOROS", "usar_soros", "S"}, {"SOROS", "niveis_soros", "2"}, {"SOROS", "usar_protecao", "S"},
                    {"SOROS", "niveis_protecao", "1"}, {"SOROS", "fator_protecao", "2"},
                    {"AJUSTES", "max_win_consecutivo", "2"}},
                   {O::win, O::loss, O::win, O::win}, 3, Stop::booked, FirstPass::inside, {10, 18.8, 20, 10},
                   "LIMITE DE WINS CONSECUTIVOS"},
        // A plan whose only order is in doubt is the initial balance's (its stop loss 1 %), unscaled.
        OneRunCase{"masaniello_first_order_in_doubt", "BINARY",
                   {{"AJUSTES", "valor_entrada", "0"}, {"AJUSTES", "stop_loss", "1%"},
                    {"MASANIELLO", "usar_masaniello", "S"}, {"MASANIELLO", "num_eventos", "4"},
                    {"MASANIELLO", "vitorias_esperadas", "2"}, {"MASANIELLO", "payout_medio", "1.88"}},
                   {O::loss, O::win, O::win}, 1, Stop::in_doubt, FirstPass::inside, {20.28, 38.68, 25.51},
                   "Ciclo Masaniello concluído! Vitórias: 2/2"}),
    [](const auto& info) { return std::string(info.param.name); });

// The same wait while the broker never tells the result (its close message
// lost, its lists unanswered): each question is bounded by what is left of
// the wait, so the wait is over by its close and the result margin (on the
// market's clock), and the session goes on. A question bounded only by the
// broker's reply bounds (one round of the lists: two of them for digital,
// four for binary; each 30 s here) overran it.
class SilentBrokerAtTheStart : public CloudResume, public ::testing::WithParamInterface<const char*> {};

TEST_P(SilentBrokerAtTheStart, TheWaitForAnOrderStillOpenEndsByItsBound) {
  broker::FacadeTiming timing = broker::facade_timing();
  timing.reply_bound = 30;
  broker::set_facade_timing_for_tests(timing);
  set("ESTRATEGIA", "tipo", GetParam());
  set("AJUSTES", "stop_win", "1000");
  set("AJUSTES", "stop_loss", "1000");
  market_.script({O::win, O::loss, O::win});
  SimMarket::FaultHooks hooks;
  hooks.result = [this](const SimOrder& order, const std::string& frame) {
    if (order.id != 9003) market_.broker().push(frame);
  };
  market_.set_fault_hooks(hooks);
  std::thread stop([&] {
    for (int i = 0; i < 15000; ++i) {
      auto rows = db_.rows("SELECT id FROM operations WHERE robot_id = ? AND broker_order_id = '9003'", {robot_});
      if (!rows.empty()) return interrupt::request();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  EXPECT_EQ(run_robot(), 0);
  stop.join();
  interrupt::clear();
  ASSERT_EQ(market_.orders().size(), 3u) << plain();

  market_.answer_lists(false);
  restart();
  const size_t from = plain().size();
  const std::string wait_line = "Ordem da execução anterior ainda aberta: aguardando ";
  const std::string after_wait = "Atualizando lista de ativos da corretora";
  std::optional<double> began, ended;  // the market's clock
  double announced = 0;
  std::atomic<bool> over{false};
  std::thread watch([&] {
    while (!over) {
      const std::string text = plain().substr(from);
      const auto at = text.find(wait_line);
      if (!began && at != std::string::npos) {
        began = market_.clock().now();
        announced = std::stod(text.substr(at + wait_line.size()));
      }
      if (began && text.find(after_wait, at) != std::string::npos) {
        ended = market_.clock().now();
        interrupt::request();  // the session has gone on: stopped there
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_EQ(run_robot(), 0);
  over = true;
  watch.join();
  const std::string text = second_run();
  ASSERT_TRUE(began.has_value()) << "no wait for the open order:\n" << text;
  ASSERT_TRUE(ended.has_value()) << "the session did not go on after the wait:\n" << text;
  // Up to its close (at most one order's length) and the result margin; the
  // scaled clock's reply waits look at it a few virtual seconds late.
  const double bound = std::min(announced, 60.0) + EngineTimings{}.result_margin;
  EXPECT_LE(*ended - *began, bound + 10.0) << "waited " << *ended - *began << " s of the market's clock:\n" << text;
  // Still of unknown result: nothing booked it, and nothing else went out.
  EXPECT_EQ(market_.orders().size(), 3u) << text;
}

INSTANTIATE_TEST_SUITE_P(Kinds, SilentBrokerAtTheStart, ::testing::Values("DIGITAL", "BINARY"));

}  // namespace
}  // namespace tarvelo::testing
