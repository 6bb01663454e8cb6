/*
 * Finds, for a Masaniello plan, the smallest and largest stakes over every way its expected wins
 * can fall among its events. It then bisects the stop loss at which that smallest stake first
 * reaches the real-account minimum, and lays those stop losses out as a table of event counts by
 * expected wins. PlacementSearch builds the plan's stake table once and walks the plan's states
 * depth-first. obter_minima_com_limite checks the arguments and runs that search, and
 * encontrar_stop_loss_minimo_conta_real calls it 46 or 47 times for each cell. The cells collect
 * in a Matriz keyed by (events, wins), from which main prints a console table and html_tabela
 * builds a page, with "—" wherever a key is absent.
 */
#include "bot/money/masaniello_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <set>
#include <stdexcept>
#include <vector>

#include "bot/money/masaniello.hpp"

namespace tarvelo::masaniello_tabela_sl_minimo {

namespace {

// Walks the placements as a tree, wins before losses, which is the
// lexicographic order of the win positions; a shared prefix is walked once
// since its stakes are the same in every placement that has it.
class PlacementSearch {
 public:
  // table_ is built once from n, e and odds, so every stake lookup in the walk reuses it instead
  // of recomputing the plan.
  PlacementSearch(int n, double stop_loss, int e, double odds, double threshold,
                  long long max_visits)
      : max_visits_(max_visits),
        n_(n),
        e_(e),
        stop_loss_(stop_loss),
        odds_(odds),
        threshold_(threshold),
        table_(masaniello_detail::build_table(n, e, odds)) {}

  // enter(0, 0, 0.0) pushes the root state. Each frame then passes through phase 0 (try the win
  // child), phase 1 (try the loss child) and phase 2 (pop), so a state's whole win subtree is
  // finished before its loss child is entered.
  std::pair<double, double> run() {
    // An explicit stack: a long plan would overflow the call stack.
    if (!enter(0, 0, 0.0)) {
      while (!stack_.empty()) {
        Frame& top = stack_.back();
        // The frame is copied and its phase advanced before enter is called, because enter's
        // push_back can reallocate stack_ and leave `top` pointing at freed memory.
        const Frame f = top;
        bool stop = false;
        if (f.phase == 0) {
          // A win here; the placement ends with its last win.
          top.phase = 1;
          // A win that would reach e wins ends the placement, so no later stake exists and nothing
          // is pushed. The result adds the rounded profit: stake 10.00 at odds 1.87 adds 8.70.
          if (f.w + 1 < e_) stop = enter(f.s + 1, f.w + 1, f.acc + round2(f.stake * (odds_ - 1)));
        } else if (f.phase == 1) {
          // A loss here, when the later events can still hold the missing wins.
          top.phase = 2;
          // With n=5, e=2, s=3 and w=0, only 1 event is left after this loss but 2 wins are
          // missing, so that branch is skipped.
          if (n_ - (f.s + 1) >= e_ - f.w) stop = enter(f.s + 1, f.w, f.acc + round2(-f.stake));
        } else {
          stack_.pop_back();
        }
        if (stop) break;
      }
    }
    // When no stake above zero was met, smallest_ is still infinity and is reported as 0.
    return {smallest_ == std::numeric_limits<double>::infinity() ? 0.0 : smallest_, largest_};
  }

 private:
  struct Frame {
    // s is the number of events already played and w the wins among them; acc is the rounded
    // result so far and stake the stake asked at this state.
    int s, w;
    double acc, stake;
    int phase;
  };

  // Asks the stake of state (s, w); true once a stake below the threshold
  // was met: the search answers then.
  bool enter(int s, int w, double acc) {
    // Every state asked counts towards the bound, including states that yield no stake, so the
    // bound limits lookups rather than pushes.
    if (++visited_ > max_visits_) {
      throw SearchTooLarge(
          fmt::format("Masaniello plan too large to search ({} events, {} wins)", n_, e_));
    }
    const auto stake =
        masaniello_detail::stake_from_table(table_, stop_loss_, n_, e_, s, w, acc, odds_);
    // A state without a stake is not pushed, so its subtree is never walked.
    if (!stake) return false;
    if (*stake > 0) {
      smallest_ = std::min(smallest_, *stake);
      largest_ = std::max(largest_, *stake);
      // Returning true makes run stop at once. largest_ then covers only the states seen so far.
      if (smallest_ < threshold_) return true;
    }
    stack_.push_back({s, w, acc, *stake, 0});
    return false;
  }

  std::vector<Frame> stack_;
  long long max_visits_;
  int n_, e_;
  double stop_loss_, odds_, threshold_;
  std::vector<double> table_;
  double smallest_ = std::numeric_limits<double>::infinity();
  double largest_ = 0.0;
  long long visited_ = 0;
};

// "100000" -> "100{sep}000".
std::string group_digits(std::string digits, char sep) {
  // Insertion goes right to left, so each earlier index still points at the same digit. For
  // "1234567", i=4 gives "1234.567" and then i=1 gives "1.234.567".
  for (auto i = static_cast<std::ptrdiff_t>(digits.size()) - 3; i > 0; i -= 3) {
    digits.insert(static_cast<std::size_t>(i), 1, sep);
  }
  return digits;
}

std::string whole(double v, char sep) {
  // The value is rounded to a whole number before grouping, so 100000.4 prints as "100,000" with
  // ','.
  return group_digits(fmt::format("{:.0f}", v), sep);
}

// Right-aligns by characters, not bytes ("—" is one character).
std::string pad_left(const std::string& text, std::size_t width) {
  std::size_t chars = 0;
  for (unsigned char c : text) {
    // Continuation bytes of UTF-8 (10xxxxxx) are not counted. "—" is 3 bytes but 1 character, so a
    // width of 14 pads it with 13 spaces.
    if ((c & 0xC0) != 0x80) ++chars;
  }
  return chars >= width ? text : std::string(width - chars, ' ') + text;
}

std::string escape_html(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Event counts present in any column, ascending.
std::vector<int> linhas(const Matriz& matriz) {
  // The set removes event counts shared by several columns and sorts them, giving one row per
  // count.
  std::set<int> rows;
  for (const auto& [key, _] : matriz) rows.insert(key.first);
  return {rows.begin(), rows.end()};
}

std::optional<double> celula(const Matriz& matriz, int eventos, int vitorias) {
  const auto it = matriz.find({eventos, vitorias});
  // An absent (events, wins) pair becomes none, which fmt_valor shows as "—".
  if (it == matriz.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::pair<double, double> obter_minima_entrada_em_todas_sequencias(
    int num_events, double stop_loss, int expected_wins, std::optional<double> odds,
    std::optional<double> stake_minima) {
  // Unset arguments fall back to the real-account odds, the real minimum stake and the default
  // work bound.
  return obter_minima_com_limite(num_events, stop_loss, expected_wins, odds.value_or(ODDS),
                                 stake_minima.value_or(STAKE_MINIMA_REAL), MAX_EVENTOS_BUSCA);
}

std::pair<double, double> obter_minima_com_limite(int num_events, double stop_loss,
                                                  int expected_wins, double odds,
                                                  double stake_minima, long long max_eventos) {
  // Counts and odds are checked before PlacementSearch builds its stake table.
  if (num_events < 0 || expected_wins < 0) {
    throw std::invalid_argument("Masaniello events and expected wins must not be negative");
  }
  masaniello_detail::check_odds(odds);
  return PlacementSearch(num_events, stop_loss, expected_wins, odds, stake_minima, max_eventos)
      .run();
}

StopLossMinimo encontrar_stop_loss_minimo_conta_real(int num_events, int expected_wins) {
  // The bisection keeps hi as a stop loss whose smallest stake met the minimum. 45 halvings shrink
  // the 500000 range to about 1.4e-8, far below a cent.
  double lo = 0.01, hi = 500000.0;
  for (int i = 0; i < BINARY_SEARCH_ITER; ++i) {
    const double mid = (lo + hi) / 2;
    const auto [smallest, largest] =
        obter_minima_entrada_em_todas_sequencias(num_events, mid, expected_wins, ODDS,
                                                 STAKE_MINIMA_REAL);
    (void)largest;
    // A smallest of 0 (no stake above zero was met) is below the minimum, so it pushes the bound
    // upwards.
    if (smallest >= STAKE_MINIMA_REAL) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  // Rounding hi to cents can land just under the true threshold, which is why the result is
  // checked once more.
  double sl = round2(hi);
  auto [smallest, largest] = obter_minima_entrada_em_todas_sequencias(
      num_events, sl, expected_wins, ODDS, STAKE_MINIMA_REAL);
  // The rounding of the stakes can leave the bisection's answer a cent short.
  if (smallest > 0 && smallest < STAKE_MINIMA_REAL) {
    // The stop loss is scaled by minimum / smallest. With sl 100.00 and smallest 1.99, this gives
    // round2(100 * 2 / 1.99) = 100.50.
    sl = round2(sl * STAKE_MINIMA_REAL / smallest);
    largest = obter_minima_entrada_em_todas_sequencias(num_events, sl, expected_wins, ODDS,
                                                       STAKE_MINIMA_REAL)
                  .second;
  }
  // The first stake comes from a plan over BANKROLL at the found stop loss; a plan that yields no
  // stake reports 0.
  Masaniello plan(BANKROLL, sl, num_events, expected_wins, ODDS);
  const double first = plan.calculate_stake(ODDS).value_or(0.0);
  return {sl, first, largest};
}

std::string fmt_valor(std::optional<double> val) {
  // No value gives "—", and infinities or NaN are printed unformatted.
  if (!val) return "—";
  if (!std::isfinite(*val)) return fmt::format("{}", *val);
  std::string text = fmt::format("{:.2f}", *val);
  std::string sign;
  // The sign is removed so that only digits are grouped. For -1234.5 the result is "-1.234,50",
  // with '.' between thousands and ',' before the cents.
  if (!text.empty() && text.front() == '-') {
    sign = "-";
    text.erase(0, 1);
  }
  const auto dot = text.find('.');
  return sign + group_digits(text.substr(0, dot), '.') + "," + text.substr(dot + 1);
}

Matriz _calcular_coluna_vitorias(int expected_wins, double sl_limite) {
  Matriz coluna;
  // A column starts above its win count and at no fewer than 2 events: 2 for one win, 4 for three
  // wins.
  for (int n = std::max(2, expected_wins + 1); n <= MAX_EVENTOS; ++n) {
    const double sl = encontrar_stop_loss_minimo_conta_real(n, expected_wins).stop_loss;
    // The column ends at the first count whose stop loss reaches the limit; counts after it are
    // never computed.
    if (sl >= sl_limite) break;
    coluna[{n, expected_wins}] = sl;
  }
  return coluna;
}

Matriz calcular_matriz_consolidada(int vitorias_min, int vitorias_max, double sl_limite) {
  Matriz matriz;
  for (int e = vitorias_min; e <= vitorias_max; ++e) {
    // Each column's keys carry its own win count, so merging columns never meets a duplicate key.
    matriz.merge(_calcular_coluna_vitorias(e, sl_limite));
  }
  return matriz;
}

// Computes and prints to standard output.
void main(int vitorias_max) { main(vitorias_max, std::cout); }

void main(int vitorias_max, std::ostream& out) {
  // Every cell is computed before anything is printed, so the whole search cost is paid first.
  const Matriz matriz = calcular_matriz_consolidada(1, vitorias_max);
  const std::string igual(90, '='), traco = "  " + std::string(90, '-');
  out << igual << '\n'
      << "  MASANIELLO - Stop Loss Mínimo Consolidado (conta REAL)\n"
      << fmt::format("  Vitórias: 1 a {} | Payout {} | Entrada mín. R$ {} | SL < R$ {}\n",
                     vitorias_max, ODDS, STAKE_MINIMA_REAL, whole(SL_MAX_EXIBIR, ','))
      << igual << '\n'
      << '\n';
  std::string header = fmt::format("  {:>8} |", "Eventos");
  for (int e = 1; e <= vitorias_max; ++e) {
    header += fmt::format(" {:^14} |", fmt::format("{} vit.", e));
  }
  out << header << '\n' << traco << '\n';
  for (const int n : linhas(matriz)) {
    std::string row = fmt::format("  {:>8} |", n);
    for (int e = 1; e <= vitorias_max; ++e) {
      // Cells are padded with pad_left so that the multi-byte "—" lines up with the numbers.
      row += " " + pad_left(fmt_valor(celula(matriz, n, e)), 14) + " |";
    }
    out << row << '\n';
  }
  out << traco << '\n'
      << '\n'
      << fmt::format("  Cada célula: Stop Loss mínimo (R$) para operar com entrada >= R$ {}\n",
                     STAKE_MINIMA_REAL)
      << fmt::format("  Células em branco: combinação inválida ou SL >= R$ {}\n",
                     whole(SL_MAX_EXIBIR, ','));
  // Flushed so the table shows at once even when `out` is buffered.
  out.flush();
}

std::string html_tabela(const Matriz& matriz, int vitorias_min, int vitorias_max) {
  // The page groups the limit with '.', while the console heading uses ','.
  const std::string limite = whole(SL_MAX_EXIBIR, '.');
  const std::string minima = fmt::format("{}", STAKE_MINIMA_REAL);
  std::string h;
  h += "<!DOCTYPE html>\n"
       "<html lang=\"pt-BR\">\n"
       "<head>\n"
       "<meta charset=\"UTF-8\">\n"
       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
       "<title>MASANIELLO - Tabela Stop Loss Mínimo Consolidada</title>\n"
       "<style>\n"
       "body { font-family: system-ui, -apple-system, \"Segoe UI\", Roboto, sans-serif; "
       "margin: 2rem; color: #333; }\n"
       "h1 { font-size: 1.25rem; }\n"
       ".subtitulo { font-size: 0.9rem; color: #666; margin-bottom: 1.5rem; }\n"
       "table { border-collapse: collapse; min-width: 520px; }\n"
       "th, td { border: 1px solid #ccc; padding: 0.5rem 0.75rem; }\n"
       "th { font-weight: bold; text-align: left; background: #f0f0f0; }\n"
       ".num { text-align: right; }\n"
       "td.num { font-variant-numeric: tabular-nums; }\n"
       ".legenda { font-size: 0.85rem; color: #555; margin-top: 1rem; line-height: 1.5; }\n"
       "</style>\n"
       "</head>\n"
       "<body>\n"
       "<h1>MASANIELLO &ndash; Stop Loss Mínimo por Eventos e Vitórias Esperadas</h1>\n";
  h += fmt::format(
      "<p class=\"subtitulo\">Payout {} | Entrada mínima R$ {} (conta real) | SL &lt; R$ {}</p>\n",
      ODDS, minima, limite);
  h += "<p class=\"subtitulo\">Linhas = quantidade de eventos | Colunas = vitórias esperadas | "
       "Células = Stop Loss mínimo (R$)</p>\n"
       "<table>\n"
       "<thead>\n"
       "<tr><th>Eventos</th>";
  for (int e = vitorias_min; e <= vitorias_max; ++e) {
    // The column heading is singular for one win and plural otherwise.
    h += fmt::format("<th class=\"num\">{} {}</th>", e, e > 1 ? "vitórias" : "vitória");
  }
  h += "</tr>\n</thead>\n<tbody>\n";
  for (const int n : linhas(matriz)) {
    h += "<tr><td>" + escape_html(std::to_string(n)) + "</td>";
    for (int e = vitorias_min; e <= vitorias_max; ++e) {
      // Cell text is escaped before it is inserted into the markup.
      h += "<td class=\"num\">" + escape_html(fmt_valor(celula(matriz, n, e))) + "</td>";
    }
    h += "</tr>\n";
  }
  h += "</tbody>\n</table>\n";
  h += fmt::format(
      "<p class=\"legenda\"><strong>Stop Loss Mín.:</strong> Menor SL em que TODAS as entradas "
      "(em qualquer sequência) >= R$ {}.<br>\n"
      "Células com \"—\" indicam combinação inválida (eventos &lt; vitórias) ou SL >= R$ {}.</p>\n",
      minima, limite);
  h += "</body>\n</html>\n";
  return h;
}

void exportar_html(const std::filesystem::path& caminho, int vitorias_max) {
  exportar_html(caminho, vitorias_max, std::cout);
}

void exportar_html(const std::filesystem::path& caminho, int vitorias_max, std::ostream& out) {
  // The table is computed before the file is opened, so a failed search leaves any earlier file
  // untouched.
  const std::string page = html_tabela(calcular_matriz_consolidada(1, vitorias_max), 1,
                                       vitorias_max);
  {
    // Binary mode writes the bytes unchanged, and trunc replaces any earlier content.
    std::ofstream file(caminho, std::ios::binary | std::ios::trunc);
    if (file) file.write(page.data(), static_cast<std::streamsize>(page.size()));
    if (file) file.close();
    // A failed open, write or close all reach this check, and errno's text is added to the
    // message.
    if (!file) {
      throw std::runtime_error(fmt::format("Não foi possível gravar {}: {}", caminho.string(),
                                           std::strerror(errno)));
    }
  }
  // The confirmation is printed only after the file was written and closed without error.
  out << "Arquivo gerado: " << caminho.string() << std::endl;
}

}  // namespace tarvelo::masaniello_tabela_sl_minimo
