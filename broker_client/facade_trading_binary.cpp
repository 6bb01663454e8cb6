// Binary, turbo and blitz orders and their results.
//
// An order whose id arrived stands: it is answered as placed even when the
// "result" frame says otherwise or never comes, since reporting it as failed
// would make the caller place it a second time. An order given up at its
// bound is watched for a late id (see settle_repeat).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "broker_client/api.hpp"
#include "broker_client/broker_client.hpp"
#include "broker_client/facade_reply_ids.hpp"
#include "broker_client/facade_results.hpp"
#include "broker_client/expiration.hpp"
#include "broker_client/ws/chanels/base.hpp"
#include "broker_client/ws/chanels/channel.hpp"
#include "broker_client/ws/message_settings.hpp"
#include "broker_client/ws/objects/websocket_objects.hpp"
#include "foundation/clock.hpp"
#include "foundation/logging.hpp"

namespace tarvelo::broker {
namespace {

// Empties a single-reply slot and forgets the request id of its last reply.
void clear_slot(BrokerAPI& api, Slot slot) { clear_reply(api, slot_info(slot).name, [&] { api.slots.reset(slot); }); }

// Guards g_timing: trading_timing and set_trading_timing_for_tests both lock it, so a reader never
// sees a half-written set of bounds.
std::mutex g_timing_mutex;
// Process-wide trading bounds. Readers get a copy taken under g_timing_mutex, so a bound read at
// the start of a wait stays fixed for that wait even if the timing is replaced meanwhile.
BrokerClient::TradingTiming g_timing;

// The process's keyed stores, reachable without a transport.
ResultSlots& stores() {
  // Allocated on first use and never destroyed, so callers running late in process shutdown still
  // find a live store.
  static auto* s = new ResultSlots();
  return *s;
}

double mono() { return tarvelo::clock().monotonic(); }

log::Logger& root_log() { return log::root(); }

// Throws FacadeError for a name ACTIVES does not know. buy and buy_multi call it before any frame
// is sent, so an unknown asset never leaves a half-placed order behind.
int64_t active_id_of(const std::string& asset) {
  auto id = ACTIVES().id_of(asset);
  if (!id) throw FacadeError("asset " + asset + " is not in ACTIVES");
  return *id;
}

// Identifies an order by its parameters, for settle_repeat to recognise a repeat. Amount, asset
// and expiry are JSON dumps, so a string keeps its quotes and 10 and "10" give different keys. The
// direction is lower-cased, so "CALL" and "call" share a key.
std::string order_key(const Json& amount, const Json& asset, const std::string& direction, const Json& expiry) {
  return fmt::format("{}|{}|{}|{}", amount.dump(), asset.dump(), to_lower_text(Json(direction)), expiry.dump());
}

// Entry of a binary order reply: the option id when it holds one and no refusal.
std::optional<long long> accepted_id(const SlotValue& entry) {
  // An entry carrying "message" is a refusal even if it also has an id. A missing or null id means
  // nothing was accepted.
  if (!entry.is_object() || entry.contains("message") || !entry.contains("id") || entry["id"].is_null())
    return std::nullopt;
  return to_integer(Json(entry["id"]));
}

// Strings come out without quotes. Any other value comes out as its JSON text.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// A request id for a binary order that no reply in `api`'s slot still holds
// and no order given up at its bound still waits under.
std::string fresh_binary_request_id(BrokerAPI& api) {
  // Draws from 0 to 10000 and redraws up to 1000 times while the id clashes with a pending reply
  // or a given-up order. If every draw clashes, the last one drawn is returned as is.
  std::string id = free_random_request_id(0, 10000);
  for (int i = 0; i < 1000; ++i, id = free_random_request_id(0, 10000))
    if (!api.slots.find_in(Slot::buy_multi_option, {id}) && !BrokerClient::request_id_held(OrderKind::binary, id)) break;
  return id;
}

// Sends a binary order frame as its channel built it: the ticket takes the
// expiry and option type the frame carries and the server time it was built
// at, and is witnessed just before it goes out. The channel draws the expiry
// when it builds the frame, so a ticket drawn earlier (before a slow witness)
// may name another mark than the order the broker holds, and a lookup by it
// would take that order for absent.
class WitnessingSender final : public RequestSender {
 public:
  // Keeps references only. It lives on the caller's stack for one send, and api and ticket must
  // outlive it.
  WitnessingSender(BrokerAPI& api, OrderTicket& ticket) : api_(api), ticket_(ticket) {}
  void send_websocket_request(const std::string& name, const nlohmann::ordered_json& msg,
                              const nlohmann::ordered_json& request_id, bool no_force_send) override {
    (void)no_force_send;
    // The ticket takes what the built frame actually carries, which may differ from what buy
    // worked out before the channel drew its own expiry.
    const auto body = msg.find("body");
    if (body != msg.end() && body->is_object()) {
      if (auto e = body->find("expired"); e != body->end() && e->is_number_integer()) ticket_.expiry = e->get<long long>();
      if (auto o = body->find("option_type_id"); o != body->end() && o->is_number_integer()) {
        const long long type = o->get<long long>();
        // The option type in the frame overrides the type buy derived from the expiration index.
        // Any other type id leaves the earlier value in place.
        if (type == 3) ticket_.instrument_type = "turbo-option";
        else if (type == 1) ticket_.instrument_type = "binary-option";
      }
    }
    try {
      // Re-stamped at the moment of sending. If the server clock cannot be read, the time noted by
      // binary_ticket stays.
      ticket_.sent_at = websocket_objects().timesync.server_timestamp();
    } catch (const std::exception&) {
      // The clock the channel just read: kept as noted when it cannot be read again.
    }
    // The ticket is witnessed before the frame leaves, so it is on record before any reply to it
    // can arrive.
    witness_ticket(ticket_);
    api_.send_waiting_request(name, msg, request_id);
  }

 private:
  BrokerAPI& api_;
  OrderTicket& ticket_;
};

}  // namespace

// Profit of a closed binary option from its closing message. With sum 10 and win_amount 18.5, a
// win gives 8.5, "loose" gives -10 and "equal" gives 0. Any other "win" value is treated as a win.
// A missing key makes at() throw.
double closing_profit(const Json& msg) {
  const Json& win = msg.at("win");
  if (win == "equal") return 0.0;
  double sum = to_floating(msg.at("sum"));
  if (win == "loose") return -sum;
  return to_floating(msg.at("win_amount")) - sum;
}

BrokerClient::TradingTiming BrokerClient::trading_timing() {
  std::lock_guard lock(g_timing_mutex);
  return g_timing;
}

void BrokerClient::set_trading_timing_for_tests(const TradingTiming& timing) {
  std::lock_guard lock(g_timing_mutex);
  g_timing = timing;
}

// ---- placing and awaiting ------------------------------------------------------

OrderAnswer BrokerClient::await_binary_order(const std::shared_ptr<BrokerAPI>& api, OrderTicket ticket,
                                             const std::string& key, std::string_view operation, bool log_refusal) {
  // Read once, so the whole wait uses a single bound even if the timing changes meanwhile.
  const double bound = trading_timing().binary_order;
  const std::string& request_id = ticket.request_id;
  std::optional<long long> id;
  Json refusal = nullptr;
  Json result = nullptr;
  const double began = tarvelo::clock().monotonic();
  // Stops early on a refusal, or once both the option id and this order's result frame are in. An
  // id alone keeps the wait going, so that a late result frame can still be checked and logged.
  wait_until(bound, [&] {
    auto entry = api->slots.find_in(Slot::buy_multi_option, {request_id});
    if (entry && entry->is_object()) {
      if (entry->contains("message")) {
        refusal = Json((*entry)["message"]);
        return true;
      }
      // The first id seen is kept. Later polls only wait for the result frame.
      if (!id) id = accepted_id(*entry);
    }
    // Only the "result" frame of this order counts.
    if (auto r = reply_for(*api, Slot::result, request_id)) result = Json(*r);
    return id.has_value() && !result.is_null();
  });
  // Checked first: a refusal arrives in place of an id, so it ends the order as refused.
  if (!refusal.is_null()) {
    if (log_refusal) root_log().error("**warning** buy" + text_of(refusal));
    return OrderAnswer{false, std::nullopt, refusal, OrderFate::refused, std::move(ticket)};
  }
  if (id) {
    // The option exists at the broker: it is reported as placed whatever the
    // result frame says, so that it is never placed again.
    if (result.is_null())
      root_log().error(fmt::format("**warning** {} {} accepted without a result frame", operation, *id));
    else if (!to_truth(result))
      root_log().error(fmt::format("**warning** {} {} accepted with a failed result frame", operation, *id));
    // Recorded so that settle_repeat and request_id_held know this order stands.
    note_placed(ticket, *id);
    return OrderAnswer{true, *id, nullptr, OrderFate::placed, std::move(ticket)};
  }
  // No id by the bound means the outcome is unknown. The order is noted as given up under its key
  // and request id, so a late id is caught by settle_repeat instead of a second order being
  // placed.
  log_gave_up(operation, bound, tarvelo::clock().monotonic() - began);
  note_given_up(ticket, key, api, operation);
  return OrderAnswer{false, std::nullopt, nullptr, OrderFate::no_answer, std::move(ticket)};
}

namespace {

// What a binary order sends, noted before the send.
OrderTicket binary_ticket(const std::string& asset, int64_t active, const std::string& direction, double amount) {
  // sent_at here is a first stamp. The binary expiry is computed from it, and WitnessingSender
  // refreshes it at send.
  OrderTicket t;
  t.kind = OrderKind::binary;
  t.sent_at = websocket_objects().timesync.server_timestamp();
  t.asset = asset;
  t.active_id = active;
  t.direction = to_lower_text(Json(direction));
  t.amount = amount;
  return t;
}

}  // namespace

// Both locks are taken in the same order here, in buy_by_raw_expirations and in buy_blitz. A
// "buy_multi_option" holder that also wants "result" always takes "buy_multi_option" first.
OrderAnswer BrokerClient::buy(double amount, const std::string& asset, const std::string& direction, int minutes) {
  refuse_on_websocket_thread("buy");
  auto api = transport();
  std::lock_guard option_lock(request_lock("buy_multi_option"));
  std::lock_guard result_lock(request_lock("result"));
  std::string key = order_key(amount, asset, direction, minutes);
  int64_t active = active_id_of(asset);
  OrderTicket ticket = binary_ticket(asset, active, direction, amount);
  // The expiry follows from the whole seconds of the server time and the minutes. An expiration
  // index below 5 marks a turbo option, anything else a binary one.
  auto [expiry, index] = get_expiration_time(std::floor(ticket.sent_at), minutes);
  ticket.expiry = expiry;
  ticket.instrument_type = index < 5 ? "turbo-option" : "binary-option";
  // Runs before any slot is cleared. If an earlier given-up order with the same key has since got
  // an id, that answer is returned and nothing is sent.
  if (auto settled = settle_repeat(ticket, key, "buy")) return *settled;
  // Emptied before the send, so a reply left by an earlier order cannot be read as this one's.
  api->slots.reset(Slot::buy_multi_option);
  clear_slot(*api, Slot::result);
  // Drawn after the slots are emptied, so the free-id check looks only at replies still pending.
  ticket.request_id = fresh_binary_request_id(*api);
  WitnessingSender sender(*api, ticket);
  // The channel builds the frame and draws the expiry itself. WitnessingSender then copies that
  // expiry into the ticket before sending.
  make_channel(sender, "buyv3", message_layer_settings().channels)
      .call(std::vector<Json>{amount, active, direction, minutes, ticket.request_id});
  return await_binary_order(api, std::move(ticket), key, "buy", false);
}

JsonPair BrokerClient::buy_by_raw_expirations(const Json& price, const std::string& active,
                                              const std::string& direction, const std::string& option,
                                              long long expired) {
  refuse_on_websocket_thread("buy_by_raw_expirations");
  // Validated before any lock is taken or anything is sent. Only these two words become an
  // "-option" instrument type.
  if (option != "turbo" && option != "binary") throw FacadeError("option must be \"turbo\" or \"binary\"");
  auto api = transport();
  std::lock_guard option_lock(request_lock("buy_multi_option"));
  std::lock_guard result_lock(request_lock("result"));
  // Option and expiry go into the key as an array, so the same price and asset on another raw
  // expiry count as a different order.
  std::string key = order_key(price, active, direction, Json::array({option, expired}));
  int64_t active_id = active_id_of(active);
  OrderTicket ticket = binary_ticket(active, active_id, direction, to_floating(price));
  ticket.expiry = expired;
  ticket.instrument_type = option + "-option";
  if (auto settled = settle_repeat(ticket, key, "buy")) {
    // Flattened to the pair form: the option id on success, otherwise false with no refusal.
    if (settled->ok) return {true, Json(*settled->id)};
    return {false, nullptr};
  }
  api->slots.reset(Slot::buy_multi_option);
  clear_slot(*api, Slot::result);
  // "buyraw" as long as no given-up raw order could still answer under it.
  static std::atomic<int> given_up_raw{0};
  int n = given_up_raw.load();
  ticket.request_id = n == 0 ? "buyraw" : "buyraw" + std::to_string(n);
  // The frame's arguments are all known here, so the ticket is witnessed directly, with no sender
  // to read them back from the frame.
  witness_ticket(ticket);
  send_request(*api, "buyv3_by_raw_expired", {price, active_id, direction, option, expired, ticket.request_id});
  OrderAnswer a = await_binary_order(api, std::move(ticket), key, "buy", true);
  if (a.ok) return {true, Json(*a.id)};
  // Only an unanswered order bumps the suffix. A refusal means the broker answered, so nothing can
  // still arrive under that id.
  if (a.refusal.is_null()) given_up_raw.fetch_add(1);
  return {false, a.refusal};
}

OrderAnswer BrokerClient::buy_blitz(const Json& active, double price, const std::string& direction,
                                    int duration_seconds) {
  refuse_on_websocket_thread("buy_blitz");
  auto api = transport();
  std::lock_guard option_lock(request_lock("buy_multi_option"));
  std::lock_guard result_lock(request_lock("result"));
  std::string key = order_key(price, active, direction, duration_seconds);
  // The asset may come as a name, which is looked up, or as an id, which is used as given.
  Json active_id = active.is_string() ? Json(active_id_of(active.get<std::string>())) : active;
  OrderTicket ticket = binary_ticket(active.is_string() ? active.get<std::string>() : to_text(active),
                                     to_integer(active_id), direction, price);
  // The expiry is counted from the local clock's now, not from server time, plus the duration in
  // seconds.
  ticket.expiry = static_cast<long long>(std::floor(tarvelo::clock().now())) + duration_seconds;
  ticket.instrument_type = "blitz-option";
  if (auto settled = settle_repeat(ticket, key, "buy_blitz")) return *settled;
  api->slots.reset(Slot::buy_multi_option);
  clear_slot(*api, Slot::result);
  // The payout of the asset as the caller gave it (an id finds the default).
  int payout = get_blitz_payout(active.is_string() ? active.get<std::string>() : to_text(active));
  ticket.request_id = fresh_binary_request_id(*api);
  witness_ticket(ticket);
  send_request(*api, "buy_blitz_option",
               {price, active_id, direction, duration_seconds, payout, nullptr, ticket.request_id});
  return await_binary_order(api, std::move(ticket), key, "buy_blitz", false);
}

// Request ids are the positions "0" to "n-1". The slot is emptied before the length check, so even
// a rejected call clears earlier replies.
std::optional<std::vector<Json>> BrokerClient::buy_multi(const std::vector<double>& price,
                                                         const std::vector<std::string>& ACTIVES,
                                                         const std::vector<std::string>& ACTION,
                                                         const std::vector<int>& expirations) {
  refuse_on_websocket_thread("buy_multi");
  auto api = transport();
  std::lock_guard option_lock(request_lock("buy_multi_option"));
  api->slots.reset(Slot::buy_multi_option);
  const size_t n = price.size();
  if (ACTIVES.size() != n || ACTION.size() != n || expirations.size() != n) {
    root_log().error("buy_multi error please input all same len");
    return std::nullopt;
  }
  // Every asset is looked up before the first order goes: a bad name must not
  // leave the orders before it placed and their ids unreported.
  std::vector<int64_t> active_ids;
  // Throws on the first unknown name, before anything is sent.
  for (const auto& name : ACTIVES) active_ids.push_back(active_id_of(name));
  for (size_t i = 0; i < n; ++i)
    send_request(*api, "buyv3", {price[i], active_ids[i], ACTION[i], expirations[i], std::to_string(i)});
  const double bound = facade_timing().reply_bound;
  // Waits until every position has some entry. An order that is still missing at the bound is
  // reported as null.
  bool all = wait_until(bound, [&] {
    for (size_t i = 0; i < n; ++i)
      if (!api->slots.find_in(Slot::buy_multi_option, {std::to_string(i)})) return false;
    return true;
  });
  if (!all) log_late("buy_multi", bound);
  std::vector<Json> ids;
  for (size_t i = 0; i < n; ++i) {
    auto entry = api->slots.find_in(Slot::buy_multi_option, {std::to_string(i)});
    // A refused or missing order leaves null at its position, so the result always has one entry
    // per input.
    auto id = entry ? accepted_id(*entry) : std::nullopt;
    ids.push_back(id ? Json(*id) : Json(nullptr));
  }
  return ids;
}

// Finds the time left for the given expiration length at the current server time. An unknown
// duration returns the JSON string "ERROR duration", so callers must tell it apart from a number.
Json BrokerClient::get_remaning(int duration) {
  refuse_on_websocket_thread("get_remaning");
  double now = websocket_objects().timesync.server_timestamp();
  for (const auto& [label, left] : get_remaning_time(now)) {
    if (label == duration) return left;
  }
  root_log().error("get_remaning(self,duration) ERROR duration");
  return "ERROR duration";
}

namespace {

// Clears `slot`, sends and waits for the reply to this request; nothing at the bound.
std::optional<Json> whole_reply(BrokerAPI& api, Slot slot, const char* lock_name, const char* operation,
                                const std::string& accessor, const std::vector<Json>& args) {
  // Lock, clear, send, wait, in that order. Clearing under the lock keeps another caller's reply
  // from being taken as this one's, and reply_for only accepts the request id just sent.
  BrokerClient::refuse_on_websocket_thread(operation);
  std::lock_guard lock(BrokerClient::request_lock(lock_name));
  clear_slot(api, slot);
  Json request_id = BrokerClient::send_request(api, accessor, args);
  std::optional<SlotValue> reply;
  const double bound = facade_timing().reply_bound;
  if (!BrokerClient::wait_until(bound, [&] {
        return (reply = BrokerClient::reply_for(api, slot, request_id)).has_value();
      })) {
    BrokerClient::log_late(operation, bound);
    return std::nullopt;
  }
  return Json(*reply);
}

}  // namespace

std::optional<Json> BrokerClient::sell_option(const Json& options_ids) {
  return whole_reply(*transport(), Slot::sold_options_respond, "sold_options_respond", "sell_option", "sell_option",
                     {options_ids});
}

// ---- results ------------------------------------------------------------------

namespace {

// Waits up to `bound` for the option's closing record; the answer of check_win_v4.
ResultAnswer binary_result(long long option_id, double bound, std::string_view operation) {
  // Polls the keyed store for the option's closing frame. The frame stays in the store, so
  // repeated checks of the same option all see it.
  std::optional<SlotValue> frame;
  if (!BrokerClient::wait_until(bound, [&] {
        return (frame = stores().find_in(Slot::socket_option_closed, {SlotKey(option_id)})).has_value();
      })) {
    BrokerClient::log_late(operation, bound);
    // A default ResultAnswer, with closed left unset, means the option had not closed within the
    // bound.
    return ResultAnswer{};
  }
  const Json msg = Json(frame->at("msg"));
  ResultAnswer a;
  a.closed = true;
  a.profit = closing_profit(msg);
  a.outcome = text_of(msg.at("win"));
  return a;
}

}  // namespace

ResultAnswer BrokerClient::check_win_v4(long long option_id) {
  refuse_on_websocket_thread("check_win_v4");
  return binary_result(option_id, facade_timing().reply_bound, "check_win_v4");
}

// Looks once without waiting. readable is always set, and frame stays empty when the option has
// not closed yet.
ClosedOptionLook BrokerClient::socket_option_closed(long long option_id) {
  ClosedOptionLook look;
  look.readable = true;
  if (auto frame = stores().find_in(Slot::socket_option_closed, {SlotKey(option_id)})) look.frame = Json(*frame);
  return look;
}

// Binary ids go to the closing-frame wait and every other kind goes to digital_result, each with
// the caller's own bound.
ResultAnswer BrokerClient::result_within(OrderKind kind, long long id, double seconds) {
  refuse_on_websocket_thread("result_within");
  if (kind == OrderKind::binary) return binary_result(id, seconds, "check_win_v4");
  return digital_result(id, seconds);
}

std::optional<Json> BrokerClient::check_binary_order(long long order_id) {
  refuse_on_websocket_thread("check_binary_order");
  std::optional<SlotValue> msg;
  const double bound = facade_timing().reply_bound;
  if (!wait_until(bound, [&] {
        // take_in removes the entry, so a second call for the same order waits again until a new
        // frame comes.
        return (msg = stores().take_in(Slot::order_binary, {SlotKey(order_id)})).has_value();
      })) {
    log_late("check_binary_order", bound);
    return std::nullopt;
  }
  return Json(*msg);
}

std::optional<Json> BrokerClient::check_win(long long id_number) {
  refuse_on_websocket_thread("check_win");
  auto& list = websocket_objects().listinfodata;
  Json win;
  const double bound = facade_timing().reply_bound;
  bool got = wait_until(bound, [&] {
    Json record;
    try {
      record = list.get(Json(id_number));
    } catch (const ListInfoMissing&) {
      return false;
    }
    // Only game_state 1 counts as settled. Earlier states keep the wait going.
    if (!record.contains("game_state") || record["game_state"] != 1) return false;
    try {
      // Removed only after it is checked. If another caller removed it first, this one keeps
      // waiting instead of reporting a result twice.
      list.remove(Json(id_number));
    } catch (const ListInfoMissing&) {
      return false;  // another caller took it
    }
    // A settled record without "win" yields null rather than failing.
    win = record.contains("win") ? record["win"] : Json(nullptr);
    return true;
  });
  if (!got) {
    log_late("check_win", bound);
    return std::nullopt;
  }
  return win;
}

JsonPair BrokerClient::get_betinfo(const Json& id) {
  refuse_on_websocket_thread("get_betinfo");
  auto& betinfo = websocket_objects().game_betinfo;
  std::lock_guard lock(request_lock("game_betinfo"));
  // A null success flag means "no answer yet". It is reset under the lock, so only an answer to
  // this request can make it non-null.
  betinfo.isSuccessful(Json(nullptr));
  const double start = mono();
  const double bound = facade_timing().reply_bound;
  const double retry_after = trading_timing().betinfo_retry_after;
  try {
    send_request(*transport(), "get_betinfo", {id});
  } catch (const std::exception&) {
    root_log().error("**error** def get_betinfo  self.api.get_betinfo reconnect");
    connect();
  }
  auto answered = [&] { return !betinfo.isSuccessful().is_null(); };
  // Before retry_after the loop waits for an answer. After it, each turn reconnects, resends and
  // waits at most 10 × suspend or the time left. With bound 30 and retry_after 5, for example, the
  // first wait lasts about 5 seconds and every later turn resends.
  while (!answered()) {
    const double elapsed = mono() - start;
    if (elapsed >= bound) {
      log_late("get_betinfo", bound);
      return {false, nullptr};
    }
    if (elapsed > retry_after) {
      root_log().error("**error** get_betinfo time out need reconnect");
      connect();
      send_request(*transport(), "get_betinfo", {id});
      wait_until(std::min(10 * suspend, std::max(0.0, bound - (mono() - start))), answered);
      continue;
    }
    // The extra millisecond carries the wait past retry_after, so the next turn sees elapsed above
    // it and resends.
    wait_until(std::min(retry_after, bound) - elapsed + 1e-3, answered);
  }
  if (to_truth(betinfo.isSuccessful())) return {true, betinfo.dict()};
  return {false, nullptr};
}

// Each get_betinfo call may itself wait up to its own bound, and the bound here is checked after
// it returns. The whole call can therefore run past one bound.
std::optional<double> BrokerClient::check_win_v2(long long id_number, double polling_time) {
  refuse_on_websocket_thread("check_win_v2");
  const double start = mono();
  const double bound = facade_timing().reply_bound;
  for (;;) {
    auto [ok, info] = get_betinfo(id_number);
    if (ok) {
      try {
        const Json& entry = info.at("result").at("data").at(std::to_string(id_number));
        // An empty "win" means the bet is not settled. Otherwise the net is profit minus deposit,
        // so 18 and 10 give 8.
        if (entry.at("win") != "") return to_floating(entry.at("profit")) - to_floating(entry.at("deposit"));
      } catch (const std::exception&) {
        // Not there yet, or not numbers: ask again.
      }
    }
    if (mono() - start >= bound) {
      log_late("check_win_v2", bound);
      return std::nullopt;
    }
    tarvelo::clock().sleep_for(polling_time);
  }
}

ResultAnswer BrokerClient::check_win_v3(long long id_number) {
  refuse_on_websocket_thread("check_win_v3");
  const double start = mono();
  const double bound = facade_timing().reply_bound;
  for (;;) {
    // Only the first closed option of the latest ten is compared. If a newer option closed after
    // this one, the id never matches and the call ends at the bound.
    auto reply = get_optioninfo_v2(10);
    try {
      if (reply) {
        const Json& first = reply->at("msg").at("closed_options").at(0);
        if (to_integer(first.at("id").at(0)) == id_number) {
          ResultAnswer a;
          a.closed = true;
          const Json& win = first.at("win");
          a.outcome = text_of(win);
          // Net against "amount": win_amount 18 on amount 10 gives 8, and "equal" gives 0.
          a.profit = win == "equal" ? 0.0 : to_floating(first.at("win_amount")) - to_floating(first.at("amount"));
          return a;
        }
      }
    } catch (const std::exception&) {
      // An empty or unreadable list: ask again.
    }
    if (mono() - start >= bound) {
      log_late("check_win_v3", bound);
      return ResultAnswer{};
    }
    tarvelo::clock().sleep_for(trading_timing().options_poll);
  }
}

std::optional<Json> BrokerClient::get_optioninfo(int limit) {
  return whole_reply(*transport(), Slot::api_game_getoptions_result, "api_game_getoptions_result", "get_optioninfo",
                     "get_options", {limit});
}

std::optional<Json> BrokerClient::get_optioninfo_v2(int limit) {
  return whole_reply(*transport(), Slot::get_options_v2_data, "get_options_v2_data", "get_optioninfo_v2",
                     "get_options_v2", {limit, "binary,turbo"});
}

}  // namespace tarvelo::broker
