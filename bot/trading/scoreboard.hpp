#pragma once
// The session scoreboard's rules that need no bot: the stop conditions in
// their order, and the small conversions of the final report.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/session_rows.hpp"

namespace tarvelo {

struct StopInputs {
  double stop_win = 0.0;
  double stop_loss = 0.0;
  double lucro_total = 0.0;
  int limite_win = 0;
  int limite_loss = 0;
  int win_count = 0;
  int loss_count = 0;
  int max_win_consecutivo = 0;
  int max_loss_consecutivo = 0;
  int win_consecutivo = 0;
  int loss_consecutivo = 0;
  int limite_duracao = 0;                // minutes, 0 = off
  std::optional<double> minutes_elapsed;  // since the trading loop started; none before
};

enum class StopKind {
  none,
  stop_win,
  stop_loss,
  limite_win,
  limite_loss,
  max_win_consecutivo,
  max_loss_consecutivo,
  time_stop_win,
  time_stop_loss,
};

// The first stop condition that holds, in the fixed order. Money is compared
// in cents, so that a profit summed in binary floating point that reaches the
// stop to the cent is never taken as short of it.
StopKind evaluate_stop_conditions(const StopInputs& in);

// How one run's scoreboard moves with its orders' results under the
// session's money management: every order by itself (fixed stake; plain
// Soros, which also counts its wins at step 0), a martingale cycle (a win at any level, a loss at the last one,
// `martingale_levels`), or a Soros order with the protection legs that follow
// its loss as one step (recovered with a positive total: a win; lost with the
// protection failed: a loss; a partial recovery: neither).
struct ScoreRules {
  enum class Kind { per_order, soros, martingale, soros_protection };
  Kind kind = Kind::per_order;
  int martingale_levels = 0;
  // Soros with protection: a step the rows end in, whose last order has no
  // result yet, is left undecided (`RowsScore::open_leg`) instead of being
  // decided as one run decides a step whose order gave no result.
  bool hold_open_step = false;
  static ScoreRules martingale(int levels) { return {Kind::martingale, levels}; }
  static ScoreRules soros(bool protection) { return {protection ? Kind::soros_protection : Kind::soros, 0}; }
};

// What one run's scoreboard holds after a session's closed rows (oldest
// first) beyond the profit the rows sum: its wins and losses, the streaks
// (never moved by draws), the order totals (every order with a result, and
// those won and lost), the highest martingale level an order went out at and
// the wins at each level. Under martingale a row whose level lies outside the
// plan (below 0 or past its last level) is no leg of it: it counts as an order
// by itself and closes the cycle before it; `refused` lists those rows (with
// a result or not).
struct RowsScore {
  int win_count = 0;
  int loss_count = 0;
  int win_consecutivo = 0;
  int loss_consecutivo = 0;
  int total_operacoes = 0;
  int total_operacoes_win = 0;
  int total_operacoes_loss = 0;
  int nivel_martingale_max = 0;
  std::vector<int> won_step;
  std::vector<SessionRow> refused;
  // With `hold_open_step`: the row (its id) without a result that the last
  // step waits for, left out of the score until it has one.
  std::optional<long long> open_leg;
};
RowsScore score_of_rows(const std::vector<SessionRow>& rows, const ScoreRules& rules);

// value x 100 / of, rounded to 2 decimals; 0.0 when `of` is not above 0.
double report_percentage(double value, double of);

// Whole seconds as "H:MM:SS" (no leading zero on the hours): 725 -> "0:12:05".
std::string format_elapsed(double seconds);

// Local calendar time of `epoch` (the clock seam's zone) with strftime `format`.
std::string format_local_time(double epoch, const char* format);

// The strategy number of a setting's text; 0 when it is no whole number.
int parse_strategy_number(std::string_view text);

// `conta` of AJUSTES as the report shows it: "1" DEMO, "2" REAL, "3" TORNEIO,
// anything else "CONTA {value}".
std::string account_from_setting(std::string_view value);

// ASCII upper case.
std::string upper_text(std::string_view text);

// The names sorted and joined by ", "; none for an empty list.
std::optional<std::string> join_sorted(std::vector<std::string> names);

}  // namespace tarvelo
