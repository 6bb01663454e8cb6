#pragma once
// Small text rules every topic of the bot uses.
#include <string>
#include <string_view>

namespace tarvelo {

// Seconds as "30" or "2.5".
std::string seconds_text(double seconds);

std::string lower_ascii(std::string_view s);
std::string upper_ascii(std::string_view s);

}  // namespace tarvelo
