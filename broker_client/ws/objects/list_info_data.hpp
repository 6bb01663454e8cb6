#pragma once
// Outcomes of listed options, by option id.
#include <map>
#include <mutex>
#include <stdexcept>

#include "broker_client/ws/objects/base.hpp"

namespace tarvelo::broker {

// `get` or `remove` of an option id without a record.
class ListInfoMissing : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

class ListInfoData : public objects::Base {
 public:
  // Stores or replaces the record {"win", "game_state"} of that option id.
  void set(Json win, Json game_state, const Json& id_number);
  // A copy of the record; ListInfoMissing when there is none.
  Json get(const Json& id_number) const;
  // Removes the record ("delete"); ListInfoMissing when there is none.
  void remove(const Json& id_number);
  // A copy of the whole map, as an object keyed by the ids' text.
  Json listinfodata_dict() const;

 private:
  mutable std::mutex mutex_;
  std::map<Json, Json> records_;
};

}  // namespace tarvelo::broker
