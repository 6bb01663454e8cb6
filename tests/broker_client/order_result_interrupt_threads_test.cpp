// A wait for an order's result may last as long as an option, and a lookup of
// an order in doubt asks several lists that a silent broker leaves unanswered:
// the user's interrupt ends either with what is known, and stays pending for
// the caller (whose next check raises it).
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/interrupt.hpp"
#include "support/sim_facade5_fixture.hpp"
#include "support/sim_facade5_orders.hpp"

namespace tarvelo::broker {
namespace {

class ResultWait : public testing::TradingTest {
 protected:
  void SetUp() override {
    TradingTest::SetUp();
    interrupt::set_main_thread();
    interrupt::clear();
  }
  void TearDown() override {
    interrupt::clear();
    TradingTest::TearDown();
  }
  testing::SimOrderBook book_{broker_};
};

using Reply = testing::SimOrderBook::Reply;

TEST_F(ResultWait, TheUsersInterruptEndsItBeforeItsBound) {
  struct Case {
    const char* name;
    bool digital;
    bool before;  // the interrupt is pending when the wait starts; else it comes during the wait
  } cases[] = {{"pending_digital", true, true}, {"during_binary", false, false}, {"during_digital", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An order the broker's lists do not hold (its close pushed while the
    // connection was down, say): asked for round after round until the bound.
    ResultQuery q;
    q.kind = c.digital ? OrderKind::digital : OrderKind::binary;
    q.id = 987654;
    q.seconds = 15;
    // The process clock of production: its pauses are those an interrupt ends.
    const auto shifted = set_clock(nullptr);
    const size_t asked = book_.list_requests();
    std::thread user;
    if (c.before) {
      interrupt::request();
    } else {
      user = std::thread([&] {
        // Once the wait has asked the broker at least once.
        broker_.wait_until([&] { return book_.list_requests() > asked; }, 10.0);
        interrupt::request();
      });
    }
    const double start = clock().monotonic();
    const OrderSettlement s = client_->order_result(q);
    const double took = clock().monotonic() - start;
    if (user.joinable()) user.join();
    set_clock(shifted);
    EXPECT_LT(took, q.seconds);
    EXPECT_EQ(s.state, SettlementState::unknown);
    EXPECT_TRUE(interrupt::requested());
    interrupt::clear();
  }
}

// A broker that leaves its lists unanswered: each list would wait out its
// reply bound. The interrupt ends a lookup of an order whose answer never
// came, and a result wait, within a second or two, with nothing proven.
TEST_F(ResultWait, TheUsersInterruptEndsSilentListsAtOnce) {
  const FacadeTiming placing = facade_timing();
  FacadeTiming looking = placing;
  looking.reply_bound = 15.0;  // the production bound: a list left silent waits that long
  struct Case {
    const char* name;
    bool lookup;  // else the result of an order known by its id
    bool digital;
    bool before;
  } cases[] = {{"lookup_pending_binary", true, false, true},
               {"lookup_during_binary", true, false, false},
               {"lookup_during_digital", true, true, false},
               {"result_during_binary", false, false, false},
               {"result_during_digital", false, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    book_.next(Reply::withhold);
    const OrderAnswer a = c.digital ? client_->buy_digital_spot_v2("EURUSD", 7, "call", 5)
                                    : client_->buy(7, "EURUSD", "call", 1);
    ASSERT_EQ(a.fate, OrderFate::no_answer);
    set_facade_timing_for_tests(looking);
    book_.answer_lists(false);
    const size_t asked = book_.list_requests();
    std::thread user;
    if (c.before) {
      interrupt::request();
    } else {
      user = std::thread([&] {
        broker_.wait_until([&] { return book_.list_requests() > asked; }, 10.0);
        interrupt::request();
      });
    }
    const double start = clock().monotonic();
    std::optional<OrderLookup> found;
    std::optional<OrderSettlement> settled;
    if (c.lookup) {
      found = client_->find_order(a.ticket);
    } else {
      ResultQuery q;
      q.kind = a.ticket.kind;
      q.id = 987654;
      q.seconds = 15;
      settled = client_->order_result(q);
    }
    const double took = clock().monotonic() - start;
    if (user.joinable()) user.join();
    book_.answer_lists(true);
    set_facade_timing_for_tests(placing);
    if (found) {
      EXPECT_EQ(found->presence, OrderPresence::unknown);
      EXPECT_EQ(found->reason, "interrupted");
    }
    if (settled) {
      EXPECT_EQ(settled->state, SettlementState::unknown);
    }
    // The list in flight ends with the interrupt; no further one is asked.
    EXPECT_EQ(book_.list_requests() - asked, c.before ? 0u : 1u);
    EXPECT_LT(took, 2.0);
    EXPECT_TRUE(interrupt::requested());
    interrupt::clear();
  }
}

}  // namespace
}  // namespace tarvelo::broker
