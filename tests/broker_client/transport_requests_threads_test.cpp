// The request path: each waiting request ends at its own reply, its own
// write failure or the end of its connection, and a request id is never taken
// while an earlier request still waits under it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "broker_client/api.hpp"
#include "broker_client/ws/chanels/base.hpp"
#include "broker_client/ws/client.hpp"
#include "broker_client/ws/pending_requests.hpp"
#include "support/simulated_broker.hpp"
#include "support/transport_harness.hpp"

namespace tarvelo::broker {
namespace {

using tarvelo::testing::SimulatedBroker;
using tarvelo::testing::WsAction;
using Actions = std::vector<WsAction>;

class TransportRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    tarvelo::testing::reset_global_value();
    // "echo" answers at once, "slow" after msg seconds, "never" not at all,
    // "drop" ends the connection.
    broker.on_frame("echo", [](const nlohmann::json& f) {
      return Actions{WsAction::send_frame({{"name", "answer"}, {"request_id", f["request_id"]}, {"msg", f["msg"]}})};
    });
    broker.on_frame("slow", [](const nlohmann::json& f) {
      return Actions{WsAction::send_frame({{"name", "answer"}, {"request_id", f["request_id"]}, {"msg", "late"}},
                                          f["msg"].get<double>())};
    });
    broker.on_frame("never", [](const nlohmann::json&) { return Actions{}; });
    broker.on_frame("drop", [](const nlohmann::json&) { return Actions{WsAction::drop()}; });
    auto p = broker.profile();
    api = std::make_unique<BrokerAPI>(p.ws_host, "u@example.com", "pw");
    api->apply_profile(p);
    tarvelo::testing::start_websocket_thread(*api, table);
    ASSERT_TRUE(tarvelo::testing::wait_connect_flag(1));
  }
  void TearDown() override {
    tarvelo::testing::stop_websocket(*api);
    tarvelo::testing::reset_global_value();
  }
  // The answers each request id received, in arrival order.
  std::vector<std::string> answers_for(const std::string& id) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [rid, msg] : answers)
      if (rid == id) out.push_back(msg);
    return out;
  }

  SimulatedBroker broker;
  std::unique_ptr<BrokerAPI> api;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> answers;
  std::vector<DispatchEntry> table = {
      {"answers",
       [this](BrokerAPI&, nlohmann::ordered_json& f) {
         std::lock_guard lock(mutex);
         const auto& id = f["request_id"];
         answers.emplace_back(id.is_string() ? id.get<std::string>() : id.dump(), f["msg"].dump());
       },
       "answer"}};
};

TEST_F(TransportRequests, ConcurrentCallersEachGetTheirOwnReply) {
  constexpr int kThreads = 20, kEach = 25;
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = std::to_string(t * 1000 + i);
        if (api->request("echo", id, id, 5.0) != RequestOutcome::replied) ++wrong;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    std::string id = std::to_string(t * 1000 + kEach - 1);
    EXPECT_EQ(answers_for(id), std::vector<std::string>{"\"" + id + "\""});
  }
  EXPECT_EQ(api->websocket().pending()->size(), 0u);
}

TEST_F(TransportRequests, WriteFailureAndConnectionEndReachTheRightCaller) {
  // One caller's write fails; another caller on the same connection still
  // gets its reply.
  std::atomic<RequestOutcome> failed_one{RequestOutcome::timed_out};
  std::thread writer([&] { failed_one = api->request("never", 0, 41, 5.0); });
  ASSERT_TRUE(broker.wait_for_frames(1));
  auto start = std::chrono::steady_clock::now();
  std::atomic<RequestOutcome> answered{RequestOutcome::timed_out};
  std::thread other([&] { answered = api->request("slow", 0.2, 42, 5.0); });
  ASSERT_TRUE(broker.wait_for_frames(2));
  api->websocket().pending()->write_failed("41");
  writer.join();
  other.join();
  EXPECT_EQ(failed_one.load(), RequestOutcome::write_failed);
  EXPECT_EQ(answered.load(), RequestOutcome::replied);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  // The connection ends under a waiting request: it learns it at once.
  std::atomic<RequestOutcome> cut{RequestOutcome::timed_out};
  std::thread waiter([&] { cut = api->request("never", 0, 43, 5.0); });
  ASSERT_TRUE(broker.wait_for_frames(3));
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(api->request("drop", 0, 44, 5.0), RequestOutcome::connection_ended);
  waiter.join();
  EXPECT_EQ(cut.load(), RequestOutcome::connection_ended);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // A closed connection refuses new requests before anything is written.
  api->websocket_thread.join();
  EXPECT_THROW(api->request("echo", 0, 45, 1.0), std::runtime_error);
}

TEST_F(TransportRequests, LateReplyOfAGivenUpRequestIsNeverTakenByTheNext) {
  // Given up at its bound: its id stays taken until its reply comes.
  EXPECT_EQ(api->request("slow", 0.5, 7, 0.1), RequestOutcome::timed_out);
  EXPECT_TRUE(request_id_waits("7"));
  EXPECT_THROW(api->send_waiting_request("echo", 1, "7"), std::runtime_error);  // number and text are one id
  // Ids drawn by the library step around it.
  set_random_source([n = 0](int64_t, int64_t) mutable { return n++ < 3 ? 7 : 8; });
  EXPECT_EQ(free_random_request_id(0, 10), "8");
  set_random_source(nullptr);
  // Another request waits meanwhile; the late reply does not end its wait.
  EXPECT_EQ(api->request("never", 0, 8, 0.8), RequestOutcome::timed_out);
  EXPECT_EQ(answers_for("7"), std::vector<std::string>{"\"late\""});
  // Once the late reply came, the id is free again and answers its new request.
  EXPECT_FALSE(request_id_waits("7"));
  EXPECT_EQ(api->request("echo", "again", 7, 2.0), RequestOutcome::replied);
  EXPECT_EQ(answers_for("7"), (std::vector<std::string>{"\"late\"", "\"again\""}));
}

// A request the thread sent but never waited for, on a connection that has
// since ended, cuts short only a wait that still belongs to that connection:
// after a reconnect the thread's next wait runs to its reply or bound.
TEST(ThreadRequests, ARequestLeftOnAnEndedConnectionCutsShortOnlyWaitsOfThatConnection) {
  auto lost = std::make_shared<PendingRequests>();
  ASSERT_TRUE(lost->add("5"));
  note_thread_request(lost, "5");
  lost->end();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_for_replies(3.0, [] { return false; }));
  EXPECT_EQ(last_request_outcome(), RequestOutcome::connection_ended);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

  auto old_connection = std::make_shared<PendingRequests>();
  ASSERT_TRUE(old_connection->add("6"));
  note_thread_request(old_connection, "6");
  old_connection->end();
  auto reconnected = std::make_shared<PendingRequests>();
  std::atomic<bool> pushed{false};
  std::thread push([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pushed = true;
    notify_waiting_threads();
  });
  EXPECT_TRUE(wait_for_replies(3.0, [&] { return pushed.load(); }));
  push.join();
}

TEST_F(TransportRequests, FramesGoOnlyToTheHandlersOfTheirName) {
  std::vector<std::string> calls;
  std::vector<DispatchEntry> routed = {
      {"a-only", [&](BrokerAPI&, nlohmann::ordered_json& f) { calls.push_back("a-only:" + f["name"].get<std::string>()); }, "a"},
      {"every", [&](BrokerAPI&, nlohmann::ordered_json& f) { calls.push_back("every:" + f["name"].get<std::string>()); }},
      {"a-again", [&](BrokerAPI&, nlohmann::ordered_json& f) { calls.push_back("a-again:" + f["name"].get<std::string>()); }, "a"},
  };
  WebsocketClient client(*api, routed);
  client.on_message(R"({"name":"a","msg":1})");
  client.on_message(R"({"name":"b","msg":1})");
  EXPECT_EQ(calls, (std::vector<std::string>{"a-only:a", "every:a", "a-again:a", "every:b"}));
}

}  // namespace
}  // namespace tarvelo::broker
