/*
 * Implements the reports that any operation history shares and the in-memory store of local mode,
 * plus date and text helpers. Both reports read only operacoes_registradas(), so they work for
 * every subclass. OperationsManager appends through record_operation, and resolver_operacao and
 * remover_operacao act only on records still marked kUnknownResult.
 */
#include "records/operation_history.hpp"

#include <algorithm>
#include <iostream>

#include <fmt/format.h>

#include "foundation/clock.hpp"

namespace tarvelo {

void print_to_stdout(const std::string& line) { std::cout << line << std::endl; }

// The clock's seconds are cut to a whole time_t before conversion, so a fraction of a second never
// moves the minute.
std::tm local_now() { return clock().local_time(static_cast<std::time_t>(clock().now())); }

std::string format_record_date(const std::tm& local) {
  // Undoes the std::tm offsets: the year counts from 1900 and the month from 0, so tm_mon 0 prints
  // as "01".
  return fmt::format("{:04d}-{:02d}-{:02d}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

std::string format_record_minute(const std::tm& local) {
  return fmt::format("{:02d}:{:02d}", local.tm_hour, local.tm_min);
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps bytes above 127 from going negative; those bytes, such as
  // UTF-8 accented letters, pass through unchanged.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; });
  return out;
}

OperationsByDate OperationHistory::get_operacoes_por_data() const {
  OperationsByDate by_date;
  for (const auto& record : operacoes_registradas()) {
    // A linear search keeps the groups in the order each date first appears. Interleaved dates
    // still gather each date's records, in history order.
    auto it = std::find_if(by_date.begin(), by_date.end(), [&](const auto& group) { return group.first == record.data; });
    if (it == by_date.end()) {
      by_date.emplace_back(record.data, std::vector<OperationRecord>{record});
    } else {
      it->second.push_back(record);
    }
  }
  return by_date;
}

std::set<std::string> OperationHistory::get_datas_diferentes(std::string_view data_atual) const {
  std::set<std::string> dates;
  for (const auto& record : operacoes_registradas()) {
    if (record.data != data_atual) dates.insert(record.data);
  }
  return dates;
}

bool OperationsManager::resolver_operacao(std::size_t index, std::string_view resultado, std::optional<double> pnl) {
  // A result that is already known is never overwritten, and an index out of range gives false
  // without touching anything.
  if (index >= operacoes_.size() || operacoes_[index].resultado != kUnknownResult) return false;
  operacoes_[index].resultado = std::string(resultado);
  operacoes_[index].pnl = pnl;
  return true;
}

bool OperationsManager::remover_operacao(std::size_t index) {
  if (index >= operacoes_.size() || operacoes_[index].resultado != kUnknownResult) return false;
  // Erasing shifts every later record down one index, so indices taken earlier must be read again.
  operacoes_.erase(operacoes_.begin() + static_cast<std::ptrdiff_t>(index));
  return true;
}

OperationRecord OperationsManager::record_operation(std::string_view ativo, std::string_view direcao,
                                                    std::string_view resultado, int nivel_martingale,
                                                    std::optional<std::tm> hora_atual, std::optional<double> pnl) {
  // The record is stamped before it is stored, so the date and the minute always come from the
  // same instant.
  const std::tm when = hora_atual ? *hora_atual : local_now();
  OperationRecord record;
  record.data = format_record_date(when);
  record.hora = format_record_minute(when);
  record.ativo = std::string(ativo);
  record.direcao = ascii_upper(direcao);
  record.resultado = std::string(resultado);
  record.nivel_martingale = nivel_martingale;
  record.pnl = pnl;
  operacoes_.push_back(record);
  return record;
}

}  // namespace tarvelo
