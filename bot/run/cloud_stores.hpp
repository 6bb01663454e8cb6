#pragma once
// The cloud stores of the records library behind the bot's cloud ports.
#include "bot/core/cloud_ports.hpp"

namespace tarvelo {

// Factories over the cloud database: the robot's configuration, its session
// row and its operation rows. The connection setting is the stores' own
// (TARVELO_DB_URL, .env, DB_* variables, section CLOUD).
CloudFactories database_cloud_factories();

// A stored result text as the bot replays it: "WIN" a win (+1), "LOSS" a loss
// (-1); anything else (a draw, an unknown result) is 0, which a replay skips.
double resumed_result_value(std::string_view text);

}  // namespace tarvelo
