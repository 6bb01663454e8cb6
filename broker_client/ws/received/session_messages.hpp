#pragma once
// Session, clock, profile and balance messages: what the handlers of
// "profile", "balance-changed", "timeSync" and "heartbeat" do, on the objects
// they write. The dispatch adapters bind them to the process's objects.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "broker_client/global_value.hpp"
#include "broker_client/profiles/broker_profile.hpp"
#include "broker_client/ws/objects/websocket_objects.hpp"
#include "broker_client/ws/request_sender.hpp"

namespace tarvelo::broker {

// Balance types.
constexpr int kRealBalance = 1;
constexpr int kTournamentBalance = 2;
constexpr int kPracticeBalance = 4;

// The first balance to select from a profile's balance list, or none.
// first_practice: the first practice balance. by_account_type: the first
// balance of the account type ("PRACTICE" when none); a missing real balance
// falls back to the first practice one with a printed warning; a missing
// practice or tournament balance selects nothing (never real money unasked).
// Fails when `balances` is not a list.
std::optional<int64_t> select_first_balance(const nlohmann::ordered_json& balances, BalancePreference preference,
                                            const std::optional<std::string>& account_type, std::ostream& out);

// "profile": stores msg (false included); for an object stores its balance
// fields and, while no balance is selected, selects one.
void handle_profile_frame(const nlohmann::ordered_json& frame, Profile& profile, GlobalValue& state,
                          BalancePreference preference, const std::optional<std::string>& account_type,
                          std::ostream& out);
// "balance-changed": the profile's balance, balance_id and balance_type, each
// when present. The selection is never touched.
void handle_balance_changed_frame(const nlohmann::ordered_json& frame, Profile& profile);
// "timeSync": the server clock, unchanged.
void handle_time_sync_frame(const nlohmann::ordered_json& frame, TimeSync& timesync);
// "heartbeat": answers at once through the Heartbeat channel; never fails.
void handle_heartbeat_frame(const nlohmann::ordered_json& frame, RequestSender& api);

}  // namespace tarvelo::broker
