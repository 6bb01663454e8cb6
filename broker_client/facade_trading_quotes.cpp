// Digital strike lists, live quotes and sale estimates.
#include <algorithm>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "broker_client/api.hpp"
#include "broker_client/broker_client.hpp"
#include "broker_client/facade_reply_ids.hpp"
#include "foundation/clock.hpp"
#include "foundation/logging.hpp"

namespace tarvelo::broker {
namespace {

// Empties a single-reply slot and forgets the request id of its last reply.
void clear_slot(BrokerAPI& api, Slot slot) { clear_reply(api, slot_info(slot).name, [&] { api.slots.reset(slot); }); }

// The result store is created once and never deleted, and every lookup in this file goes through
// this one instance.
ResultSlots& stores() {
  static auto* s = new ResultSlots();
  return *s;
}

// Quotes are keyed by asset and expiry length in seconds, so a length of 5 minutes becomes the key
// 300.
SlotPath quote_path(const std::string& asset, int minutes) { return {asset, SlotKey(minutes * 60)}; }

// The profit map of an asset and length; nothing when none arrived.
std::optional<Json> profit_map(const std::string& asset, int minutes) {
  auto map = stores().find_in(Slot::instrument_quites_generated_data, quote_path(asset, minutes));
  if (!map || !map->is_object()) return std::nullopt;
  return Json(*map);
}

// "%.6f" of the strike value (price times 1,000,000, a number or a number text).
std::string strike_text(const Json& value) {
  // Any other JSON type is rejected before conversion. For example, 1234500 or "1234500" both give
  // "1.234500", so keys made from the same value always match.
  if (!value.is_number() && !value.is_string()) throw FacadeError("strike value is not a number");
  return fmt::format("{:.6f}", to_floating(value) * 0.000001);
}

}  // namespace

// Sends one request and waits up to reply_bound for the reply carrying its request id. Returns the
// raw frame and a map from strike text to the call and put instrument ids. On timeout it returns
// {null, null}, and {frame, null} when a strike lacks an expected member.
std::pair<Json, Json> BrokerClient::get_strike_list(const std::string& ACTIVES, int duration) {
  refuse_on_websocket_thread("get_strike_list");
  auto api = transport();
  // The per-name lock keeps another caller's clear, send and reply matching from interleaving with
  // this one.
  std::lock_guard lock(request_lock("strike_list"));
  // Clearing before sending stops a reply left from an earlier request from being taken as this
  // one's.
  clear_slot(*api, Slot::strike_list);
  Json request_id = send_request(*api, "get_strike_list", {ACTIVES, duration});
  std::optional<SlotValue> reply;
  const double bound = facade_timing().reply_bound;
  // The predicate stores the matched reply as it tests, so reply holds a value exactly when the
  // wait succeeds.
  if (!wait_until(bound, [&] { return (reply = reply_for(*api, Slot::strike_list, request_id)).has_value(); })) {
    log_late("get_strike_list", bound);
    return {nullptr, nullptr};
  }
  Json frame(*reply);
  Json strikes = Json::object();
  try {
    // at() throws on any missing member, which the catch turns into the frame-only result.
    for (const auto& s : frame.at("msg").at("strike")) {
      Json sides = Json::object();
      sides["call"] = s.at("call").at("id");
      sides["put"] = s.at("put").at("id");
      strikes[strike_text(s.at("value"))] = std::move(sides);
    }
  } catch (const std::exception&) {
    log::root().error("**error** get_strike_list read problem...");
    return {frame, nullptr};
  }
  return {frame, strikes};
}

void BrokerClient::subscribe_strike_list(const std::string& ACTIVE, int expiration_period) {
  // Only sends the request; the generated quotes arrive later in the store that profit_map and
  // get_instrument_quites_generated_data read.
  send_request(*transport(), "subscribe_instrument_quites_generated", {ACTIVE, expiration_period});
}

void BrokerClient::unsubscribe_strike_list(const std::string& ACTIVE, int expiration_period) {
  auto api = transport();
  // The stored quotes of the asset are dropped before unsubscribing. When nothing was stored it
  // throws without sending.
  if (!stores().erase_in(Slot::instrument_quites_generated_data, {ACTIVE}))
    throw FacadeError("no quotes of " + ACTIVE + " to unsubscribe from");
  send_request(*api, "unsubscribe_instrument_quites_generated", {ACTIVE, expiration_period});
}

// Polls the store instead of sending a request, so a subscription must already be feeding raw
// frames for this asset and length.
Json BrokerClient::get_instrument_quites_generated_data(const std::string& ACTIVE, int duration) {
  refuse_on_websocket_thread("get_instrument_quites_generated_data");
  std::optional<SlotValue> frame;
  const double bound = facade_timing().reply_bound;
  if (!wait_until(bound, [&] {
        frame = stores().find_in(Slot::instrument_quotes_generated_raw_data, quote_path(ACTIVE, duration));
        // An empty object counts as not yet arrived.
        return frame && frame->is_object() && !frame->empty();
      })) {
    log_late("get_instrument_quites_generated_data", bound);
    return nullptr;  // a frame is never null
  }
  return Json(*frame);
}

Json BrokerClient::get_realtime_strike_list(const std::string& ACTIVES, int duration) {
  refuse_on_websocket_thread("get_realtime_strike_list");
  const double bound = facade_timing().reply_bound;
  // The retry loop measures against this same start, so time spent in the first wait counts toward
  // its bound.
  const double start = tarvelo::clock().monotonic();
  if (!wait_until(bound, [&] {
        auto map = profit_map(ACTIVES, duration);
        return map && !map->empty();
      })) {
    log_late("get_realtime_strike_list", bound);
    return nullptr;
  }
  auto stamp = stores().find_in(Slot::instrument_quites_generated_timestamp, quote_path(ACTIVES, duration));
  std::optional<long long> timestamp;
  // Left unset when the stamp is missing or not a number.
  if (stamp && stamp->is_number()) timestamp = to_integer(*stamp);

  for (;;) {
    Json strikes;
    {
      // One lock covers the cache check, any refetch and the copy, so two callers never fetch and
      // overwrite the cache at once.
      std::lock_guard lock(quotes_mutex_);
      Json& cached = get_realtime_strike_list_temp_data;
      bool empty = cached.is_object() && cached.empty();
      // The list is refetched when the cache is an empty object or the stamp moved. For example, a
      // remembered expiration of 120 and a stamp of 180 cause a refetch.
      if (empty || timestamp != get_realtime_strike_list_temp_expiration) {
        auto [reply, map] = get_strike_list(ACTIVES, duration);
        if (reply.is_null() || !reply.contains("msg") || !reply["msg"].is_object() ||
            !reply["msg"].contains("expiration"))
          throw FacadeError("no strike list with an expiration for " + ACTIVES);
        // A strike map that failed to read is cached as null and rejected just below.
        get_realtime_strike_list_temp_expiration = to_integer(reply["msg"]["expiration"]);
        cached = map;
      }
      if (cached.is_null()) throw FacadeError("unreadable strike list for " + ACTIVES);
      strikes = cached;
    }
    // Profits are read outside the lock and fresh on every pass, so a later pass can complete
    // strikes that an earlier pass lacked.
    Json profits = profit_map(ACTIVES, duration).value_or(Json::object());
    Json result = Json::object();
    for (auto it = strikes.begin(); it != strikes.end(); ++it) {
      Json sides = Json::object();
      bool complete = true;
      for (const char* side : {"call", "put"}) {
        const Json& id = it.value().at(side);
        // A strike is dropped when either side's id is not text or has no profit yet. For example,
        // a strike with a priced call but an unpriced put is left out.
        if (!id.is_string() || !profits.contains(id.get<std::string>())) {
          complete = false;
          break;
        }
        sides[side] = Json{{"profit", profits[id.get<std::string>()]}, {"id", id}};
      }
      if (complete) result[it.key()] = std::move(sides);
    }
    // Retries after a poll sleep until at least one strike is complete or reply_bound has passed
    // since start.
    if (!result.empty()) return result;
    if (tarvelo::clock().monotonic() - start >= bound) {
      log_late("get_realtime_strike_list", bound);
      return nullptr;
    }
    tarvelo::clock().sleep_for(facade_timing().poll);
  }
}

// Returns the value of the first key, in the map's iteration order, that contains "SPT". When
// there is no map or no such key it returns the JSON boolean false, not null.
Json BrokerClient::get_digital_current_profit(const std::string& ACTIVE, int duration) {
  auto map = profit_map(ACTIVE, duration);
  if (!map) return false;
  for (auto it = map->begin(); it != map->end(); ++it)
    if (it.key().find("SPT") != std::string::npos) return it.value();
  return false;
}

// Estimates a sale from the position's changed record. It reads the strike, its lower and upper
// neighbours and their ids, then takes the neighbours' bids from the generated quote frame. It
// values the position at its strike, converts by count and currency rate, and subtracts the larger
// of the buy and sell amounts. Returns nothing on either timeout.
std::optional<double> BrokerClient::get_digital_spot_profit_after_sale(long long position_id) {
  refuse_on_websocket_thread("get_digital_spot_profit_after_sale");
  std::optional<SlotValue> record;
  const double bound = facade_timing().reply_bound;
  if (!wait_until(bound, [&] {
        record = stores().find_in(Slot::order_async, {SlotKey(position_id), "position-changed"});
        return record && record->is_object() && !record->empty();
      })) {
    log_late("get_digital_spot_profit_after_sale", bound);
    return std::nullopt;
  }
  const Json msg = Json(record->at("msg"));
  const std::string instrument_id = msg.at("instrument_id").get<std::string>();
  enum class Side { none, call, put } side = Side::none;
  // Put is tested first. An id matching neither only logs and leaves side none, which throws below
  // unless K equals L.
  if (instrument_id.find("MPSPT") != std::string::npos) side = Side::put;
  else if (instrument_id.find("MCSPT") != std::string::npos) side = Side::call;
  else log::root().error("get_digital_spot_profit_after_sale position error" + instrument_id);

  const Json& raw = msg.at("raw_event");
  const std::string asset = raw.at("instrument_underlying").get<std::string>();
  const double amount = std::max(to_floating(raw.at("buy_amount")), to_floating(raw.at("sell_amount")));
  // The length is the text between "PT" and the next 'M' after it, so an id containing "PT5M"
  // gives 5. Empty or non-digit text throws.
  size_t pt = instrument_id.find("PT");
  size_t m = pt == std::string::npos ? pt : instrument_id.find('M', pt + 2);
  std::string minutes_text = m == std::string::npos ? "" : instrument_id.substr(pt + 2, m - pt - 2);
  if (minutes_text.empty() || minutes_text.find_first_not_of("0123456789") != std::string::npos)
    throw FacadeError("no expiry length in the instrument id " + instrument_id);
  const int minutes = std::stoi(minutes_text);
  const double count = to_floating(raw.at("count"));
  const double rate = to_floating(raw.at("currency_rate"));
  const Json& extra = raw.at("extra_data");
  // Strike values come scaled by 1,000,000, so 1234500 becomes 1.2345.
  const double K = to_floating(raw.at("instrument_strike_value")) / 1000000.0;
  const double L = to_floating(extra.at("lower_instrument_strike")) / 1000000.0;
  const double U = to_floating(extra.at("upper_instrument_strike")) / 1000000.0;
  const Json lower_id = extra.at("lower_instrument_id");
  const Json upper_id = extra.at("upper_instrument_id");

  // Waits again, up to reply_bound, for the raw quote frame.
  Json frame = get_instrument_quites_generated_data(asset, minutes);
  if (frame.is_null()) return std::nullopt;

  // The bid of a neighbour from this frame, else the last one found for the position.
  const std::string pos = std::to_string(position_id);
  // The last bid found for each position and role persists across calls. A frame lacking that
  // neighbour, or holding a null bid, therefore falls back to the earlier bid, and to 0 when none
  // was ever seen.
  auto bid_of = [&](const Json& id, const char* role) {
    std::lock_guard lock(quotes_mutex_);
    Json& cache = get_digital_spot_profit_after_sale_data;
    if (!cache.contains(pos)) cache[pos] = Json::object();
    for (const auto& quote : frame.at("msg").at("quotes")) {
      const Json& symbols = quote.at("symbols");
      // Only the first symbol is compared, and the first matching quote ends the search even when
      // its bid is null.
      if (symbols.empty() || symbols.at(0) != id) continue;
      const Json& bid = quote.at("price").at("bid");
      if (!bid.is_null()) cache[pos][role] = to_floating(bid);
      break;
    }
    return cache[pos].contains(role) ? to_floating(cache[pos][role]) : 0.0;
  };
  const double f = bid_of(lower_id, "lower");
  const double f2 = bid_of(upper_id, "upper");

  double V = 0;
  if (K == L) {
    V = f;
  } else if (side == Side::none) {
    throw FacadeError("no side in the instrument id " + instrument_id);
  } else if (K < L || K > U) {
    if (U == L) throw FacadeError("neighbouring strikes are equal");
    const double step = std::fabs(f2 - f) / std::fabs(U - L);
    V = side == Side::call ? f2 + (U - K) * step : f2 + (K - U) * step;
  } else {
    // Between the neighbours (L < K <= U): the bid interpolated at the strike,
    // for either side.
    V = f2 + (U - K) / (U - L) * (f - f2);
  }
  if (rate == 0) throw FacadeError("currency rate of 0");
  // For example, V=50, rate 1, count 2 and amount 80 give 50/1*2-80 = 20.
  return V / rate * count - amount;
}

}  // namespace tarvelo::broker
