#pragma once
// A session's closed rows as a resumed run reads them back, in the order their
// orders went out, and the martingale cycle they leave open.
#include <optional>
#include <string>
#include <vector>

namespace tarvelo {

// One closed row: its result ("WIN", "LOSS", "DRAW", or "UNKNOWN" while
// nobody saw it), profit, martingale level and stake.
struct SessionRow {
  long long id = 0;
  std::string resultado;
  double pnl = 0.0;
  int nivel = 0;
  double stake = 0.0;

  // A result the broker gave: a win, a loss or a draw.
  bool has_result() const { return resultado == "WIN" || resultado == "LOSS" || resultado == "DRAW"; }
  friend bool operator==(const SessionRow&, const SessionRow&) = default;
};

// The martingale cycle the rows leave open: the level of its next leg (0 when
// none is open) and what its legs lost so far.
struct MartingaleProgress {
  int nivel = 0;
  double acumulado = 0.0;
  friend bool operator==(const MartingaleProgress&, const MartingaleProgress&) = default;
};

// A row's level is one of a martingale plan of `levels` levels (0 .. levels).
inline bool martingale_level_in_plan(int nivel, int levels) { return nivel >= 0 && nivel <= levels; }

// The trailing run of losses of the open cycle. With martingale on (`levels`
// its last level), a loss at the last level closed its cycle and a cycle
// begins at level 0, so the run never crosses into an earlier cycle, nor
// past a row whose level lies outside the plan (nothing is sized by it);
// without, every trailing loss counts.
MartingaleProgress open_martingale_cycle(const std::vector<SessionRow>& rows, std::optional<int> levels);

}  // namespace tarvelo
