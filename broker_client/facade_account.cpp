// BrokerClient: account, balances and the balance selection.
#include <iostream>
#include <utility>

#include "broker_client/api.hpp"
#include "broker_client/broker_client.hpp"
#include "broker_client/facade_reply_ids.hpp"
#include "broker_client/ws/chanels/direct_builders.hpp"
#include "broker_client/ws/objects/websocket_objects.hpp"
#include "foundation/clock.hpp"
#include "foundation/logging.hpp"

namespace tarvelo::broker {
namespace {

// Balance type codes as they appear in each profile balance's "type" field. get_balance_mode and
// change_balance map them to and from the names "REAL", "TOURNAMENT" and "PRACTICE".
constexpr int kReal = 1, kTournament = 2, kPractice = 4;

// The balance of the selected id in a balances reply.
std::optional<Json> selected_record(const Json& frame) {
  // No selected balance, a non-object frame or a frame without "msg" all give nothing. A "msg"
  // that is not an array throws instead, so a malformed reply is an error rather than an empty
  // result.
  auto selected = global_value().balance_id.get();
  if (!selected || !frame.is_object() || !frame.contains("msg")) return std::nullopt;
  const Json& list = frame["msg"];
  if (!list.is_array()) throw FacadeError("balances reply without a list of balances");
  for (const Json& balance : list) {
    // The first record whose id equals the selected id wins. at("id") throws if a record has no
    // id.
    if (balance.at("id") == *selected) return balance;
  }
  return std::nullopt;
}

}  // namespace

// Sends nothing itself: it polls the shared profile object until its msg is non-null or the
// profile bound passes. The assignment inside the predicate keeps the last read, so the returned
// value is the one that passed the test.
std::optional<Json> BrokerClient::get_profile_ansyc() {
  refuse_on_websocket_thread("get_profile_ansyc");
  transport();
  auto& profile = websocket_objects().profile;
  const double bound = facade_timing().profile;
  Json msg;
  if (!wait_until(bound, [&] { return !(msg = profile.msg()).is_null(); })) {
    log_late("get_profile_ansyc", bound);
    return std::nullopt;
  }
  return msg;
}

// Transport and send failures become nullopt rather than exceptions, so get_balance and
// get_currency see them only as "no value".
std::optional<Json> BrokerClient::get_balances(std::optional<double> timeout_seconds) {
  refuse_on_websocket_thread("get_balances");
  std::shared_ptr<BrokerAPI> api;
  try {
    api = transport();
  } catch (const FacadeError&) {
    return std::nullopt;
  }
  // The lock is held across clear, send and wait, so two concurrent balance requests cannot clear
  // or take each other's reply.
  std::lock_guard lock(request_lock("balances_raw"));
  clear_reply(*api, "balances_raw", [&] { api->slots.reset(Slot::balances_raw); });
  Json id;
  try {
    id = send_request(*api, "get_balances", {});
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::optional<SlotValue> reply;
  const double bound = timeout_seconds.value_or(facade_timing().balances);
  // The result of wait_until is not used; the reply is checked again below, so a timeout and a
  // null reply both end as nullopt.
  wait_until(bound, [&] {
    reply = reply_for(*api, Slot::balances_raw, id);
    return reply && !reply->is_null();
  });
  if (!reply || reply->is_null()) return std::nullopt;
  return std::move(*reply);
}

// Each call sends a fresh balances request and reads the selected balance's "amount" from it.
// Nothing is cached between calls.
std::optional<double> BrokerClient::get_balance() {
  auto frame = get_balances();
  if (!frame) return std::nullopt;
  auto record = selected_record(*frame);
  if (!record || !record->contains("amount")) return std::nullopt;
  return to_floating((*record)["amount"]);
}

std::optional<std::string> BrokerClient::get_currency() {
  auto frame = get_balances();
  if (!frame) return std::nullopt;
  auto record = selected_record(*frame);
  if (!record || !record->contains("currency")) return std::nullopt;
  return to_text((*record)["currency"]);
}

std::optional<long long> BrokerClient::get_balance_id() {
  auto id = global_value().balance_id.get();
  if (!id) return std::nullopt;
  return *id;
}

// Unlike get_balance, a missing profile throws. A selected id absent from the profile's balances,
// or carrying a type code other than the three known ones, gives nullopt.
std::optional<std::string> BrokerClient::get_balance_mode() {
  auto msg = get_profile_ansyc();
  if (!msg || !msg->is_object()) throw FacadeError("no account profile");
  auto selected = global_value().balance_id.get();
  if (!selected) return std::nullopt;
  for (const Json& balance : msg->at("balances")) {
    if (balance.at("id") != *selected) continue;
    const Json& type = balance.at("type");
    if (type == kReal) return "REAL";
    if (type == kPractice) return "PRACTICE";
    if (type == kTournament) return "TOURNAMENT";
  }
  return std::nullopt;
}

// Unlike get_balances, transport failures propagate here. The reply is matched against the empty
// request id "", so any reply that lands in the slot after the clear counts.
std::optional<bool> BrokerClient::reset_practice_balance() {
  refuse_on_websocket_thread("reset_practice_balance");
  auto api = transport();
  std::lock_guard lock(request_lock("training_balance_reset_request"));
  clear_reply(*api, "training_balance_reset_request",
              [&] { api->slots.reset(Slot::training_balance_reset_request); });
  reset_training_balance(*api);
  const double bound = facade_timing().reset_practice;
  std::optional<SlotValue> reply;
  if (!wait_until(bound, [&] {
        reply = reply_for(*api, Slot::training_balance_reset_request, "");
        return reply && !reply->is_null();
      })) {
    log_late("reset_practice_balance", bound);
    return std::nullopt;
  }
  return to_truth(*reply);
}

void BrokerClient::change_balance(const std::string& Balance_MODE) {
  if (Balance_MODE != "REAL" && Balance_MODE != "PRACTICE" && Balance_MODE != "TOURNAMENT") {
    // An unknown mode is the caller's error; the process goes on.
    log::root().error("ERROR doesn't have this mode");
    throw FacadeError("ERROR doesn't have this mode");
  }
  auto msg = get_profile_ansyc();
  if (!msg || !msg->is_object() || !msg->contains("balances") || !(*msg)["balances"].is_array())
    throw FacadeError("no account profile to choose a balance from");
  // If several balances share a type, the last one in the list is kept.
  std::optional<long long> real, practice, tournament;
  for (const Json& balance : (*msg)["balances"]) {
    const Json& type = balance.at("type");
    long long id = to_integer(balance.at("id"));
    if (type == kReal) real = id;
    if (type == kPractice) practice = id;
    if (type == kTournament) tournament = id;
  }
  std::optional<long long> chosen;
  if (Balance_MODE == "REAL") {
    chosen = real;
    // Only REAL falls back, and only to the practice balance. The other two modes stay unset when
    // their balance is missing.
    if (!chosen) {
      std::cout << "⚠️ AVISO: Conta REAL não encontrada! Usando conta DEMO." << std::endl;
      chosen = practice;
    }
  } else if (Balance_MODE == "PRACTICE") {
    chosen = practice;
    if (!chosen) std::cout << "⚠️ AVISO: Conta PRACTICE não encontrada!" << std::endl;
  } else {
    chosen = tournament;
    if (!chosen) std::cout << "⚠️ AVISO: Conta TOURNAMENT não encontrada!" << std::endl;
  }
  // Never fall back to real money: without the asked balance the warning
  // above is all; the selection and its subscriptions stay. The bot calls
  // this after every connect, so it must not raise here.
  if (!chosen) return;
  set_id(*chosen);
}

// The old id is unsubscribed before the stored id changes and the new one is subscribed. With no
// prior selection it only subscribes, and passing the current id unsubscribes and re-subscribes
// it.
void BrokerClient::set_id(long long b_id) {
  if (auto old = global_value().balance_id.get()) position_change_all("unsubscribeMessage", *old);
  global_value().balance_id.set(b_id);
  position_change_all("subscribeMessage", b_id);
}

}  // namespace tarvelo::broker
