/*
 * Makes request ids for websocket sends, either from the fractional digits of the process clock or
 * from a random number in a range, and skips ids that `request_id_waits` reports as taken. The
 * random source can be replaced, guarded by `random_mutex`, so tests can fix the numbers.
 * `Base::send_websocket_request` forwards to `api`, putting a clock-digit id in place of an empty
 * string id.
 */
#include "broker_client/ws/chanels/base.hpp"

#include <mutex>
#include <random>

#include "broker_client/ws/pending_requests.hpp"
#include "foundation/clock.hpp"
#include "foundation/number_format.hpp"

namespace tarvelo::broker {
namespace {

std::mutex random_mutex;
// Never destroyed: a call given up on a bounded worker may still make a
// request id while static destructors run.
std::function<int64_t(int64_t, int64_t)>& random_source() {
  static auto* source = new std::function<int64_t(int64_t, int64_t)>();
  return *source;
}

}  // namespace

// Example: a clock text of "12345.678" gives "678", and "1.5e+20" gives "5". A text with no dot,
// or with nothing between the dot and the exponent, gives "0".
std::string clock_digits_text() {
  std::string t = shortest_double(tarvelo::clock().now());
  size_t dot = t.find('.');
  if (dot == std::string::npos) return "0";
  size_t end = t.find_first_of("eE", dot + 1);
  std::string digits = t.substr(dot + 1, end == std::string::npos ? std::string::npos : end - dot - 1);
  return digits.empty() ? "0" : digits;
}

// Leading zeros vanish in the number: "0078" becomes 78.
int64_t clock_digit_id() {
  std::string digits = clock_digits_text();
  // At most 17 significant digits: fits.
  int64_t v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

// Steps upward one at a time until no waiting request uses the id.
int64_t free_clock_digit_id() {
  int64_t id = clock_digit_id();
  while (request_id_waits(std::to_string(id))) ++id;
  return id;
}

// A free text is returned unchanged, leading zeros included ("0078"). A taken one moves to the
// next free number ("79").
std::string free_clock_digits_text() {
  std::string text = clock_digits_text();
  if (!request_id_waits(text)) return text;
  int64_t id = std::stoll(text);
  while (request_id_waits(std::to_string(++id))) {
  }
  return std::to_string(id);
}

std::string free_random_request_id(int64_t low, int64_t high) {
  std::string id = std::to_string(random_request_number(low, high));
  // Few ids ever wait at once; the send refuses the rare one still taken.
  for (int i = 0; i < 1000 && request_id_waits(id); ++i) id = std::to_string(random_request_number(low, high));
  return id;
}

// Bounds are inclusive for the default engine: a 64-bit Mersenne Twister seeded once from
// `random_device`. A set test source takes priority over it.
int64_t random_request_number(int64_t low, int64_t high) {
  std::lock_guard lock(random_mutex);
  if (auto& source = random_source()) return source(low, high);
  static std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(low, high)(engine);
}

// Passing an empty function restores the default engine.
void set_random_source(std::function<int64_t(int64_t, int64_t)> source) {
  std::lock_guard lock(random_mutex);
  random_source() = std::move(source);
}

void Base::send_websocket_request(const std::string& name, const Json& msg, const Json& request_id,
                                  bool no_force_send) const {
  // Only an empty string id is replaced. A null, numeric or non-empty id goes through unchanged.
  if (request_id.is_string() && request_id.get_ref<const std::string&>().empty()) {
    api.send_websocket_request(name, msg, Json(free_clock_digit_id()), no_force_send);
  } else {
    api.send_websocket_request(name, msg, request_id, no_force_send);
  }
}

}  // namespace tarvelo::broker
