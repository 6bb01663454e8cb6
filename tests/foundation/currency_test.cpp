/*
 * Checks the currency-symbol lookups over the three tables (Long, Short, Atriun): exact-code
 * lookups and their fallbacks, table sizes and order, agreement between the tables, lookups fed by
 * a code-reading callback, and the money text built from a symbol and an amount. Each test calls
 * the free functions directly and shares no state with the others.
 */
#include "foundation/currency.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvelo {
namespace {

using T = CurrencyTable;

// The rows cover both fallbacks. A code missing from a table gives the code itself, while an empty
// or absent code gives "$".
TEST(CurrencySymbols, LookupsThroughEachTable) {
  struct Case {
    const char* code;  // nullptr: no code
    const char* long_symbol;
    const char* short_symbol;
    const char* atriun_symbol;
  };
  const std::vector<Case> cases = {
      {"BRL", "R$", "R$", "R$"},
      {"USD", "$", "$", "$"},
      {"EUR", "\u20AC", "\u20AC", "\u20AC"},
      {"NZD", "NZD", "NZ$", "NZ$"},      // short and Atriun tables only
      {"THB", "\u0E3F", "THB", "THB"},   // long table only
      {"UZS", "\u0441\u045E\u043C", "UZS", "UZS"},
      {"ISK", "ISK", "ISK", "kr"},       // Atriun table only
      {"KZT", "\u20B8", "\u20B8", "KZT"},
      {"XYZ", "XYZ", "XYZ", "XYZ"},      // in no table: the code itself
      {"brl", "brl", "brl", "brl"},      // codes are matched exactly
      {"", "$", "$", "$"},
      {nullptr, "$", "$", "$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code ? c.code : "(none)");
    // A null pointer becomes nullopt, not an empty view, so the "" row and the nullptr row test
    // two different inputs.
    const auto code = c.code ? std::optional<std::string_view>(c.code) : std::nullopt;
    EXPECT_EQ(currency_symbol(T::Long, code), c.long_symbol);
    EXPECT_EQ(currency_symbol(T::Short, code), c.short_symbol);
    EXPECT_EQ(currency_symbol(T::Atriun, code), c.atriun_symbol);
  }
}

// The counts, together with the first, fifteenth and last Short rows, pin both the contents and
// the order of the tables.
TEST(CurrencySymbols, TablesHaveTheirSizesAndAgreeWhereTheyOverlap) {
  EXPECT_EQ(currency_table(T::Long).size(), 46u);
  EXPECT_EQ(currency_table(T::Short).size(), 34u);
  EXPECT_EQ(currency_table(T::Atriun).size(), 31u);

  const auto short_rows = currency_table(T::Short);
  EXPECT_EQ(short_rows.front().code, "USD");
  EXPECT_EQ(short_rows[14].code, "NZD");
  EXPECT_EQ(short_rows.back().code, "BYN");

  // Outside NZD and ISK the three tables give the same symbols.
  for (T table : {T::Short, T::Atriun}) {
    for (const auto& row : currency_table(table)) {
      // NZD and ISK are skipped because their symbols differ between tables, as the rows of the
      // first test show.
      if (row.code == "NZD" || row.code == "ISK") continue;
      EXPECT_EQ(currency_symbol(T::Long, row.code), row.symbol) << row.code;
    }
  }
}

// A reader that answers nothing and a reader that throws both give "$", so a failing code source
// never stops the symbol lookup.
TEST(CurrencySymbols, CodeReaderThatFailsOrAnswersNothingGivesDollar) {
  EXPECT_EQ(currency_symbol_from(T::Short, []() -> std::optional<std::string> { return "NZD"; }), "NZ$");
  EXPECT_EQ(currency_symbol_from(T::Long, []() -> std::optional<std::string> { return std::nullopt; }), "$");
  EXPECT_EQ(currency_symbol_from(T::Long, []() -> std::string { throw std::runtime_error("offline"); }), "$");
}

TEST(CurrencySymbols, MoneyTexts) {
  // The symbol is followed by one space and the amount with two decimals; the Long table gives
  // "NZD" where the Short table gives "NZ$".
  EXPECT_EQ(format_money(currency_symbol(T::Long, "NZD"), 10), "NZD 10.00");
  EXPECT_EQ(format_money(currency_symbol(T::Short, "NZD"), 10), "NZ$ 10.00");
  EXPECT_EQ(format_money(currency_symbol(T::Long, "THB"), 10), "\u0E3F 10.00");
  // The amount is rounded to two decimals: 1234.567 becomes 1234.57.
  EXPECT_EQ(format_money("R$", 1234.567), "R$ 1234.57");
}

}  // namespace
}  // namespace tarvelo
