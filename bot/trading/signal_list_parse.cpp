// Reading rules of the signal file.
#include <cctype>
#include <limits>

#include <fmt/format.h>

#include "bot/trading/signal_list_parse.hpp"

namespace tarvelo {

namespace {

// Strips space, tab, CR, LF, form feed and vertical tab from both ends; an all-blank text gives an
// empty string.
std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Case-sensitive, so callers uppercase the text first.
bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// A whole number: optional sign, then digits, surrounding blanks allowed.
int whole_number(std::string_view text, std::string_view what) {
  std::string t = trim(text);
  std::size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  // At most nine digits keep the value below 10^9, so the accumulation never overflows int; a bare
  // sign or empty text is rejected, and the message quotes the untrimmed text.
  if (i == t.size() || t.size() - i > 9) throw SignalRowError(fmt::format("{} inválido: '{}'", what, text));
  int v = 0;
  for (; i < t.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) throw SignalRowError(fmt::format("{} inválido: '{}'", what, text));
    v = v * 10 + (t[i] - '0');
  }
  return negative ? -v : v;
}

}  // namespace

// A quote opens a quoted field only when the current field is still empty; e.g. `a;"b;c";d` with
// ';' gives ["a","b;c","d"]. CR and LF are dropped outside quotes but kept inside them.
std::vector<std::string> split_signal_fields(std::string_view line, char delimiter) {
  std::vector<std::string> fields;
  std::string cur;
  bool quoted = false;
  bool any = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    any = true;
    if (quoted) {
      if (c == '"') {
        if (i + 1 < line.size() && line[i + 1] == '"') {
          cur += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        cur += c;
      }
    } else if (c == '"' && cur.empty()) {
      quoted = true;
    } else if (c == delimiter) {
      fields.push_back(cur);
      cur.clear();
    } else if (c != '\r' && c != '\n') {
      cur += c;
    }
  }
  // An empty line gives no fields, while "a;" gives ["a",""].
  if (any) fields.push_back(cur);
  return fields;
}

// Hour and minute are zero-padded: ("EURUSD-op", 9, 5, "call", 5) gives "EURUSD-op_0905_call_5".
std::string signal_key(const std::string& ativo, int hour, int minute, const std::string& direcao, int expiracao) {
  return fmt::format("{}_{:02d}{:02d}_{}_{}", ativo, hour, minute, direcao, expiracao);
}

// Fields are classified by their shape, not their position, and a later field of the same kind
// overwrites an earlier one. An expiry must start with 'M' and end in '1' or '5', e.g. "M5" gives
// 5 and "M15" gives 15.
std::optional<TradeSignal> parse_signal_row(const std::vector<std::string>& raw) {
  std::optional<std::string> ativo, direcao;
  std::optional<int> expiracao;
  std::optional<std::pair<int, int>> hora;
  for (const auto& r : raw) {
    const std::string f = trim(r);
    if (f.empty()) continue;
    if (f.size() >= 2 && f.front() == 'M' && (f.back() == '1' || f.back() == '5')) {
      expiracao = whole_number(std::string_view(f).substr(1), "Expiração");
    } else if (f.find(':') != std::string::npos) {
      const auto colon = f.find(':');
      const std::string rest = f.substr(colon + 1);
      if (rest.find(':') != std::string::npos) throw SignalRowError("Horário inválido: '" + f + "'");
      const int h = whole_number(std::string_view(f).substr(0, colon), "Horário");
      const int m = whole_number(rest, "Horário");
      if (h < 0 || h > 23 || m < 0 || m > 59) throw SignalRowError("Horário inválido: '" + f + "'");
      hora = {h, m};
    } else if (upper(f) == "CALL" || upper(f) == "PUT") {
      direcao = upper(f) == "CALL" ? "call" : "put";
    } else {
      // "eurusd" and "EURUSD-OP" both become "EURUSD-op"; "EURUSD-OTC" stays as it is.
      std::string a = upper(f);
      // A name already written with its "-op" suffix keeps a single one.
      if (ends_with(a, "-OP")) a = a.substr(0, a.size() - 3);
      // A suffix alone names no asset.
      if (a.empty()) throw SignalRowError("Ativo inválido: '" + f + "'");
      if (!ends_with(a, "-OTC")) a += "-op";
      ativo = a;
    }
  }
  // A row missing one of the four kinds is not an error; it simply yields no signal.
  if (!ativo || !direcao || !expiracao || !hora) return std::nullopt;
  // The expiry is also kept in seconds: one whose seconds do not fit is malformed.
  if (*expiracao <= 0 || *expiracao > std::numeric_limits<int>::max() / 60)
    throw SignalRowError(fmt::format("Expiração inválida: M{}", *expiracao));
  // hora is rebuilt zero-padded, so "9:5" is stored as "09:05"; timeframe holds the expiry in
  // seconds.
  TradeSignal s;
  s.ativo = *ativo;
  s.hour = hora->first;
  s.minute = hora->second;
  s.hora = fmt::format("{:02d}:{:02d}", s.hour, s.minute);
  s.direcao = *direcao;
  s.expiracao = *expiracao;
  s.timeframe = *expiracao * 60;
  s.chave_sinal = signal_key(s.ativo, s.hour, s.minute, s.direcao, s.expiracao);
  return s;
}

}  // namespace tarvelo
