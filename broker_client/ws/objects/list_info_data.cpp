/*
 * Stores option outcomes under one mutex, keyed by the option id's JSON value. get returns a copy
 * and remove deletes a record; both throw ListInfoMissing for an id that has no record.
 */
#include "broker_client/ws/objects/list_info_data.hpp"

namespace tarvelo::broker {

void ListInfoData::set(Json win, Json game_state, const Json& id_number) {
  Json record = Json::object();
  record["win"] = std::move(win);
  record["game_state"] = std::move(game_state);
  // The record is built before locking, so the lock covers only the map write.
  std::lock_guard lock(mutex_);
  records_[id_number] = std::move(record);
}

Json ListInfoData::get(const Json& id_number) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(id_number);
  if (it == records_.end()) throw ListInfoMissing("no listed outcome for this option id");
  return it->second;
}

void ListInfoData::remove(const Json& id_number) {
  std::lock_guard lock(mutex_);
  if (records_.erase(id_number) == 0) throw ListInfoMissing("no listed outcome for this option id");
}

Json ListInfoData::listinfodata_dict() const {
  std::lock_guard lock(mutex_);
  Json out = Json::object();
  // String ids become their plain text and other ids their dump, so the id 17 and the id "17"
  // share one key, and the one later in map order overwrites the other.
  for (const auto& [id, record] : records_) out[id.is_string() ? id.get<std::string>() : id.dump()] = record;
  return out;
}

}  // namespace tarvelo::broker
