/*
 * Sets up each trading test with a BrokerClient connected to a SimulatedBroker. SetUp installs a
 * ShiftedClock as the global clock, shortens the connect, facade and trading timings, clears
 * shared order and result state, and scripts the account and a time sync that reports
 * server_time_; only then does it connect. TearDown destroys the client before it puts back the
 * default timings and the previous clock. set_server_time moves the simulated server and the local
 * wall clock together, and the frame helpers read what the client sent.
 */
#pragma once
// A connected BrokerClient against the simulated broker, with short bounds,
// a server clock the test sets and a local clock in step with it.
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "broker_client/api.hpp"
#include "broker_client/broker_client.hpp"
#include "broker_client/connect.hpp"
#include "broker_client/ws/chanels/base.hpp"
#include "broker_client/ws/objects/websocket_objects.hpp"
#include "foundation/clock.hpp"
#include "support/sim_facade4.hpp"
#include "support/sim_facade5.hpp"
#include "support/transport_harness.hpp"

namespace tarvelo::testing {

// Real time for waits; wall time shifted to the simulated server's; a fixed
// zone offset for the local calendar.
class ShiftedClock final : public Clock {
 public:
  std::atomic<double> offset{0};
  std::atomic<long> zone_seconds{0};
  double now() const override { return system_.now() + offset.load(); }
  double monotonic() const override { return system_.monotonic(); }
  void sleep_for(double seconds) override { system_.sleep_for(seconds); }
  std::tm local_time(std::time_t epoch) const override {
    // Local time is UTC shifted by zone_seconds: with 3600, epoch 0 reads 01:00. make_local
    // subtracts the same offset, so the two are inverses.
    std::time_t t = epoch + zone_seconds.load();
    std::tm out{};
    gmtime_r(&t, &out);
    return out;
  }
  std::time_t make_local(std::tm local) const override { return timegm(&local) - zone_seconds.load(); }

 private:
  SystemClock system_;
};

class TradingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_global_value();
    clock_ = std::make_shared<ShiftedClock>();
    previous_clock_ = set_clock(clock_);
    broker::ConnectLimits fast;
    fast.open = 5.0;
    fast.ssid = 2.0;
    fast.time_sync = 2.0;
    fast.join = 2.0;
    fast.poll = 0.02;
    broker::set_connect_limits_for_tests(fast);
    broker::FacadeTiming t;
    t.reply_bound = 1.0;
    t.poll = 0.01;
    t.balance_id_wait = 1.0;
    t.balance_id_poll = 0.02;
    broker::set_facade_timing_for_tests(t);
    broker::BrokerClient::TradingTiming tt;
    tt.binary_order = 1.0;
    tt.digital_order_v1 = 1.0;
    tt.betinfo_retry_after = 0.3;
    tt.order_status_pause = 0.05;
    tt.options_poll = 0.05;
    tt.absence_recheck = 0.05;
    broker::BrokerClient::set_trading_timing_for_tests(tt);
    broker::run_exit_logouts(0.01);
    broker::ResultSlots::reset_shared_for_tests();
    broker::BrokerClient::forget_orders_for_tests();
    install_account(broker_, SimAccount{});
    set_server_time(1741356010.0);  // 2025-03-07 14:00:10 UTC
    // The time sync reads server_time_ at each tick and sends it in milliseconds, so later
    // set_server_time calls reach the client; 1741356010.0 becomes 1741356010000.
    broker_.start_time_sync(0.02, [this] { return static_cast<int64_t>(std::llround(server_time_.load() * 1000)); });
    client_ = std::make_unique<broker::BrokerClient>(broker_.profile(), "user@example.com", "secret-pw");
    auto r = client_->connect();
    ASSERT_TRUE(r.first) << r.second.value_or("");
  }
  void TearDown() override {
    client_.reset();
    broker::set_random_source(nullptr);
    broker::set_connect_limits_for_tests(broker::ConnectLimits{});
    broker::set_facade_timing_for_tests(broker::FacadeTiming{});
    broker::BrokerClient::set_trading_timing_for_tests(broker::BrokerClient::TradingTiming{});
    set_clock(previous_clock_);
    reset_global_value();
  }

  // Moves the server clock (the local clock follows) and waits until the
  // client has it.
  void set_server_time(double epoch) {
    server_time_ = epoch;
    // The offset makes the local wall clock read `epoch` now, while monotonic time and sleeps stay
    // real.
    clock_->offset = epoch - SystemClock().now();
    // During SetUp no client exists yet, so there is nothing to wait for.
    if (!client_) return;
    auto& ts = broker::websocket_objects().timesync;
    // Waits up to 500 × 5 ms = 2.5 s for the client's time sync to match within a microsecond,
    // then returns whether or not it matched.
    for (int i = 0; i < 500 && std::fabs(ts.server_timestamp() - epoch) > 1e-6; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  size_t frames(const std::string& inner) const { return sent_frames(broker_, "sendMessage", inner).size(); }
  ojson last_frame(const std::string& inner) const {
    auto all = sent_frames(broker_, "sendMessage", inner);
    // A null ojson means no such frame was sent.
    return all.empty() ? ojson() : all.back();
  }

  // With no such frame, the lookups on the null value yield null, so the dump is "null".
  std::string last_frame_body(const std::string& inner) const { return last_frame(inner)["msg"]["body"].dump(); }
  ojson last_frame_of(const std::string& envelope) const {
    auto all = sent_frames(broker_, envelope);
    return all.empty() ? ojson() : all.back();
  }

  SimulatedBroker broker_;
  std::shared_ptr<ShiftedClock> clock_;
  std::shared_ptr<Clock> previous_clock_;
  std::atomic<double> server_time_{0};
  std::unique_ptr<broker::BrokerClient> client_;
};

}  // namespace tarvelo::testing
