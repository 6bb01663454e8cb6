/*
 * Builds the slot table and the storage behind `ResultSlots`. `make_table` lists one `SlotInfo`
 * per `Slot` in enum order and checks that order once. Shared values sit in one process-wide
 * vector made on first use; per-connection values sit in each object's `own_`, and `ref` picks the
 * vector by the slot's scope. Every public accessor holds `slots_mutex` for its single access.
 * Path operations walk nested objects, either creating missing levels (`walk_create`) or only
 * looking (`walk_find`).
 */
#include "broker_client/result_slots.hpp"

#include <cmath>
#include <stdexcept>

namespace tarvelo::broker {
namespace {

using Scope = SlotScope;
using Leaf = SlotLeaf;

SlotValue empty_map() { return SlotValue::object(); }
SlotValue empty_list() { return SlotValue::array(); }

// A slot's index is its position in this vector. A new `Slot` enumerator needs its entry at the
// same position, or the first `slot_table()` call throws `logic_error`.
std::vector<SlotInfo> make_table() {
  const auto S = Scope::shared;
  const auto C = Scope::per_connection;
  // A null initial stays null until written. `set_in` with a one-key path turns a null root into a
  // map, but `get_in` on a depth-0 null slot throws, because no level may be created there.
  const SlotValue none = nullptr;
  std::vector<SlotInfo> t = {
      {Slot::socket_option_opened, "socket_option_opened", S, 0, Leaf::none, empty_map()},
      {Slot::socket_option_closed, "socket_option_closed", S, 0, Leaf::none, empty_map()},
      {Slot::instrument_quites_generated_data, "instrument_quites_generated_data", S, 2, Leaf::map, empty_map()},
      {Slot::instrument_quotes_generated_raw_data, "instrument_quotes_generated_raw_data", S, 2, Leaf::map,
       empty_map()},
      {Slot::instrument_quites_generated_timestamp, "instrument_quites_generated_timestamp", S, 2, Leaf::map,
       empty_map()},
      {Slot::order_async, "order_async", S, 2, Leaf::map, empty_map()},
      {Slot::order_binary, "order_binary", S, 0, Leaf::none, empty_map()},
      {Slot::traders_mood, "traders_mood", S, 0, Leaf::none, empty_map()},
      {Slot::technical_indicators, "technical_indicators", S, 0, Leaf::none, empty_map()},
      {Slot::digital_option_placed_id, "digital_option_placed_id", S, 0, Leaf::none, empty_map()},
      {Slot::live_deal_data, "live_deal_data", S, 3, Leaf::queue, empty_map()},
      {Slot::subscribe_commission_changed_data, "subscribe_commission_changed_data", S, 2, Leaf::map, empty_map()},
      {Slot::real_time_candles, "real_time_candles", S, 3, Leaf::map, empty_map()},
      {Slot::real_time_candles_maxdict_table, "real_time_candles_maxdict_table", S, 2, Leaf::map, empty_map()},
      {Slot::candle_generated_check, "candle_generated_check", S, 2, Leaf::map, empty_map()},
      {Slot::candle_generated_all_size_check, "candle_generated_all_size_check", S, 1, Leaf::map, empty_map()},
      {Slot::top_assets_updated_data, "top_assets_updated_data", S, 0, Leaf::none, empty_map()},

      {Slot::api_option_init_all_result, "api_option_init_all_result", C, 0, Leaf::none, empty_list()},
      {Slot::api_option_init_all_result_v2, "api_option_init_all_result_v2", C, 0, Leaf::none, empty_list()},
      {Slot::underlying_list_data, "underlying_list_data", C, 0, Leaf::none, none},
      {Slot::position_changed, "position_changed", C, 0, Leaf::none, none},
      {Slot::strike_list, "strike_list", C, 0, Leaf::none, none},
      {Slot::leaderboard_deals_client, "leaderboard_deals_client", C, 0, Leaf::none, none},
      {Slot::instruments, "instruments", C, 0, Leaf::none, none},
      {Slot::financial_information, "financial_information", C, 0, Leaf::none, none},
      {Slot::buy_id, "buy_id", C, 0, Leaf::none, none},
      {Slot::buy_order_id, "buy_order_id", C, 0, Leaf::none, none},
      {Slot::order_data, "order_data", C, 0, Leaf::none, none},
      {Slot::positions, "positions", C, 0, Leaf::none, none},
      {Slot::position, "position", C, 0, Leaf::none, none},
      {Slot::deferred_orders, "deferred_orders", C, 0, Leaf::none, none},
      {Slot::position_history, "position_history", C, 0, Leaf::none, none},
      {Slot::position_history_v2, "position_history_v2", C, 0, Leaf::none, none},
      {Slot::available_leverages, "available_leverages", C, 0, Leaf::none, none},
      {Slot::order_canceled, "order_canceled", C, 0, Leaf::none, none},
      {Slot::close_position_data, "close_position_data", C, 0, Leaf::none, none},
      {Slot::overnight_fee, "overnight_fee", C, 0, Leaf::none, none},
      {Slot::api_game_getoptions_result, "api_game_getoptions_result", C, 0, Leaf::none, none},
      {Slot::sold_options_respond, "sold_options_respond", C, 0, Leaf::none, none},
      {Slot::sold_digital_options_respond, "sold_digital_options_respond", C, 0, Leaf::none, none},
      {Slot::tpsl_changed_respond, "tpsl_changed_respond", C, 0, Leaf::none, none},
      {Slot::auto_margin_call_changed_respond, "auto_margin_call_changed_respond", C, 0, Leaf::none, none},
      {Slot::get_options_v2_data, "get_options_v2_data", C, 0, Leaf::none, none},
      {Slot::buy_multi_result, "buy_multi_result", C, 0, Leaf::none, none},
      {Slot::buy_multi_option, "buy_multi_option", C, 0, Leaf::none, empty_map()},
      {Slot::result, "result", C, 0, Leaf::none, none},
      {Slot::training_balance_reset_request, "training_balance_reset_request", C, 0, Leaf::none, none},
      {Slot::balances_raw, "balances_raw", C, 0, Leaf::none, none},
      {Slot::user_profile_client, "user_profile_client", C, 0, Leaf::none, none},
      {Slot::leaderboard_userinfo_deals_client, "leaderboard_userinfo_deals_client", C, 0, Leaf::none, none},
      {Slot::users_availability, "users_availability", C, 0, Leaf::none, none},
      {Slot::digital_payout, "digital_payout", C, 0, Leaf::none, none},
      {Slot::buy_successful, "buy_successful", C, 0, Leaf::none, none},
      {Slot::client_price_generated, "client_price_generated", C, 0, Leaf::none, none},
  };
  for (size_t i = 0; i < t.size(); ++i) {
    if (static_cast<size_t>(t[i].slot) != i) throw std::logic_error("slot table out of order");
  }
  // The order loop alone would pass a table cut short at the end; this check catches missing
  // trailing entries.
  if (t.size() != static_cast<size_t>(Slot::kCount)) throw std::logic_error("slot table incomplete");
  return t;
}

// Made on first use and never deleted, so it outlives static destruction. Per-connection indices
// hold null placeholders that `ref` never selects, which keeps every index equal to the slot
// number.
std::vector<SlotValue>& shared_values() {
  static auto* values = [] {
    auto* v = new std::vector<SlotValue>();
    for (const auto& info : slot_table()) v->push_back(info.scope == Scope::shared ? info.initial : SlotValue());
    return v;
  }();
  return *values;
}

// Queue leaves start as empty arrays; map and none leaves start as empty objects.
SlotValue leaf_value(const SlotInfo& info) { return info.leaf == Leaf::queue ? empty_list() : empty_map(); }

// Walks `path` inside `root`, creating missing levels as the slot's nested_dict
// would. Beyond the slot's depth a missing key is an error.
SlotValue& walk_create(const SlotInfo& info, SlotValue& root, const SlotPath& path) {
  SlotValue* cur = &root;
  for (size_t i = 0; i < path.size(); ++i) {
    const std::string& key = path[i].text;
    int level = static_cast<int>(i) + 1;
    // Example, for a depth-2 map slot and the path {"EURUSD", 60}: level 1 creates "EURUSD" as an
    // empty map because 1 < 2. Level 2 creates "60" as the leaf (an empty map), because 2 equals
    // the depth. A third key on that path would be level 3 > depth, so if it is missing, the walk
    // throws "no such entry".
    if (cur->is_null() && level <= info.depth) *cur = empty_map();
    if (!cur->is_object()) throw std::out_of_range(std::string(info.name) + ": not a map at this level");
    auto it = cur->find(key);
    if (it == cur->end()) {
      if (level > info.depth) throw std::out_of_range(std::string(info.name) + ": no such entry");
      cur = &(*cur)[key];
      *cur = level < info.depth ? empty_map() : leaf_value(info);
    } else {
      // An existing key is followed at any level, even past the slot's depth; only creation is
      // bounded by the depth.
      cur = &it.value();
    }
  }
  return *cur;
}

// Creates nothing. It returns nullptr as soon as a level is not an object or lacks the key; an
// empty path returns the root itself.
const SlotValue* walk_find(const SlotValue& root, const SlotPath& path) {
  const SlotValue* cur = &root;
  for (const auto& k : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k.text);
    if (it == cur->end()) return nullptr;
    cur = &it.value();
  }
  return cur;
}

}  // namespace

// Built once with thread-safe static initialisation and never destroyed. A `logic_error` from
// `make_table` reaches the first caller.
const std::vector<SlotInfo>& slot_table() {
  static const auto* table = new std::vector<SlotInfo>(make_table());
  return *table;
}

// `at` throws `out_of_range` for `kCount` or any other value outside the table.
const SlotInfo& slot_info(Slot slot) { return slot_table().at(static_cast<size_t>(slot)); }

// Linear, case-sensitive comparison with the listed names; a name not listed gives nullopt.
std::optional<Slot> slot_by_name(std::string_view name) {
  for (const auto& info : slot_table()) {
    if (info.name == name) return info.slot;
  }
  return std::nullopt;
}

// Examples: "abc" gives abc without quotes, 42 gives "42", and 60.0 gives "60", so a float-typed
// whole number matches the integer key. 1.5 stays "1.5" through `dump`, and true or null become
// "true" or "null". The 9.2e18 bound keeps the cast inside `long long`.
SlotKey SlotKey::of(const nlohmann::json& v) {
  if (v.is_string()) return SlotKey(v.get<std::string>());
  if (v.is_number_integer()) return SlotKey(v.dump());
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Only a whole number within range converts; any other float keeps its text.
    if (std::trunc(d) == d && std::fabs(d) < 9.2e18) return SlotKey(static_cast<long long>(d));
  }
  return SlotKey(v.dump());
}

// Never deleted, so slot access during static destruction still finds a live mutex.
std::mutex& slots_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

// `own_` has one entry per slot; the shared indices hold null placeholders, and their real values
// live in `shared_values()`.
ResultSlots::ResultSlots() {
  own_.reserve(slot_table().size());
  for (const auto& info : slot_table())
    own_.push_back(info.scope == Scope::per_connection ? info.initial : SlotValue());
}

// Every read and write goes through here, so a shared slot written by one `ResultSlots` is seen by
// all of them.
SlotValue& ResultSlots::ref(Slot slot) {
  const auto& info = slot_info(slot);
  auto idx = static_cast<size_t>(slot);
  return info.scope == Scope::shared ? shared_values()[idx] : own_[idx];
}

const SlotValue& ResultSlots::ref(Slot slot) const {
  const auto& info = slot_info(slot);
  auto idx = static_cast<size_t>(slot);
  return info.scope == Scope::shared ? shared_values()[idx] : own_[idx];
}

// Returns a copy made under the lock, so the caller holds no reference into the storage after the
// lock is released.
SlotValue ResultSlots::get(Slot slot) const {
  std::lock_guard lock(slots_mutex());
  return ref(slot);
}

void ResultSlots::set(Slot slot, SlotValue value) {
  std::lock_guard lock(slots_mutex());
  ref(slot) = std::move(value);
}

void ResultSlots::reset(Slot slot) {
  const auto& info = slot_info(slot);
  std::lock_guard lock(slots_mutex());
  ref(slot) = info.initial;
}

// Not const, because the walk creates the missing levels; the caller gets a copy, while the
// created levels stay in the slot.
SlotValue ResultSlots::get_in(Slot slot, const SlotPath& path) {
  const auto& info = slot_info(slot);
  std::lock_guard lock(slots_mutex());
  return walk_create(info, ref(slot), path);
}

std::optional<SlotValue> ResultSlots::find_in(Slot slot, const SlotPath& path) const {
  std::lock_guard lock(slots_mutex());
  const SlotValue* v = walk_find(ref(slot), path);
  if (v == nullptr) return std::nullopt;
  return *v;
}

void ResultSlots::set_in(Slot slot, const SlotPath& path, SlotValue value) {
  // Returns before taking the lock: `set` takes the non-recursive mutex itself, and locking here
  // first would deadlock.
  if (path.empty()) return set(slot, std::move(value));
  const auto& info = slot_info(slot);
  // Walks every key but the last, so the final key is assigned and not created as a nested level.
  SlotPath outer(path.begin(), path.end() - 1);
  std::lock_guard lock(slots_mutex());
  SlotValue& parent = walk_create(info, ref(slot), outer);
  // This happens when the root is null, as for per-connection slots with a null initial value.
  // Example: `set_in(result, {"x"}, 5)` turns null into {} and then {"x":5}.
  if (parent.is_null()) parent = empty_map();
  if (!parent.is_object()) throw std::out_of_range(std::string(info.name) + ": not a map at this level");
  parent[path.back().text] = std::move(value);
}

// Built on `take_in`, so erasing also copies the removed value out, under the same single lock.
bool ResultSlots::erase_in(Slot slot, const SlotPath& path) {
  return take_in(slot, path).has_value();
}

std::optional<SlotValue> ResultSlots::take_in(Slot slot, const SlotPath& path) {
  // An empty path has no last key to remove, so nothing changes.
  if (path.empty()) return std::nullopt;
  SlotPath outer(path.begin(), path.end() - 1);
  std::lock_guard lock(slots_mutex());
  SlotValue* parent = const_cast<SlotValue*>(walk_find(ref(slot), outer));
  if (parent == nullptr || !parent->is_object()) return std::nullopt;
  auto it = parent->find(path.back().text);
  if (it == parent->end()) return std::nullopt;
  // The value is moved out before `erase`, since `erase` destroys the element the iterator points
  // to.
  SlotValue out = std::move(it.value());
  parent->erase(it);
  return out;
}

// Only shared entries are reset; the per-connection values in existing `ResultSlots` objects keep
// theirs.
void ResultSlots::reset_shared_for_tests() {
  std::lock_guard lock(slots_mutex());
  auto& values = shared_values();
  for (const auto& info : slot_table()) {
    if (info.scope == Scope::shared) values[static_cast<size_t>(info.slot)] = info.initial;
  }
}

}  // namespace tarvelo::broker
