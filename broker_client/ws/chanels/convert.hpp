#pragma once
// The argument conversions of the request channels. Callers hand over loose
// values (numbers, number texts, booleans); each body field turns them into the
// wire type it needs, or fails before anything is written.
#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace tarvelo::broker {

using Json = nlohmann::ordered_json;

// A request that cannot be built: a failed conversion, a missing argument, a
// choice outside its list, no selected balance. Nothing was written.
class ChannelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whole number: integers as they are, floats cut toward zero, texts of a whole
// number (blanks around and a sign allowed), booleans as 0 and 1.
int64_t to_integer(const Json& value);
// Floating number: numbers, number texts (as "2.5", "1e3"), booleans.
double to_floating(const Json& value);
// Text: texts as they are, integers in decimal, floats in the shortest form
// with a fraction (2.0), booleans "True"/"False", null "None".
std::string to_text(const Json& value);
// Truth: null, false, 0, "" and empty containers are false.
bool to_truth(const Json& value);
// Lower-case text; only texts convert.
std::string to_lower_text(const Json& value);

// The selected balance id of the connection state, as sent in
// "user_balance_id"; fails while no balance is selected.
int64_t selected_balance_id();

}  // namespace tarvelo::broker
