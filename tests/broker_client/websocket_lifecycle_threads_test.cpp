// Closing and losing the connection while other threads write: every writer
// either succeeds or gets the closed error, the run loop always ends, and the
// flags end clear.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "broker_client/api.hpp"
#include "support/simulated_broker.hpp"
#include "support/transport_harness.hpp"

namespace tarvelo::broker {
namespace {

using tarvelo::testing::SimulatedBroker;

// The three ways the connection is ended; the suite runs the whole test once for each.
enum class Ending { client_close, server_close, tcp_drop };

class WebsocketLifecycleThreads : public ::testing::TestWithParam<Ending> {};

TEST_P(WebsocketLifecycleThreads, WritersRaceTheEndOfTheConnection) {
  tarvelo::testing::reset_global_value();
  SimulatedBroker broker;
  broker.set_ping_timing(0.01, 1.0);  // pings interleave with the writes
  auto profile = broker.profile();
  BrokerAPI api(profile.ws_host, "u", "p");
  api.apply_profile(profile);
  std::atomic<int> dispatched{0};
  // The dispatch table the run loop is started with; its one handler only counts the frames it is
  // handed.
  std::vector<DispatchEntry> table = {{"count", [&](BrokerAPI&, const nlohmann::json&) { ++dispatched; }}};
  tarvelo::testing::start_websocket_thread(api, table);
  // Writers start only after the connect flag reads 1; if it never does, ASSERT ends the test
  // before any thread is created.
  ASSERT_TRUE(tarvelo::testing::wait_connect_flag(1));

  std::atomic<bool> stop{false};
  std::atomic<int> sent{0}, closed_errors{0}, other_errors{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    // Each writer sends at most 400 requests and leaves early once stop is set; t and i in the
    // body tell which thread and which iteration sent a frame.
    writers.emplace_back([&, t] {
      for (int i = 0; !stop.load() && i < 400; ++i) {
        try {
          api.send_websocket_request("w", {{"t", t}, {"i", i}}, i);
          ++sent;
        } catch (const WebsocketClosedError&) {
          // The closed error is the one accepted failure once the connection ends; any other
          // exception type lands in other_errors, which must stay 0.
          ++closed_errors;
        } catch (...) {
          ++other_errors;
        }
      }
    });
  }
  // Fifty server pushes arrive while the writers run, so dispatch is busy when the connection
  // ends.
  std::thread pusher([&] {
    for (int i = 0; i < 50; ++i) broker.push(R"({"name":"p","msg":1})");
  });
  // The ending waits until the server holds 30 frames, which is what lets the test demand at least
  // 30 successful sends.
  ASSERT_TRUE(broker.wait_for_frames(30));
  switch (GetParam()) {
    case Ending::client_close: api.websocket().close(); break;
    case Ending::server_close: broker.close_websockets(1001, "going away"); break;
    case Ending::tcp_drop: broker.drop_websockets(); break;
  }
  api.websocket().close();  // a second close from another thread changes nothing
  // The run-loop thread is joined while the writers are still sending, so the test only passes if
  // the loop ends by itself under every ending.
  api.websocket_thread.join();
  // Stop is raised only after the loop has ended, so the writers race the whole shutdown; their
  // 400-send bound keeps them finite either way.
  stop = true;
  for (auto& w : writers) w.join();
  pusher.join();

  EXPECT_EQ(other_errors.load(), 0);
  EXPECT_GE(sent.load(), 30);
  EXPECT_EQ(global_value().check_websocket_if_connect.get(), 0);
  EXPECT_FALSE(global_value().ssl_Mutual_exclusion.load());
  EXPECT_FALSE(global_value().ssl_Mutual_exclusion_write.load());
  // A send after the end must fail with the closed error, not with some other exception.
  EXPECT_THROW(api.send_websocket_request("after", 1, 1), WebsocketClosedError);
  // Every frame the server got is whole.
  for (const auto& text : broker.frames_received()) EXPECT_FALSE(nlohmann::json::parse(text, nullptr, false).is_discarded()) << text;
  // Global state is cleared again so the next test starts from clear flags.
  tarvelo::testing::reset_global_value();
}

INSTANTIATE_TEST_SUITE_P(Endings, WebsocketLifecycleThreads,
                         ::testing::Values(Ending::client_close, Ending::server_close, Ending::tcp_drop));

}  // namespace
}  // namespace tarvelo::broker
