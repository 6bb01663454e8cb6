/*
 * Turns the loose argument values of a request into the exact wire types its body fields need, and
 * throws ChannelError on anything that does not fit, so that a bad argument stops the request
 * before any frame is written. Each converter checks the JSON type in a fixed order, and the order
 * matters where nlohmann types overlap (unsigned is also integer, float is also number).
 * selected_balance_id reads the shared connection state instead of an argument.
 */
#include "broker_client/ws/chanels/convert.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "broker_client/global_value.hpp"
#include "foundation/number_format.hpp"

namespace tarvelo::broker {
namespace {

// Strips whitespace from both ends; an all-blank text becomes empty, which the callers then
// reject.
std::string trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string kind(const Json& v) { return v.type_name(); }

}  // namespace

int64_t to_integer(const Json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      throw ChannelError("integer out of range");
    // Both checks are needed because nlohmann reports an unsigned as an integer too; anything
    // above INT64_MAX would wrap on the get.
    return value.get<int64_t>();
  }
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_float()) {
    double d = value.get<double>();
    // The bound keeps the cast below the int64 limit of about 9.22e18; smaller values are cut
    // toward zero, so 3.7 gives 3 and -3.7 gives -3.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) throw ChannelError("cannot convert a non-finite or huge number to an integer");
    return static_cast<int64_t>(std::trunc(d));
  }
  if (value.is_string()) {
    std::string t = trimmed(value.get<std::string>());
    size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    // A lone sign or an empty text has no digits and fails here; for example " -42 " trims to
    // "-42", passes the digit scan and parses to -42.
    if (i == t.size()) throw ChannelError("text is not a whole number");
    for (size_t j = i; j < t.size(); ++j)
      if (!std::isdigit(static_cast<unsigned char>(t[j]))) throw ChannelError("text is not a whole number");
    errno = 0;
    long long v = std::strtoll(t.c_str(), nullptr, 10);
    if (errno == ERANGE) throw ChannelError("integer out of range");
    return v;
  }
  throw ChannelError("cannot convert " + kind(value) + " to an integer");
}

double to_floating(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_string()) {
    std::string t = trimmed(value.get<std::string>());
    // strtod would also read hexadecimal texts, so any x or X is refused up front.
    if (t.empty() || t.find_first_of("xX") != std::string::npos) throw ChannelError("text is not a number");
    char* end = nullptr;
    double d = std::strtod(t.c_str(), &end);
    // The whole text must be used up, so "2.5abc" fails while "1e3" gives 1000.
    if (end != t.c_str() + t.size()) throw ChannelError("text is not a number");
    return d;
  }
  throw ChannelError("cannot convert " + kind(value) + " to a number");
}

std::string to_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // The unsigned case comes first because is_number_integer is also true for unsigned values, and
  // reading a large one as int64 would wrap.
  if (value.is_number_unsigned()) return std::to_string(value.get<uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<int64_t>());
  if (value.is_number_float()) return shortest_double(value.get<double>());
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  throw ChannelError("cannot convert " + kind(value) + " to a text");
}

bool to_truth(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  // Floats are tested before the generic number case so that 0.5 counts as true instead of being
  // cut to 0.
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_number()) return value.get<int64_t>() != 0;
  if (value.is_string()) return !value.get<std::string>().empty();
  // Only arrays and objects reach this line; they are false exactly when empty.
  return !value.empty();
}

std::string to_lower_text(const Json& value) {
  if (!value.is_string()) throw ChannelError("expected a text, got " + kind(value));
  std::string s = value.get<std::string>();
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int64_t selected_balance_id() {
  auto id = global_value().balance_id.get();
  // An empty optional means no balance has been selected on the connection yet.
  if (!id) throw ChannelError("no balance selected");
  return *id;
}

}  // namespace tarvelo::broker
