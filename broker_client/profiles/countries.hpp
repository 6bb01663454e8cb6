#pragma once
// The country table `ID`: country name -> the platform's country id, as the
// leaderboard request carries it. Constant, one for the whole process.
#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvelo::broker {

struct CountryEntry {
  std::string_view name;  // "Worldwide" or a two-letter upper-case code
  int id;
};

// In table order; ids rise strictly.
extern const std::array<CountryEntry, 190> ID;

// A country name the table does not hold.
class UnknownCountry : public std::out_of_range {
 public:
  explicit UnknownCountry(std::string_view name);
};

// The id of the exactly matching name (case included); UnknownCountry if none.
int country_id(std::string_view name);

}  // namespace tarvelo::broker
