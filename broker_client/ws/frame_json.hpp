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
// The text of {"name": name, "msg": msg, "request_id": request_id}, written
// straight from its parts (the message is not copied into an envelope).
std::string dump_envelope(const std::string& name, const nlohmann::ordered_json& msg,
                          const nlohmann::ordered_json& request_id);

}  // namespace tarvelo::broker
