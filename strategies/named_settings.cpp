/*
 * Typed reads over a name-to-variant map. Each getter looks the name up through find, returns the
 * caller's fallback when it is absent, and converts between the kinds it accepts. Any other stored
 * kind throws SettingTypeError through wrong_kind.
 */
#include "strategies/named_settings.hpp"

#include <cmath>

#include <fmt/format.h>

namespace tarvelo {
namespace {

// Marked noreturn so the getters can end on this call with no return statement.
[[noreturn]] void wrong_kind(std::string_view name, std::string_view wanted) {
  throw SettingTypeError(fmt::format("setting '{}' is not {}", name, wanted));
}

}  // namespace

const SettingValue* NamedSettings::find(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? nullptr : &it->second;
}

std::int64_t NamedSettings::get_int(std::string_view name, std::int64_t fallback) const {
  const SettingValue* v = find(name);
  if (!v) return fallback;
  if (auto* i = std::get_if<std::int64_t>(v)) return *i;
  if (auto* b = std::get_if<bool>(v)) return *b ? 1 : 0;
  if (auto* d = std::get_if<double>(v)) {
    // The value must be finite, integral and below 9e18 in magnitude, which is inside the int64
    // range, so the cast is defined. For example 3.0 reads as 3 and 3.5 throws.
    if (std::isfinite(*d) && std::trunc(*d) == *d && std::fabs(*d) < 9.0e18) return static_cast<std::int64_t>(*d);
  }
  wrong_kind(name, "a whole number");
}

double NamedSettings::get_double(std::string_view name, double fallback) const {
  const SettingValue* v = find(name);
  if (!v) return fallback;
  if (auto* d = std::get_if<double>(v)) return *d;
  if (auto* i = std::get_if<std::int64_t>(v)) return static_cast<double>(*i);
  if (auto* b = std::get_if<bool>(v)) return *b ? 1.0 : 0.0;
  wrong_kind(name, "a number");
}

bool NamedSettings::get_bool(std::string_view name, bool fallback) const {
  const SettingValue* v = find(name);
  if (!v) return fallback;
  if (auto* b = std::get_if<bool>(v)) return *b;
  // Any non-zero whole number reads as true. A real is rejected.
  if (auto* i = std::get_if<std::int64_t>(v)) return *i != 0;
  wrong_kind(name, "a switch");
}

std::string NamedSettings::get_string(std::string_view name, std::string_view fallback) const {
  const SettingValue* v = find(name);
  if (!v) return std::string(fallback);
  if (auto* s = std::get_if<std::string>(v)) return *s;
  wrong_kind(name, "a text");
}

std::shared_ptr<StrategyBot> NamedSettings::get_bot(std::string_view name) const {
  const SettingValue* v = find(name);
  // An absent name gives null, while a stored value of another kind throws.
  if (!v) return nullptr;
  if (auto* b = std::get_if<std::shared_ptr<StrategyBot>>(v)) return *b;
  wrong_kind(name, "the bot object");
}

}  // namespace tarvelo
