#include "broker_client/expiration.hpp"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "foundation/clock.hpp"

namespace tarvelo::broker {

namespace {

constexpr int kMinuteCandidates = 5;

// Marks are stepped on the wall clock, not on epoch seconds: a naive calendar
// step (through UTC arithmetic, which has no zone rules) then converted back
// through the local zone.
std::tm add_minutes(std::tm dt, int minutes) {
  dt.tm_isdst = 0;
  std::time_t naive = timegm(&dt) + static_cast<std::time_t>(minutes) * 60;
  std::tm out{};
  gmtime_r(&naive, &out);
  return out;
}

int64_t mark_epoch(const std::tm& dt) { return static_cast<int64_t>(date_to_timestamp(dt)); }

std::vector<int64_t> candidates(double timestamp, int quarter_count) {
  // Guards the conversions to time_t below.
  if (!std::isfinite(timestamp) || std::fabs(timestamp) > 1e15) {
    throw std::invalid_argument("expiry: timestamp out of range");
  }
  const Clock& clk = clock();
  std::tm start = clk.local_time(static_cast<std::time_t>(std::floor(timestamp)));
  start.tm_sec = 0;

  std::vector<int64_t> out;
  out.reserve(static_cast<std::size_t>(kMinuteCandidates + quarter_count));

  // Exactly 30 s left is not enough for the first mark.
  std::tm next = add_minutes(start, 1);
  const int first_offset = static_cast<double>(mark_epoch(next)) - timestamp > 30 ? 1 : 2;
  for (int i = 0; i < kMinuteCandidates; ++i) {
    out.push_back(mark_epoch(add_minutes(start, first_offset + i)));
  }

  // Quarter-hour marks more than 300 s ahead, from the start minute on.
  const auto whole_ts = static_cast<int64_t>(std::floor(timestamp));
  int taken = 0;
  for (std::tm mark = start; taken < quarter_count; mark = add_minutes(mark, 1)) {
    if (mark.tm_min % 15 != 0) continue;
    const int64_t epoch = mark_epoch(mark);
    if (epoch - whole_ts > 300) {
      out.push_back(epoch);
      ++taken;
    }
  }
  return out;
}

int64_t local_now() { return static_cast<int64_t>(std::floor(clock().now())); }

}  // namespace

double date_to_timestamp(const std::tm& dt) {
  std::tm local = dt;
  local.tm_isdst = -1;
  return static_cast<double>(clock().make_local(local));
}

std::pair<int64_t, int> get_expiration_time(double timestamp, int duration) {
  const std::vector<int64_t> list = candidates(timestamp, 50);
  const int64_t now = local_now();
  const int64_t wanted = 60 * static_cast<int64_t>(duration);
  int best = 0;
  int64_t best_distance = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const int64_t distance = std::llabs((list[i] - now) - wanted);
    // Strictly smaller only: among equal distances the lowest index stays.
    if (i == 0 || distance < best_distance) {
      best = static_cast<int>(i);
      best_distance = distance;
    }
  }
  return {list[static_cast<std::size_t>(best)], best};
}

std::vector<std::pair<int, int64_t>> get_remaning_time(double timestamp) {
  const std::vector<int64_t> list = candidates(timestamp, 11);
  const int64_t now = local_now();
  std::vector<std::pair<int, int64_t>> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const int index = static_cast<int>(i);
    const int label = index < kMinuteCandidates ? index + 1 : 15 * (index - 4);
    out.emplace_back(label, list[i] - now);
  }
  return out;
}

}  // namespace tarvelo::broker
