// The signal file's reading rules: the first byte picks the delimiter, the
// rest is the file, read line by line as the signal loop reads it. A row is
// either skipped, refused with SignalRowError, or gives a signal whose fields
// keep the rules (an hour and minute of the day, a direction, a positive
// expiry whose seconds fit, the asset's suffix and the key made of them).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bot/trading/signal_list_parse.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

void check_signal(const tarvelo::TradeSignal& s) {
  check(s.hour >= 0 && s.hour <= 23 && s.minute >= 0 && s.minute <= 59);
  check(s.hora == fmt::format("{:02d}:{:02d}", s.hour, s.minute));
  check(s.direcao == "call" || s.direcao == "put");
  check(s.expiracao > 0 && s.timeframe == static_cast<int64_t>(s.expiracao) * 60);
  check(ends_with(s.ativo, "-OTC") || ends_with(s.ativo, "-op"));
  const std::string_view name = ends_with(s.ativo, "-op") ? std::string_view(s.ativo).substr(0, s.ativo.size() - 3)
                                                         : std::string_view(s.ativo);
  check(!name.empty());
  for (char c : name) check(!(c >= 'a' && c <= 'z'));
  check(s.chave_sinal == tarvelo::signal_key(s.ativo, s.hour, s.minute, s.direcao, s.expiracao));
}

// Without quotes and line ends, splitting loses nothing: the fields joined
// with the delimiter give the line back.
void check_split(std::string_view line, char delimiter, const std::vector<std::string>& fields) {
  if (line.empty() || line.find_first_of("\"\r\n") != std::string_view::npos) return;
  std::string joined;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) joined += delimiter;
    joined += fields[i];
  }
  check(joined == line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr char kDelimiters[] = {';', ',', '\t', ' ', '|', '"'};
  const char delimiter = kDelimiters[data[0] % sizeof kDelimiters];
  std::string_view file(reinterpret_cast<const char*>(data + 1), size - 1);

  int number = 0;
  while (!file.empty()) {
    const std::size_t end = file.find('\n');
    std::string line(file.substr(0, end));
    file = end == std::string_view::npos ? std::string_view() : file.substr(end + 1);
    if (++number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);

    const std::vector<std::string> fields = tarvelo::split_signal_fields(line, delimiter);
    check(line.empty() == fields.empty());
    check_split(line, delimiter, fields);
    try {
      if (auto signal = tarvelo::parse_signal_row(fields)) check_signal(*signal);
    } catch (const tarvelo::SignalRowError&) {
      // A malformed row: the loop names it and reads on.
    }
  }
  return 0;
}
