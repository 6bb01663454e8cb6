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

RowsScore score_of_rows(const std::vector<SessionRow>& rows, std::optional<int> martingale_levels) {
  RowsScore s;
  for (const SessionRow& r : rows) {
    if (!r.has_result()) continue;
    ++s.total_operacoes;
    const bool win = r.resultado == "WIN";
    if (martingale_levels && r.nivel >= 0) {
      s.nivel_martingale_max = std::max(s.nivel_martingale_max, r.nivel);
      const auto level = static_cast<std::size_t>(r.nivel);
      if (win && s.won_step.size() <= level) s.won_step.resize(level + 1, 0);
      if (win) ++s.won_step[level];
    }
    const bool loss = r.resultado == "LOSS" && (!martingale_levels || r.nivel >= *martingale_levels);
    if (win) {
      ++s.win_consecutivo;
      s.loss_consecutivo = 0;
    } else if (loss) {
      ++s.loss_consecutivo;
      s.win_consecutivo = 0;
    }
  }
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
