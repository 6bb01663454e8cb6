#pragma once
// The account profile and the answer to the session id.
#include <mutex>

#include "broker_client/ws/objects/base.hpp"

namespace tarvelo::broker {

class Profile : public objects::Base {
 public:
  // Each field: read with no argument, write with one. Values are JSON as the
  // server sent them; null means never set.
  Json skey() const { return get(skey_); }
  void skey(Json v) { set(skey_, std::move(v)); }
  Json balance() const { return get(balance_); }
  void balance(Json v) { set(balance_, std::move(v)); }
  Json balance_id() const { return get(balance_id_); }
  void balance_id(Json v) { set(balance_id_, std::move(v)); }
  Json balances() const { return get(balances_); }
  void balances(Json v) { set(balances_, std::move(v)); }
  // null: no "profile" answer since the last clear; false: the session id was
  // refused; an object: the profile.
  Json msg() const { return get(msg_); }
  void msg(Json v) { set(msg_, std::move(v)); }
  Json balance_type() const { return get(balance_type_); }
  void balance_type(Json v) { set(balance_type_, std::move(v)); }
  Json currency_char() const { return get(currency_char_); }
  void currency_char(Json v) { set(currency_char_, std::move(v)); }

  Json currency() const { return get(currency_); }
  // "BRL" in any letter case raises the minimum stake to 2; nothing lowers it.
  void currency(Json code);
  double minimum_amount() const;

  int time_zone() const;
  // Takes minutes; keeps whole hours, cut toward zero (-90 gives -1).
  void time_zone(double minutes);

 private:
  Json get(const Json& field) const {
    std::lock_guard lock(mutex_);
    return field;
  }
  void set(Json& field, Json v) {
    std::lock_guard lock(mutex_);
    field = std::move(v);
  }

  mutable std::mutex mutex_;
  Json skey_;
  Json balance_;
  Json balance_id_;
  Json balances_;
  Json msg_;
  Json currency_;
  double minimum_amount_ = 1;
  Json balance_type_;
  Json currency_char_;
  int time_zone_ = -3;
};

}  // namespace tarvelo::broker
