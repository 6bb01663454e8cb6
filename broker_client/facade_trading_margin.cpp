// Orders and positions of margin instruments, the digital position lookups
// and the table of options opened elsewhere.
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

// The store is built on first use and never freed, so references to it stay valid for the whole
// run.
ResultSlots& stores() {
  static auto* s = new ResultSlots();
  return *s;
}

// A reply counts as success only if it is an object whose "status" equals 2000. A missing status
// or a non-object reply counts as failure.
bool status_ok(const Json& reply) { return reply.is_object() && reply.contains("status") && reply["status"] == 2000; }

// A reply without "msg" yields a null Json, so callers get a value rather than a lookup failure.
Json msg_of(const Json& reply) { return reply.contains("msg") ? reply["msg"] : Json(nullptr); }

// Sends and waits for the reply to this request in `slot`, under no lock (the
// caller holds the reply kind's); nothing at the bound.
std::optional<Json> send_and_wait(BrokerAPI& api, Slot slot, std::string_view operation, const std::string& accessor,
                                  const std::vector<Json>& args, const Json& named = Json::object()) {
  // The returned request id is what reply_for matches against, so a reply to some other request in
  // the same slot is not taken for this one.
  Json request_id = BrokerClient::send_request(api, accessor, args, named);
  std::optional<SlotValue> reply;
  const double bound = facade_timing().reply_bound;
  if (!BrokerClient::wait_until(bound, [&] {
        // The assignment inside the predicate keeps the last lookup, so once the wait succeeds,
        // reply holds the matched value.
        return (reply = BrokerClient::reply_for(api, slot, request_id)).has_value();
      })) {
    BrokerClient::log_late(operation, bound);
    return std::nullopt;
  }
  return Json(*reply);
}

// One plain request: the slot's lock, cleared slot, send, wait.
std::optional<Json> plain(BrokerAPI& api, Slot slot, std::string_view operation, const std::string& accessor,
                          const std::vector<Json>& args) {
  BrokerClient::refuse_on_websocket_thread(operation);
  // The lock is named after the slot, so two requests of the same kind never use one slot at once,
  // while requests of other kinds run in parallel.
  std::lock_guard lock(BrokerClient::request_lock(slot_info(slot).name));
  clear_slot(api, slot);
  return send_and_wait(api, slot, operation, accessor, args);
}

// For example, {"status":2000,"msg":[...]} gives {true, [...]}. A timeout or any other status
// gives {false, null}, and the reply itself is dropped.
JsonPair msg_pair(const std::optional<Json>& reply) {
  if (reply && status_ok(*reply)) return {true, msg_of(*reply)};
  return {false, nullptr};
}

// An asset name missing from ACTIVES throws FacadeError before anything is sent.
Json active_id_of(const std::string& asset) {
  auto id = ACTIVES().id_of(asset);
  if (!id) throw FacadeError("asset " + asset + " is not in ACTIVES");
  return *id;
}

// Unlike msg_pair, this returns the whole reply on both success and failure, so callers can read
// its status. A timeout gives {false, null}.
JsonPair auto_margin_call(BrokerAPI& api, const std::string& ID_Name, const Json& ID, bool flag) {
  auto reply = plain(api, Slot::auto_margin_call_changed_respond, "change_auto_margin_call", "change_auto_margin_call",
                     {ID_Name, ID, flag});
  if (!reply) return {false, nullptr};
  return {status_ok(*reply), *reply};
}

// Reads the pushed "position-changed" frame stored under the order id. An absent, non-object or
// empty frame gives nothing.
std::optional<Json> position_changed_of(long long order_id) {
  auto frame = stores().find_in(Slot::order_async, {SlotKey(order_id), "position-changed"});
  if (!frame || !frame->is_object() || frame->empty()) return std::nullopt;
  return Json(*frame);
}

// Sends no request; it only polls the store until a pushed frame appears or the reply bound
// passes.
std::optional<Json> await_position_changed(long long order_id, std::string_view operation) {
  std::optional<Json> frame;
  const double bound = facade_timing().reply_bound;
  if (!BrokerClient::wait_until(bound, [&] { return (frame = position_changed_of(order_id)).has_value(); })) {
    BrokerClient::log_late(operation, bound);
    return std::nullopt;
  }
  return frame;
}

}  // namespace

JsonPair BrokerClient::get_order(long long buy_order_id) {
  return msg_pair(plain(*transport(), Slot::order_data, "get_order", "get_order", {buy_order_id}));
}

JsonPair BrokerClient::get_pending(const std::string& instrument_type) {
  return msg_pair(plain(*transport(), Slot::deferred_orders, "get_pending", "get_pending", {instrument_type}));
}

JsonPair BrokerClient::get_positions(const std::string& instrument_type) {
  return msg_pair(plain(*transport(), Slot::positions, "get_positions", "get_positions", {instrument_type}));
}

JsonPair BrokerClient::get_position_history(const std::string& instrument_type) {
  return msg_pair(
      plain(*transport(), Slot::position_history, "get_position_history", "get_position_history", {instrument_type}));
}

JsonPair BrokerClient::get_position_history_v2(const std::string& instrument_type, int limit, int offset,
                                               long long start, long long end) {
  return msg_pair(plain(*transport(), Slot::position_history_v2, "get_position_history_v2", "get_position_history_v2",
                        {instrument_type, limit, offset, start, end}));
}

JsonPair BrokerClient::get_available_leverages(const std::string& instrument_type, const std::string& actives) {
  // An empty name sends "" in place of an active id and skips the ACTIVES lookup.
  Json active = actives.empty() ? Json("") : active_id_of(actives);
  return msg_pair(plain(*transport(), Slot::available_leverages, "get_available_leverages", "get_available_leverages",
                        {instrument_type, active}));
}

JsonPair BrokerClient::get_overnight_fee(const std::string& instrument_type, const std::string& active) {
  Json id = active_id_of(active);
  return msg_pair(plain(*transport(), Slot::overnight_fee, "get_overnight_fee", "get_overnight_fee",
                        {instrument_type, id}));
}

bool BrokerClient::cancel_order(long long buy_order_id) {
  auto reply = plain(*transport(), Slot::order_canceled, "cancel_order", "cancel_order", {buy_order_id});
  return reply && status_ok(*reply);
}

JsonPair BrokerClient::change_auto_margin_call(const std::string& ID_Name, long long ID, bool auto_margin_call) {
  return broker::auto_margin_call(*transport(), ID_Name, ID, auto_margin_call);
}

JsonPair BrokerClient::buy_order(const Json& arguments) {
  refuse_on_websocket_thread("buy_order");
  auto api = transport();
  Json order_id;
  {
    // The lock and slot cover only the placing step. The scope ends before the status polling,
    // whose get_order calls take the order_data lock themselves.
    std::lock_guard lock(request_lock("buy_order_id"));
    clear_slot(*api, Slot::buy_order_id);
    Json request_id = send_request(*api, "buy_order", {}, arguments);
    const double bound = facade_timing().reply_bound;
    if (!wait_until(bound, [&] {
          auto r = reply_for(*api, Slot::buy_order_id, request_id);
          // A null reply does not end the wait, so only a non-null id, or the bound, ends it.
          return r && !(order_id = Json(*r)).is_null();
        })) {
      log_late("buy_order", bound);
      // Before an id has arrived, a timeout is reported as failure.
      return {false, nullptr};
    }
  }
  const long long id = to_integer(order_id);
  const double start = tarvelo::clock().monotonic();
  const double bound = facade_timing().reply_bound;
  // An order is pending only when the lookup succeeded and its msg is an object whose status is
  // "pending_new".
  auto pending = [](const JsonPair& r) { return r.first && r.second.is_object() && r.second.value("status", "") == "pending_new"; };
  // From here the order has an id at the broker: only its own "rejected"
  // status makes it a failure. A status that stays "pending_new" or a lookup
  // that goes unanswered leaves it standing, since a caller told "failed"
  // would place it a second time.
  JsonPair lookup = get_order(id);
  // The elapsed time is checked before each new lookup. Since every get_order can itself wait up
  // to the bound, the loop may run past the bound by one lookup and one pause.
  while (pending(lookup)) {
    if (tarvelo::clock().monotonic() - start >= bound) {
      log_late("buy_order", bound);
      log::root().error(fmt::format("**warning** buy_order {} still pending_new; reported as placed", id));
      return {true, order_id};
    }
    lookup = get_order(id);
    tarvelo::clock().sleep_for(trading_timing().order_status_pause);
  }
  // A lookup that timed out or had a non-2000 status leaves the fate unknown, and the order is
  // still reported as placed.
  if (!lookup.first) {
    log::root().error(fmt::format("**warning** buy_order {} status not confirmed; reported as placed", id));
    return {true, order_id};
  }
  // The only failure after placing is "rejected"; its reject_status is returned, or null if it has
  // none.
  if (lookup.second.is_object() && lookup.second.value("status", "") == "rejected")
    return {false, lookup.second.contains("reject_status") ? lookup.second["reject_status"] : Json(nullptr)};
  return {true, order_id};
}

JsonPair BrokerClient::change_order(const std::string& ID_Name, long long order_id, const Json& stop_lose_kind,
                                    const Json& stop_lose_value, const Json& take_profit_kind,
                                    const Json& take_profit_value, bool use_trail_stop, bool auto_margin_call) {
  refuse_on_websocket_thread("change_order");
  Json id;
  // In "position_id" mode the order is fetched first. An order without a position_id sends null as
  // the id.
  if (ID_Name == "position_id") {
    auto [ok, order] = get_order(order_id);
    if (!ok) {
      log::root().error("change_order fail to get position_id");
      return {false, nullptr};
    }
    id = order.is_object() && order.contains("position_id") ? order["position_id"] : Json(nullptr);
  } else if (ID_Name == "order_id") {
    id = order_id;
  } else {
    log::root().error("change_order input error ID_Name");
    return {false, nullptr};
  }
  auto api = transport();
  // The lock is held across both requests. auto_margin_call locks a different slot name inside
  // plain, so the two locks do not collide.
  std::lock_guard lock(request_lock("tpsl_changed_respond"));
  clear_slot(*api, Slot::tpsl_changed_respond);
  Json request_id = send_request(*api, "change_order",
                                 {ID_Name, id, stop_lose_kind, stop_lose_value, take_profit_kind, take_profit_value,
                                  use_trail_stop});
  // This waits in full before the wait on tpsl begins. The tpsl slot is not cleared again, so a
  // reply that arrives meanwhile is still found by its request id.
  broker::auto_margin_call(*api, ID_Name, id, auto_margin_call);  // its answer is not used
  std::optional<SlotValue> reply;
  const double bound = facade_timing().reply_bound;
  if (!wait_until(bound, [&] {
        return (reply = reply_for(*api, Slot::tpsl_changed_respond, request_id)).has_value();
      })) {
    log_late("change_order", bound);
    return {false, nullptr};
  }
  Json frame(*reply);
  // On success only msg is returned; on failure the whole frame is returned.
  if (status_ok(frame)) return {true, msg_of(frame)};
  return {false, frame};
}

JsonPair BrokerClient::get_position(long long buy_order_id) {
  refuse_on_websocket_thread("get_position");
  auto api = transport();
  // The "position" lock stays held while get_order takes the order_data lock, so these are always
  // nested in that order.
  std::lock_guard lock(request_lock("position"));
  clear_slot(*api, Slot::position);
  auto [ok, order] = get_order(buy_order_id);
  if (!ok) return {false, nullptr};
  // If the order has no position_id, null is sent as the position id.
  Json position_id = order.is_object() && order.contains("position_id") ? order["position_id"] : Json(nullptr);
  return msg_pair(send_and_wait(*api, Slot::position, "get_position", "get_position", {position_id}));
}

bool BrokerClient::close_position(long long position_id) {
  refuse_on_websocket_thread("close_position");
  // The argument is looked up as an order id, and the close request carries that order's
  // position_id.
  auto [ok, order] = get_order(position_id);
  // Nothing is sent when the order lookup fails or the position_id is missing or null.
  if (!ok || !order.is_object() || !order.contains("position_id") || order["position_id"].is_null()) return false;
  auto api = transport();
  // The lock is taken after get_order has returned, so here the two locks are never held at once.
  std::lock_guard lock(request_lock("close_position_data"));
  clear_slot(*api, Slot::close_position_data);
  auto reply = send_and_wait(*api, Slot::close_position_data, "close_position", "close_position",
                             {order["position_id"]});
  return reply && status_ok(*reply);
}

bool BrokerClient::close_position_v2(long long position_id) {
  refuse_on_websocket_thread("close_position_v2");
  auto api = transport();
  std::lock_guard lock(request_lock("close_position_data"));
  clear_slot(*api, Slot::close_position_data);
  // The argument keys a pushed position change, and the close request carries that frame's
  // external_id. The close_position_data lock is held for the whole wait.
  auto frame = await_position_changed(position_id, "close_position_v2");
  if (!frame) return false;
  const Json& msg = frame->at("msg");
  if (!msg.contains("external_id")) return false;
  auto reply = send_and_wait(*api, Slot::close_position_data, "close_position_v2", "close_position",
                             {msg["external_id"]});
  return reply && status_ok(*reply);
}

std::optional<Json> BrokerClient::get_digital_position_by_position_id(long long position_id) {
  refuse_on_websocket_thread("get_digital_position_by_position_id");
  auto api = transport();
  std::lock_guard lock(request_lock("position"));
  clear_slot(*api, Slot::position);
  // This uses the same accessor as get_digital_position but sends the argument directly, with no
  // position change needed.
  return send_and_wait(*api, Slot::position, "get_digital_position_by_position_id", "get_digital_position",
                       {position_id});
}

std::optional<Json> BrokerClient::get_digital_position(long long order_id) {
  refuse_on_websocket_thread("get_digital_position");
  auto api = transport();
  std::lock_guard lock(request_lock("position"));
  clear_slot(*api, Slot::position);
  // The external_id sent next comes from the pushed position change of this order.
  auto frame = await_position_changed(order_id, "get_digital_position");
  if (!frame) return std::nullopt;
  return send_and_wait(*api, Slot::position, "get_digital_position", "get_digital_position",
                       {frame->at("msg").at("external_id")});
}

std::optional<double> BrokerClient::check_win_digital(long long buy_order_id, double polling_time) {
  refuse_on_websocket_thread("check_win_digital");
  // Polls until the position is settled, at most for the common reply bound.
  const double start = tarvelo::clock().monotonic();
  const double bound = facade_timing().reply_bound;
  for (;;) {
    // The sleep comes first, so even the first lookup waits polling_time. Each
    // get_digital_position can itself wait twice the reply bound: once for the push, once for the
    // reply.
    tarvelo::clock().sleep_for(polling_time);
    auto reply = get_digital_position(buy_order_id);
    try {
      if (reply) {
        const Json& position = reply->at("msg").at("position");
        if (position.at("status") == "closed") {
          double pnl = to_floating(position.at("pnl_realized"));
          // For example, an expired position with pnl_realized 85 and buy_amount 100 gives 85 −
          // 100 = −15.
          if (position.value("close_reason", "") == "expired") return pnl - to_floating(position.at("buy_amount"));
          return pnl;  // "default" and any other settled close
        }
      }
    } catch (const std::exception&) {
      // An unreadable answer: poll again.
    }
    // The bound is checked only after a lookup, so at least one lookup is always made.
    if (tarvelo::clock().monotonic() - start >= bound) {
      log_late("check_win_digital", bound);
      return std::nullopt;
    }
  }
}

// Returns the whole socket_option_opened table as one Json value, keyed as the store holds it.
Json BrokerClient::get_option_open_by_other_pc() { return Json(stores().get(Slot::socket_option_opened)); }

void BrokerClient::del_option_open_by_other_pc(long long id) {
  // erase_in returns false when nothing is stored under this id, and the call then throws.
  if (!stores().erase_in(Slot::socket_option_opened, {SlotKey(id)}))
    throw FacadeError("no option " + std::to_string(id) + " opened elsewhere");
}

}  // namespace tarvelo::broker
