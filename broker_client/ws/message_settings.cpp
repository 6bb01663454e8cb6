/*
 * Keeps one process-wide copy of the message-layer settings behind a mutex, so every reader gets a
 * whole copy and every writer replaces it whole. configure_message_layer derives the settings from
 * a broker profile and stores them in one call.
 */
#include "broker_client/ws/message_settings.hpp"

#include <mutex>

namespace tarvelo::broker {
namespace {

std::mutex settings_mutex;
MessageLayerSettings current;

}  // namespace

MessageLayerSettings message_layer_settings() {
  std::lock_guard lock(settings_mutex);
  return current;
}

void set_message_layer_settings(const MessageLayerSettings& settings) {
  std::lock_guard lock(settings_mutex);
  current = settings;
}

MessageLayerSettings message_layer_settings_of(const BrokerProfile& profile) {
  MessageLayerSettings s;
  s.channels.candles_split_normalization = profile.candles_split_normalization;
  // This flag is cleared only for the profile named "exnova"; every other canonical name sets it.
  s.channels.buyv3_returns_expiry = profile.canonical_name() != "exnova";
  s.balance_preference = profile.balance_preference;
  return s;
}

void configure_message_layer(const BrokerProfile& profile) {
  set_message_layer_settings(message_layer_settings_of(profile));
}

}  // namespace tarvelo::broker
