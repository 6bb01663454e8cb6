/*
 * Handles the profile, balance-changed, timeSync and heartbeat frames, each returning at once
 * unless the frame's name matches. The profile handler copies msg members into the Profile object.
 * While the shared state has no balance id, it also picks a starting one with
 * select_first_balance, based on the preference and the account type. Balance changes update only
 * the amount, id and type, and a heartbeat is answered over the heartbeat channel.
 */
#include "broker_client/ws/received/session_messages.hpp"

#include "broker_client/ws/chanels/channel.hpp"

namespace tarvelo::broker {
namespace {

bool is_name(const nlohmann::ordered_json& frame, const char* name) {
  return frame.at("name") == name;
}

// Returns the id of the first balance whose numeric type equals the given one. Non-object entries
// are skipped, and an empty list gives no id.
std::optional<int64_t> first_of_type(const nlohmann::ordered_json& balances, int type) {
  for (const auto& b : balances) {
    if (b.is_object() && b.contains("type") && b["type"].is_number() && b["type"] == type)
      return to_integer(Json(b.at("id")));
  }
  return std::nullopt;
}

}  // namespace

std::optional<int64_t> select_first_balance(const nlohmann::ordered_json& balances, BalancePreference preference,
                                            const std::optional<std::string>& account_type, std::ostream& out) {
  if (!balances.is_array()) throw std::invalid_argument("profile balances are not a list");
  if (preference == BalancePreference::first_practice) return first_of_type(balances, kPracticeBalance);
  // No account type counts as practice, and "TOURNAMENT" picks a tournament balance. Any other
  // value asks for a real balance, falling back to practice with a console warning.
  std::string type = account_type.value_or("PRACTICE");
  if (type == "PRACTICE") return first_of_type(balances, kPracticeBalance);
  if (type == "TOURNAMENT") return first_of_type(balances, kTournamentBalance);
  if (auto real = first_of_type(balances, kRealBalance)) return real;
  out << "⚠️ AVISO: Conta REAL não encontrada, usando DEMO como fallback!" << std::endl;
  return first_of_type(balances, kPracticeBalance);
}

void handle_profile_frame(const nlohmann::ordered_json& frame, Profile& profile, GlobalValue& state,
                          BalancePreference preference, const std::optional<std::string>& account_type,
                          std::ostream& out) {
  if (!is_name(frame, "profile")) return;
  const nlohmann::ordered_json& msg = frame.at("msg");
  profile.msg(Json(msg));
  // msg is stored as given, even when it is not an object, before this return.
  if (!msg.is_object()) return;  // false: the session id was refused
  if (msg.contains("balance")) profile.balance(Json(msg["balance"]));
  if (!state.balance_id.has_value()) {
    // A msg without "balances" passes null, which select_first_balance rejects with
    // invalid_argument.
    auto chosen = select_first_balance(msg.contains("balances") ? msg["balances"] : nlohmann::ordered_json(), preference,
                                       account_type, out);
    // Only while unset: a selection made meanwhile (change_balance) stays.
    if (chosen) state.balance_id.set_if_unset(*chosen);
  }
  if (msg.contains("balance_id")) profile.balance_id(Json(msg["balance_id"]));
  if (msg.contains("balance_type")) profile.balance_type(Json(msg["balance_type"]));
  if (msg.contains("balances")) profile.balances(Json(msg["balances"]));
}

void handle_balance_changed_frame(const nlohmann::ordered_json& frame, Profile& profile) {
  if (!is_name(frame, "balance-changed")) return;
  // A frame without msg.current_balance throws from at(). Any member that current_balance lacks
  // leaves the profile's value as it was.
  const nlohmann::ordered_json& current = frame.at("msg").at("current_balance");
  if (current.contains("amount")) profile.balance(Json(current["amount"]));
  if (current.contains("id")) profile.balance_id(Json(current["id"]));
  if (current.contains("type")) profile.balance_type(Json(current["type"]));
}

void handle_time_sync_frame(const nlohmann::ordered_json& frame, TimeSync& timesync) {
  if (!is_name(frame, "timeSync")) return;
  timesync.server_timestamp(Json(frame.at("msg")));
}

void handle_heartbeat_frame(const nlohmann::ordered_json& frame, RequestSender& api) {
  if (!is_name(frame, "heartbeat")) return;
  try {
    make_channel(api, "heartbeat")(Json(frame.at("msg")));
  } catch (...) {
    // A failed answer (closed socket, no server clock yet, odd msg) is dropped.
  }
}

}  // namespace tarvelo::broker
