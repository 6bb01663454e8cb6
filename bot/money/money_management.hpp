#pragma once
// Money management of the trading engine: what the martingale, Soros and
// Masaniello managements read of the run's trading parameters, and the pure
// stake rules they follow, kept apart so that tests check them directly.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarvelo {

// The one-line money-management summary of the current parameters.
std::string money_management_text(bool has_masaniello_plan);

// The answer of a money management: nothing, a flag or an amount.
using ManagementAnswer = std::variant<std::monostate, bool, double>;

// "put" for "call" and "call" for anything else (directions are lower case).
std::string opposite_direction(std::string_view direction);

// A stake that may go to the broker: a finite amount above zero.
bool is_placeable_stake(double stake);

// The martingale stake of a level: base x factor^level (not rounded).
double martingale_factor_stake(double base, double factor, int level);

// The stake whose win recovers `accumulated` (a loss, so negative) at the
// payout `factor` (1 + payout fraction): |accumulated| / (factor - 1),
// rounded to cents. None when the factor is not above 1 or the answer is not
// a placeable stake.
std::optional<double> recovery_stake(double accumulated, double factor);

// A payout read from the broker as the multiplication factor 1 + fraction:
// a value of 1.0 or more is a percentage, a smaller positive one a fraction.
// None for a value that is not positive and finite.
struct PayoutFactor {
  double percentage;
  double factor;
};
std::optional<PayoutFactor> payout_factor(double value);

// The direction of a martingale leg at `level` (0 = the signal's order) when
// the previous leg went in `previous`: inverter_gale flips at every level
// above 0, gale_oposto (alone) only at level 1.
std::string martingale_leg_direction(std::string_view previous, int level, bool inverter_gale, bool gale_oposto);

// The Soros plan's next stake and the state it moves to.
enum class SorosRow { base, compounding, restart, other };
struct SorosStep {
  SorosRow row;
  double stake;
  int nivel_soros;     // after the row's state change
  double valor_soros;  // after the row's state change
};
SorosStep soros_next_stake(double base, int nivel_soros, double valor_soros, int niveis_soros);

// The broker's minimum stake when the broker reports none: 1.0 for a strong
// currency (AUD, CAD, CHF, EUR, GBP, HKD, JPY, NZD, SGD, USD; any letter
// case), else 2.0.
double default_minimum_stake(std::string_view currency_code);

// The scale of a Masaniello cycle fixed at step 0.
struct MasanielloScale {
  // None: the broker minimum cannot be met (the event is refused).
  std::optional<double> scale;
};
// `base` the configured stake, `raw` the plan's first stake, `smallest` the
// smallest positive stake of the plan over every placement of its wins (none
// when the search gave no answer), `minimum` the broker's minimum stake.
MasanielloScale masaniello_cycle_scale(double base, double raw, std::optional<double> smallest, double minimum);

}  // namespace tarvelo
