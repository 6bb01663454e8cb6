#pragma once
// The common base of the request channels and the request-id rules.
#include <cstdint>
#include <functional>
#include <string>

#include "broker_client/ws/chanels/convert.hpp"
#include "broker_client/ws/request_sender.hpp"

namespace tarvelo::broker {

// The digits after the decimal point of the local clock written in its
// shortest round-trip form (1700000000.0123 gives "0123", a whole second "0").
std::string clock_digits_text();
// The same digits read as an integer: leading zeros are lost (123). Neither
// unique nor increasing; the broker only echoes it.
int64_t clock_digit_id();

// The same ids moved on past any id under which a request still waits, so
// that a late reply to an earlier request is never taken for this one.
int64_t free_clock_digit_id();
std::string free_clock_digits_text();
// A random id in [low, high] (decimal text) under which no request waits.
std::string free_random_request_id(int64_t low, int64_t high);

// A uniform random integer in [low, high].
int64_t random_request_number(int64_t low, int64_t high);
// Test seam: replaces the random source (nullptr restores the default).
void set_random_source(std::function<int64_t(int64_t, int64_t)> source);

class Base {
 public:
  explicit Base(RequestSender& api) : api(api) {}

  // Replaces an id equal to the empty text by the clock-digit id (moved on
  // past ids that still wait); any other value, null included, goes out unchanged.
  void send_websocket_request(const std::string& name, const Json& msg, const Json& request_id = "",
                              bool no_force_send = true) const;

  RequestSender& api;  // not owned; outlives the channel
};

}  // namespace tarvelo::broker
