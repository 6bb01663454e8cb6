#pragma once
// Record types shared by the operation stores and the report writer.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvelo {

// One finished operation of the run.
struct OperationRecord {
  std::string data;       // local date, YYYY-MM-DD
  std::string hora;       // local time, HH:MM
  std::string ativo;      // as the caller gave it ("EURUSD-OTC", "EURUSD-op")
  std::string direcao;    // "CALL" or "PUT"
  std::string resultado;  // "WIN", "LOSS" or "DRAW"; empty while a cloud operation is still open
  // 0 plain, n > 0 martingale or protection level n, -1 a Soros level above 0.
  int nivel_martingale = 0;
  std::optional<double> pnl;  // profit in account currency; none when the caller had no figure
  std::optional<long long> id;  // cloud records only: row id in `operations`
  std::optional<double> valor_entrada;  // cloud records only: the stake

  friend bool operator==(const OperationRecord&, const OperationRecord&) = default;
};

// Dates in order of first appearance, each with its records in registration order.
using OperationsByDate = std::vector<std::pair<std::string, std::vector<OperationRecord>>>;

// Where console lines go: standard output by default; the bot may route them
// to its dashboard, tests collect them.
using LineSink = std::function<void(const std::string& line)>;

// Writes the line and a line end to standard output, flushed.
void print_to_stdout(const std::string& line);

}  // namespace tarvelo
