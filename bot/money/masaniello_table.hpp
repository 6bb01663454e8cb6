#pragma once
// Minimum-stake search for Masaniello plans and the table of minimum stop
// losses for a real account (minimum stake 2.0).
#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace tarvelo::masaniello_tabela_sl_minimo {

inline constexpr double ODDS = 1.87;
inline constexpr double BANKROLL = 100000;
inline constexpr double STAKE_MINIMA_REAL = 2.0;
inline constexpr double SL_MAX_EXIBIR = 100000.0;
inline constexpr int MAX_EVENTOS = 16;
inline constexpr int BINARY_SEARCH_ITER = 45;

// Work bound of one search over placements, in plan events visited. Beyond
// it the search fails with SearchTooLarge instead of running for hours.
inline constexpr long long MAX_EVENTOS_BUSCA = 20'000'000;

struct SearchTooLarge : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// (smallest stake above 0, largest stake) over every placement of the wins,
// visited in lexicographic order of the win positions; answers at once when
// the smallest falls below the threshold. The smallest is 0 when no stake
// above 0 was met. Throws std::invalid_argument for negative counts or odds
// not above 1.0, SearchTooLarge past the work bound.
std::pair<double, double> obter_minima_entrada_em_todas_sequencias(
    int num_events, double stop_loss, int expected_wins, std::optional<double> odds = std::nullopt,
    std::optional<double> stake_minima = std::nullopt);

// As above with an explicit work bound (tests use a small one).
std::pair<double, double> obter_minima_com_limite(int num_events, double stop_loss,
                                                  int expected_wins, double odds,
                                                  double stake_minima, long long max_eventos);

struct StopLossMinimo {
  double stop_loss;
  double first_stake;
  double largest_stake;
};

// Smallest stop loss whose stakes all reach STAKE_MINIMA_REAL at ODDS.
StopLossMinimo encontrar_stop_loss_minimo_conta_real(int num_events, int expected_wins);

// Money text: "1.234,56"; none gives "—".
std::string fmt_valor(std::optional<double> val);

using Matriz = std::map<std::pair<int, int>, double>;  // (events, wins) -> stop loss

Matriz _calcular_coluna_vitorias(int expected_wins, double sl_limite);
Matriz calcular_matriz_consolidada(int vitorias_min = 1, int vitorias_max = 5,
                                   double sl_limite = SL_MAX_EXIBIR);

// Prints the table to `out`.
void main(int vitorias_max = 5);
void main(int vitorias_max, std::ostream& out);

// The page for an already computed table (columns vitorias_min..vitorias_max).
std::string html_tabela(const Matriz& matriz, int vitorias_min, int vitorias_max);

// Writes (replaces) the page at `caminho` and prints "Arquivo gerado: {path}"
// to `out`. Throws std::runtime_error when the file cannot be written.
void exportar_html(const std::filesystem::path& caminho = "masaniello_stop_loss_tabela.html",
                   int vitorias_max = 5);
void exportar_html(const std::filesystem::path& caminho, int vitorias_max, std::ostream& out);

}  // namespace tarvelo::masaniello_tabela_sl_minimo
