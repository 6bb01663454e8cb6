// Prints the table of minimum Masaniello stop losses for a real account, or
// writes it as an HTML page.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <string_view>

#include "bot/money/masaniello_table.hpp"

namespace {

namespace tabela = tarvelo::masaniello_tabela_sl_minimo;

// Written to standard output for --help and to standard error after an unknown option.
void usage(std::ostream& out) {
  out << "Uso: masaniello_table [--html] [--vitorias N]\n"
         "  --html       Gera masaniello_stop_loss_tabela.html\n"
         "  --vitorias N  Limita colunas a 1..N vitórias (1-5). N=2 ou 3 é mais rápido.\n";
}

// A whole number (optional sign), else none; out-of-range counts as its side.
std::optional<long long> whole_number(std::string_view text) {
  // std::from_chars does not accept a leading '+', so it is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "3x" and "" give none.
  if (ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  // Out-of-range values map to -1 or 6, which the caller's clamp turns into 1 or 5.
  if (ec == std::errc::result_out_of_range) return text.front() == '-' ? -1 : 6;
  if (ec != std::errc()) return std::nullopt;
  return value;
}

}  // namespace

// Help is checked in a first pass, so --help wins even when another option is unknown.
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(std::cout);
      return 0;
    }
  }
  bool html = false;
  int vitorias = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--html") {
      html = true;
    } else if (arg == "--vitorias") {
      // A trailing --vitorias without a value, or a value that is not a number, leaves the default
      // of 5.
      if (i + 1 < argc) {
        if (const auto n = whole_number(argv[++i])) {
          vitorias = static_cast<int>(std::clamp<long long>(*n, 1, 5));
        }
      }
    } else {
      // Any other argument ends the run with exit code 2 before anything is computed.
      std::cerr << "Opção desconhecida: " << arg << '\n';
      usage(std::cerr);
      return 2;
    }
  }
  try {
    if (html) {
      tabela::exportar_html("masaniello_stop_loss_tabela.html", vitorias);
    } else {
      tabela::main(vitorias);
    }
  } catch (const std::exception& e) {
    std::cerr << "Erro: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
