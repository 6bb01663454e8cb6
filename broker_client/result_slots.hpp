#pragma once
// The transport's result slots: where the received-message handlers leave the
// server's answers and where the facade polls for them. One table names every
// slot, its scope and its initial value; one library lock guards every access,
// held only for that single access (never across a wait or a poll).
//
// Shared slots live once per process and survive reconnection; per-connection
// slots start at their initial value on every BrokerAPI.
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvelo::broker {

// Slot values keep the insertion order of their members (request-id maps drop
// their oldest key first; stored frames keep the member order they were built in).
using SlotValue = nlohmann::ordered_json;

enum class Slot : int {
  // Shared: keyed stores.
  socket_option_opened,
  socket_option_closed,
  instrument_quites_generated_data,
  instrument_quotes_generated_raw_data,
  instrument_quites_generated_timestamp,
  order_async,
  order_binary,
  traders_mood,
  technical_indicators,
  digital_option_placed_id,
  live_deal_data,
  subscribe_commission_changed_data,
  real_time_candles,
  real_time_candles_maxdict_table,
  candle_generated_check,
  candle_generated_all_size_check,
  top_assets_updated_data,
  // Per connection: single replies.
  api_option_init_all_result,
  api_option_init_all_result_v2,
  underlying_list_data,
  position_changed,
  strike_list,
  leaderboard_deals_client,
  instruments,
  financial_information,
  buy_id,
  buy_order_id,
  order_data,
  positions,
  position,
  deferred_orders,
  position_history,
  position_history_v2,
  available_leverages,
  order_canceled,
  close_position_data,
  overnight_fee,
  api_game_getoptions_result,
  sold_options_respond,
  sold_digital_options_respond,
  tpsl_changed_respond,
  auto_margin_call_changed_respond,
  get_options_v2_data,
  buy_multi_result,
  buy_multi_option,
  result,
  training_balance_reset_request,
  balances_raw,
  user_profile_client,
  leaderboard_userinfo_deals_client,
  users_availability,
  digital_payout,
  // Per-connection fields that handlers write on the websocket thread.
  buy_successful,
  client_price_generated,
  kCount
};

enum class SlotScope { shared, per_connection };
enum class SlotLeaf { none, map, queue };

struct SlotInfo {
  Slot slot;
  std::string_view name;
  SlotScope scope;
  int depth;      // 0: a plain value or map; n: a nested_dict of depth n
  SlotLeaf leaf;  // innermost kind of a nested_dict
  SlotValue initial;
};

const SlotInfo& slot_info(Slot slot);
const std::vector<SlotInfo>& slot_table();
std::optional<Slot> slot_by_name(std::string_view name);

// A key of a keyed store. Numbers are kept as their decimal text, the form in
// which a JSON object holds them.
struct SlotKey {
  std::string text;
  SlotKey(std::string s) : text(std::move(s)) {}
  SlotKey(std::string_view s) : text(s) {}
  SlotKey(const char* s) : text(s) {}
  SlotKey(int v) : text(std::to_string(v)) {}
  SlotKey(long v) : text(std::to_string(v)) {}
  SlotKey(long long v) : text(std::to_string(v)) {}
  SlotKey(unsigned v) : text(std::to_string(v)) {}
  SlotKey(unsigned long v) : text(std::to_string(v)) {}
  SlotKey(unsigned long long v) : text(std::to_string(v)) {}
  // A JSON key as received: a text stays a text, a number becomes its decimal text.
  static SlotKey of(const nlohmann::json& v);
};
using SlotPath = std::vector<SlotKey>;

// The one lock of the result slots.
std::mutex& slots_mutex();

// The values of one set of slots. BrokerAPI holds one for its per-connection
// slots and reaches the process's shared ones through it.
class ResultSlots {
 public:
  ResultSlots();

  // Whole-value access.
  SlotValue get(Slot slot) const;
  void set(Slot slot, SlotValue value);
  void reset(Slot slot);  // back to the slot's initial value

  // nested_dict read: creates every missing level on the path (an empty map,
  // and at the slot's depth an empty leaf) and returns a copy of what is there.
  SlotValue get_in(Slot slot, const SlotPath& path);
  // Read without creating anything; nullopt when absent.
  std::optional<SlotValue> find_in(Slot slot, const SlotPath& path) const;
  // Stores `value` at `path`, creating the outer levels.
  void set_in(Slot slot, const SlotPath& path, SlotValue value);
  // Removes the last key of `path`; false when it was absent.
  bool erase_in(Slot slot, const SlotPath& path);
  // Copies out the value at `path` and removes it, in one step.
  std::optional<SlotValue> take_in(Slot slot, const SlotPath& path);

  // Runs `fn` on the slot's value under the lock. `fn` must not wait or call
  // back into the slots.
  template <typename F>
  decltype(auto) update(Slot slot, F&& fn) {
    std::lock_guard lock(slots_mutex());
    return fn(ref(slot));
  }

  // Test seam: the shared slots back to their initial values.
  static void reset_shared_for_tests();

 private:
  SlotValue& ref(Slot slot);
  const SlotValue& ref(Slot slot) const;

  std::vector<SlotValue> own_;  // per-connection values, by slot index
};

}  // namespace tarvelo::broker
