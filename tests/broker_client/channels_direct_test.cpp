/*
 * Checks the exact JSON text that the direct frame builders send through a capturing sender. Each
 * builder call sends one frame. Arguments that are left out take defaults: an empty
 * user_balance_id, limit 1, offset 0 and an empty request_id. Every frame is sent with
 * no_force_send set. An unsupported message name or a non-numeric limit throws ChannelError before
 * anything is sent.
 */
#include <gtest/gtest.h>

#include "broker_client/ws/chanels/direct_builders.hpp"
#include "support/capturing_sender.hpp"

namespace tarvelo::broker {
namespace {

TEST(DirectBuilders, ExactFrames) {
  testing::CapturingSender s;
  reset_training_balance(s);
  // With a balance id the routing filter carries it as a number; without one it becomes an empty
  // string. portfolio.order-changed uses version 1.0 and has no balance filter.
  portfolio(s, "subscribeMessage", "portfolio.position-changed", "cfd", 10);
  portfolio(s, "subscribeMessage", "portfolio.position-changed", "cfd");
  portfolio(s, "subscribeMessage", "portfolio.order-changed", "digital-option");
  portfolio(s, "sendMessage", "portfolio.get-positions", "forex");
  // get-positions takes a body with limit and offset. A limit of 2.9 becomes 2, the offset "3"
  // becomes the number 3, and request id 7 is sent as the string "7".
  portfolio(s, "sendMessage", "portfolio.get-positions", "forex", "", 2.9, "3", 7);
  // The balance id 10 goes into config.balanceId, and the request id 1 is sent as "1".
  set_user_settings(s, 10, 1);
  // The instrument type 3 is sent as the string "3".
  subscribe_position_changed(s, "position-changed", 3, "x");
  setOptions(s, 1, true);
  get_api_option_init_all(s);
  get_api_option_init_all_v2(s);
  get_digital_underlying(s);
  EXPECT_EQ(s.texts(), (std::vector<std::string>{
      R"({"name": "sendMessage", "msg": {"name": "reset-training-balance", "version": "2.0"}, "request_id": ""})",
      R"({"name": "subscribeMessage", "msg": {"name": "portfolio.position-changed", "version": "2.0", "params": {"routingFilters": {"instrument_type": "cfd", "user_balance_id": 10}}}, "request_id": ""})",
      R"({"name": "subscribeMessage", "msg": {"name": "portfolio.position-changed", "version": "2.0", "params": {"routingFilters": {"instrument_type": "cfd", "user_balance_id": ""}}}, "request_id": ""})",
      R"({"name": "subscribeMessage", "msg": {"name": "portfolio.order-changed", "version": "1.0", "params": {"routingFilters": {"instrument_type": "digital-option"}}}, "request_id": ""})",
      R"({"name": "sendMessage", "msg": {"name": "portfolio.get-positions", "version": "3.0", "body": {"instrument_type": "forex", "limit": 1, "offset": 0}}, "request_id": ""})",
      R"({"name": "sendMessage", "msg": {"name": "portfolio.get-positions", "version": "3.0", "body": {"instrument_type": "forex", "limit": 2, "offset": 3}}, "request_id": "7"})",
      R"({"name": "sendMessage", "msg": {"name": "set-user-settings", "version": "1.0", "body": {"name": "traderoom_gl_common", "version": 3, "config": {"balanceId": 10}}}, "request_id": "1"})",
      R"({"name": "subscribeMessage", "msg": {"name": "position-changed", "version": "1.0", "params": {"routingFilters": {"instrument_type": "3"}}}, "request_id": "x"})",
      R"({"name": "setOptions", "msg": {"sendResults": true}, "request_id": "1"})",
      R"({"name": "api_option_init_all", "msg": "", "request_id": ""})",
      R"({"name": "sendMessage", "msg": {"name": "get-initialization-data", "version": "3.0", "body": {}}, "request_id": ""})",
      R"({"name": "sendMessage", "msg": {"name": "digital-option-instruments.get-underlying-list", "version": "3.0", "body": {"filter_suspended": true}}, "request_id": ""})",
  }));
  // Every frame sent by these builders has no_force_send set.
  for (const auto& sent : s.sent()) EXPECT_TRUE(sent.no_force_send);
  s.clear();
  // An unsupported portfolio message name and a non-numeric limit both throw, and neither sends a
  // frame.
  EXPECT_THROW(portfolio(s, "subscribeMessage", "portfolio.other", "cfd"), ChannelError);
  EXPECT_THROW(portfolio(s, "sendMessage", "portfolio.get-positions", "cfd", "", "x"), ChannelError);
  EXPECT_TRUE(s.sent().empty());
}

}  // namespace
}  // namespace tarvelo::broker
