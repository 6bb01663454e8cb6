// A wait for an order's result may last as long as an option: the user's
// interrupt ends it at once with what is known, and stays pending for the
// caller (whose next check raises it).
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

}  // namespace
}  // namespace tarvelo::broker
