/*
 * Produces the shortest round-trip text of a double. It takes the scientific output of
 * std::to_chars, splits it into sign, bare digits and exponent, and lays the digits out again in
 * fixed or scientific form.
 */
#include "foundation/number_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tarvelo {

std::string shortest_double(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  // Shortest round-trip digits in scientific form: d[.ddd]e±XX
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool negative = !sci.empty() && sci[0] == '-';
  if (negative) sci.erase(0, 1);
  auto epos = sci.find('e');
  std::string mantissa = sci.substr(0, epos);
  // The exponent follows the 'e', with its sign, e.g. "e-05" gives -5.
  int exponent = std::atoi(sci.c_str() + epos + 1);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits.push_back(c);

  std::string out = negative ? "-" : "";
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out += "0.";
      // For 1.5e-3, digits are "15" and the exponent is -3, giving "0." + "00" + "15" = "0.0015".
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      size_t int_len = static_cast<size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        // For 1.2e3, digits are "12" and int_len is 4, giving "1200.0"; a whole value always gets
        // ".0".
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    }
  } else {
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    int a = std::abs(exponent);
    // Exponents below 10 are padded to two digits, so 1e-5 becomes "1e-05" and 1e16 becomes
    // "1e+16".
    if (a < 10) out += '0';
    out += std::to_string(a);
  }
  return out;
}

}  // namespace tarvelo
