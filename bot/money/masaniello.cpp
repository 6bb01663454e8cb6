/*
 * Computes Masaniello stakes. build_table fills a table of factors, one per (step, wins) state,
 * working backward from the last step. stake_from_table turns the two factors after the current
 * state into a rounded stake. Masaniello keeps the cycle's step, wins and per-step histories. For
 * each step, calculate_stake must run before register_result, because the result is priced from
 * the stake and odds it stored.
 */
#include "bot/money/masaniello.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <system_error>

namespace tarvelo {

double round2(double value) {
  if (!std::isfinite(value)) return value;
  // Fixed notation with two decimals is exact decimal rounding of the binary
  // value (ties to even), which is what the stored amounts must match.
  char buf[400];
  // The buffer is large enough for any finite double in fixed form with two decimals; a failure
  // returns the value unrounded.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
  if (res.ec != std::errc()) return value;
  double out = 0.0;
  std::from_chars(buf, res.ptr, out);
  return out;
}

namespace masaniello_detail {

namespace {
constexpr std::size_t kMaxTableCells = 10'000'000;
}  // namespace

void check_odds(double odds) {
  if (!std::isfinite(odds) || odds <= 1.0) {
    throw std::invalid_argument("Masaniello odds must be a number above 1.0");
  }
}

// Rows are steps 0 to n and columns are wins 0 to e. Each cell uses only row i + 1, which is why
// rows are filled from the last one up.
std::vector<double> build_table(int n, int e, double o) {
  const auto cols = static_cast<std::size_t>(e) + 1;
  // No real plan comes near this; an absurd configuration gets a clear error
  // instead of an allocation of gigabytes.
  if ((static_cast<std::size_t>(n) + 1) * cols > kMaxTableCells) {
    throw std::length_error("Masaniello plan too large (events x wins)");
  }
  std::vector<double> m((static_cast<std::size_t>(n) + 1) * cols, 0.0);
  auto at = [&](int i, int j) -> double& {
    return m[static_cast<std::size_t>(i) * cols + static_cast<std::size_t>(j)];
  };
  // Example: for n = 1, e = 1 and o = 2, row 1 is {0, 1} and row 0 is {2, 1}.
  for (int i = n; i >= 0; --i) {
    for (int j = e; j >= 0; --j) {
      if (j == e) {
        at(i, j) = 1.0;
      } else if (i > n - e + j) {
        at(i, j) = 0.0;
      } else if (i == n - e + j) {
        at(i, j) = o * at(i + 1, j + 1);
      } else {
        const double a = at(i + 1, j), b = at(i + 1, j + 1);
        at(i, j) = o * a * b / (a + (o - 1) * b);
      }
    }
  }
  return m;
}

std::optional<double> stake_from_table(const std::vector<double>& m, double stop_loss, int n,
                                       int e, int s, int w, double accumulated_pnl, double o) {
  // These checks also keep row s + 1 in range, since n - s >= e - w >= 1.
  if (e - w <= 0 || n - s < e - w || s < 0 || w < 0) return std::nullopt;
  const auto cols = static_cast<std::size_t>(e) + 1;
  const double a = m[static_cast<std::size_t>(s + 1) * cols + static_cast<std::size_t>(w)];
  const double b = m[static_cast<std::size_t>(s + 1) * cols + static_cast<std::size_t>(w + 1)];
  // With the example table and a stop loss of 100, a = 0 and b = 1 give 100 * (1 - 2) * 0.8 = -80.
  // Because this is the last event, the stake becomes 100 plus the accumulated result.
  double stake = stop_loss * (1 - o * b / (a + (o - 1) * b)) * 0.8;
  // Last event: whatever is left of the stop loss.
  if (stake < 0 && s == n - 1) stake = stop_loss + accumulated_pnl;
  return round2(stake);
}

}  // namespace masaniello_detail

Masaniello::Masaniello(double bankroll_, double stop_loss_, int num_events_, int expected_wins_,
                       double odds_mean_)
    : bankroll(bankroll_),
      stop_loss(stop_loss_),
      num_events(num_events_),
      odds_mean(odds_mean_),
      expected_wins(expected_wins_) {
  if (num_events < 0 || expected_wins < 0) {
    throw std::invalid_argument("Masaniello events and expected wins must not be negative");
  }
  reset();
}

void Masaniello::reset() {
  current_step = 0;
  current_wins = 0;
  const auto n = static_cast<std::size_t>(num_events < 0 ? 0 : num_events);
  stake_history.assign(n, 0.0);
  odds_history.assign(n, 0.0);
  results_history.assign(n, 0);
  pnl_history.assign(n, 0.0);
  accumulated_pnl = 0.0;
}

std::optional<double> Masaniello::calculate_stake(double odds) {
  const int n = num_events, e = expected_wins, s = current_step, w = current_wins;
  // Also guards states written from outside (a resumed session) that lie
  // beyond the cycle, so the table is never read out of range.
  if (n < 0 || e < 0 || e - w <= 0 || n - s < e - w || s < 0 || w < 0) return std::nullopt;
  // Histories written from outside may be shorter than num_events, and indexing them at s would
  // overflow.
  if (stake_history.size() < static_cast<std::size_t>(n)) return std::nullopt;
  masaniello_detail::check_odds(odds);
  // The table is rebuilt on every call, so each step uses the odds passed with it.
  const auto table = masaniello_detail::build_table(n, e, odds);
  const auto stake =
      masaniello_detail::stake_from_table(table, stop_loss, n, e, s, w, accumulated_pnl, odds);
  if (stake) {
    stake_history[static_cast<std::size_t>(s)] = *stake;
    odds_history[static_cast<std::size_t>(s)] = odds;
  }
  return stake;
}

void Masaniello::register_result(double result) {
  if (current_step >= num_events || current_step < 0) return;
  if (static_cast<std::size_t>(current_step) >= stake_history.size()) return;
  const auto s = static_cast<std::size_t>(current_step);
  const double stake = stake_history[s];
  const double odds = odds_history[s];
  double profit = 0.0;
  // Outcome 2 marks a draw, which books zero profit and keeps the step.
  int outcome = 2;
  bool advance = false;
  if (result == 1) {
    if (current_wins < expected_wins) ++current_wins;
    profit = round2(stake * (odds - 1));
    outcome = 1;
    // The win that reaches the target does not advance the step.
    advance = current_wins < expected_wins;
  } else if (result == 0) {
    profit = round2(-stake);
    outcome = 0;
    advance = true;
  }
  bankroll += profit;
  accumulated_pnl += profit;
  pnl_history[s] = profit;
  results_history[s] = outcome;
  if (advance) {
    ++current_step;
    if (current_step > max_step) max_step = current_step;
    if (current_step > num_events) stopped = true;
  }
}

MasanielloCycleState masaniello_cycle_state(const Masaniello& plan, double session_stop_loss) {
  // A completed cycle wins over the stop loss, and the stop loss is checked before used-up events.
  if (plan.current_wins >= plan.expected_wins) return MasanielloCycleState::complete;
  const double limit = std::fabs(session_stop_loss);
  // Both sides are rounded to cents so that an exact hit compares equal. A limit of 0 skips this
  // check.
  if (limit > 0 && round2(plan.accumulated_pnl) <= -round2(limit)) return MasanielloCycleState::stop_loss;
  if (plan.current_step >= plan.num_events) return MasanielloCycleState::failed;
  return MasanielloCycleState::goes_on;
}

}  // namespace tarvelo
