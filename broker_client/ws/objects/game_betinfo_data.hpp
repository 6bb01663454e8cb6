/*
 * Holds the last bet-information answer as two JSON fields, each returned as a copy and written
 * whole under one mutex; isSuccessful is null and dict an empty object until their first write.
 */
#pragma once
// The last bet information answer.
#include <mutex>

#include "broker_client/ws/objects/base.hpp"

namespace tarvelo::broker {

class Game_betinfo_data : public objects::Base {
 public:
  Json isSuccessful() const {
    std::lock_guard lock(mutex_);
    return is_successful_;
  }
  void isSuccessful(Json v) {
    std::lock_guard lock(mutex_);
    is_successful_ = std::move(v);
  }
  Json dict() const {
    std::lock_guard lock(mutex_);
    return dict_;
  }
  void dict(Json v) {
    std::lock_guard lock(mutex_);
    dict_ = std::move(v);
  }

 private:
  mutable std::mutex mutex_;
  Json is_successful_;
  Json dict_ = Json::object();
};

}  // namespace tarvelo::broker
