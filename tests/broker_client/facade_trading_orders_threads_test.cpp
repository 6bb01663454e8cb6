// Orders whose answer is lost, late or doubled: the broker's own book and the
// client's view must agree. For each phase of a trade (lost before the broker,
// taken with the answer lost, settled while the connection is down), for
// binary and digital orders, with the connection back or still down.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/sim_facade5_fixture.hpp"
#include "support/sim_facade5_orders.hpp"

namespace tarvelo::broker {
namespace {

using nlohmann::json;
using Reply = testing::SimOrderBook::Reply;

const char* const kOpen = "binary-options.open-option";
const char* const kPlace = "digital-options.place-digital-option";

class LostOrders : public testing::TradingTest {
 protected:
  OrderAnswer place(bool digital, double amount = 10) {
    return digital ? client_->buy_digital_spot_v2("EURUSD", amount, "call", 5)
                   : client_->buy(amount, "EURUSD", "call", 1);
  }
  size_t sent(bool digital) const { return frames(digital ? kPlace : kOpen); }
  // Drops the connection and waits until the client has seen it go.
  void drop() {
    broker_.drop_websockets();
    ASSERT_TRUE(broker_.wait_until([&] { return !client_->check_connect(); }, 5.0));
  }
  void reconnect() {
    auto r = client_->connect();
    ASSERT_TRUE(r.first) << r.second.value_or("");
  }
  // The reply bound passes on the broker's clock: its lists can now prove an
  // order sent before absent.
  void let_lists_catch_up() { set_server_time(server_time_ + broker::facade_timing().reply_bound); }

  testing::SimOrderBook book_{broker_};
};

enum class Phase { lost_before_broker, answer_lost, settled_while_down };

struct Case {
  Phase phase;
  bool digital;
  bool back;  // the connection comes back before the client asks
};

std::string name_of(const Case& c) {
  const char* phases[] = {"lost_before_broker", "answer_lost", "settled_while_down"};
  return std::string(phases[static_cast<int>(c.phase)]) + (c.digital ? "_digital" : "_binary") +
         (c.back ? "_back" : "_down");
}

TEST_F(LostOrders, BrokerBookAndClientAgreeAtEveryPhase) {
  std::vector<Case> cases;
  for (Phase p : {Phase::lost_before_broker, Phase::answer_lost, Phase::settled_while_down})
    for (bool digital : {false, true})
      for (bool back : {true, false}) cases.push_back({p, digital, back});
  double amount = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(name_of(c));
    if (!client_->check_connect()) reconnect();
    amount += 1;  // one order per case, told apart by its stake
    const size_t before = book_.orders().size();
    if (c.phase == Phase::lost_before_broker) book_.next(Reply::withhold);
    if (c.phase == Phase::answer_lost) book_.next(Reply::drop);
    OrderAnswer a = place(c.digital, amount);
    const auto book = book_.orders();
    if (c.phase == Phase::settled_while_down) {
      ASSERT_TRUE(a.ok);
      ASSERT_EQ(book.size(), before + 1);
      EXPECT_EQ(a.id, book.back().id);
      drop();
      book_.settle(book.back().id, 8.5, /*push=*/false);  // its close is pushed into the void
      if (c.back) reconnect();
      OrderSettlement s = client_->order_result(ResultQuery{c.digital ? OrderKind::digital : OrderKind::binary, *a.id});
      if (c.back) {
        EXPECT_EQ(s.state, SettlementState::settled);
        EXPECT_DOUBLE_EQ(s.profit, 8.5);
      } else {
        EXPECT_EQ(s.state, SettlementState::unknown);  // never a draw
      }
      continue;
    }
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.fate, OrderFate::no_answer);
    EXPECT_EQ(a.ticket.request_id, sent_frames(broker_, "sendMessage", c.digital ? kPlace : kOpen).back()["request_id"]);
    if (c.phase == Phase::lost_before_broker) {
      EXPECT_EQ(book.size(), before);
      drop();
    } else {
      ASSERT_EQ(book.size(), before + 1);
    }
    if (c.back) reconnect();
    let_lists_catch_up();
    OrderLookup found = client_->find_order(a.ticket);
    if (!c.back) {
      EXPECT_EQ(found.presence, OrderPresence::unknown) << found.reason;
    } else if (c.phase == Phase::lost_before_broker) {
      EXPECT_EQ(found.presence, OrderPresence::absent) << found.reason;
    } else {
      ASSERT_EQ(found.presence, OrderPresence::exists) << found.reason;
      EXPECT_EQ(found.id, book.back().id);
      book_.settle(book.back().id, -amount);
      OrderSettlement s;
      broker_.wait_until([&] {
        s = client_->order_result(ResultQuery{c.digital ? OrderKind::digital : OrderKind::binary, *found.id});
        return s.state == SettlementState::settled;
      });
      EXPECT_DOUBLE_EQ(s.profit, -amount);
    }
    // Nothing was placed twice behind the client's back.
    EXPECT_EQ(book_.orders().size(), book.size());
  }
}

// A repeat of an order whose fate is unknown is not sent while the broker's
// lists cannot say; once they prove it absent it is.
TEST_F(LostOrders, RepeatOfAnOrderOfUnknownFate) {
  for (bool digital : {false, true}) {
    SCOPED_TRACE(digital ? "digital" : "binary");
    book_.next(Reply::withhold);
    OrderAnswer first = place(digital, 3);
    ASSERT_EQ(first.fate, OrderFate::no_answer);
    book_.answer_lists(false);
    testing::LogCapture logs(log::Level::ERROR);
    OrderAnswer repeat = place(digital, 3);
    EXPECT_EQ(repeat.fate, OrderFate::no_answer);
    EXPECT_EQ(sent(digital), 1u);
    EXPECT_NE(logs.text().find("not placed again"), std::string::npos) << logs.text();
    book_.answer_lists(true);
    let_lists_catch_up();
    OrderAnswer placed = place(digital, 3);
    EXPECT_TRUE(placed.ok);
    EXPECT_EQ(sent(digital), 2u);
    EXPECT_EQ(book_.orders().size(), digital ? 2u : 1u);
  }
}

// A repeat finds the earlier order at the broker instead of placing another.
TEST_F(LostOrders, RepeatFollowsTheEarlierOrderFoundAtTheBroker) {
  for (bool digital : {false, true}) {
    SCOPED_TRACE(digital ? "digital" : "binary");
    book_.next(Reply::lose);
    OrderAnswer first = place(digital, 4);
    ASSERT_EQ(first.fate, OrderFate::no_answer);
    const auto book = book_.orders();
    OrderAnswer repeat = place(digital, 4);
    EXPECT_TRUE(repeat.ok);
    EXPECT_EQ(repeat.id, book.back().id);
    EXPECT_EQ(book_.orders().size(), book.size());
  }
}

// A late id is logged when it arrives, handed out once, and still known to a
// repeat after the connection was replaced.
TEST_F(LostOrders, LateIdIsLoggedOnArrivalAndSurvivesAReconnect) {
  for (bool digital : {false, true}) {
    SCOPED_TRACE(digital ? "digital" : "binary");
    testing::LogCapture logs(log::Level::ERROR);
    book_.next(Reply::late, 1.3);
    OrderAnswer first = place(digital, 5);
    ASSERT_EQ(first.fate, OrderFate::no_answer);
    const int64_t id = book_.orders().back().id;
    const std::string line = "late id " + std::to_string(id);
    EXPECT_TRUE(broker_.wait_until([&] { return logs.text().find(line) != std::string::npos; }, 3.0)) << logs.text();
    reconnect();
    OrderAnswer repeat = place(digital, 5);
    EXPECT_TRUE(repeat.ok);
    EXPECT_EQ(repeat.id, id);
    EXPECT_EQ(sent(digital), 1u);
    EXPECT_TRUE(client_->take_late_orders().empty());  // the repeat took it
    book_.next(Reply::late, 1.3);
    OrderAnswer other = place(digital, 6);
    ASSERT_EQ(other.fate, OrderFate::no_answer);
    const int64_t id2 = book_.orders().back().id;
    ASSERT_TRUE(broker_.wait_until([&] { return logs.text().find("late id " + std::to_string(id2)) != std::string::npos; }, 3.0));
    auto late = client_->take_late_orders();
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].id, id2);
    EXPECT_EQ(late[0].ticket.request_id, other.ticket.request_id);
    EXPECT_TRUE(client_->take_late_orders().empty());
  }
}

// An order found at the broker is settled: its answer arriving afterwards is
// not handed out again as a late order.
TEST_F(LostOrders, FoundOrderIsNotHandedOutAgainWhenItsAnswerArrives) {
  book_.next(Reply::late, 2.0);
  OrderAnswer a = place(true, 12);
  ASSERT_EQ(a.fate, OrderFate::no_answer);
  OrderLookup found = client_->find_order(a.ticket);
  ASSERT_EQ(found.presence, OrderPresence::exists) << found.reason;
  ASSERT_TRUE(broker_.wait_until([&] {
    for (const auto& f : broker_.frames_sent())
      if (f.find("digital-option-placed") != std::string::npos) return true;
    return false;
  }, 3.0));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(client_->take_late_orders().empty());
}

// An order the client follows (found at the broker, or whose result is asked
// for, as a resumed run does with an order of the run before) is never taken
// for the next order of the same asset, direction and amount.
TEST_F(LostOrders, FollowedOrderIsNeverTakenForAnother) {
  for (bool digital : {false, true}) {
    for (bool by_result : {false, true}) {
      SCOPED_TRACE(std::string(digital ? "digital" : "binary") + (by_result ? " result asked" : " found"));
      // An amount of its own: the orders of the other rounds are not this one's.
      const double amount = 11 + (digital ? 2 : 0) + (by_result ? 1 : 0);
      book_.next(Reply::lose);
      OrderAnswer first = place(digital, amount);
      ASSERT_EQ(first.fate, OrderFate::no_answer);
      const int64_t id = book_.orders().back().id;
      if (by_result) {
        client_->forget_orders_for_tests();  // a new process: only the records know the order
        ResultQuery q;
        q.kind = digital ? OrderKind::digital : OrderKind::binary;
        q.id = id;
        (void)client_->order_result(q);
      } else {
        OrderLookup found = client_->find_order(first.ticket);
        ASSERT_EQ(found.presence, OrderPresence::exists) << found.reason;
        ASSERT_EQ(found.id, id);
      }
      const size_t orders = book_.orders().size();
      book_.next(Reply::withhold);
      OrderAnswer next = place(digital, amount);
      ASSERT_EQ(next.fate, OrderFate::no_answer);
      EXPECT_EQ(book_.orders().size(), orders);
      let_lists_catch_up();
      OrderLookup lookup = client_->find_order(next.ticket);
      EXPECT_EQ(lookup.presence, OrderPresence::absent) << lookup.reason << " id " << lookup.id.value_or(0);
    }
  }
}

// The witness of an order takes long (its row written to a slow database)
// while the server clock moves on: the ticket is still the frame that went
// out, so the row and a lookup name the order the broker holds, not the mark
// of the moment before.
TEST_F(LostOrders, TicketIsTheFrameThatWentOutAfterASlowWitness) {
  std::optional<OrderTicket> witnessed;
  book_.next(Reply::drop);
  OrderAnswer a;
  {
    TicketWitness witness([&](const OrderTicket& t) {
      witnessed = t;
      set_server_time(1741356100.0);  // from second 10 to second 40: two marks on
    });
    a = place(false, 12);
  }
  ASSERT_EQ(a.fate, OrderFate::no_answer);
  const auto book = book_.orders();
  ASSERT_EQ(book.size(), 1u);
  ASSERT_TRUE(witnessed);
  EXPECT_EQ(witnessed->expiry, book.back().expiry);
  EXPECT_EQ(a.ticket.expiry, book.back().expiry);
  reconnect();
  OrderLookup found = client_->find_order(a.ticket);
  ASSERT_EQ(found.presence, OrderPresence::exists) << found.reason;
  EXPECT_EQ(found.id, book.back().id);
}

// A new order never takes the request id of one given up at its bound: its
// late answer may still come under that id, also once the connection that
// sent it was replaced.
TEST_F(LostOrders, NewOrderNeverTakesTheRequestIdOfAGivenUpOne) {
  std::atomic<int> draws{0};
  broker::set_random_source([&draws](int64_t, int64_t) -> int64_t { return draws++ < 2 ? 7 : 8; });
  for (bool digital : {false, true}) {
    SCOPED_TRACE(digital ? "digital" : "binary");
    draws = 0;
    book_.next(Reply::lose);
    OrderAnswer lost = place(digital, 21);
    ASSERT_EQ(lost.fate, OrderFate::no_answer);
    ASSERT_EQ(lost.ticket.request_id, "7");
    drop();
    reconnect();
    OrderAnswer next = place(digital, 22);
    EXPECT_TRUE(next.ok);
    EXPECT_EQ(next.ticket.request_id, "8");
  }
  broker::set_random_source(nullptr);
}

// Whole lists without the order prove nothing at once: read again a few
// seconds later they show it (a broker whose lists lag behind its acceptance).
TEST_F(LostOrders, ListsWithoutTheOrderAreReadAgainBeforeItIsAbsent) {
  for (bool digital : {false, true}) {
    SCOPED_TRACE(digital ? "digital" : "binary");
    book_.next(Reply::lose);
    OrderAnswer lost = place(digital, 23);
    ASSERT_EQ(lost.fate, OrderFate::no_answer);
    const auto taken = book_.orders().back();
    const testing::ojson without{{"positions", testing::ojson::array()}};
    const testing::ojson with{{"positions", testing::ojson::array({testing::SimOrderBook::position_of(taken)})}};
    for (const char* list : {"get-positions", "digital-options.get-positions"})
      broker_.on_frame("sendMessage", list, testing::answer_in_turn("positions", {without, with}));
    let_lists_catch_up();
    OrderLookup found = client_->find_order(lost.ticket);
    ASSERT_EQ(found.presence, OrderPresence::exists) << found.reason;
    EXPECT_EQ(found.id, taken.id);
  }
}

// A doubled answer is one order.
TEST_F(LostOrders, DoubledAnswerIsOneOrder) {
  for (bool digital : {false, true}) {
    book_.next(Reply::twice);
    OrderAnswer a = place(digital, 7);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.id, book_.orders().back().id);
  }
  EXPECT_EQ(book_.orders().size(), 2u);
}

// The broker's refusal, late or not, proves the order absent.
TEST_F(LostOrders, RefusalProvesAbsence) {
  book_.next(Reply::refuse);
  OrderAnswer a = place(true, 8);
  EXPECT_EQ(a.fate, OrderFate::refused);
  EXPECT_EQ(client_->find_order(a.ticket).presence, OrderPresence::absent);
}

// A list the client cannot read never proves absence.
TEST_F(LostOrders, UnreadableListIsNoProof) {
  book_.next(Reply::withhold);
  OrderAnswer a = place(true, 9);
  broker_.on_frame("sendMessage", "digital-options.get-positions",
                   testing::answer_with("positions", testing::ojson{{"positions", {{{"id", 1}}}}}));
  OrderLookup found = client_->find_order(a.ticket);
  EXPECT_EQ(found.presence, OrderPresence::unknown);
  EXPECT_EQ(found.reason, "a position could not be read");
}

}  // namespace
}  // namespace tarvelo::broker
