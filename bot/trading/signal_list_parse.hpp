#pragma once
// Signal-list mode: the signal record and the reading rules of the signal file.
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelo {

struct TradeSignal {
  std::string ativo;     // upper case; "-op" appended unless it ends in "-OTC"
  std::string hora;      // "HH:MM"
  std::string direcao;   // "call" or "put"
  int expiracao = 0;     // minutes
  int timeframe = 0;     // seconds
  std::string chave_sinal;
  int hour = 0;
  int minute = 0;
};

// A row whose fields break the rules of numbers or time.
class SignalRowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Splits one line of delimited text; a field may be double-quoted to hold the
// delimiter ("" inside quotes is one quote).
std::vector<std::string> split_signal_fields(std::string_view line, char delimiter);

// Classifies the fields of one row (each trimmed). None when the row lacks
// one of the four kinds; SignalRowError when a field is malformed.
std::optional<TradeSignal> parse_signal_row(const std::vector<std::string>& fields);

// The whole-minute key of a signal.
std::string signal_key(const std::string& ativo, int hour, int minute, const std::string& direcao, int expiracao);

}  // namespace tarvelo
