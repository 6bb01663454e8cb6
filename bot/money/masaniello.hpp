#pragma once
// The Masaniello staking plan: a cycle of N events aiming at E wins while
// risking at most the plan's stop loss. A plain object with no knowledge of
// the broker; the trading engine scales its stakes and places the orders.
#include <optional>
#include <vector>

namespace tarvelo {

// Python-style round(value, 2): correctly rounded from the exact binary value,
// ties to even. Every stake and profit of the plan goes through it.
double round2(double value);

class Masaniello {
 public:
  // Throws std::invalid_argument for a negative number of events or wins.
  Masaniello(double bankroll, double stop_loss, int num_events, int expected_wins,
             double odds_mean);

  // A new cycle; bankroll, max_step and the parameters stay.
  void reset();

  // The stake of the next event (2 decimals), or none when the cycle has its
  // wins or can no longer get them. Stores the stake and the odds at the
  // current step. Throws std::invalid_argument when the odds are not a finite
  // number above 1.0 (a win would pay nothing and the plan divides by zero),
  // std::length_error when (N + 1) x (E + 1) exceeds 10 million.
  std::optional<double> calculate_stake(double odds);

  // 1 a win, 0 a loss, any other value (0.5) a draw.
  void register_result(double result);

  // Fields in the order the constructor sets them; the trading engine reads
  // and, when resuming a session, writes some of them directly.
  double bankroll;
  double stop_loss;
  int num_events;
  double odds_mean;
  int current_step = 0;
  int max_step = 0;
  int current_wins = 0;
  int expected_wins;
  std::vector<double> stake_history;
  std::vector<double> odds_history;
  std::vector<int> results_history;
  std::vector<double> pnl_history;
  double accumulated_pnl = 0.0;
  bool stopped = false;
};

// Where a registered result leaves the plan's cycle: it goes on, has its
// wins, or ends the session: the plan's result at the session's stop loss
// (an amount; 0 is off) or its events used up short of the wins.
enum class MasanielloCycleState { goes_on, complete, stop_loss, failed };
MasanielloCycleState masaniello_cycle_state(const Masaniello& plan, double session_stop_loss);

namespace masaniello_detail {

// Table M for N events, E expected wins and odds o: (N + 1) rows of (E + 1)
// factors, row-major. The odds must be finite and above 1.0.
std::vector<double> build_table(int num_events, int expected_wins, double odds);

// The stake of state (step, wins) with the given accumulated result, from a
// table built by build_table for the same N, E and odds; none when the cycle
// is complete or can no longer be completed. Shared by the plan and the
// minimum-stake search so that both compute bit-identical stakes.
std::optional<double> stake_from_table(const std::vector<double>& table, double stop_loss,
                                       int num_events, int expected_wins, int step, int wins,
                                       double accumulated_pnl, double odds);

// Throws std::invalid_argument unless the odds are finite and above 1.0.
void check_odds(double odds);

}  // namespace masaniello_detail

}  // namespace tarvelo
