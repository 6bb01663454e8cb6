#pragma once
// What the message layer takes from the broker profile of the process: the
// channel variants and the balance selection of the profile answer. Set once
// by the facade when it picks the broker; the defaults are those of most
// brokers.
#include "broker_client/profiles/broker_profile.hpp"
#include "broker_client/ws/chanels/channel.hpp"

namespace tarvelo::broker {

struct MessageLayerSettings {
  ChannelSettings channels;
  BalancePreference balance_preference = BalancePreference::first_practice;
};

MessageLayerSettings message_layer_settings();
void set_message_layer_settings(const MessageLayerSettings& settings);
// The settings of a broker profile (Exnova: split candles, Buyv3 returns nothing).
MessageLayerSettings message_layer_settings_of(const BrokerProfile& profile);
void configure_message_layer(const BrokerProfile& profile);

}  // namespace tarvelo::broker
