// Digital orders and their results.
#include <cmath>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "broker_client/api.hpp"
#include "broker_client/broker_client.hpp"
#include "broker_client/facade_reply_ids.hpp"
#include "broker_client/connect.hpp"
#include "broker_client/expiration.hpp"
#include "broker_client/ws/chanels/base.hpp"
#include "broker_client/ws/chanels/channel.hpp"
#include "broker_client/ws/objects/websocket_objects.hpp"
#include "broker_client/ws/pending_requests.hpp"
#include "foundation/clock.hpp"
#include "foundation/logging.hpp"

namespace tarvelo::broker {
namespace {

// Empties a single-reply slot and forgets the request id of its last reply.
void clear_slot(BrokerAPI& api, Slot slot) { clear_reply(api, slot_info(slot).name, [&] { api.slots.reset(slot); }); }

// Allocated on first use and never destroyed, so later calls during shutdown still find it.
ResultSlots& stores() {
  static auto* s = new ResultSlots();
  return *s;
}

// The order's last "position-changed" frame; an empty entry counts as absent.
std::optional<Json> position_changed_of(long long order_id) {
  // Keyed by order id and event name, and holds the last frame of that event for the order.
  auto frame = stores().find_in(Slot::order_async, {SlotKey(order_id), "position-changed"});
  // A non-object or empty frame counts as absent, so waiting callers keep polling.
  if (!frame || !frame->is_object() || frame->empty()) return std::nullopt;
  return Json(*frame);
}

// Waits, bounded, for the order's "position-changed" frame.
std::optional<Json> await_position_changed(long long order_id, std::string_view operation) {
  std::optional<Json> frame;
  const double bound = facade_timing().reply_bound;
  if (!BrokerClient::wait_until(bound, [&] { return (frame = position_changed_of(order_id)).has_value(); })) {
    BrokerClient::log_late(operation, bound);
    return std::nullopt;
  }
  return frame;
}

// Writes through the transport after removing what an earlier request left in
// the placement store under the same request id, so that only the answer to
// this request can fill the entry.
class ClearingSender : public RequestSender {
 public:
  ClearingSender(BrokerAPI& api, OrderTicket& ticket) : api_(api), ticket_(ticket) {}
  void send_websocket_request(const std::string& name, const nlohmann::ordered_json& msg,
                              const nlohmann::ordered_json& drawn, bool no_force_send) override {
    // An order given up at its bound may still be answered under its id:
    // this one never takes it.
    nlohmann::ordered_json request_id = drawn;
    // True while an order given up at its bound still waits under this request id.
    auto held = [&] {
      return BrokerClient::request_id_held(OrderKind::digital, SlotKey::of(nlohmann::json(request_id)).text);
    };
    // Only string ids are redrawn, up to 1000 times, from 0 to 100000. If every draw is held, the
    // last one drawn is used.
    for (int i = 0; i < 1000 && request_id.is_string() && held(); ++i) request_id = free_random_request_id(0, 100000);
    const SlotKey key = SlotKey::of(nlohmann::json(request_id));
    // Erased under the final id before sending, so only the answer to this request can fill the
    // entry place_digital waits on.
    stores().erase_in(Slot::digital_option_placed_id, {key});
    (void)no_force_send;
    // The id actually sent goes into the ticket, and place_digital reads it back after the call to
    // find the entry.
    ticket_.request_id = key.text;
    witness_ticket(ticket_);
    api_.send_waiting_request(name, msg, request_id);  // its id stays taken until its answer came
  }

 private:
  BrokerAPI& api_;
  OrderTicket& ticket_;
};

std::tm utc_of(int64_t epoch) {
  std::time_t t = static_cast<std::time_t>(epoch);
  std::tm out{};
  gmtime_r(&t, &out);
  return out;
}

// The expiry instant of a digital option of `minutes` for the server time `t`.
int64_t digital_expiry(int64_t t, int minutes) {
  // Anything under one minute is rejected before any instrument id is built.
  if (minutes < 1) throw FacadeError("digital expiry must be at least one minute");
  // One-minute expiries use the same expiration rule as binary orders.
  if (minutes == 1) return get_expiration_time(static_cast<double>(t), 1).first;
  // Stepped on the local calendar (naive wall time), seconds of t kept.
  std::tm local = tarvelo::clock().local_time(static_cast<std::time_t>(t));
  local.tm_isdst = 0;
  const std::time_t naive_t = timegm(&local);
  std::time_t naive = naive_t + 90;
  std::tm cand{};
  for (;;) {
    gmtime_r(&naive, &cand);
    if (cand.tm_min % minutes == 0 && naive - naive_t > 30) break;
    naive += 60;
  }
  return static_cast<int64_t>(date_to_timestamp(cand));
}

// "YYYYMMDDHHMM" of the instant in UTC.
std::string utc_minute_text(int64_t epoch) {
  std::tm u = utc_of(epoch);
  // Twelve digits: a four-digit year, then two each for month, day, hour and minute of the UTC
  // time.
  return fmt::format("{:04}{:02}{:02}{:02}{:02}", u.tm_year + 1900, u.tm_mon + 1, u.tm_mday, u.tm_hour, u.tm_min);
}

// Case-insensitive. Anything but put or call yields nothing, and the callers then return not_sent
// without sending.
std::optional<char> side_letter(const std::string& action) {
  std::string a = to_lower_text(Json(action));
  if (a == "put") return 'P';
  if (a == "call") return 'C';
  return std::nullopt;
}

bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The asset is used as given, the amount as JSON text and the action lower-cased, so "CALL" and
// "call" count as the same order.
std::string order_key(const std::string& asset, double amount, const std::string& action, int minutes) {
  return fmt::format("{}|{}|{}|{}", asset, Json(amount).dump(), to_lower_text(Json(action)), minutes);
}

double number(const Json& msg, const char* key) {
  // Throws FacadeError when the field is missing or null, rather than reading it as zero.
  if (!msg.contains(key) || msg[key].is_null()) throw FacadeError(std::string("position record without ") + key);
  return to_floating(msg[key]);
}

}  // namespace

// Under the placement lock it completes the ticket, checks for a settled repeat, sends through
// ClearingSender and waits on the placement store under the id that was actually sent.
OrderAnswer BrokerClient::place_digital(const std::string& accessor, const std::vector<Json>& args,
                                        OrderTicket ticket, const std::string& key, std::string_view operation,
                                        double bound) {
  auto api = transport();
  std::lock_guard lock(request_lock("digital_option_placed_id"));
  ticket.kind = OrderKind::digital;
  ticket.instrument_type = "digital-option";
  ticket.sent_at = websocket_objects().timesync.server_timestamp();
  if (auto settled = settle_repeat(ticket, key, operation)) return *settled;
  ClearingSender sender(*api, ticket);
  (void)make_channel(sender, accessor).call(args);
  // Read after the call, because ClearingSender may have replaced the drawn id.
  const SlotKey entry_key = SlotKey::of(nlohmann::json(ticket.request_id));
  std::optional<SlotValue> entry;
  const double began = tarvelo::clock().monotonic();
  if (!wait_until(bound, [&] {
        return (entry = stores().find_in(Slot::digital_option_placed_id, {entry_key})).has_value();
      })) {
    // buy_digital after a timed-out request logs its own message. Either way the order is noted as
    // given up, so a late id is caught on a repeat.
    if (operation == "buy_digital" && last_request_outcome() == RequestOutcome::timed_out)
      log::root().error("buy_digital loss digital_option_placed_id");
    else log_gave_up(operation, bound, tarvelo::clock().monotonic() - began);
    note_given_up(ticket, key, api, operation);
    return OrderAnswer{false, std::nullopt, nullptr, OrderFate::no_answer, std::move(ticket)};
  }
  // The id may come as a number or as its text: either is an accepted order.
  if (auto id = accepted_order_id(Json(*entry), OrderKind::digital)) {
    note_placed(ticket, *id);
    return OrderAnswer{true, *id, nullptr, OrderFate::placed, std::move(ticket)};
  }
  // An entry with "code" is a refusal and is returned whole as the refusal.
  if (entry->is_object() && entry->contains("code"))
    return OrderAnswer{false, std::nullopt, Json(*entry), OrderFate::refused, std::move(ticket)};
  // Neither an id nor a refusal: the broker took something that cannot be
  // followed; its fate is unknown and it must not be placed again blindly.
  log::root().error(fmt::format("**warning** {} unreadable acknowledgement {}", operation, Json(*entry).dump()));
  return OrderAnswer{false, std::nullopt, nullptr, OrderFate::no_answer, std::move(ticket)};
}

OrderAnswer BrokerClient::buy_digital_spot_v2(const std::string& asset, double amount, const std::string& direction,
                                              int minutes) {
  refuse_on_websocket_thread("buy_digital_spot_v2");
  std::string active = asset;
  // "-op" is appended unless the name already ends in "-OTC" or "-op", so "EURUSD" becomes
  // "EURUSD-op".
  if (!ends_with(active, "-OTC") && !ends_with(active, "-op")) active += "-op";
  auto side = side_letter(direction);
  if (!side) {
    log::root().error("buy_digital_spot_v2 active error");
    return OrderAnswer{false, std::nullopt, nullptr, OrderFate::not_sent, {}};
  }
  auto t = static_cast<int64_t>(std::floor(websocket_objects().timesync.server_timestamp()));
  const int64_t expiry = digital_expiry(t, minutes);
  const std::string date = utc_minute_text(expiry);
  auto asset_id = ACTIVES().id_of(active);
  if (!asset_id) throw FacadeError("asset " + active + " is not in ACTIVES");
  // Built from the asset id, the date and the hour-minute of the expiry, "00", the minutes and the
  // side letter.
  std::string instrument_id = fmt::format("do{}A{}D{}00T{}M{}SPT", *asset_id, date.substr(0, 8), date.substr(8, 4),
                                          minutes, *side);
  auto& logger = log::get_logger("broker_client.stable_api");
  const std::string& broker = profile().canonical_name();
  // Only the log level of the instrument id depends on the profile's name.
  if (broker == "broker10") logger.debug("instrument_id: " + instrument_id);
  else if (broker == "capitalbear") logger.debug(instrument_id);
  else logger.info(instrument_id);
  OrderTicket ticket;
  ticket.asset = active;
  ticket.active_id = *asset_id;
  ticket.direction = to_lower_text(Json(direction));
  ticket.amount = amount;
  ticket.expiry = expiry;
  ticket.instrument_id = instrument_id;
  return place_digital("place_digital_option_v2", {instrument_id, *asset_id, amount}, std::move(ticket),
                       order_key(active, amount, direction, minutes), "buy_digital_spot_v2",
                       facade_timing().reply_bound);
}

OrderAnswer BrokerClient::buy_digital_spot(const std::string& active, double amount, const std::string& action,
                                           int duration) {
  refuse_on_websocket_thread("buy_digital_spot");
  auto side = side_letter(action);
  if (!side) {
    log::root().error("buy_digital_spot active error");
    return OrderAnswer{false, std::nullopt, nullptr, OrderFate::not_sent, {}};
  }
  auto t = static_cast<int64_t>(std::floor(websocket_objects().timesync.server_timestamp()));
  const int64_t expiry = digital_expiry(t, duration);
  // The v1 id uses the asset name as given and the full minute text of the expiry.
  std::string instrument_id = fmt::format("do{}{}PT{}M{}SPT", active, utc_minute_text(expiry), duration, *side);
  OrderTicket ticket;
  ticket.asset = active;
  ticket.direction = to_lower_text(Json(action));
  ticket.amount = amount;
  ticket.expiry = expiry;
  ticket.instrument_id = instrument_id;
  return place_digital("place_digital_option", {instrument_id, amount}, std::move(ticket),
                       order_key(active, amount, action, duration), "buy_digital_spot",
                       facade_timing().reply_bound);
}

OrderAnswer BrokerClient::buy_digital(double amount, const std::string& instrument_id) {
  refuse_on_websocket_thread("buy_digital");
  OrderTicket ticket;
  ticket.amount = amount;
  ticket.instrument_id = instrument_id;
  // Uses its own digital_order_v1 bound rather than the reply bound. The key is just the
  // instrument id and amount.
  return place_digital("place_digital_option", {instrument_id, amount}, std::move(ticket),
                       fmt::format("{}|{}", instrument_id, Json(amount).dump()), "buy_digital",
                       trading_timing().digital_order_v1);
}

std::map<std::string, nlohmann::json> BrokerClient::get_async_order(long long order_id) {
  // Copies each top-level field of the order's record. A non-object record gives an empty map.
  SlotValue record = stores().get_in(Slot::order_async, {SlotKey(order_id)});
  std::map<std::string, nlohmann::json> out;
  if (record.is_object())
    for (auto it = record.begin(); it != record.end(); ++it) out.emplace(it.key(), nlohmann::json(it.value()));
  return out;
}

namespace {

ResultAnswer settled_answer(const std::optional<Json>& frame) {
  // Anything but a "closed" status yields a default, unclosed answer.
  if (!frame || !frame->contains("msg") || !(*frame)["msg"].is_object()) return ResultAnswer{};
  const Json& msg = (*frame)["msg"];
  if (!msg.contains("status") || msg["status"] != "closed") return ResultAnswer{};
  ResultAnswer a;
  a.closed = true;
  // An expired position nets close_profit minus invest, so 18 and 10 give 8. Any other close takes
  // pnl_realized as it is.
  if (msg.contains("close_reason") && msg["close_reason"] == "expired")
    a.profit = number(msg, "close_profit") - number(msg, "invest");
  else
    a.profit = number(msg, "pnl_realized");
  return a;
}

}  // namespace

ResultAnswer BrokerClient::check_win_digital_v2(long long order_id) {
  refuse_on_websocket_thread("check_win_digital_v2");
  return settled_answer(await_position_changed(order_id, "check_win_digital_v2"));
}

ResultAnswer BrokerClient::digital_result(long long order_id, double bound) {
  // Unlike check_win_digital_v2, an open position keeps the wait going: the
  // caller asked for as long as the option runs.
  std::optional<Json> frame;
  // Unlike a bare frame wait, it polls until the position reads as closed. At the bound it returns
  // what the last frame says, possibly unclosed.
  if (!wait_until(bound, [&] {
        frame = position_changed_of(order_id);
        return settled_answer(frame).closed;
      })) {
    log_late("check_win_digital_v2", bound);
  }
  return settled_answer(frame);
}

std::optional<Json> BrokerClient::close_digital_option(long long position_id) {
  refuse_on_websocket_thread("close_digital_option");
  auto api = transport();
  std::lock_guard lock(request_lock("result"));
  clear_slot(*api, Slot::result);
  // The position's external_id comes from its "position-changed" frame, so the close request
  // cannot go out before that frame arrives.
  auto frame = await_position_changed(position_id, "close_digital_option");
  if (!frame) return std::nullopt;
  Json external_id = frame->at("msg").at("external_id");
  Json request_id = send_request(*api, "close_digital_option", {external_id});
  Json result;
  const double bound = facade_timing().reply_bound;
  if (!wait_until(bound, [&] {
        auto r = reply_for(*api, Slot::result, request_id);
        // A null reply keeps the wait going until a non-null one or the bound.
        return r && !(result = Json(*r)).is_null();
      })) {
    log_late("close_digital_option", bound);
    return std::nullopt;
  }
  return result;
}

std::optional<Json> BrokerClient::sell_digital_option(const Json& options_ids) {
  refuse_on_websocket_thread("sell_digital_option");
  auto api = transport();
  // One "position-closed" frame fills both slots: one lock for the kind.
  std::lock_guard lock(request_lock("close_position_data"));
  // Cleared under the lock, so only this request's reply can fill the slot.
  clear_slot(*api, Slot::sold_digital_options_respond);
  Json request_id = send_request(*api, "sell_digital_option", {options_ids});
  std::optional<SlotValue> reply;
  const double bound = facade_timing().reply_bound;
  if (!wait_until(bound, [&] {
        return (reply = reply_for(*api, Slot::sold_digital_options_respond, request_id)).has_value();
      })) {
    log_late("sell_digital_option", bound);
    return std::nullopt;
  }
  return Json(*reply);
}

}  // namespace tarvelo::broker
