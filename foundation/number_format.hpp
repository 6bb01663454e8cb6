#pragma once
#include <string>

namespace tarvelo {

// The shortest decimal text that reads back as the same double, always with a
// fraction or an exponent: 2.0, 12.5, 0.0001, 1e-05, 1e+16, inf, nan.
// Fixed notation for exponents -4..15, scientific ("1.5e+20") outside.
std::string shortest_double(double value);

}  // namespace tarvelo
