#pragma once
// What some channels look up outside the message layer: the asset table and
// the expiry of binary options.
#include <cstdint>
#include <string_view>
#include <utility>

namespace tarvelo::broker {

// The active id of an asset name in the current asset table; fails with an
// error when the table lacks the name.
int64_t channel_active_id(std::string_view asset_name);

// (expiry in whole epoch seconds, candidate index) for a time stamp and an
// expiry length in minutes.
std::pair<int64_t, int> channel_expiration_time(int64_t timestamp, int64_t minutes);

// The digital expiry: the next local minute mark divisible by `minutes` from
// the server clock, one period later when fewer than 10 s remain.
int64_t get_digital_expiration_time(int64_t minutes);

}  // namespace tarvelo::broker
