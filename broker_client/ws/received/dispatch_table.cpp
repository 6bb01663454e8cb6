/*
 * Builds, once, the library's fixed list of received-message positions and fills in each
 * position's function and message name from the handler module, looked up by handler name. The
 * list is created on the heap on the first call and never freed, so the returned reference stays
 * valid even for a websocket thread that is still dispatching during shutdown. Callers walk the
 * entries in order. "order_placed_temp" sits at two positions, so its handler sees each matching
 * frame twice.
 */
#include "broker_client/ws/received/dispatch_table.hpp"

#include "broker_client/ws/received/handlers.hpp"

namespace tarvelo::broker {

// Positions in dispatch order, each served by the message layer's handler of
// that name (an empty function lets the frame pass that position untouched).
const std::vector<DispatchEntry>& dispatch_table() {
  // The lambda runs once, on the first call. C++ makes concurrent first callers wait for it to
  // finish, so no caller sees the entries before their functions are filled in.
  static const auto* table = [] {
    auto* t = new std::vector<DispatchEntry>{
        {"technical_indicators", {}},          // 1, with api_dict_clean
        {"time_sync", {}},                     // 2
        {"heartbeat", {}},                     // 3
        {"balances", {}},                      // 4
        {"profile", {}},                       // 5
        {"balance_changed", {}},               // 6
        {"candles", {}},                       // 7
        {"buy_complete", {}},                  // 8
        {"option", {}},                        // 9
        {"position_history", {}},              // 10
        {"list_info_data", {}},                // 11
        {"candle_generated_realtime", {}},     // 12, with dict_queue_add
        {"candle_generated_v2", {}},           // 13, with dict_queue_add
        {"commission_changed", {}},            // 14
        {"socket_option_opened", {}},          // 15
        {"api_option_init_all_result", {}},    // 16
        {"initialization_data", {}},           // 17
        {"underlying_list", {}},               // 18
        {"instruments", {}},                   // 19
        {"financial_information", {}},         // 20
        {"position_changed", {}},              // 21
        {"option_opened", {}},                 // 22
        {"option_closed", {}},                 // 23
        {"top_assets_updated", {}},            // 24
        {"strike_list", {}},                   // 25
        {"api_game_betinfo_result", {}},       // 26
        {"traders_mood_changed", {}},          // 27
        {"order_placed_temp", {}},             // 28 (runs twice per frame)
        {"order", {}},                         // 29
        {"position", {}},                      // 30
        {"positions", {}},                     // 31
        {"order_placed_temp", {}},             // 32
        {"deferred_orders", {}},               // 33
        {"history_positions", {}},             // 34
        {"available_leverages", {}},           // 35
        {"order_canceled", {}},                // 36
        {"position_closed", {}},               // 37
        {"overnight_fee", {}},                 // 38
        {"api_game_getoptions_result", {}},    // 39
        {"sold_options", {}},                  // 40
        {"tpsl_changed", {}},                  // 41
        {"auto_margin_call_changed", {}},      // 42
        {"digital_option_placed", {}},         // 43, with api_dict_clean
        {"result", {}},                        // 44
        {"instrument_quotes_generated", {}},   // 45
        {"training_balance_reset", {}},        // 46
        {"socket_option_closed", {}},          // 47
        {"live_deal_binary_option_placed", {}},  // 48
        {"live_deal_digital_option", {}},      // 49
        {"leaderboard_deals_client", {}},      // 50
        {"live_deal", {}},                     // 51
        {"user_profile_client", {}},           // 52
        {"leaderboard_userinfo_deals_client", {}},  // 53
        {"users_availability", {}},            // 54
        {"client_price_generated", {}},        // 55
    };
    // Every handler name listed here has an entry in the handler module, so each position ends up
    // served. For example, "time_sync" gets the time_sync function and the message "timeSync". A
    // name unknown there would keep an empty function and an empty message.
    for (auto& entry : *t) {
      entry.function = received::handler_named(entry.handler);
      // The name is copied into a std::string, so the entry owns its message name rather than
      // viewing the handler module's text.
      entry.message = std::string(received::message_of(entry.handler));
    }
    return t;
  }();
  return *table;
}

}  // namespace tarvelo::broker
