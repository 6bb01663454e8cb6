#pragma once
// The named values of an analysis request: the analysis settings under their
// configuration-key names, `timeframe`, and the bot object `bot_instance`.
// A name the request lacks reads as the caller's default.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tarvelo {

// The bot object as the analysis sees it; defined with the strategy context.
class StrategyBot;

using SettingValue = std::variant<bool, std::int64_t, double, std::string, std::shared_ptr<StrategyBot>>;

// A value of the wrong kind for the read asked of it (a text read as a number).
class SettingTypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class NamedSettings {
 public:
  using Map = std::map<std::string, SettingValue, std::less<>>;

  NamedSettings() = default;
  NamedSettings(std::initializer_list<std::pair<const std::string, SettingValue>> values) : values_(values) {}

  void set(std::string name, SettingValue value) { values_.insert_or_assign(std::move(name), std::move(value)); }
  bool contains(std::string_view name) const { return values_.find(name) != values_.end(); }
  const SettingValue* find(std::string_view name) const;

  // Typed reads. Whole numbers read as reals; a real with no fraction reads as a
  // whole number; a boolean reads as 0 or 1. Any other mismatch throws.
  std::int64_t get_int(std::string_view name, std::int64_t fallback) const;
  double get_double(std::string_view name, double fallback) const;
  bool get_bool(std::string_view name, bool fallback) const;
  std::string get_string(std::string_view name, std::string_view fallback) const;
  // The bot object, or null when the request carries none.
  std::shared_ptr<StrategyBot> get_bot(std::string_view name = "bot_instance") const;

  const Map& values() const { return values_; }
  std::size_t size() const { return values_.size(); }

 private:
  Map values_;
};

}  // namespace tarvelo
