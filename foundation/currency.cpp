/*
 * Maps currency codes to the symbols shown before money amounts, using three fixed constexpr
 * tables with different rows. currency_table selects one table by enum value, and currency_symbol
 * scans the selected table from the start. format_money does not use the tables; it only joins a
 * symbol with a two-decimal amount.
 */
#include "foundation/currency.hpp"

#include <fmt/format.h>

#include <array>

namespace tarvelo {
namespace {

// The template argument must match the row count. Adding a row without raising it fails to
// compile, and removing one leaves a trailing value-initialised row.
constexpr std::array<CurrencySymbol, 46> kLong{{
    {"USD", "$"}, {"BRL", "R$"}, {"EUR", "€"}, {"GBP", "£"}, {"JPY", "¥"}, {"CAD", "C$"},
    {"AUD", "A$"}, {"CHF", "CHF"}, {"CNY", "¥"}, {"RUB", "₽"}, {"INR", "₹"}, {"MXN", "$"},
    {"SGD", "S$"}, {"HKD", "HK$"}, {"NOK", "kr"}, {"SEK", "kr"}, {"DKK", "kr"}, {"PLN", "zł"},
    {"CZK", "Kč"}, {"HUF", "Ft"}, {"TRY", "₺"}, {"ZAR", "R"}, {"KRW", "₩"}, {"THB", "฿"},
    {"MYR", "RM"}, {"IDR", "Rp"}, {"PHP", "₱"}, {"VND", "₫"}, {"UAH", "₴"}, {"BGN", "лв"},
    {"RON", "lei"}, {"HRK", "kn"}, {"RSD", "дин"}, {"MKD", "ден"}, {"ALL", "L"}, {"BAM", "КМ"},
    {"MDL", "L"}, {"UZS", "сўм"}, {"KZT", "₸"}, {"KGS", "сом"}, {"TJS", "SM"}, {"TMT", "T"},
    {"AZN", "₼"}, {"GEL", "₾"}, {"AMD", "֏"}, {"BYN", "Br"},
}};

constexpr std::array<CurrencySymbol, 34> kShort{{
    {"USD", "$"}, {"BRL", "R$"}, {"EUR", "€"}, {"GBP", "£"}, {"JPY", "¥"}, {"CAD", "C$"},
    {"AUD", "A$"}, {"CHF", "CHF"}, {"CNY", "¥"}, {"RUB", "₽"}, {"INR", "₹"}, {"KRW", "₩"},
    {"SGD", "S$"}, {"HKD", "HK$"}, {"NZD", "NZ$"}, {"MXN", "$"}, {"ZAR", "R"}, {"TRY", "₺"},
    {"SEK", "kr"}, {"NOK", "kr"}, {"DKK", "kr"}, {"PLN", "zł"}, {"CZK", "Kč"}, {"HUF", "Ft"},
    {"RON", "lei"}, {"BGN", "лв"}, {"HRK", "kn"}, {"RSD", "дин"}, {"UAH", "₴"}, {"KZT", "₸"},
    {"AZN", "₼"}, {"GEL", "₾"}, {"AMD", "֏"}, {"BYN", "Br"},
}};

constexpr std::array<CurrencySymbol, 31> kAtriun{{
    {"USD", "$"}, {"BRL", "R$"}, {"EUR", "€"}, {"GBP", "£"}, {"JPY", "¥"}, {"CAD", "C$"},
    {"AUD", "A$"}, {"CHF", "CHF"}, {"CNY", "¥"}, {"SEK", "kr"}, {"NOK", "kr"}, {"MXN", "$"},
    {"SGD", "S$"}, {"HKD", "HK$"}, {"NZD", "NZ$"}, {"TRY", "₺"}, {"RUB", "₽"}, {"INR", "₹"},
    {"KRW", "₩"}, {"ZAR", "R"}, {"BGN", "лв"}, {"CZK", "Kč"}, {"DKK", "kr"}, {"HUF", "Ft"},
    {"PLN", "zł"}, {"RON", "lei"}, {"HRK", "kn"}, {"ISK", "kr"}, {"UAH", "₴"}, {"AMD", "֏"},
    {"BYN", "Br"},
}};

}  // namespace

// Each case returns a span over a static array, so the span stays valid for the whole program. The
// final empty span is reached only for a value outside the three enumerators, and callers then see
// a table with no rows.
std::span<const CurrencySymbol> currency_table(CurrencyTable table) {
  switch (table) {
    case CurrencyTable::Long:
      return kLong;
    case CurrencyTable::Short:
      return kShort;
    case CurrencyTable::Atriun:
      return kAtriun;
  }
  return {};
}

std::string currency_symbol(CurrencyTable table, std::optional<std::string_view> code) {
  // A missing or empty code returns "$" before any table is consulted.
  if (!code || code->empty()) return "$";
  for (const auto& row : currency_table(table)) {
    // The first matching row wins. For example, "NZD" gives "NZ$" with the Short table, while Long
    // has no such row, so "NZD" is returned unchanged.
    if (row.code == *code) return std::string(row.symbol);
  }
  return std::string(*code);
}

std::string format_money(std::string_view symbol, double amount) {
  // fmt rounds to two places, so ("R$", 3.456) gives "R$ 3.46". A negative amount keeps its minus
  // sign after the blank.
  return fmt::format("{} {:.2f}", symbol, amount);
}

}  // namespace tarvelo
