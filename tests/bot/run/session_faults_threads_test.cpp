// Whole sessions against a broker that drops connections, withholds, loses,
// delays and doubles its answers and close messages and leaves position lists
// unanswered, on the facade's production bounds in virtual time. Once every
// order settled, the broker's book and the program's bookings must agree
// trade by trade: nothing placed twice, lost or invented, no unknown entry
// that stands for no order, not a cent apart; and a session's stakes are one
// uninterrupted run's over the broker's own results, across a stopped or
// killed run and its resumed one: a fixed stake's and a martingale's (its
// cycles, the session's limits and the stop conditions one run checks, the
// closing reason), a Masaniello plan's (it saw each one, and the session's
// limits on its cycles); no order goes out once that run would have ended
// the session. Soros with protection is held against one run's steps (a
// Soros order and its protection legs) on its end, its closing reason and
// its final report's scoreboard; some cases hold that scoreboard for the
// other managements too.
//
// The edge cases meet one edge of an order's life each (support/sim_faults:
// Edge), forced on one of the first orders of every session: a long outage,
// an answer after the looks gave up, an identical order while the lists are
// silent, a stop in the result wait or in the lookup's reconnection, a kill
// (a real process killed, then a resumed run), a connect that times out
// under a Masaniello order, a run ending right after a lost answer, a kill or
// a stop mid-order of a Masaniello cycle that the resumed run goes on with,
// also a few orders in, after cycles that completed and restarted. Resumed
// sessions open with outcomes that reach a limit (wins, losses, stop win,
// stop loss, also in percent, streaks; a martingale cycle's leg in doubt, a
// cycle exhausted just before the stop), stopped or killed around it, and
// Masaniello cycles take a stake in percent of the balance. The cases of the
// suite OneRun meet a result in doubt that the broker tells only after the
// program's own wait for it (a resumed start's, one run's result wait), and
// a resumed Soros plan with protection.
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

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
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

// The money settings of a case: the stake (an amount, or "x%" of the
// session's initial balance), the session's limits (0: off), the
// martingale's levels (factor 2) and Soros's protection.
struct Limits {
  const char* stake = "10";
  const char* stop_win = "1000";
  const char* stop_loss = "1000";
  // Above 0: the stop loss is written in percent, set at each session's start
  // to the percentage that makes this amount at the session's initial
  // balance (so that the session's opening outcomes reach it exactly).
  double stop_loss_percent_for = 0;
  int limite_win = 0;
  int limite_loss = 0;
  int max_win_consecutivo = 0;
  int max_loss_consecutivo = 0;
  int martingale_levels = 2;
  // Soros (2 levels) with protection: its legs (-1: no protection) and factor.
  int protection_levels = -1;
  double protection_factor = 2;
};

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
  Limits limits = {};
  // Outcomes every session opens with ('W', 'L', 'D'), then the seeded turn;
  // none: one seeded turn for the whole case.
  const char* opening = "";
  int win_percent = 55;  // of the seeded turn
  // Above 0: the result of the edge's order is held (support/sim_faults:
  // hold_edge_result) past the program's own wait for it (the resumed run's
  // start, or, within one run, the order's result wait) and told this many
  // virtual seconds (drawn) after the next cycle or event found it still
  // unknown (see start_teller).
  std::array<double, 2> told_late = {0, 0};
  // The final report's scoreboard is held against one run's count too.
  bool score = false;
};

// An amount of the settings at a balance: "x%" of it, rounded as the program
// rounds it, or the amount written.
double amount_at(const std::string& text, double balance) {
  if (!text.empty() && text.back() == '%') return round2(std::stod(text.substr(0, text.size() - 1)) / 100.0 * balance);
  return std::stod(text);
}

// One uninterrupted run of a fixed stake or a martingale (factor 2) at the
// session's initial balance, over the broker's own results in order.
struct OneRun {
  int levels = 0;  // martingale levels; 0: a fixed stake
  double stake = 0;
  double stop_win = 0;
  double stop_loss = 0;
  int limite_win = 0;
  int limite_loss = 0;
  int max_win_consecutivo = 0;
  int max_loss_consecutivo = 0;
};

// The stop condition one run ends by after a booking, by the program's name
// of it; "" when none holds (the duration is the clock's, not modelled).
std::string one_run_stop(const OneRun& s, double pnl, int wins, int losses, int win_streak, int loss_streak) {
  const double p = round2(pnl);
  if (s.stop_win > 0 && p >= round2(s.stop_win)) return "STOP WIN";
  if (s.stop_loss > 0 && p <= -round2(s.stop_loss)) return t("stop_loss");
  if (s.limite_win > 0 && wins >= s.limite_win) return "LIMITE DE WINS";
  if (s.limite_loss > 0 && losses >= s.limite_loss) return "LIMITE DE LOSS";
  if (s.max_win_consecutivo > 0 && win_streak >= s.max_win_consecutivo) return t("closure_max_win_consecutivo");
  if (s.max_loss_consecutivo > 0 && loss_streak >= s.max_loss_consecutivo) return t("closure_max_loss_consecutivo");
  return "";
}

bool limit_reason(const std::string& reason) {
  return reason == "STOP WIN" || reason == t("stop_loss") || reason == "LIMITE DE WINS" || reason == "LIMITE DE LOSS" ||
         reason == t("closure_max_win_consecutivo") || reason == t("closure_max_loss_consecutivo");
}

long long cents(double v) { return std::llround(v * 100.0); }

// A session's scoreboard: wins and losses as its money management counts
// them, the orders with a result, the P&L.
struct Score {
  int wins = 0;
  int losses = 0;
  int orders = 0;
  double pnl = 0;
  bool operator==(const Score& o) const {
    return wins == o.wins && losses == o.losses && orders == o.orders && cents(pnl) == cents(o.pnl);
  }
  std::string text() const { return fmt::format("{}x{}, {} orders, P&L {:+.2f}", wins, losses, orders, pnl); }
};

// The scoreboard of the last final report in `text`; nothing without one.
std::optional<Score> report_score(const std::string& text) {
  const auto value = [&](const std::string& label) -> std::optional<std::string> {
    const std::string head = ">> " + label + ": ";
    const auto at = text.rfind(head);
    if (at == std::string::npos) return std::nullopt;
    const auto from = at + head.size();
    return text.substr(from, text.find('\n', from) - from);
  };
  const auto orders = value(t("total_operations")), wins = value(t("total_wins")), losses = value(t("total_losses")),
             pnl = value(t("current_result"));
  if (!orders || !wins || !losses || !pnl) return std::nullopt;
  try {
    Score s;
    s.orders = std::stoi(*orders);  // "N (WxL)"
    s.wins = std::stoi(*wins);
    s.losses = std::stoi(*losses);
    s.pnl = std::stod(pnl->substr(pnl->rfind(' ') + 1));  // "$ -2.40"
    return s;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether the final report's scoreboard is `one_run`'s; a line when not.
std::optional<std::string> score_off(const std::string& text, const Score& one_run, const char* what) {
  const std::optional<Score> shown = report_score(text);
  if (shown && *shown == one_run) return std::nullopt;
  return fmt::format("{}: the final report counts {}, one run {}", what, shown ? shown->text() : "(no report)",
                     one_run.text());
}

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
// run. A stake in percent fixes each cycle's scale at its first event, from
// the balance then (the session's initial balance and its results so far).
// `off` counts the orders whose stake is not the plan's, `after_end` those
// placed once the plan had ended the session, or the session's limits had:
// its scoreboard counts a complete cycle as a win and a failed one (or one
// past the stop loss) as a loss, and the limits are checked after each event
// that did not end the plan. `reason_off` and `score` as in one_run_check.
struct PlanFigures {
  size_t off = 0;
  size_t after_end = 0;
  size_t reason_off = 0;
  Score score;
  std::vector<std::string> lines;
};

PlanFigures masaniello_plan_check(const std::vector<BookEntry>& orders, std::optional<size_t> resumed_at,
                                  bool restart_cycles, std::optional<double> stake_percent, double initial_balance,
                                  const OneRun& limits, const std::optional<std::string>& closing) {
  PlanFigures f;
  int win_streak = 0, loss_streak = 0;
  std::optional<size_t> end_at;  // the event whose limit ended the session
  std::string reason;
  const double minimum = default_minimum_stake("USD");
  const auto fresh = [] { return Masaniello(10000, kPlanStopLoss, kPlanEvents, kPlanWins, kPlanOdds); };
  Masaniello first = fresh();
  const double raw0 = first.calculate_stake(kPlanOdds).value_or(0);
  const double smallest =
      masaniello_tabela_sl_minimo::obter_minima_entrada_em_todas_sequencias(kPlanEvents, kPlanStopLoss, kPlanWins,
                                                                             kPlanOdds, minimum)
          .first;
  // A cycle's scale, fixed by its first event at this balance.
  const auto scale_at = [&](double balance) {
    const double base = stake_percent ? round2(*stake_percent / 100.0 * balance) : kPlanStake;
    return masaniello_cycle_scale(base, raw0, smallest > 0 ? std::optional<double>(smallest) : std::nullopt, minimum)
        .scale.value_or(1.0);
  };
  Masaniello plan = fresh();
  double scale = 1.0;
  double pnl = 0;
  bool over = false;  // the plan has ended the session
  const auto ended = [&](const Masaniello& p) {
    return p.current_wins >= p.expected_wins || p.current_step >= p.num_events ||
           round2(p.accumulated_pnl) <= -round2(kPlanStopLoss);
  };
  for (size_t i = 0; i < orders.size(); ++i) {
    const BookEntry& o = orders[i];
    const char* run = resumed_at && i >= *resumed_at ? "resumed run" : "first run";
    const auto book = [&] {
      ++f.score.orders;
      pnl += o.profit;
      plan.register_result(o.profit > 0 ? 1.0 : (o.profit < 0 ? 0.0 : 0.5));
      if (plan.current_wins >= plan.expected_wins) {
        ++f.score.wins, ++win_streak, loss_streak = 0;
      } else if (round2(plan.accumulated_pnl) <= -round2(kPlanStopLoss) || plan.current_step >= plan.num_events) {
        ++f.score.losses, ++loss_streak, win_streak = 0;
      }
    };
    if (over) {
      ++f.after_end;
      f.lines.push_back(fmt::format("Masaniello: order {} ({} {:.2f}, {}) placed after the {} ended the session{}",
                                    o.id, o.asset, o.stake, run, end_at ? "session's limits" : "plan",
                                    end_at ? fmt::format(" at order {} ({})", orders[*end_at].id, reason) : ""));
      // Still counted: the scoreboard of every order.
      book();
      if (plan.current_wins >= plan.expected_wins && restart_cycles) plan.reset();
      continue;
    }
    if (plan.current_step == 0) scale = scale_at(initial_balance + pnl);
    std::optional<double> stake = plan.calculate_stake(kPlanOdds);
    if (stake && scale != 1.0) stake = round2(*stake * scale);
    // A stake the broker would not take is refused: no order.
    if (stake && (!is_placeable_stake(*stake) || *stake < minimum)) stake.reset();
    if (!stake) {
      ++f.off;
      f.lines.push_back(fmt::format("Masaniello: order {} ({} {:.2f}, {}) placed where the plan (step {}/{}, wins "
                                    "{}/{}) places none",
                                    o.id, o.asset, o.stake, run, plan.current_step + 1, kPlanEvents,
                                    plan.current_wins, kPlanWins));
      continue;
    }
    if (std::fabs(*stake - o.stake) > 0.005) {
      ++f.off;
      f.lines.push_back(fmt::format("Masaniello: order {} ({}, {}) staked {:.2f}, the plan (step {}/{}, wins {}/{}) "
                                    "{:.2f}",
                                    o.id, o.asset, run, o.stake, plan.current_step + 1, kPlanEvents,
                                    plan.current_wins, kPlanWins, *stake));
    }
    book();
    if (plan.current_wins >= plan.expected_wins && restart_cycles) plan.reset();
    over = ended(plan);
    if (!over) {
      reason = one_run_stop(limits, pnl, f.score.wins, f.score.losses, win_streak, loss_streak);
      if (!reason.empty()) over = true, end_at = i;
    }
  }
  f.score.pnl = pnl;
  if (closing) {
    if (end_at && *closing != reason && orders[*end_at].shown_at) {
      ++f.reason_off;
      f.lines.push_back(fmt::format("Masaniello: the session closed with \"{}\", one run with \"{}\" at order {} ({})",
                                    *closing, reason, orders[*end_at].id, f.score.text()));
    } else if (!end_at && limit_reason(*closing)) {
      ++f.reason_off;
      f.lines.push_back(fmt::format("Masaniello: the session closed with \"{}\", one run reached no limit ({})",
                                    *closing, f.score.text()));
    }
  }
  return f;
}

struct OneRunFigures {
  size_t off = 0;         // stakes that are not one run's
  size_t after_end = 0;   // orders placed once one run had ended the session
  size_t reason_off = 0;  // sessions closed for another reason than one run's
  Score score;            // one run's count of every order, also past its end
  size_t steps_with_legs_before = 0;  // Soros: steps of the first run with protection legs
  std::vector<std::string> lines;
};

// Whether the program could know order a's result when the broker took order
// b: the broker had told it by then, and, within one run, nothing was done to
// a's answer or close message that may keep it from the program for as long
// as the run waits for it (across a restart the resumed run asks for it
// before it trades).
bool known_when(const BookEntry& a, const BookEntry& b, bool across_restart) {
  if (!a.shown_at || *a.shown_at > b.placed_at) return false;
  if (across_restart) return true;
  static const std::set<std::string> hiding = {"drop_after",         "lose_answer",     "late_answer",
                                               "lose_result",        "late_result",     "result_lost_in_outage",
                                               "outage",             "answer_after_looks", "twin_while_silent",
                                               "twin",               "connect_timeout", "held_result"};
  return std::none_of(a.faults.begin(), a.faults.end(), [](const std::string& f) { return hiding.count(f) > 0; });
}

// The stakes the broker took against one run of the same results: every
// fixed-stake order at the stake; a martingale cycle's legs each at the stake
// times 2 to its level, a win at any level counting one scoreboard win, the
// last level's loss one scoreboard loss, a draw ending the cycle with none.
// Every result adds to the P&L; the stop conditions are checked after each
// booking of a fixed stake and after each cycle of a martingale, and the
// first that holds ends the session. Within a run a cycle may end short (a
// leg that did not go out, a result not learned in time: the next order goes
// back to the stake), as in one run; the resumed run's first order goes on
// with the cycle unless the broker had not told the last leg's result by
// then, took nothing for an order frame since, or the resumed run says that
// a cycle of its own ended without a result (`resumed_cycle_cut`). An order
// after the end is one run's too while the result that ended it was not
// known. `closing` is the session's closing reason, when the test reads it.
OneRunFigures one_run_check(const std::vector<BookEntry>& orders, std::optional<size_t> resumed_at, const OneRun& s,
                            bool resumed_cycle_cut, const std::optional<std::string>& closing) {
  OneRunFigures f;
  const char* what = s.levels > 0 ? "martingale" : "fixed stake";
  int level = 0, wins = 0, losses = 0, win_streak = 0, loss_streak = 0;
  double pnl = 0;
  std::optional<size_t> end_at;  // the order whose booking ended one run
  std::string reason;
  const auto run = [&](size_t i) { return resumed_at && i >= *resumed_at ? "resumed run" : "first run"; };
  const auto across = [&](size_t a, size_t b) { return resumed_at && a < *resumed_at && b >= *resumed_at; };
  const auto score = [&] { return fmt::format("{}x{}, P&L {:+.2f}", wins, losses, pnl); };
  // The scoreboard one run keeps of them all: a cycle whose next order is
  // back at the stake ended short and counts nothing.
  for (int lv = 0; const BookEntry& o : orders) {
    if (lv > 0 && cents(o.stake) == cents(s.stake)) lv = 0;
    ++f.score.orders;
    f.score.pnl += o.profit;
    if (o.profit > 0) {
      ++f.score.wins, lv = 0;
    } else if (o.profit < 0 && lv < s.levels) {
      ++lv;
    } else if (o.profit < 0) {
      ++f.score.losses, lv = 0;
    } else {
      lv = 0;
    }
  }
  const auto cycle_ended = [&](size_t i) {
    level = 0;
    reason = one_run_stop(s, pnl, wins, losses, win_streak, loss_streak);
    if (!reason.empty()) end_at = i;
  };
  for (size_t i = 0; i < orders.size(); ++i) {
    const BookEntry& o = orders[i];
    if (!end_at && level > 0 && cents(o.stake) == cents(s.stake) &&
        (!across(i - 1, i) || o.refused_before > 0 || resumed_cycle_cut || !known_when(orders[i - 1], o, true))) {
      // The cycle could not be followed: it ended at the leg before.
      cycle_ended(i - 1);
    }
    if (end_at) {
      if (!known_when(orders[*end_at], o, across(*end_at, i))) continue;
      ++f.after_end;
      f.lines.push_back(fmt::format("{}: order {} ({} {:.2f}, {}) placed after one run ended the session at order {} "
                                    "({}, {})",
                                    what, o.id, o.asset, o.stake, run(i), orders[*end_at].id, reason, score()));
      continue;
    }
    const double stake = s.stake * std::pow(2.0, level);
    if (cents(o.stake) != cents(stake)) {
      ++f.off;
      f.lines.push_back(fmt::format("{}: order {} ({}, {}) staked {:.2f}, one run {:.2f} (level {}, {})", what, o.id,
                                    o.asset, run(i), o.stake, stake, level, score()));
    }
    pnl += o.profit;
    if (o.profit > 0) {
      ++wins, ++win_streak, loss_streak = 0;
      cycle_ended(i);
    } else if (o.profit < 0 && level < s.levels) {
      ++level;
    } else if (o.profit < 0) {
      ++losses, ++loss_streak, win_streak = 0;
      cycle_ended(i);
    } else {
      cycle_ended(i);
    }
  }
  // A session that ended by a limit with a cycle still open had that cycle
  // cut short (its next leg did not go out: a database that did not write
  // its row in time holds it back), and one run checks its stop conditions
  // after a cycle cut short as after any other.
  if (closing && limit_reason(*closing) && !end_at && level > 0 && !orders.empty()) cycle_ended(orders.size() - 1);
  if (closing) {
    if (end_at && *closing != reason && orders[*end_at].shown_at) {
      ++f.reason_off;
      f.lines.push_back(fmt::format("{}: the session closed with \"{}\", one run with \"{}\" at order {} ({})", what,
                                    *closing, reason, orders[*end_at].id, score()));
    } else if (!end_at && limit_reason(*closing)) {
      ++f.reason_off;
      f.lines.push_back(fmt::format("{}: the session closed with \"{}\", one run reached no limit ({}, level {})", what,
                                    *closing, score(), level));
    }
  }
  return f;
}

// One uninterrupted run of Soros with protection over the broker's own
// results: a Soros order and the protection legs that follow its loss are
// one step. A Soros win counts one scoreboard win, a draw nothing; a loss
// whose protection made p: p > 0 and the step's total above 0 one win, p > 0
// and a total not above 0 neither (partial), p <= 0 one loss (also without
// protection legs). Every order counts in the orders and the P&L. The stop
// conditions are checked after each step. An order is the step's next
// protection leg when it stakes the stake times the factor to the leg's
// level + 1; any other order ends the step with what its legs made (a leg
// that did not go out, or a resumed run, which starts again at the base
// stake) and starts the next one. The stakes are not checked: a resumed
// plan starts again at its base. Orders after the end count as in
// one_run_check.
OneRunFigures soros_run_check(const std::vector<BookEntry>& orders, std::optional<size_t> resumed_at, const OneRun& s,
                              int protection_levels, double factor, const std::optional<std::string>& closing) {
  OneRunFigures f;
  int wins = 0, losses = 0, win_streak = 0, loss_streak = 0;
  double pnl = 0;
  // The step under way: its Soros order's loss, what its legs made so far,
  // the level of the leg it waits for.
  std::optional<double> soros_loss;
  double p = 0;
  int leg = 0;
  std::optional<size_t> end_at;
  std::string reason, at_end;  // its closing reason, its score then
  const auto run = [&](size_t i) { return resumed_at && i >= *resumed_at ? "resumed run" : "first run"; };
  const auto across = [&](size_t a, size_t b) { return resumed_at && a < *resumed_at && b >= *resumed_at; };
  const auto win = [&] { ++wins, ++win_streak, loss_streak = 0; };
  const auto loss = [&] { ++losses, ++loss_streak, win_streak = 0; };
  const auto count_step = [&] {
    if (!soros_loss) return;
    if (p <= 0) loss();
    else if (*soros_loss + p > 0) win();
    soros_loss.reset();
  };
  const auto step_ended = [&](size_t i) {
    count_step();
    if (end_at) return;
    reason = one_run_stop(s, pnl, wins, losses, win_streak, loss_streak);
    if (reason.empty()) return;
    end_at = i;
    at_end = fmt::format("{}x{}, P&L {:+.2f}", wins, losses, pnl);
  };
  for (size_t i = 0; i < orders.size(); ++i) {
    const BookEntry& o = orders[i];
    const bool next_leg = soros_loss && cents(o.stake) == cents(s.stake * std::pow(factor, leg + 1));
    if (soros_loss && !next_leg) step_ended(i - 1);
    if (end_at && known_when(orders[*end_at], o, across(*end_at, i))) {
      ++f.after_end;
      f.lines.push_back(fmt::format("Soros: order {} ({} {:.2f}, {}) placed after one run ended the session at order "
                                    "{} ({}, {})",
                                    o.id, o.asset, o.stake, run(i), orders[*end_at].id, reason, at_end));
    }
    ++f.score.orders;
    pnl += o.profit;
    if (next_leg) {
      p += o.profit;
      if (leg == 0 && resumed_at && i < *resumed_at) ++f.steps_with_legs_before;
      ++leg;
      if (o.profit >= 0 || leg >= protection_levels) step_ended(i);
      continue;
    }
    if (o.profit > 0) {
      win();
    } else if (o.profit < 0) {
      if (protection_levels > 0) {
        soros_loss = o.profit, p = 0, leg = 0;
        continue;
      }
      loss();
    }
    step_ended(i);
  }
  // A step still waiting for a leg that never went out: as in one_run_check,
  // its stop conditions count when the session closed by a limit.
  if (soros_loss && closing && limit_reason(*closing) && !end_at) step_ended(orders.size() - 1);
  count_step();
  f.score.wins = wins, f.score.losses = losses, f.score.pnl = pnl;
  if (closing) {
    if (end_at && *closing != reason && orders[*end_at].shown_at) {
      ++f.reason_off;
      f.lines.push_back(fmt::format("Soros: the session closed with \"{}\", one run with \"{}\" at order {} ({})",
                                    *closing, reason, orders[*end_at].id, at_end));
    } else if (!end_at && limit_reason(*closing)) {
      ++f.reason_off;
      f.lines.push_back(fmt::format("Soros: the session closed with \"{}\", one run reached no limit ({})", *closing,
                                    f.score.text()));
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
    const Limits& l = c.limits;
    cfg["ESTRATEGIA"]["tipo"] = c.digital ? "DIGITAL" : "BINARY";
    // The session ends by its duration unless a stop comes first; a program
    // that loses results still ends.
    cfg["AJUSTES"]["limite_duracao"] = fmt::format("{:.0f}", minutes(c));
    cfg["AJUSTES"]["valor_entrada"] = l.stake;
    cfg["AJUSTES"]["stop_win"] = l.stop_win;
    cfg["AJUSTES"]["stop_loss"] = l.stop_loss;
    const std::pair<const char*, int> counts[] = {{"limite_win", l.limite_win},
                                                  {"limite_loss", l.limite_loss},
                                                  {"max_win_consecutivo", l.max_win_consecutivo},
                                                  {"max_loss_consecutivo", l.max_loss_consecutivo}};
    for (const auto& [key, n] : counts)
      if (n > 0) cfg["AJUSTES"][key] = std::to_string(n);
    if (c.money == Money::martingale) {
      cfg["MARTINGALE"] = {{"usar_martingale", "S"},
                           {"niveis_martingale", std::to_string(l.martingale_levels)},
                           {"fator_martingale", "2.0"}};
    } else if (c.money == Money::soros) {
      cfg["SOROS"] = {{"usar_soros", "S"}, {"niveis_soros", "2"}, {"usar_protecao", "N"}};
      if (l.protection_levels >= 0) {
        cfg["SOROS"]["usar_protecao"] = "S";
        cfg["SOROS"]["niveis_protecao"] = std::to_string(l.protection_levels);
        cfg["SOROS"]["fator_protecao"] = fmt::format("{}", l.protection_factor);
      }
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
    // Every earlier order settled: the balance the session starts at.
    const double initial_balance = market_.balance(4);
    std::string stop_loss = c.limits.stop_loss;
    if (c.limits.stop_loss_percent_for > 0) {
      stop_loss = fmt::format("{:.12f}%", c.limits.stop_loss_percent_for / initial_balance * 100.0);
      if (c.cloud) {
        db_->db().execute(
            "UPDATE robot_config SET v = ? WHERE robot_id = ? AND section = 'AJUSTES' AND k = 'stop_loss'",
            {stop_loss, robot_});
      } else {
        ConfigSections cfg = settings(c);
        cfg["AJUSTES"]["stop_loss"] = stop_loss;
        write_config(cfg);
      }
    }
    if (*c.opening) {
      std::vector<Outcome> script;
      for (const char* o = c.opening; *o; ++o)
        script.push_back(*o == 'W' ? Outcome::win : (*o == 'L' ? Outcome::loss : Outcome::draw));
      for (int i = 0; i < 500; ++i) script.push_back(next_turn(c));
      market_.script(std::move(script));
    }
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
      // The resumed run starts once the broker can be reached again, anywhere
      // in the minute: its first pass falls inside the entry window or not.
      EXPECT_TRUE(faults_->wait_calm(limit)) << "the broker never came back";
      std::this_thread::sleep_for(std::chrono::duration<double>(
          market_.clock().real_seconds(std::uniform_real_distribution<double>(0, 60)(pause_))));
      market_.new_process();
      auto rows = db_->rows("SELECT id FROM sessions WHERE robot_id = ? ORDER BY id DESC LIMIT 1", {robot_});
      if (!rows.empty()) {
        const std::string id = rows[0]["id"].value_or("");
        db_->db().execute("UPDATE sessions SET status = 'running', finished_at = NULL WHERE id = ?", {std::stoll(id)});
        env_vars_["TARVELO_SESSION_ID"] = id;
        resume.emplace("TARVELO_SESSION_ID", id);
      }
    }
    const size_t resumed_from = plain().size();
    // A held result is told a while after the run shows it gave up on it:
    // the resumed run's loop began, or the order was booked as unknown.
    Teller teller;
    if (c.told_late[1] > 0) {
      const double delay = std::uniform_real_distribution<double>(c.told_late[0], c.told_late[1])(late_);
      start_teller(teller, out().size(), resumed_at ? "Iniciando loop principal" : "sem resultado visto", delay);
    }
    const int status = run_stoppable(c, limit);
    teller.stop();
    // Told at the latest now, so that the ledger can be complete.
    faults_->release_held();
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
    const Limits& l = c.limits;
    OneRun one;
    one.levels = c.money == Money::martingale ? l.martingale_levels : 0;
    one.stake = amount_at(l.stake, initial_balance);
    one.stop_win = amount_at(l.stop_win, initial_balance);
    one.stop_loss = std::fabs(amount_at(stop_loss, initial_balance));
    one.limite_win = l.limite_win;
    one.limite_loss = l.limite_loss;
    one.max_win_consecutivo = l.max_win_consecutivo;
    one.max_loss_consecutivo = l.max_loss_consecutivo;
    // The session's closing reason: its row's, written by its last run (a
    // local run's report says it: read for the cases that hold the score).
    std::optional<std::string> closing;
    if (c.cloud) {
      auto rows = db_->rows("SELECT error_message FROM sessions WHERE robot_id = ? ORDER BY id DESC LIMIT 1", {robot_});
      if (!rows.empty()) closing = rows[0]["error_message"].value_or("");
    } else if (c.score) {
      const std::string head = ">> " + t("closed_by") + ": ";
      if (const auto at = text.rfind(head); at != std::string::npos)
        closing = text.substr(at + head.size(), text.find('\n', at + head.size()) - at - head.size());
    }
    std::optional<Score> one_score;
    const char* what = "";
    if (c.money == Money::masaniello) {
      std::optional<double> percent;
      if (const std::string stake = l.stake; stake.back() == '%')
        percent = std::stod(stake.substr(0, stake.size() - 1));
      // The plan's own end (not a limit) is the plan's: no reason of it is held.
      PlanFigures plan =
          masaniello_plan_check(mine, resumed_at, c.restart_cycles, percent, initial_balance, one, closing);
      plan_off_ += plan.off;
      after_end_ += plan.after_end;
      reason_off_ += plan.reason_off;
      figures.lines.insert(figures.lines.end(), plan.lines.begin(), plan.lines.end());
      one_score = plan.score, what = "Masaniello";
    } else if (c.money == Money::fixed || c.money == Money::martingale) {
      // A dispatch that ended without a result: its cycle ended short.
      const bool resumed_cycle_cut =
          resumed_at && plain().find("Erro ao executar operação", resumed_from) != std::string::npos;
      OneRunFigures run = one_run_check(mine, resumed_at, one, resumed_cycle_cut, closing);
      (c.money == Money::fixed ? fixed_off_ : martingale_off_) += run.off;
      after_end_ += run.after_end;
      reason_off_ += run.reason_off;
      figures.lines.insert(figures.lines.end(), run.lines.begin(), run.lines.end());
      one_score = run.score, what = c.money == Money::fixed ? "fixed stake" : "martingale";
    } else if (c.money == Money::soros && l.protection_levels >= 0) {
      OneRunFigures run = soros_run_check(mine, resumed_at, one, l.protection_levels, l.protection_factor, closing);
      after_end_ += run.after_end;
      reason_off_ += run.reason_off;
      figures.lines.insert(figures.lines.end(), run.lines.begin(), run.lines.end());
      one_score = run.score, what = "Soros";
      // The road: the resumed run read a step of a Soros loss and its legs
      // (a held result's road is its own, below).
      if (resumed_at && run.steps_with_legs_before > 0 && c.told_late[1] <= 0) ++road_;
    }
    if (c.score && one_score) {
      if (auto line = score_off(text, *one_score, what)) {
        ++score_off_;
        figures.lines.push_back(*line);
      }
    }
    // The road of a held result: told late, after a cycle or event found it
    // unknown, and booked by the next one that asked.
    if (teller.asked_at) {
      ++held_;
      if (booked_by_the_next_one(teller)) ++road_;
    }
    return figures;
  }

  // Tells the held result (support/sim_faults) once the run gave up waiting
  // for it (`gave_up` shows in the output past `from`: the resumed run's loop
  // began, or the order was booked as unknown) and its next cycle or event
  // found it still unknown: `delay` virtual seconds later, before the next
  // one asks. Lists silent till then answer from the first (the order shown
  // open): a loop whose questions go unanswered reconnects, and the loop's
  // chase after a reconnection would ask first. So the result is asked for by
  // that next cycle or event, not by the chase (which asks a minute after the
  // last question). When no cycle or event asks within ten virtual minutes,
  // at once.
  struct Teller {
    std::atomic<bool> done{false};
    std::thread thread;
    std::optional<size_t> asked_at;  // where the cycle or event found it unknown
    long long held_id = 0;
    ~Teller() { stop(); }
    void stop() {
      done = true;
      if (thread.joinable()) thread.join();
    }
  };
  static constexpr const char* kStillUnknown = "ainda desconhecido - nenhuma nova entrada";
  void start_teller(Teller& teller, size_t from, std::string gave_up, double delay) {
    teller.thread = std::thread([this, &teller, from, gave_up = std::move(gave_up), delay] {
      const auto find = [&](const std::string& marker, size_t after) -> std::optional<size_t> {
        const std::string text = out();
        if (text.size() <= after) return std::nullopt;
        const auto at = text.find(marker, after);
        return at == std::string::npos ? std::nullopt : std::optional<size_t>(at);
      };
      const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
      std::optional<size_t> gave_up_at;
      while (!teller.done && !(gave_up_at = find(gave_up, from))) pause();
      if (!gave_up_at) return;
      faults_->held_lists_answer();
      const double since = market_.clock().now();
      while (!teller.done) {
        if (const auto at = find(kStillUnknown, *gave_up_at)) {
          if (const auto id = faults_->held()) {
            teller.held_id = *id;
            teller.asked_at = at;
            faults_->release_held(delay);
          }
          return;
        }
        if (market_.clock().now() - since > 600) break;
        pause();
      }
      faults_->release_held();
    });
  }

  // Whether the held result was booked by the cycle or event that asked for
  // it after it was told: its booking line follows that dispatch's line with
  // no "still unknown" line between (the loop's chase books it elsewhere).
  bool booked_by_the_next_one(const Teller& teller) const {
    if (!teller.asked_at) return false;
    const std::string text = out();
    const auto booked = text.find(fmt::format("Resultado da ordem {} (", teller.held_id), *teller.asked_at);
    if (booked == std::string::npos) return false;
    const auto dispatch = text.rfind("Executando operação com", booked);
    return dispatch != std::string::npos && dispatch > *teller.asked_at &&
           text.substr(dispatch, booked - dispatch).find(kStillUnknown) == std::string::npos;
  }

  // The next outcome of the case's seeded turn.
  Outcome next_turn(const FaultCase& c) {
    return static_cast<int>(turn_() % 100) < c.win_percent ? Outcome::win : Outcome::loss;
  }

  // Whether the case has a road of its own, counted per session (see
  // session): a result told late, or a resumed Soros plan with protection.
  static bool has_road(const FaultCase& c) {
    return c.told_late[1] > 0 || (c.money == Money::soros && c.limits.protection_levels > 0 && c.restart);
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
  size_t fixed_off_ = 0;                    // fixed stakes off one run (one_run_check)
  size_t martingale_off_ = 0;               // martingale stakes off one run
  size_t after_end_ = 0;                    // orders placed after one run's end (both checks)
  size_t reason_off_ = 0;                   // sessions closed for another reason than one run's
  std::mt19937_64 turn_;                    // the seeded outcomes after a session's opening
  std::mt19937_64 pause_;                   // the seeded pause before a resumed run
  std::mt19937_64 late_;                    // the seeded delay of a result told late
  size_t score_off_ = 0;                    // final reports whose scoreboard is not one run's
  size_t road_ = 0;                         // sessions that took the case's road (see session)
  size_t held_ = 0;                         // sessions whose held result was told late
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
  rates.hold_edge_result = c.told_late[1] > 0;
  faults_ = std::make_unique<SimFaults>(market_, seed, rates);
  faults_->set_stopper([this] { return stop_run(); });
  configure(c);
  // Wins and losses in a seeded turn, so that every management changes its
  // stake; a case with an opening sets it at each session's start.
  turn_.seed(seed);
  pause_.seed(seed + 1);
  late_.seed(seed + 2);
  if (!*c.opening) {
    std::vector<Outcome> script;
    for (int i = 0; i < 20000; ++i) script.push_back(next_turn(c));
    market_.script(script);
  }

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
                           "invented={} ghost_unknown={} cents={} plan_off={} fixed_off={} martingale_off={} "
                           "after_end={} reason_off={} score_off={} {}crashes=0 injected:{}\n",
                           c.name, sessions, total.broker_orders, total.placed_twice, total.lost, total.unknown,
                           total.invented, total.ghost_unknown, total.cents, plan_off_, fixed_off_, martingale_off_,
                           after_end_, reason_off_, score_off_,
                           has_road(c) ? fmt::format("road={} held={} ", road_, held_) : "", injected);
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
  EXPECT_EQ(fixed_off_, 0u) << "fixed stakes off one run of the broker's results";
  EXPECT_EQ(martingale_off_, 0u) << "martingale stakes off one run of the broker's results";
  EXPECT_EQ(after_end_, 0u) << "orders placed after one run of the broker's results had ended the session";
  EXPECT_EQ(reason_off_, 0u) << "sessions closed for another reason than one run of the broker's results";
  EXPECT_EQ(score_off_, 0u) << "final reports whose scoreboard is not one run's count of the broker's results";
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
                                Edge::stop_after_lost_answer, 6},
                      // A resumed session against one run of the same results:
                      // each session opens with outcomes that reach a limit,
                      // and its first run is stopped or killed on one of its
                      // first orders (the result in doubt), or ends by the
                      // limit before that (every result booked); the resumed
                      // run goes on as one run would, or places nothing.
                      FaultCase{.name = "binary_limite_win_kill_fixed_cloud", .digital = false, .money = Money::fixed,
                                .cloud = true, .restart = true, .faults = false, .edge = Edge::kill_mid_order,
                                .minutes = 6, .edge_at = {1, 4}, .limits = {.limite_win = 2}, .opening = "WLW"},
                      FaultCase{.name = "digital_limite_loss_stop_fixed_cloud", .digital = true, .money = Money::fixed,
                                .cloud = true, .restart = true, .faults = false, .edge = Edge::stop_in_wait,
                                .minutes = 6, .edge_at = {1, 4}, .limits = {.limite_loss = 2}, .opening = "LWL"},
                      FaultCase{.name = "binary_stop_win_stop_fixed_cloud", .digital = false, .money = Money::fixed,
                                .cloud = true, .restart = true, .faults = false, .edge = Edge::stop_in_reconnect,
                                .minutes = 6, .edge_at = {1, 5}, .limits = {.stop_win = "16"}, .opening = "WLWW"},
                      FaultCase{.name = "digital_stop_loss_kill_fixed_cloud", .digital = true, .money = Money::fixed,
                                .cloud = true, .restart = true, .faults = false, .edge = Edge::kill_mid_order,
                                .minutes = 6, .edge_at = {2, 6}, .limits = {.stop_loss = "30"}, .opening = "LWLLL"},
                      FaultCase{.name = "binary_consecutive_wins_stop_fixed_cloud", .digital = false,
                                .money = Money::fixed, .cloud = true, .restart = true, .faults = false,
                                .edge = Edge::stop_in_wait, .minutes = 6, .edge_at = {1, 4},
                                .limits = {.max_win_consecutivo = 2}, .opening = "LWW"},
                      FaultCase{.name = "digital_consecutive_losses_kill_fixed_cloud", .digital = true,
                                .money = Money::fixed, .cloud = true, .restart = true, .faults = false,
                                .edge = Edge::kill_mid_order, .minutes = 6, .edge_at = {1, 4},
                                .limits = {.max_loss_consecutivo = 2}, .opening = "WLL"},
                      // The stop loss in percent of the session's initial
                      // balance: two wins, then four losses reach it exactly;
                      // stopped on the third order, the balance is above the
                      // initial one.
                      FaultCase{.name = "binary_stop_loss_percent_kill_fixed_cloud", .digital = false,
                                .money = Money::fixed, .cloud = true, .restart = true, .faults = false,
                                .edge = Edge::kill_mid_order, .minutes = 6, .edge_at = {2, 4},
                                .limits = {.stop_loss_percent_for = 22.4}, .opening = "WWLLLL"},
                      FaultCase{.name = "digital_stop_loss_percent_stop_fixed_cloud", .digital = true,
                                .money = Money::fixed, .cloud = true, .restart = true, .faults = false,
                                .edge = Edge::stop_in_wait, .minutes = 6, .edge_at = {2, 4},
                                .limits = {.stop_loss_percent_for = 22.4}, .opening = "WWLLLL"},
                      // A martingale leg in doubt at the stop keeps its cycle:
                      // two cycles won (L W, L L W) end the session.
                      FaultCase{.name = "binary_leg_in_doubt_kill_martingale_cloud", .digital = false,
                                .money = Money::martingale, .cloud = true, .restart = true, .faults = false,
                                .edge = Edge::kill_mid_order, .minutes = 6, .edge_at = {1, 5},
                                .limits = {.limite_win = 2}, .opening = "LWLLW"},
                      FaultCase{.name = "digital_leg_in_doubt_stop_martingale_cloud", .digital = true,
                                .money = Money::martingale, .cloud = true, .restart = true, .faults = false,
                                .edge = Edge::stop_in_reconnect, .minutes = 6, .edge_at = {1, 5},
                                .limits = {.limite_win = 2}, .opening = "LWLLW"},
                      // Resumed right after an exhausted cycle (one level: L L),
                      // or in the next one: only the open cycle's losses count.
                      FaultCase{.name = "binary_after_exhausted_stop_martingale_cloud", .digital = false,
                                .money = Money::martingale, .cloud = true, .restart = true, .faults = false,
                                .edge = Edge::stop_in_wait, .minutes = 6, .edge_at = {2, 3},
                                .limits = {.limite_win = 1, .martingale_levels = 1}, .opening = "LLLW"},
                      FaultCase{.name = "digital_after_exhausted_kill_martingale_cloud", .digital = true,
                                .money = Money::martingale, .cloud = true, .restart = true, .faults = false,
                                .edge = Edge::kill_mid_order, .minutes = 6, .edge_at = {2, 3},
                                .limits = {.limite_win = 1, .martingale_levels = 1}, .opening = "LLLW"},
                      // An exhausted cycle reaches the loss limit.
                      FaultCase{.name = "digital_limite_loss_stop_martingale_cloud", .digital = true,
                                .money = Money::martingale, .cloud = true, .restart = true, .faults = false,
                                .edge = Edge::stop_in_wait, .minutes = 6, .edge_at = {1, 2},
                                .limits = {.limite_loss = 1, .martingale_levels = 1}, .opening = "LL"},
                      // Past the stop loss within a cycle: one run places the
                      // last leg, wins, and ends by the win limit.
                      FaultCase{.name = "binary_stop_loss_in_cycle_kill_martingale_cloud", .digital = false,
                                .money = Money::martingale, .cloud = true, .restart = true, .faults = false,
                                .edge = Edge::kill_mid_order, .minutes = 6, .edge_at = {1, 3},
                                .limits = {.stop_loss = "25", .limite_win = 1}, .opening = "LLW"},
                      // A stake in percent fixes each Masaniello cycle's scale
                      // at its first event; a resumed cycle keeps it.
                      FaultCase{.name = "digital_percent_stake_kill_across_cycles_masaniello_cloud", .digital = true,
                                .money = Money::masaniello, .cloud = true, .restart = true, .faults = false,
                                .edge = Edge::kill_mid_order, .minutes = 12, .restart_cycles = true, .edge_at = {4, 8},
                                .limits = {.stake = "0.5%"}},
                      FaultCase{.name = "binary_percent_stake_stop_across_cycles_masaniello_cloud", .digital = false,
                                .money = Money::masaniello, .cloud = true, .restart = true, .faults = false,
                                .edge = Edge::stop_in_reconnect, .minutes = 12, .restart_cycles = true,
                                .edge_at = {4, 8}, .limits = {.stake = "0.5%"}},
                      // Soros with protection in one run: a Soros order and
                      // its protection legs are one step of the scoreboard,
                      // its streaks and its limits; the final report holds
                      // one run's count.
                      FaultCase{.name = "digital_soros_protection_limits_local", .digital = true, .money = Money::soros,
                                .cloud = false, .restart = false, .faults = false, .minutes = 6,
                                .limits = {.limite_win = 5, .max_loss_consecutivo = 2, .protection_levels = 2},
                                .score = true}),
    [](const auto& info) { return std::string(info.param.name); });

// Against one run on roads where the program once parted from it, each
// meeting its road in every session.
//
// A result told late: the first run is stopped or killed on the order that
// decides a martingale cycle or a Masaniello event, and the broker tells its
// result only after the resumed run's loop began (its start's own wait gave
// up); also within one Masaniello run, after the order was booked as
// unknown. One run books that result and ends by the limit it reaches.
//
// Soros with protection: a Soros order and its protection legs are one step
// of the scoreboard and its streaks; the first run is stopped or killed on
// or right after such a step, and the resumed run goes on as one run would.
INSTANTIATE_TEST_SUITE_P(
    OneRun, SessionFaults,
    ::testing::Values(
        // Martingale 2 levels: L W ends by the win limit at the 20 leg.
        FaultCase{.name = "binary_told_late_win_limit_kill_martingale_cloud", .digital = false,
                  .money = Money::martingale, .cloud = true, .restart = true, .faults = false,
                  .edge = Edge::kill_mid_order, .edge_at = {2, 2}, .limits = {.limite_win = 1}, .opening = "LW",
                  .told_late = {5, 45}, .score = true},
        FaultCase{.name = "digital_told_late_win_limit_stop_martingale_cloud", .digital = true,
                  .money = Money::martingale, .cloud = true, .restart = true, .faults = false,
                  .edge = Edge::stop_in_wait, .edge_at = {2, 2}, .limits = {.limite_win = 1}, .opening = "LW",
                  .told_late = {5, 45}, .score = true},
        // Martingale 1 level: L L is an exhausted cycle, by the loss limit or the stop loss.
        FaultCase{.name = "binary_told_late_loss_limit_reconnect_martingale_cloud", .digital = false,
                  .money = Money::martingale, .cloud = true, .restart = true, .faults = false,
                  .edge = Edge::stop_in_reconnect, .edge_at = {2, 2},
                  .limits = {.limite_loss = 1, .martingale_levels = 1}, .opening = "LL", .told_late = {5, 45},
                  .score = true},
        FaultCase{.name = "digital_told_late_stop_loss_kill_martingale_cloud", .digital = true,
                  .money = Money::martingale, .cloud = true, .restart = true, .faults = false,
                  .edge = Edge::kill_mid_order, .edge_at = {2, 2},
                  .limits = {.stop_loss = "25", .martingale_levels = 1}, .opening = "LL", .told_late = {5, 45},
                  .score = true},
        // Masaniello 4 events / 2 wins, cycles restarting: W W completes a
        // cycle, a scoreboard win, the win limit.
        FaultCase{.name = "digital_told_late_win_limit_kill_masaniello_cloud", .digital = true,
                  .money = Money::masaniello, .cloud = true, .restart = true, .faults = false,
                  .edge = Edge::kill_mid_order, .restart_cycles = true, .edge_at = {2, 2},
                  .limits = {.limite_win = 1}, .opening = "WW", .told_late = {5, 45}, .score = true},
        FaultCase{.name = "binary_told_late_win_limit_stop_masaniello_cloud", .digital = false,
                  .money = Money::masaniello, .cloud = true, .restart = true, .faults = false,
                  .edge = Edge::stop_in_wait, .restart_cycles = true, .edge_at = {2, 2},
                  .limits = {.limite_win = 1}, .opening = "WW", .told_late = {5, 45}, .score = true},
        // Within one run: the event's result is booked as unknown, then told.
        FaultCase{.name = "binary_told_late_win_limit_masaniello_local", .digital = false,
                  .money = Money::masaniello, .cloud = false, .restart = false, .faults = false,
                  .edge = Edge::result_told_late, .restart_cycles = true, .edge_at = {2, 2},
                  .limits = {.limite_win = 1}, .opening = "WW", .told_late = {5, 45}, .score = true},
        FaultCase{.name = "digital_told_late_win_limit_masaniello_cloud", .digital = true,
                  .money = Money::masaniello, .cloud = true, .restart = false, .faults = false,
                  .edge = Edge::result_told_late, .restart_cycles = true, .edge_at = {2, 2},
                  .limits = {.limite_win = 1}, .opening = "WW", .told_late = {5, 45}, .score = true},
        // Soros (2 levels, base 10, 88 % payout) with one protection leg of
        // 20: L L is one step lost, a loss streak of 1.
        FaultCase{.name = "binary_soros_protection_loss_streak_kill_cloud", .digital = false, .money = Money::soros,
                  .cloud = true, .restart = true, .faults = false, .edge = Edge::kill_mid_order, .minutes = 6,
                  .edge_at = {2, 3}, .limits = {.max_loss_consecutivo = 2, .protection_levels = 1},
                  .opening = "LLW", .score = true},
        // W, then the compounding 18.80 lost and the leg of 20 won: a partial
        // protection (-1.20), neither a win nor a loss: 1x0, no win limit.
        FaultCase{.name = "digital_soros_protection_win_limit_stop_cloud", .digital = true, .money = Money::soros,
                  .cloud = true, .restart = true, .faults = false, .edge = Edge::stop_in_wait, .minutes = 6,
                  .edge_at = {3, 4}, .limits = {.limite_win = 2, .protection_levels = 1}, .opening = "WLW",
                  .score = true},
        // The same with a leg of 30 (factor 3): the step is won (+7.60), two
        // wins in a row end the session at its leg.
        FaultCase{.name = "binary_soros_protection_win_streak_kill_cloud", .digital = false, .money = Money::soros,
                  .cloud = true, .restart = true, .faults = false, .edge = Edge::kill_mid_order, .minutes = 6,
                  .edge_at = {3, 3},
                  .limits = {.max_win_consecutivo = 2, .protection_levels = 1, .protection_factor = 3},
                  .opening = "WLW", .score = true},
        // One leg: L W is one step won (+7.60), the win limit; the first run
        // is killed on the leg, whose result is told only after the resumed
        // run's next decision found it unknown (it holds until then).
        FaultCase{.name = "digital_told_late_soros_protection_win_limit_kill_cloud", .digital = true,
                  .money = Money::soros, .cloud = true, .restart = true, .faults = false,
                  .edge = Edge::kill_mid_order, .minutes = 6, .edge_at = {2, 2},
                  .limits = {.limite_win = 1, .protection_levels = 1}, .opening = "LW", .told_late = {5, 45},
                  .score = true},
        // Two legs: L W is one step won (+7.60), no loss for the loss limit.
        FaultCase{.name = "digital_soros_protection_loss_limit_reconnect_cloud", .digital = true,
                  .money = Money::soros, .cloud = true, .restart = true, .faults = false,
                  .edge = Edge::stop_in_reconnect, .minutes = 6, .edge_at = {2, 3},
                  .limits = {.limite_loss = 1, .protection_levels = 2}, .opening = "LW", .score = true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvelo::testing
