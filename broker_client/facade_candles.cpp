// BrokerClient: candle history and candle streams.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>

#include <fmt/format.h>

#include "broker_client/api.hpp"
#include "broker_client/broker_client.hpp"
#include "broker_client/facade_reply_ids.hpp"
#include "broker_client/profiles/actives.hpp"
#include "broker_client/ws/objects/websocket_objects.hpp"
#include "foundation/clock.hpp"
#include "foundation/logging.hpp"

namespace tarvelo::broker {
namespace {

// How deep a stream start may reconnect from inside a connect that restarts it.
constexpr int kMaxNestedReconnects = 2;
// Per-thread depth counter. It lets a stream start reconnect from inside a connect that restarts
// streams on the same thread, but at most kMaxNestedReconnects deep, which stops endless
// recursion.
thread_local int nested_reconnects = 0;

// Scope guard for the counter: the depth drops again even when reconnect throws.
struct NestedReconnect {
  NestedReconnect() { ++nested_reconnects; }
  ~NestedReconnect() { --nested_reconnects; }
};

bool listed_size(int size) {
  const auto& sizes = BrokerClient::candle_sizes();
  return std::find(sizes.begin(), sizes.end(), size) != sizes.end();
}

// A listed size given as a whole number; nothing for anything else ("all" included).
std::optional<int> size_of(const Json& size) {
  // Strings such as "60", negative numbers, values beyond int and sizes not in candle_sizes() all
  // give nothing.
  if (!size.is_number_integer()) return std::nullopt;
  long long v = size.get<long long>();
  if (v < 0 || v > std::numeric_limits<int>::max() || !listed_size(static_cast<int>(v))) return std::nullopt;
  return static_cast<int>(v);
}

bool is_all(const Json& size) { return size.is_string() && size.get<std::string>() == "all"; }

double price(const Json& candle, const char* key) {
  // A missing or non-numeric price becomes NaN, so it can be told apart from a real price of 0.
  if (!candle.contains(key) || !candle[key].is_number()) return std::numeric_limits<double>::quiet_NaN();
  return candle[key].get<double>();
}

std::optional<std::int64_t> whole(const Json& candle, const char* key) {
  if (!candle.contains(key) || !candle[key].is_number()) return std::nullopt;
  return to_integer(candle[key]);
}

tarvelo::Candles to_records(const Json& list) {
  tarvelo::Candles out;
  for (const Json& c : list) {
    CandleRecord r;
    r.open = price(c, "open");
    r.close = price(c, "close");
    r.max = price(c, "max");
    r.min = price(c, "min");
    // Unlike the prices, a missing volume becomes 0.0.
    r.volume = c.contains("volume") && c["volume"].is_number() ? c["volume"].get<double>() : 0.0;
    r.from = whole(c, "from");
    r.to = whole(c, "to");
    out.push_back(r);
  }
  return out;
}

void clear_history(BrokerAPI& api) {
  clear_reply(api, "candles", [] { websocket_objects().candles.candles_data(nullptr); });
}

// Nothing is returned while no reply has arrived, while the reply belongs to another request, or
// while the stored data is null.
std::optional<Json> history_for(BrokerAPI& api, const Json& request_id) {
  Json data;
  auto id = read_reply(api, "candles", [&] { data = websocket_objects().candles.candles_data(); });
  if (!id || !same_request_id(*id, request_id) || data.is_null()) return std::nullopt;
  return data;
}

template <typename Send, typename Delivered, typename Reconnect>
bool run_stream_start(double limit, double period, Send send, Delivered delivered, Reconnect reconnect,
                      const char* reconnect_text) {
  auto& clk = tarvelo::clock();
  const double start = clk.monotonic();
  for (;;) {
    // The limit is checked before the mark, so a start that is already late returns false even if
    // the mark has just been set.
    if (clk.monotonic() - start > limit) return false;
    // A mark that is already set returns true without sending. Otherwise the subscribe is sent
    // again every `period` until the mark appears.
    if (delivered()) return true;
    try {
      send();
    } catch (const std::exception&) {
      log::root().error(reconnect_text);
      // A failed send reconnects only below the nesting limit; deeper failures just wait for the
      // next pass.
      if (nested_reconnects < kMaxNestedReconnects) {
        NestedReconnect nested;
        try {
          reconnect();
        } catch (...) {
          // The next pass sends again.
        }
      }
    }
    clk.sleep_for(period);
  }
}

bool mark_set(BrokerAPI& api, Slot slot, const SlotPath& path) {
  auto mark = api.slots.find_in(slot, path);
  return mark && to_truth(*mark);
}

}  // namespace

std::optional<tarvelo::Candles> BrokerClient::get_candles(const std::string& asset, int interval, int count,
                                                 double end_time) {
  auto list = get_candles_raw(asset, interval, count, end_time);
  if (!list) return std::nullopt;
  return to_records(*list);
}

std::optional<Json> BrokerClient::get_candles_raw(const std::string& ACTIVES_name, int interval, int count,
                                                  double endtime) {
  refuse_on_websocket_thread("get_candles");
  auto& clk = tarvelo::clock();
  const FacadeTiming t = facade_timing();
  const double start = clk.monotonic();
  // Time left of one overall budget, reply_bound, shared by every attempt including reconnects.
  auto left = [&] { return t.reply_bound - (clk.monotonic() - start); };
  std::unique_lock lock(request_lock("candles"));
  std::shared_ptr<BrokerAPI> cleared;  // the transport whose history was cleared
  for (;;) {
    if (left() <= 0) {
      log_late("get_candles", t.reply_bound);
      return std::nullopt;
    }
    // The asset is looked up again on each attempt, so an asset table refreshed by a reconnect is
    // used.
    auto active_id = ACTIVES().id_of(ACTIVES_name);
    if (!active_id) {
      if (profile_.missing_asset_notice) std::cout << "Asset " << ACTIVES_name << " not found on consts" << std::endl;
      return std::nullopt;
    }
    try {
      auto api = transport();
      // History is cleared once per transport. Clearing again on a retry over the same connection
      // could discard a reply that has already arrived.
      if (api != cleared) {
        clear_history(*api);
        cleared = api;
      }
      Json id = send_request(*api, "getcandles",
                             {*active_id, interval, count, static_cast<long long>(std::floor(endtime))});
      std::optional<Json> list;
      wait_until(left(), [&] {
        list = history_for(*api, id);
        // The wait also ends early when the connection reports down, instead of using up the rest
        // of the budget.
        return list.has_value() || !check_connect();
      });
      if (list) return list;
      // Connection reported down: the next attempt shows whether it is back.
      if (left() > 0) clk.sleep_for(std::min(t.poll, left()));
    } catch (const std::exception&) {
      log::root().error("**error** get_candles need reconnect");
      // The candles lock is released while connect runs and taken again after. cleared is reset so
      // the next transport's history is cleared.
      lock.unlock();
      try {
        connect();
      } catch (...) {
        // The next attempt shows whether the connection came back.
      }
      lock.lock();
      cleared.reset();
      if (left() > 0) clk.sleep_for(std::min(t.poll, left()));
    }
  }
}

// Preloads up to maxdict candles ending at the server time into the real-time slot, keyed by
// asset, size and each candle's "from". Candles already there under the same key are overwritten.
void BrokerClient::full_realtime_get_candle(const std::string& ACTIVE, int size_seconds, int maxdict) {
  double end = get_server_timestamp();
  auto list = get_candles_raw(ACTIVE, size_seconds, maxdict, end);
  if (!list) throw FacadeError("no candles of " + ACTIVE + " to preload");
  auto api = transport();
  for (const Json& candle : *list)
    api->slots.set_in(Slot::real_time_candles, {ACTIVE, SlotKey(size_seconds), SlotKey::of(candle.at("from"))},
                      SlotValue(candle));
}

void BrokerClient::start_candles_stream(const std::string& ACTIVE, const Json& size_value, int maxdict) {
  // For "all", each size is preloaded and gets its maxdict entry before the single all-size
  // subscription starts. A single size has its maxdict set before the preload.
  if (is_all(size_value)) {
    for (int s : size) {
      full_realtime_get_candle(ACTIVE, s, maxdict);
      transport()->slots.set_in(Slot::real_time_candles_maxdict_table, {ACTIVE, SlotKey(s)}, maxdict);
    }
    start_candles_all_size_stream(ACTIVE);
    return;
  }
  auto s = size_of(size_value);
  if (!s) {
    log::root().error("**error** start_candles_stream please input right size");
    return;
  }
  transport()->slots.set_in(Slot::real_time_candles_maxdict_table, {ACTIVE, SlotKey(*s)}, maxdict);
  full_realtime_get_candle(ACTIVE, *s, maxdict);
  start_candles_one_stream(ACTIVE, *s);
}

void BrokerClient::stop_candles_stream(const std::string& ACTIVE, const Json& size_value) {
  if (is_all(size_value)) {
    stop_candles_all_size_stream(ACTIVE);
    return;
  }
  auto s = size_of(size_value);
  if (!s) {
    log::root().error("**error** stop_candles_stream please input right size");
    return;
  }
  stop_candles_one_stream(ACTIVE, *s);
}

// Returns null for a bad size, false when reading fails, and otherwise the stored candles of one
// size or of every size of the asset.
Json BrokerClient::get_realtime_candles(const std::string& ACTIVE, const Json& size_value) {
  auto s = size_of(size_value);
  if (!is_all(size_value) && !s) {
    log::root().error("**error** get_realtime_candles() please input right \"size\"");
    return nullptr;
  }
  try {
    auto api = transport();
    if (s) return api->slots.get_in(Slot::real_time_candles, {ACTIVE, SlotKey(*s)});
    return api->slots.get_in(Slot::real_time_candles, {ACTIVE});
  } catch (const std::exception&) {
    log::root().error(fmt::format("**error** get_realtime_candles() size={} can not get candle",
                                  s ? std::to_string(*s) : std::string("\"all\"")));
    return false;
  }
}

Json BrokerClient::get_all_realtime_candles() { return transport()->slots.get(Slot::real_time_candles); }

bool BrokerClient::start_candles_one_stream(const std::string& ACTIVE, int size_seconds) {
  refuse_on_websocket_thread("start_candles_one_stream");
  // Remembered before the asset lookup, so an unknown asset still stays in the list.
  remember(subscribe_candle_, ACTIVE + "," + std::to_string(size_seconds));
  auto active_id = ACTIVES().id_of(ACTIVE);
  if (!active_id) {
    // An unknown name is no lost connection: nothing to reconnect for.
    log::root().error("**error** start_candles_one_stream unknown asset " + ACTIVE);
    return false;
  }
  const SlotPath path{ACTIVE, SlotKey(size_seconds)};
  try {
    // The mark is cleared first, so only a confirmation arriving after this point ends the start
    // loop.
    transport()->slots.set_in(Slot::candle_generated_check, path, false);
  } catch (const FacadeError&) {
    // No transport yet: the first send reconnects.
  }
  const FacadeTiming t = facade_timing();
  bool ok = run_stream_start(
      t.stream_start, t.stream_resend,
      [&] { send_request(*transport(), "subscribe", {*active_id, size_seconds}); },
      [&] {
        try {
          return mark_set(*transport(), Slot::candle_generated_check, path);
        } catch (const FacadeError&) {
          return false;
        }
      },
      [&] { connect(); }, "**error** start_candles_stream reconnect");
  if (!ok) log::root().error("**error** start_candles_one_stream late for 20 sec");
  return ok;
}

// Returns true as soon as the mark is clear. Otherwise it clears the mark, sends unsubscribe and
// sleeps ten times `suspend`. A mark that is set again means candles still arrive, so the loop
// repeats until stream_stop passes and it returns false.
bool BrokerClient::stop_candles_one_stream(const std::string& ACTIVE, int size_seconds) {
  refuse_on_websocket_thread("stop_candles_one_stream");
  {
    std::lock_guard lock(state_mutex_);
    std::string text = ACTIVE + "," + std::to_string(size_seconds);
    subscribe_candle_.erase(std::remove(subscribe_candle_.begin(), subscribe_candle_.end(), text),
                            subscribe_candle_.end());
  }
  auto api = transport();
  const SlotPath path{ACTIVE, SlotKey(size_seconds)};
  const FacadeTiming t = facade_timing();
  auto& clk = tarvelo::clock();
  const double start = clk.monotonic();
  for (;;) {
    if (!mark_set(*api, Slot::candle_generated_check, path)) return true;
    if (clk.monotonic() - start > t.stream_stop) {
      log_late("stop_candles_one_stream", t.stream_stop);
      return false;
    }
    api->slots.set_in(Slot::candle_generated_check, path, false);
    // The asset is looked up only when an unsubscribe is needed; an unknown asset then throws
    // instead of returning false.
    auto active_id = ACTIVES().id_of(ACTIVE);
    if (!active_id) throw FacadeError("unknown asset " + ACTIVE);
    send_request(*api, "unsubscribe", {*active_id, size_seconds});
    clk.sleep_for(suspend * 10);
  }
}

bool BrokerClient::start_candles_all_size_stream(const std::string& ACTIVE) {
  refuse_on_websocket_thread("start_candles_all_size_stream");
  const SlotPath path{ACTIVE};
  try {
    // Here the mark is cleared before the asset is remembered, unlike start_candles_one_stream;
    // the start loop works the same way.
    transport()->slots.set_in(Slot::candle_generated_all_size_check, path, false);
  } catch (const FacadeError&) {
  }
  remember(subscribe_candle_all_size_, ACTIVE);
  auto active_id = ACTIVES().id_of(ACTIVE);
  if (!active_id) {
    log::root().error("**error** start_candles_all_size_stream unknown asset " + ACTIVE);
    return false;
  }
  const FacadeTiming t = facade_timing();
  bool ok = run_stream_start(
      t.stream_start, t.stream_resend, [&] { send_request(*transport(), "subscribe_all_size", {*active_id}); },
      [&] {
        try {
          return mark_set(*transport(), Slot::candle_generated_all_size_check, path);
        } catch (const FacadeError&) {
          return false;
        }
      },
      [&] { connect(); }, "**error** start_candles_all_size_stream reconnect");
  if (!ok) log::root().error("**error** start_candles_all_size_stream late for 20 sec: " + ACTIVE);
  return ok;
}

// Same loop as stop_candles_one_stream, but neither success nor a timeout is reported to the
// caller.
void BrokerClient::stop_candles_all_size_stream(const std::string& ACTIVE) {
  refuse_on_websocket_thread("stop_candles_all_size_stream");
  {
    std::lock_guard lock(state_mutex_);
    subscribe_candle_all_size_.erase(
        std::remove(subscribe_candle_all_size_.begin(), subscribe_candle_all_size_.end(), ACTIVE),
        subscribe_candle_all_size_.end());
  }
  auto api = transport();
  const SlotPath path{ACTIVE};
  const FacadeTiming t = facade_timing();
  auto& clk = tarvelo::clock();
  const double start = clk.monotonic();
  for (;;) {
    if (!mark_set(*api, Slot::candle_generated_all_size_check, path)) return;
    if (clk.monotonic() - start > t.stream_stop) {
      log_late("stop_candles_all_size_stream", t.stream_stop);
      return;
    }
    api->slots.set_in(Slot::candle_generated_all_size_check, path, false);
    auto active_id = ACTIVES().id_of(ACTIVE);
    if (!active_id) throw FacadeError("unknown asset " + ACTIVE);
    send_request(*api, "unsubscribe_all_size", {*active_id});
    clk.sleep_for(suspend * 10);
  }
}

}  // namespace tarvelo::broker
