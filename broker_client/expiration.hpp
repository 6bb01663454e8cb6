#pragma once
// Expiry times of binary/turbo options: minute marks and quarter-hour marks on
// the local wall clock, chosen against the local clock (through the clock seam).
#include <cstdint>
#include <ctime>
#include <utility>
#include <vector>

namespace tarvelo::broker {

// Epoch seconds of a local date and time (no zone) through the local time zone.
double date_to_timestamp(const std::tm& dt);

// The candidate nearest `duration` minutes from now: (expiry in epoch seconds,
// index 0..54). Indexes 0..4 are minute (turbo) candidates, 5.. quarter-hour
// (binary) ones. `timestamp` is the broker's server clock.
std::pair<int64_t, int> get_expiration_time(double timestamp, int duration);

// The 16 candidates of `timestamp` as (label in minutes, seconds left by the
// local clock): labels 1..5, then 15, 30, ..., 165.
std::vector<std::pair<int, int64_t>> get_remaning_time(double timestamp);

}  // namespace tarvelo::broker
