// Maintenance command for the version record: raises the major or minor
// number, or sets the version, and rewrites version.json in the working folder.
#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/version_record.hpp"

namespace {

using tarvelo::VersionInfo;

void out(std::string_view line) { fmt::print("{}\n", line); }

// Exits with 0 for the help command and with 1 when there is no command or it is unknown; self is
// the program name used in the examples.
void print_help(std::string_view self) {
  out("🔧 Controle de Versão Manual");
  out(std::string(40, '='));
  out("Comandos disponíveis:");
  out("  major [descrição]     - Incrementa versão principal (ex: 2.00.000 → 3.00.000)");
  out("  minor [descrição]     - Incrementa versão secundária (ex: 2.00.000 → 2.01.000)");
  out("  set X.Y.Z [descrição] - Define versão específica (ex: set 2.05.100)");
  out("  info                  - Mostra informações da versão atual");
  out("  help                  - Mostra esta ajuda");
  out("");
  out("Exemplos:");
  out(fmt::format("  {} major \"Nova funcionalidade principal\"", self));
  out(fmt::format("  {} minor \"Melhorias na interface\"", self));
  out(fmt::format("  {} set 2.05.100 \"Versão específica\"", self));
  out(fmt::format("  {} info", self));
}

void print_info(const VersionInfo& info) {
  out("📋 Informações da Versão Atual");
  out(std::string(35, '='));
  out(fmt::format("Versão: {}", info.version));
  out(fmt::format("Major: {}", info.major));
  out(fmt::format("Minor: {}", info.minor));
  out(fmt::format("Patch: {}", info.patch));
  out(fmt::format("Última atualização: {}", info.last_updated));
  if (!info.description.empty()) out(fmt::format("Descrição: {}", info.description));
}

void print_change(std::string_view headline, const std::string& version, const std::string& description) {
  out(headline);
  out(fmt::format("📈 Nova versão: {}", version));
  if (!description.empty()) out(fmt::format("📝 Descrição: {}", description));
}

// Each byte goes through unsigned char first, because std::tolower on a negative char is
// undefined.
std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A whole decimal number: surrounding blanks and one sign allowed, nothing else.
std::optional<std::int64_t> whole_number(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse as negative so that the full range fits.
  std::int64_t value = 0;
  // The number is built downward from zero because the negative range is one larger:
  // "-9223372036854775808" fits, while the same digits without a sign are refused after the loop.
  for (char c : s) {
    const int digit = c - '0';
    // Refuses any step that would go below INT64_MIN. Division rounds toward zero, so at value
    // -922337203685477580 a digit 8 passes, giving INT64_MIN, and a digit 9 is refused.
    if (value < (INT64_MIN + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  // Negative results are returned as they are, so "set -1.2.3" reaches set_version.
  if (!negative) {
    if (value == INT64_MIN) return std::nullopt;
    value = -value;
  }
  return value;
}

// Empty pieces are kept: "2..5" gives three parts with an empty middle that whole_number refuses,
// and "2.05.100." gives four.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

int run(int argc, char** argv) {
  // When argc is zero there is no argv[0], so a fixed name is used in the help text.
  const std::string_view self = argc > 0 ? argv[0] : "version_control";
  if (argc < 2) {
    print_help(self);
    return 1;
  }
  // Commands match without regard to case, so "MAJOR" runs as major.
  const std::string command = lower(argv[1]);
  std::string description;
  for (int i = 2; i < argc; ++i) {
    if (i > 2) description += ' ';
    description += argv[i];
  }

  if (command == "help") {
    print_help(self);
    return 0;
  }
  if (command == "info") {
    print_info(tarvelo::get_version_info());
    return 0;
  }
  // These calls load the record on first use and throw VersionError on a missing or invalid record
  // or a failed write; main prints the error and returns 1.
  if (command == "major") {
    print_change("🚀 Versão principal incrementada!", tarvelo::increment_major(description), description);
    return 0;
  }
  if (command == "minor") {
    print_change("📈 Versão secundária incrementada!", tarvelo::increment_minor(description), description);
    return 0;
  }
  if (command == "set") {
    if (argc < 3) {
      out("❌ Erro: Especifique a versão no formato X.Y.Z");
      out(fmt::format("Exemplo: {} set 2.05.100", self));
      return 1;
    }
    const auto parts = split_dots(argv[2]);
    if (parts.size() != 3) {
      out("❌ Erro: Versão deve estar no formato X.Y.Z");
      return 1;
    }
    std::int64_t numbers[3];
    for (int i = 0; i < 3; ++i) {
      // Blanks and a sign are accepted in each part, so "2.+5.-1" passes as 2, 5 and -1.
      const auto n = whole_number(parts[i]);
      if (!n) {
        out("❌ Erro: Versão deve conter apenas números");
        return 1;
      }
      numbers[i] = *n;
    }
    // The description is every word after the command, the version included.
    print_change("🔧 Versão definida manualmente!",
                 tarvelo::set_version(numbers[0], numbers[1], numbers[2], description), description);
    return 0;
  }
  out(fmt::format("❌ Comando desconhecido: {}", command));
  print_help(self);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    // Standard output is flushed first so the lines already printed appear before the error on
    // standard error.
    std::fflush(stdout);
    fmt::print(stderr, "❌ Erro: {}\n", e.what());
    return 1;
  }
}
