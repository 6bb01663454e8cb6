#pragma once
// The simulated broker's own book of binary and digital orders: it takes
// orders, answers them as the test asks (or loses, delays, doubles or
// withholds the answer, or drops the connection after taking the order),
// settles them, and answers the open-position and position-history requests
// from the book. Tests compare the book with what the client believes.
//
//   SimOrderBook book(broker);
//   book.next(SimOrderBook::Reply::drop);      // taken, answer lost with the connection
//   auto a = client.buy_digital_spot_v2(...);  // no answer
//   book.settle(book.orders().at(0).id, 8.5, /*push=*/false);
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/sim_facade5.hpp"

namespace tarvelo::testing {

class SimOrderBook {
 public:
  enum class Reply {
    answer,    // take the order and answer it
    lose,      // take the order, answer nothing
    late,      // take the order, answer after the delay
    twice,     // take the order, answer it twice
    refuse,    // refuse it
    withhold,  // never receive it: no order, no answer
    drop,      // take the order, then drop the connection before answering
  };
  struct Order {
    bool digital = false;
    int64_t id = 0;  // binary: option id; digital: order id
    std::string request_id;
    int64_t active_id = 0;
    std::string direction;
    double amount = 0;
    int64_t expiry = 0;
    std::string instrument_id;    // digital
    std::string instrument_type;  // "digital-option", "turbo-option", "binary-option"
    bool closed = false;
    double profit = 0;
  };

  explicit SimOrderBook(SimulatedBroker& broker);

  // How the next order is answered; later ones are answered plainly.
  void next(Reply reply, double delay = 0);
  // Whether the position lists are answered (default) or left unanswered.
  void answer_lists(bool yes);
  // Settles an order; its close is pushed unless `push` is false (lost).
  void settle(int64_t id, double profit, bool push = true);
  std::vector<Order> orders() const;
  size_t list_requests() const;

  // The portfolio's form of an order's position.
  static ojson position_of(const Order& o);

 private:
  struct State;
  SimulatedBroker& broker_;
  std::shared_ptr<State> state_;
};

}  // namespace tarvelo::testing
