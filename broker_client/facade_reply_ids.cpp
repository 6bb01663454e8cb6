/*
 * Keeps one process-wide map from a transport's address and a slot key to the request id of the
 * last reply stored there, guarded by one mutex. Handlers call record_reply as they store a reply,
 * waiters call clear_reply before sending and read_reply while waiting, and forget_replies drops a
 * transport's entries. Each function runs its callback while holding the mutex, so a slot's value
 * and its noted id are always changed or read together.
 */
#include "broker_client/facade_reply_ids.hpp"

#include <map>
#include <mutex>
#include <string>

#include "broker_client/result_slots.hpp"

namespace tarvelo::broker {
namespace {

// Allocated on the heap and never deleted, so it stays usable during static destruction.
std::mutex& reply_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

// std::less<> on the inner map lets find look up a string_view key without building a std::string.
std::map<const BrokerAPI*, std::map<std::string, nlohmann::json, std::less<>>>& noted() {
  static auto* m = new std::map<const BrokerAPI*, std::map<std::string, nlohmann::json, std::less<>>>;
  return *m;
}

}  // namespace

void record_reply(const BrokerAPI& api, std::string_view key, const nlohmann::json& request_id,
                  const std::function<void()>& store) {
  std::lock_guard lock(reply_mutex());
  store();
  // operator[] creates the transport's entry on first use and overwrites any id noted earlier for
  // the key.
  noted()[&api][std::string(key)] = request_id;
}

std::optional<nlohmann::json> read_reply(const BrokerAPI& api, std::string_view key,
                                         const std::function<void()>& read) {
  std::lock_guard lock(reply_mutex());
  read();
  auto it = noted().find(&api);
  // No entry for the transport, or none for the key, both mean that no reply was noted since the
  // last clear.
  if (it == noted().end()) return std::nullopt;
  auto k = it->second.find(key);
  if (k == it->second.end()) return std::nullopt;
  return k->second;
}

void clear_reply(const BrokerAPI& api, std::string_view key, const std::function<void()>& clear) {
  std::lock_guard lock(reply_mutex());
  clear();
  auto it = noted().find(&api);
  if (it == noted().end()) return;
  auto k = it->second.find(key);
  if (k != it->second.end()) it->second.erase(k);
}

void forget_replies(const BrokerAPI& api) {
  std::lock_guard lock(reply_mutex());
  noted().erase(&api);
}

bool same_request_id(const nlohmann::json& reply, const nlohmann::json& sent) {
  // A reply without an id matches any sent id. Otherwise the two ids are compared by their SlotKey
  // text, so 7 and "7" match.
  if (reply.is_null()) return true;
  return SlotKey::of(reply).text == SlotKey::of(sent).text;
}

}  // namespace tarvelo::broker
