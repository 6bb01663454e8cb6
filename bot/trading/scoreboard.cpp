#include "bot/trading/scoreboard.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "bot/money/masaniello.hpp"
#include "foundation/clock.hpp"
#include "foundation/config_source.hpp"

namespace tarvelo {

StopKind evaluate_stop_conditions(const StopInputs& in) {
  const double pnl = round2(in.lucro_total);
  if (in.stop_win > 0 && pnl >= round2(in.stop_win)) return StopKind::stop_win;
  // A loss limit written as a negative amount ("-30") is the same limit.
  const double loss_limit = std::fabs(in.stop_loss);
  if (loss_limit > 0 && pnl <= -round2(loss_limit)) return StopKind::stop_loss;
  if (in.limite_win > 0 && in.win_count >= in.limite_win) return StopKind::limite_win;
  if (in.limite_loss > 0 && in.loss_count >= in.limite_loss) return StopKind::limite_loss;
  if (in.max_win_consecutivo > 0 && in.win_consecutivo >= in.max_win_consecutivo) {
    return StopKind::max_win_consecutivo;
  }
  if (in.max_loss_consecutivo > 0 && in.loss_consecutivo >= in.max_loss_consecutivo) {
    return StopKind::max_loss_consecutivo;
  }
  if (in.limite_duracao > 0 && in.minutes_elapsed && *in.minutes_elapsed >= in.limite_duracao) {
    return pnl > 0 ? StopKind::time_stop_win : StopKind::time_stop_loss;
  }
  return StopKind::none;
}

namespace {
constexpr int kMaxWonStepLevel = 100;
}  // namespace

RowsScore score_of_rows(const std::vector<SessionRow>& rows, const ScoreRules& rules) {
  using Kind = ScoreRules::Kind;
  RowsScore s;
  auto scoreboard = [&s](bool win) {
    if (win) {
      ++s.win_count;
      ++s.win_consecutivo;
      s.loss_consecutivo = 0;
    } else {
      ++s.loss_count;
      ++s.loss_consecutivo;
      s.win_consecutivo = 0;
    }
  };
  auto won_at = [&s](int nivel) {
    // A level no plan reaches (a row written by hand) sizes no table.
    if (nivel < 0 || nivel > kMaxWonStepLevel) return;
    const auto level = static_cast<std::size_t>(nivel);
    if (s.won_step.size() <= level) s.won_step.resize(level + 1, 0);
    ++s.won_step[level];
  };
  const bool martingale = rules.kind == Kind::martingale;
  const bool protection = rules.kind == Kind::soros_protection;
  // A Soros order lost with protection opens a step that its protection
  // legs decide: what they won back against that loss.
  bool step_open = false;
  double step_loss = 0.0, won_back = 0.0;
  auto close_step = [&] {
    if (!step_open) return;
    step_open = false;
    if (won_back <= 0) {
      scoreboard(false);
    } else if (step_loss + won_back > 0) {
      scoreboard(true);
    }
  };
  // Soros with protection: the last order without a result, which decides
  // its step when it is the rows' last (the run stopped while it ran).
  std::optional<long long> unknown_leg;
  for (const SessionRow& r : rows) {
    const bool outside_plan = martingale && !martingale_level_in_plan(r.nivel, rules.martingale_levels);
    if (outside_plan) s.refused.push_back(r);
    const bool protection_leg = protection && r.nivel >= 1;
    if (!r.has_result()) {
      if (!protection) continue;
      // A Soros order opens a decision of its own: the step before it is over.
      if (!protection_leg) close_step();
      unknown_leg = r.id;
      continue;
    }
    if (unknown_leg) {
      // An order after it: one run went on without that result, so its
      // protection ended there, with what it had won back.
      close_step();
      unknown_leg.reset();
    }
    // Every order with a result counts, and every order won or lost.
    const bool win = r.resultado == "WIN";
    const bool loss = r.resultado == "LOSS";
    ++s.total_operacoes;
    if (win) ++s.total_operacoes_win;
    if (loss) ++s.total_operacoes_loss;

    if (protection_leg) {
      if (win) won_at(r.nivel);
      if (!step_open) {
        if (win || loss) scoreboard(win);  // no Soros loss before it: an order by itself
        continue;
      }
      won_back += r.pnl;
      if (!loss) close_step();  // a win or a draw ends the protection
      continue;
    }
    if (protection) {
      close_step();
      if (loss) {
        step_open = true;
        step_loss = r.pnl;
        won_back = 0.0;
      } else if (win) {
        won_at(0);
        scoreboard(true);
      }
      continue;
    }
    if (outside_plan) {
      if (win || loss) scoreboard(win);
      continue;
    }
    if (martingale) {
      s.nivel_martingale_max = std::max(s.nivel_martingale_max, r.nivel);
      if (win) won_at(r.nivel);
      // A win at any level; a loss only at the last one, which exhausts the cycle.
      if (win || (loss && r.nivel >= rules.martingale_levels)) scoreboard(win);
      continue;
    }
    if (rules.kind == Kind::soros && win) won_at(0);
    if (win || loss) scoreboard(win);
  }
  if (unknown_leg && rules.hold_open_step) {
    s.open_leg = unknown_leg;
    return s;
  }
  close_step();
  return s;
}

double report_percentage(double value, double of) {
  if (!(of > 0)) return 0.0;
  return round2(value * 100.0 / of);
}

std::string format_elapsed(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  const auto total = static_cast<long long>(std::floor(seconds));
  return fmt::format("{}:{:02d}:{:02d}", total / 3600, (total % 3600) / 60, total % 60);
}

std::string format_local_time(double epoch, const char* format) {
  const std::tm tm = clock().local_time(static_cast<std::time_t>(std::floor(epoch)));
  char buf[64];
  const auto n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

int parse_strategy_number(std::string_view text) {
  auto v = parse_whole_number(text);
  if (!v || *v < -2147483647LL || *v > 2147483647LL) return 0;
  return static_cast<int>(*v);
}

std::string account_from_setting(std::string_view value) {
  std::string v(value);
  const auto b = v.find_first_not_of(" \t");
  const auto e = v.find_last_not_of(" \t");
  v = b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
  if (v == "1") return "DEMO";
  if (v == "2") return "REAL";
  if (v == "3") return "TORNEIO";
  return "CONTA " + v;
}

std::string upper_text(std::string_view text) {
  std::string s(text);
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::optional<std::string> join_sorted(std::vector<std::string> names) {
  if (names.empty()) return std::nullopt;
  std::sort(names.begin(), names.end());
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

}  // namespace tarvelo
