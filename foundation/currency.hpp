#pragma once
// Currency symbols shown in front of money amounts ("R$ 10.00"). Three fixed
// tables with different contents; each user takes its own:
//   Long:   the money display, the final report, the parameter derivation;
//   Short:  the signal-list end notice, the Soros and Masaniello lines;
//   Atriun: the account-currency step of the Atriun connection.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarvelo {

enum class CurrencyTable { Long, Short, Atriun };

struct CurrencySymbol {
  std::string_view code;
  std::string_view symbol;
};

// The rows of a table, in their fixed order.
std::span<const CurrencySymbol> currency_table(CurrencyTable table);

// The symbol of `code` in `table`; a code missing from the table is shown as
// itself; no code (none or empty) gives "$".
std::string currency_symbol(CurrencyTable table, std::optional<std::string_view> code);

// As above with the code read by `read_code` (returning an optional or a text);
// an error while reading gives "$".
template <typename ReadCode>
std::string currency_symbol_from(CurrencyTable table, ReadCode&& read_code) {
  std::optional<std::string> code;
  try {
    code = read_code();
  } catch (...) {
    return "$";
  }
  return currency_symbol(table, code ? std::optional<std::string_view>(*code) : std::nullopt);
}

// "{symbol} {amount with two decimals}", e.g. "NZ$ 10.00".
std::string format_money(std::string_view symbol, double amount);

}  // namespace tarvelo
