#pragma once
// Reading a binary option's closing record, shared by the result wait and the
// lookup of orders whose answer was lost.
#include "broker_client/ws/chanels/convert.hpp"

namespace tarvelo::broker {

// The profit of a closing record's msg ("win" equal/loose/win; sum and
// win_amount as numbers or number texts).
double closing_profit(const Json& msg);

}  // namespace tarvelo::broker
