/*
 * Implements the Profile fields that do more than copy JSON: setting the currency can raise the
 * minimum stake, and the time zone is stored as whole hours.
 */
#include "broker_client/ws/objects/profile.hpp"

#include <cctype>
#include <cmath>
#include <string>

namespace tarvelo::broker {

void Profile::currency(Json code) {
  bool brl = false;
  if (code.is_string()) {
    std::string upper = code.get<std::string>();
    // Uppercases each byte through unsigned char, so "brl" and "Brl" also match.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    brl = upper == "BRL";
  }
  std::lock_guard lock(mutex_);
  currency_ = std::move(code);
  if (brl) minimum_amount_ = 2;
}

double Profile::minimum_amount() const {
  std::lock_guard lock(mutex_);
  return minimum_amount_;
}

int Profile::time_zone() const {
  std::lock_guard lock(mutex_);
  return time_zone_;
}

void Profile::time_zone(double minutes) {
  std::lock_guard lock(mutex_);
  // Divides minutes by 60 and truncates: 150 gives 2.5, which is stored as 2.
  time_zone_ = static_cast<int>(std::trunc(minutes / 60.0));
}

}  // namespace tarvelo::broker
