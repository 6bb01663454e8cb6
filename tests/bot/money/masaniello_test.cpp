/*
 * Tests Masaniello plans: round2, the factor table from masaniello_detail::build_table, and whole
 * cycles in which calculate_stake is asked before each outcome and register_result records it,
 * moving step, wins, profit and bankroll. Further tests cover the per-step histories, reset, calls
 * after a cycle ends, step and win counts written from outside, and rejected parameters. Outcomes
 * are passed as doubles: 1 for a win, 0 for a loss, 0.5 for a draw.
 */
#include "bot/money/masaniello.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvelo {
namespace {

constexpr double kOdds = 1.87;
// A draw is recorded as 2 in results_history, a loss as 0 and a win as 1.
constexpr double W = 1, L = 0, D = 0.5;

TEST(Round2, MatchesDecimalRoundingOfTheBinaryValue) {
  struct Case {
    double in, out;
  } cases[] = {
      {10.296733382080365, 10.30}, {1.994, 1.99}, {2.675, 2.67},  // 2.675 is 2.67499999...
      {0.125, 0.12},               {0.375, 0.38}, {-35.704, -35.70},
      {-91.95402298850578, -91.95}, {1e17 + 0.5, 1e17}};
  // Halves that are exact in binary, 0.125 and 0.375, go to the even second digit; 1e17 + 0.5
  // already equals 1e17 as a double and must come back unchanged; NaN stays NaN.
  for (const auto& c : cases) EXPECT_EQ(round2(c.in), c.out) << c.in;
  EXPECT_TRUE(std::isnan(round2(std::numeric_limits<double>::quiet_NaN())));
}

TEST(MasanielloTable, WorkedExampleFactors) {
  // The table is flat and row-major with e + 1 columns, index row * 2 + column; reading rows as
  // events played and columns as wins so far, column 1 is 1 on each row, row 3 without a win is 0,
  // and row 2 with one event left and one win needed equals the odds.
  const auto m = masaniello_detail::build_table(3, 1, kOdds);  // 4 rows x 2 columns
  ASSERT_EQ(m.size(), 8u);
  for (int i = 0; i <= 3; ++i) EXPECT_EQ(m[static_cast<std::size_t>(i) * 2 + 1], 1.0);
  EXPECT_EQ(m[3 * 2], 0.0);
  EXPECT_DOUBLE_EQ(m[2 * 2], 1.87);
  EXPECT_NEAR(m[1 * 2], 1.2762, 5e-5);
  EXPECT_NEAR(m[0 * 2], 1.1120, 5e-5);
}

// A cycle driven outcome by outcome: before each outcome the stake is asked
// and compared; after the last one the stake is asked once more.
struct Scenario {
  std::string name;
  int n, e;
  std::vector<double> outcomes;
  std::vector<std::optional<double>> stakes;  // outcomes.size() + 1 answers
  // Expected current_step, current_wins and accumulated_pnl once all outcomes are registered.
  int step, wins;
  double accumulated;
};

class MasanielloCycle : public testing::TestWithParam<Scenario> {};

TEST_P(MasanielloCycle, StakesAndState) {
  const Scenario& sc = GetParam();
  ASSERT_EQ(sc.stakes.size(), sc.outcomes.size() + 1);
  // Every scenario uses bankroll 1000 and stop loss 100; the bankroll must end at 1000 plus the
  // accumulated profit, and no scenario sets stopped.
  Masaniello plan(1000.0, 100.0, sc.n, sc.e, kOdds);
  for (std::size_t i = 0; i <= sc.outcomes.size(); ++i) {
    const auto stake = plan.calculate_stake(kOdds);
    ASSERT_EQ(stake.has_value(), sc.stakes[i].has_value()) << "event " << i;
    if (stake) {
      EXPECT_DOUBLE_EQ(*stake, *sc.stakes[i]) << "event " << i;
    }
    if (i < sc.outcomes.size()) plan.register_result(sc.outcomes[i]);
  }
  EXPECT_EQ(plan.current_step, sc.step);
  EXPECT_EQ(plan.current_wins, sc.wins);
  EXPECT_NEAR(plan.accumulated_pnl, sc.accumulated, 1e-9);
  EXPECT_NEAR(plan.bankroll, 1000.0 + sc.accumulated, 1e-9);
  EXPECT_FALSE(plan.stopped);
}

const auto none = std::optional<double>();

// A win at 1.87 pays 0.87 of the stake, so 10.30 gives 8.96 and 38.56 gives 33.55; N4E2_last_step
// sums -20.14 + 33.55 - 25.40 = -11.99. The win that completes a cycle leaves the step where it
// was (win_first ends at step 0), and a draw does not advance it.
INSTANTIATE_TEST_SUITE_P(
    Plans, MasanielloCycle,
    testing::Values(
        // N = 3, E = 1: three losses exhaust the stop loss and the cycle fails.
        Scenario{"N3E1_lose_all", 3, 1, {L, L, L}, {10.30, 25.40, 64.30, none}, 3, 0, -100.00},
        Scenario{"N3E1_win_first", 3, 1, {W}, {10.30, none}, 0, 1, 8.96},
        Scenario{"N3E1_win_last", 3, 1, {L, L, W}, {10.30, 25.40, 64.30, none}, 2, 1,
                 -35.70 + 55.94},
        // N = 4, E = 2.
        Scenario{"N4E2_win", 4, 2, {W}, {20.14, 10.30}, 1, 1, 17.52},
        Scenario{"N4E2_loss", 4, 2, {L}, {20.14, 38.56}, 1, 0, -20.14},
        Scenario{"N4E2_loss_win", 4, 2, {L, W}, {20.14, 38.56, 25.40}, 2, 1, -20.14 + 33.55},
        // Every remaining event must be won, more than one remains: negative.
        Scenario{"N4E2_two_losses", 4, 2, {L, L}, {20.14, 38.56, -91.95}, 2, 0, -58.70},
        // Last step: what is left of the stop loss, 100 - 11.99.
        Scenario{"N4E2_last_step", 4, 2, {L, W, L}, {20.14, 38.56, 25.40, 88.01}, 3, 1, -11.99},
        Scenario{"N4E2_complete", 4, 2, {W, W}, {20.14, 10.30, none}, 1, 2, 17.52 + 8.96},
        // A draw repeats the step with the same stake and changes nothing.
        Scenario{"N3E1_draw", 3, 1, {D, D, L}, {10.30, 10.30, 10.30, 25.40}, 1, 0, -10.30},
        // Odd shapes: no wins wanted, more wins than events, no events.
        Scenario{"N3E0", 3, 0, {}, {none}, 0, 0, 0.0},
        Scenario{"N2E3", 2, 3, {}, {none}, 0, 0, 0.0},
        Scenario{"N0E0", 0, 0, {L}, {none, none}, 0, 0, 0.0}),
    [](const testing::TestParamInfo<Scenario>& p) { return p.param.name; });

// A fresh plan has step, max_step and wins at 0 and four histories sized num_events, all zero.
TEST(Masaniello, ConstructionSetsAFreshCycle) {
  Masaniello plan(500.0, 80.0, 4, 2, 1.9);
  EXPECT_EQ(plan.bankroll, 500.0);
  EXPECT_EQ(plan.stop_loss, 80.0);
  EXPECT_EQ(plan.num_events, 4);
  EXPECT_EQ(plan.expected_wins, 2);
  EXPECT_EQ(plan.odds_mean, 1.9);
  EXPECT_EQ(plan.current_step, 0);
  EXPECT_EQ(plan.max_step, 0);
  EXPECT_EQ(plan.current_wins, 0);
  EXPECT_EQ(plan.stake_history, std::vector<double>(4, 0.0));
  EXPECT_EQ(plan.odds_history, std::vector<double>(4, 0.0));
  EXPECT_EQ(plan.results_history, std::vector<int>(4, 0));
  EXPECT_EQ(plan.pnl_history, std::vector<double>(4, 0.0));
  EXPECT_EQ(plan.accumulated_pnl, 0.0);
  EXPECT_FALSE(plan.stopped);
}

TEST(Masaniello, HistoriesRecordEachStep) {
  Masaniello plan(1000.0, 100.0, 3, 1, kOdds);
  // The draw fills slot 0 (result 2, profit 0) and the loss after it overwrites that slot; the
  // stake asked at odds 1.9 is 25.71 instead of 25.40, and its win pays 25.71 × 0.9 = 23.14.
  plan.calculate_stake(kOdds);
  plan.register_result(D);
  EXPECT_EQ(plan.results_history[0], 2);
  EXPECT_EQ(plan.pnl_history[0], 0.0);
  plan.calculate_stake(kOdds);
  plan.register_result(L);
  plan.calculate_stake(1.9);
  plan.register_result(W);
  EXPECT_EQ(plan.stake_history, (std::vector<double>{10.30, 25.71, 0.0}));
  EXPECT_EQ(plan.odds_history, (std::vector<double>{kOdds, 1.9, 0.0}));
  EXPECT_EQ(plan.results_history, (std::vector<int>{0, 1, 0}));
  EXPECT_EQ(plan.pnl_history, (std::vector<double>{-10.30, 23.14, 0.0}));
  EXPECT_EQ(plan.max_step, 1);
}

TEST(Masaniello, ResetStartsAgainButKeepsBankrollAndMaxStep) {
  Masaniello plan(1000.0, 100.0, 3, 1, kOdds);
  for (double r : {L, L, W}) {
    plan.calculate_stake(kOdds);
    plan.register_result(r);
  }
  ASSERT_FALSE(plan.calculate_stake(kOdds));  // complete
  EXPECT_EQ(plan.max_step, 2);
  // The bankroll is now 1000 - 35.70 + 55.94 = 1020.24, yet after reset the first stake is again
  // 10.30, so it does not follow the grown bankroll.
  const double bankroll = plan.bankroll;
  plan.reset();
  EXPECT_EQ(plan.current_step, 0);
  EXPECT_EQ(plan.current_wins, 0);
  EXPECT_EQ(plan.accumulated_pnl, 0.0);
  EXPECT_EQ(plan.stake_history, std::vector<double>(3, 0.0));
  EXPECT_EQ(plan.results_history, std::vector<int>(3, 0));
  EXPECT_EQ(plan.bankroll, bankroll);
  EXPECT_EQ(plan.max_step, 2);
  EXPECT_EQ(plan.calculate_stake(kOdds), 10.30);
}

TEST(Masaniello, RegisterAtTheEndOfTheCycleChangesNothing) {
  Masaniello plan(1000.0, 100.0, 3, 1, kOdds);
  for (int i = 0; i < 3; ++i) {
    plan.calculate_stake(kOdds);
    plan.register_result(L);
  }
  const auto pnl = plan.pnl_history;
  const auto results = plan.results_history;
  // The three losses used up the stop loss of 100 and left step equal to num_events; later
  // outcomes leave every field as it was.
  for (double r : {W, L, D}) plan.register_result(r);
  EXPECT_EQ(plan.current_step, 3);
  EXPECT_EQ(plan.current_wins, 0);
  EXPECT_DOUBLE_EQ(plan.accumulated_pnl, -100.0);
  EXPECT_DOUBLE_EQ(plan.bankroll, 900.0);
  EXPECT_EQ(plan.pnl_history, pnl);
  EXPECT_EQ(plan.results_history, results);
  EXPECT_FALSE(plan.stopped);
}

// A resumed session writes the step and wins directly; a state beyond the
// cycle answers none instead of reading outside the table.
TEST(Masaniello, StatesWrittenFromOutsideBeyondTheCycle) {
  Masaniello plan(1000.0, 100.0, 4, 2, kOdds);
  plan.current_step = 1;
  plan.current_wins = 1;
  plan.accumulated_pnl = 5.0;
  // Step 1 with 1 win in a 4-event, 2-win plan gives 10.30, the same as N4E2_win's second stake;
  // the accumulated_pnl written as 5.0 does not change it.
  EXPECT_EQ(plan.calculate_stake(kOdds), 10.30);
  // Too many wins, steps past the events, and negative counts.
  for (auto [step, wins] : {std::pair{2, 3}, {7, 0}, {9, 9}, {-1, 0}, {0, -1}}) {
    plan.current_step = step;
    plan.current_wins = wins;
    EXPECT_FALSE(plan.calculate_stake(kOdds)) << step << "/" << wins;
    plan.register_result(L);  // must not write outside the histories
  }
}

TEST(Masaniello, RejectsImpossibleParameters) {
  EXPECT_THROW(Masaniello(1000.0, 100.0, -1, 1, kOdds), std::invalid_argument);
  EXPECT_THROW(Masaniello(1000.0, 100.0, 3, -1, kOdds), std::invalid_argument);
  Masaniello plan(1000.0, 100.0, 3, 1, kOdds);
  // Odds of 1.0 or less pay nothing on a win and divide by zero in the
  // must-win states.
  for (double odds : {1.0, 0.5, 0.0, -2.0, std::numeric_limits<double>::quiet_NaN(),
                      std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(plan.calculate_stake(odds), std::invalid_argument) << odds;
  }
  // Each throw happens before anything is recorded, so the first history slot stays 0.
  EXPECT_EQ(plan.stake_history[0], 0.0);
  // Construction succeeds for 100000 events and 50000 wins; the length_error comes from the first
  // stake request.
  Masaniello huge(1000.0, 100.0, 100000, 50000, kOdds);
  EXPECT_THROW(huge.calculate_stake(kOdds), std::length_error);
}

}  // namespace
}  // namespace tarvelo
