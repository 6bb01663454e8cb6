/*
 * Pure stake and direction rules of the money managements: each function computes its answer from
 * its arguments alone, with no shared state. The martingale and recovery stakes, the payout
 * factor, a leg's direction, the Soros step, the default broker minimum and the Masaniello cycle
 * scale are each computed independently.
 */
#include "bot/money/money_management.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>

#include "bot/money/masaniello.hpp"

namespace tarvelo {

std::string opposite_direction(std::string_view direction) { return direction == "call" ? "put" : "call"; }

bool is_placeable_stake(double stake) { return std::isfinite(stake) && stake > 0.0; }

double martingale_factor_stake(double base, double factor, int level) { return base * std::pow(factor, level); }

std::optional<double> recovery_stake(double accumulated, double factor) {
  // A factor of 1.0 or less cannot recover anything, and a NaN factor is refused too. Accumulated
  // -10 at factor 1.87 gives round2(10 / 0.87) = 11.49.
  if (!std::isfinite(factor) || factor <= 1.0) return std::nullopt;
  const double stake = round2(std::fabs(accumulated) / (factor - 1.0));
  // An accumulated 0 gives a stake of 0, which is not placeable, so the answer is none.
  if (!is_placeable_stake(stake)) return std::nullopt;
  return stake;
}

std::optional<PayoutFactor> payout_factor(double value) {
  if (!std::isfinite(value) || value <= 0.0) return std::nullopt;
  // 87 and 0.87 both give percentage 87 and factor 1.87, while exactly 1.0 is read as 1% (factor
  // 1.01).
  const double fraction = value >= 1.0 ? value / 100.0 : value;
  const double percentage = value >= 1.0 ? value : value * 100.0;
  return PayoutFactor{percentage, 1.0 + fraction};
}

std::string martingale_leg_direction(std::string_view previous, int level, bool inverter_gale, bool gale_oposto) {
  if (level <= 0) return std::string(previous);
  if (inverter_gale) return opposite_direction(previous);
  if (gale_oposto && level == 1) return opposite_direction(previous);
  return std::string(previous);
}

SorosStep soros_next_stake(double base, int nivel_soros, double valor_soros, int niveis_soros) {
  // Level 0 places the plain base. A level past niveis_soros restarts with the base and resets the
  // state to 0.
  if (nivel_soros == 0) return {SorosRow::base, base, 0, 0.0};
  if (nivel_soros > niveis_soros) return {SorosRow::restart, base, 0, 0.0};
  if (nivel_soros >= 1 && valor_soros > 0) {
    return {SorosRow::compounding, base + valor_soros, nivel_soros, valor_soros};
  }
  // A level of 1 or more with no accumulated profit keeps its state and places only the base.
  return {SorosRow::other, base, nivel_soros, valor_soros};
}

double default_minimum_stake(std::string_view currency_code) {
  static constexpr std::array<std::string_view, 10> kStrong{"AUD", "CAD", "CHF", "EUR", "GBP",
                                                            "HKD", "JPY", "NZD", "SGD", "USD"};
  std::string code(currency_code);
  // Upper-casing first makes "eur" and "EUR" match the same entry.
  for (auto& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return std::find(kStrong.begin(), kStrong.end(), code) != kStrong.end() ? 1.0 : 2.0;
}

MasanielloScale masaniello_cycle_scale(double base, double raw, std::optional<double> smallest, double minimum) {
  // A NaN also fails these tests, so a base or raw stake that is not positive leaves the plan
  // unscaled.
  if (!(base > 0.0) || !(raw > 0.0)) return {1.0};
  const double desired = std::min(1.0, base / raw);
  if (smallest && *smallest > 0.0) {
    const double broker_scale = minimum / *smallest;
    if (broker_scale > 1.0) return {std::nullopt};
    // Base 5 and raw 10 give desired 0.5; smallest 3 with minimum 2 gives 0.667, and the larger
    // wins. Smallest 1.5 would need 1.33, which is above 1, so the answer is none.
    return {std::min(1.0, std::max(broker_scale, desired))};
  }
  return {desired};
}

}  // namespace tarvelo
