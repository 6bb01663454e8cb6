// The facade's connection under threads: requests from other threads while
// connect() runs, and a dropped connection with callers waiting while
// connect() is called again.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker_client/broker_client.hpp"
#include "broker_client/connect.hpp"
#include "broker_client/result_slots.hpp"
#include "support/sim_facade4.hpp"
#include "support/sim_facade5.hpp"
#include "support/transport_harness.hpp"

namespace tarvelo::broker {
namespace {

using nlohmann::json;
using testing::ojson;
using testing::WsAction;

// A candle whose prices name the request it answers: open = active id,
// close = size, its end at the request's end.
WsAction candles_for(const json& f) {
  const json& body = f["msg"]["body"];
  const int64_t to = body["to"].get<int64_t>();
  const int64_t size = body["size"].get<int64_t>();
  ojson candle = {{"id", 1},      {"from", to - size}, {"to", to},       {"open", body["active_id"]},
                  {"close", size}, {"min", 0.5},       {"max", 99999.0}, {"volume", 1}};
  return WsAction::send_frame(testing::reply_frame(f, "candles", ojson{{"candles", ojson::array({candle})}}));
}

class ConnectThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::reset_global_value();
    ConnectLimits limits;
    limits.open = 10.0;
    limits.ssid = 5.0;
    limits.time_sync = 5.0;
    limits.join = 5.0;
    limits.poll = 0.02;
    set_connect_limits_for_tests(limits);
    // Generous bounds for a sanitizer build; nothing here measures speed.
    FacadeTiming t;
    t.reply_bound = 20.0;
    t.poll = 0.01;
    t.balance_id_wait = 5.0;
    t.balance_id_poll = 0.02;
    t.balances = 2.0;
    set_facade_timing_for_tests(t);
    run_exit_logouts(0.01);
    ResultSlots::reset_shared_for_tests();
    testing::install_account(broker_, account_);
    broker_.start_time_sync(0.02);
    broker_.on_frame("sendMessage", "get-candles", [](const json& f) { return std::vector{candles_for(f)}; });
    // Balances are answered only while `answer_balances_` is set.
    broker_.on_frame("sendMessage", "get-balances", [this](const json& f) {
      if (!answer_balances_.load()) return std::vector<WsAction>{};
      return std::vector{WsAction::send_frame(testing::reply_to(f, "balances", account_.balances))};
    });
    client_ = std::make_unique<BrokerClient>(broker_.profile(), "user@example.com", "secret-pw");
  }
  void TearDown() override {
    client_.reset();
    set_connect_limits_for_tests(ConnectLimits{});
    set_facade_timing_for_tests(FacadeTiming{});
    testing::reset_global_value();
  }

  // get_candles for one asset and size, checked against its own request.
  bool own_candles(const std::string& asset, int active_id, int size, int64_t end) {
    auto got = client_->get_candles(asset, size, 1, static_cast<double>(end));
    return got && got->size() == 1 && (*got)[0].open == active_id && (*got)[0].close == size &&
           (*got)[0].from == end - size;
  }

  testing::SimulatedBroker broker_;
  testing::SimAccount account_;
  std::atomic<bool> answer_balances_{true};
  std::unique_ptr<BrokerClient> client_;
};

// Callers started before connect() ask as soon as the connection stands, all
// at once; each answer is the caller's own.
TEST_F(ConnectThreads, RequestsFromOtherThreadsAsTheConnectionComesUp) {
  struct Asset {
    const char* name;
    int id;
  };
  const Asset assets[] = {{"EURUSD", 1}, {"EURGBP", 2}, {"GBPJPY", 3}};
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&, t] {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!client_->check_connect() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      for (int i = 0; i < 8; ++i) {
        if (t == 0) {
          auto balances = client_->get_balances();
          if (!balances || json(balances->at("msg")) != json(account_.balances)) ++wrong;
        } else if (!own_candles(assets[t].name, assets[t].id, 60 * (i % 3 + 1), 1700000000 + 600 * i)) {
          ++wrong;
        }
      }
    });
  }
  ConnectResult r = client_->connect();
  for (auto& c : callers) c.join();
  EXPECT_TRUE(r.first) << r.second.value_or("");
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(client_->check_connect());
}

// A facade made anew (after a lost connection) while the old one still
// holds its connection: the old one going marks nothing down, and the new
// one's requests and connection state stay its own.
TEST_F(ConnectThreads, AFacadeThatGoesLeavesTheCurrentConnectionUp) {
  ASSERT_TRUE(client_->connect().first);
  auto replacement = std::make_unique<BrokerClient>(broker_.profile(), "user@example.com", "secret-pw");
  ASSERT_TRUE(replacement->connect().first);
  const size_t accepted = broker_.websockets_accepted();
  client_.reset();
  EXPECT_TRUE(replacement->check_connect());
  auto balances = replacement->get_balances();
  ASSERT_TRUE(balances);
  EXPECT_EQ(json(balances->at("msg")), json(account_.balances));
  EXPECT_TRUE(replacement->check_connect());
  EXPECT_EQ(broker_.websockets_accepted(), accepted);  // no reconnection was needed
}

// The connection drops with callers waiting: a request of the old connection,
// and the results of a binary and a digital order placed before the drop.
// connect() again brings a new connection; the results that arrive on it
// reach their waiters, the lost request ends without an answer, and requests
// from several threads work again.
TEST_F(ConnectThreads, DropAndReconnectWhileCallersWait) {
  ASSERT_TRUE(client_->connect().first);
  const size_t accepted = broker_.websockets_accepted();
  broker_.on_frame("sendMessage", "binary-options.open-option", testing::option_accepted(7001));
  broker_.on_frame("sendMessage", "digital-options.place-digital-option", testing::digital_placed(7002));
  OrderAnswer binary = client_->buy(10, "EURUSD", "call", 1);
  OrderAnswer digital = client_->buy_digital_spot_v2("EURUSD", 10, "put", 1);
  ASSERT_TRUE(binary.ok && digital.ok);

  answer_balances_ = false;  // the old connection never answers it
  std::optional<Json> lost_balances = Json("unset");
  std::thread balance_caller([&] { lost_balances = client_->get_balances(); });
  ResultAnswer binary_result, digital_result;
  std::thread binary_waiter([&] { binary_result = client_->check_win_v4(*binary.id); });
  std::thread digital_waiter([&] { digital_result = client_->check_win_digital_v2(*digital.id); });
  ASSERT_TRUE(broker_.wait_until([&] { return testing::frames_named(broker_, "get-balances").size() >= 1; }));

  broker_.drop_websockets();
  ASSERT_TRUE(broker_.wait_until([&] { return !client_->check_connect(); }));
  answer_balances_ = true;
  ConnectResult again = client_->connect();
  ASSERT_TRUE(again.first) << again.second.value_or("");
  EXPECT_EQ(broker_.websockets_accepted(), accepted + 1);
  broker_.push_frame(testing::socket_option_closed_frame(*binary.id, "win", 10, 18.5));
  broker_.push_frame(testing::position_changed_frame(
      *digital.id, ojson{{"status", "closed"}, {"close_reason", "default"}, {"pnl_realized", -10}}));

  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        if (t == 0) {
          auto balances = client_->get_balances();
          if (!balances || json(balances->at("msg")) != json(account_.balances)) ++wrong;
        } else if (!own_candles("EURUSD", 1, t == 1 ? 60 : 300, 1700000000 + 600 * i)) {
          ++wrong;
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  balance_caller.join();
  binary_waiter.join();
  digital_waiter.join();

  EXPECT_EQ(wrong.load(), 0);
  EXPECT_FALSE(lost_balances.has_value()) << "the request of the dropped connection has no answer";
  EXPECT_TRUE(binary_result.closed);
  EXPECT_DOUBLE_EQ(binary_result.profit.value_or(0), 8.5);
  EXPECT_TRUE(digital_result.closed);
  EXPECT_DOUBLE_EQ(digital_result.profit.value_or(0), -10);
  EXPECT_TRUE(client_->check_connect());
}

// A connect abandoned while it waits for the broker's answer to its session
// id (nobody waits for it any more: the user's stop, the run's end) returns
// at once instead of at its bound, logs in no more, and leaves no websocket
// or websocket thread behind.
TEST_F(ConnectThreads, AnAbandonedConnectEndsAtItsNextStep) {
  ConnectLimits limits = connect_limits();
  limits.ssid = 60;  // twice this test's own wait
  set_connect_limits_for_tests(limits);
  std::atomic<bool> asked{false};
  broker_.on_frame("ssid", [&](const json&) {
    asked = true;
    return std::vector<WsAction>{};
  });
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<ConnectResult> result;
  std::thread connecting([&] {
    ConnectResult r = client_->connect();
    std::lock_guard lock(mutex);
    result = r;
    cv.notify_all();
  });
  ASSERT_TRUE(broker_.wait_until([&] { return asked.load(); }, 30));
  const size_t logins = broker_.http_requests().size();
  client_->abandon_connect();
  bool returned = false;
  {
    std::unique_lock lock(mutex);
    returned = cv.wait_for(lock, std::chrono::seconds(30), [&] { return result.has_value(); });
  }
  connecting.join();  // at the latest at its bound
  ASSERT_TRUE(returned) << "the abandoned connect went on waiting for its session answer";
  EXPECT_FALSE(result->first);
  EXPECT_EQ(result->second.value_or(""), "Conexão abandonada");
  EXPECT_EQ(broker_.http_requests().size(), logins) << "an abandoned connect logs in no more";
  EXPECT_TRUE(broker_.wait_until([&] { return broker_.open_websockets() == 0; }, 30));
  EXPECT_FALSE(client_->check_connect());
}

// Requests from other threads while connect() replaces the websocket client:
// the transport hands the client out under its lock.
TEST_F(ConnectThreads, RequestsFromOtherThreadsWhileConnecting) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 2; ++t) {
    callers.emplace_back([&] {
      while (!stop.load()) (void)client_->get_balances(0.05);
    });
  }
  ConnectResult r = client_->connect();
  stop = true;
  for (auto& c : callers) c.join();
  EXPECT_TRUE(r.first) << r.second.value_or("");
}

}  // namespace
}  // namespace tarvelo::broker
