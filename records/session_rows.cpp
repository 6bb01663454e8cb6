#include "records/session_rows.hpp"

namespace tarvelo {

MartingaleProgress open_martingale_cycle(const std::vector<SessionRow>& rows, std::optional<int> levels) {
  MartingaleProgress p;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (it->resultado != "LOSS") break;
    if (levels && !martingale_level_in_plan(it->nivel, *levels)) break;
    if (levels && it->nivel >= *levels) break;  // an exhausted cycle: it is over
    ++p.nivel;
    p.acumulado += it->pnl;
    if (levels && it->nivel <= 0) break;  // the open cycle's first leg
  }
  return p;
}

}  // namespace tarvelo
