#include "broker_client/ws/received/dispatch_table.hpp"

#include "broker_client/ws/received/handlers.hpp"

namespace tarvelo::broker {

// Positions in dispatch order. The message layer fills in the functions; an
// empty function lets the frame pass that position untouched.
const std::vector<DispatchEntry>& dispatch_table() {
  static const auto* table = new std::vector<DispatchEntry>{
      {"technical_indicators", received::handler_named("technical_indicators")},          // 1, with api_dict_clean
      {"time_sync", received::handler_named("time_sync")},                     // 2
      {"heartbeat", received::handler_named("heartbeat")},                     // 3
      {"balances", received::handler_named("balances")},                      // 4
      {"profile", received::handler_named("profile")},                       // 5
      {"balance_changed", received::handler_named("balance_changed")},               // 6
      {"candles", received::handler_named("candles")},                       // 7
      {"buy_complete", received::handler_named("buy_complete")},                  // 8
      {"option", received::handler_named("option")},                        // 9
      {"position_history", received::handler_named("position_history")},              // 10
      {"list_info_data", received::handler_named("list_info_data")},                // 11
      {"candle_generated_realtime", received::handler_named("candle_generated_realtime")},     // 12, with dict_queue_add
      {"candle_generated_v2", received::handler_named("candle_generated_v2")},           // 13, with dict_queue_add
      {"commission_changed", received::handler_named("commission_changed")},            // 14
      {"socket_option_opened", received::handler_named("socket_option_opened")},          // 15
      {"api_option_init_all_result", received::handler_named("api_option_init_all_result")},    // 16
      {"initialization_data", received::handler_named("initialization_data")},           // 17
      {"underlying_list", received::handler_named("underlying_list")},               // 18
      {"instruments", received::handler_named("instruments")},                   // 19
      {"financial_information", received::handler_named("financial_information")},         // 20
      {"position_changed", received::handler_named("position_changed")},              // 21
      {"option_opened", received::handler_named("option_opened")},                 // 22
      {"option_closed", received::handler_named("option_closed")},                 // 23
      {"top_assets_updated", received::handler_named("top_assets_updated")},            // 24
      {"strike_list", received::handler_named("strike_list")},                   // 25
      {"api_game_betinfo_result", received::handler_named("api_game_betinfo_result")},       // 26
      {"traders_mood_changed", received::handler_named("traders_mood_changed")},          // 27
      {"order_placed_temp", received::handler_named("order_placed_temp")},             // 28 (runs twice per frame)
      {"order", received::handler_named("order")},                         // 29
      {"position", received::handler_named("position")},                      // 30
      {"positions", received::handler_named("positions")},                     // 31
      {"order_placed_temp", received::handler_named("order_placed_temp")},             // 32
      {"deferred_orders", received::handler_named("deferred_orders")},               // 33
      {"history_positions", received::handler_named("history_positions")},             // 34
      {"available_leverages", received::handler_named("available_leverages")},           // 35
      {"order_canceled", received::handler_named("order_canceled")},                // 36
      {"position_closed", received::handler_named("position_closed")},               // 37
      {"overnight_fee", received::handler_named("overnight_fee")},                 // 38
      {"api_game_getoptions_result", received::handler_named("api_game_getoptions_result")},    // 39
      {"sold_options", received::handler_named("sold_options")},                  // 40
      {"tpsl_changed", received::handler_named("tpsl_changed")},                  // 41
      {"auto_margin_call_changed", received::handler_named("auto_margin_call_changed")},      // 42
      {"digital_option_placed", received::handler_named("digital_option_placed")},         // 43, with api_dict_clean
      {"result", received::handler_named("result")},                        // 44
      {"instrument_quotes_generated", received::handler_named("instrument_quotes_generated")},   // 45
      {"training_balance_reset", received::handler_named("training_balance_reset")},        // 46
      {"socket_option_closed", received::handler_named("socket_option_closed")},          // 47
      {"live_deal_binary_option_placed", received::handler_named("live_deal_binary_option_placed")},  // 48
      {"live_deal_digital_option", received::handler_named("live_deal_digital_option")},      // 49
      {"leaderboard_deals_client", received::handler_named("leaderboard_deals_client")},      // 50
      {"live_deal", received::handler_named("live_deal")},                     // 51
      {"user_profile_client", received::handler_named("user_profile_client")},           // 52
      {"leaderboard_userinfo_deals_client", received::handler_named("leaderboard_userinfo_deals_client")},  // 53
      {"users_availability", received::handler_named("users_availability")},            // 54
      {"client_price_generated", received::handler_named("client_price_generated")},        // 55
  };
  return *table;
}

}  // namespace tarvelo::broker
