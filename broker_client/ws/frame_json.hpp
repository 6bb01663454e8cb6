#pragma once
// The one fixed text form of outgoing frames: ", " and ": " separators, no line
// breaks, every non-ASCII character as \uXXXX (surrogate pairs above U+FFFF),
// integers in decimal, floats in the shortest round-trip form with a fraction
// (2.0), object members in insertion order.
#include <string>

#include <nlohmann/json.hpp>

namespace tarvelo::broker {

std::string dump_frame(const nlohmann::ordered_json& value);
std::string dump_frame(const nlohmann::json& value);

}  // namespace tarvelo::broker
