// Several threads writing at once while frames are being dispatched: every
// frame arrives whole, none is lost, each thread's frames keep their order.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "broker_client/api.hpp"
#include "support/simulated_broker.hpp"
#include "support/transport_harness.hpp"

namespace tarvelo::broker {
namespace {

using tarvelo::testing::SimulatedBroker;
using tarvelo::testing::WsAction;

TEST(WebsocketSendThreads, ConcurrentWritersNeverInterleaveOrLoseFrames) {
  tarvelo::testing::reset_global_value();
  SimulatedBroker broker;
  // Every request gets an answer, so the dispatch runs while others write.
  broker.on_frame("sendMessage", [](const nlohmann::json& f) {
    // The answer carries the request's own request_id, so the client handler can tell which
    // request it answers.
    return std::vector{WsAction::send_frame({{"name", "answer"}, {"request_id", f["request_id"]}, {"msg", 1}})};
  });
  auto profile = broker.profile();
  BrokerAPI api(profile.ws_host, "u", "p");
  api.apply_profile(profile);
  std::atomic<int> answers{0};
  std::vector<DispatchEntry> table = {
      {"answers",
       [&](BrokerAPI& a, const nlohmann::json& f) {
         if (f["name"] == "answer") {
           // The handler stores the answered request_id in the result slot; each writer reads that
           // slot after every send, so slot access and dispatch run side by side.
           a.slots.set(Slot::result, f["request_id"].get<std::string>());
           ++answers;
         }
       }},
  };
  tarvelo::testing::start_websocket_thread(api, table);
  ASSERT_TRUE(tarvelo::testing::wait_connect_flag(1));

  constexpr int kThreads = 3;
  constexpr int kFrames = 150;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      // Each thread pads with its own letter and length (200, 250 and 300 for threads 0 to 2), so
      // a frame spliced from two writers fails the pad-length check below.
      std::string pad(200 + 50 * t, static_cast<char>('a' + t));
      for (int i = 0; i < kFrames; ++i) {
        try {
          // The request id is "t:i", for example "2:17" for thread 2's eighteenth request.
          api.send_websocket_request("sendMessage", {{"name", "w"}, {"body", {{"t", t}, {"i", i}, {"pad", pad}}}},
                                     std::to_string(t) + ":" + std::to_string(i));
          (void)api.slots.get(Slot::result);
        } catch (...) {
          ++failures;
        }
      }
    });
  }
  // All 450 sends must have returned before the server side is checked.
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  // The server must hold kThreads * kFrames = 450 frames and the client must count 450 answers
  // before order is checked.
  ASSERT_TRUE(broker.wait_for_frames(kThreads * kFrames, 20));
  ASSERT_TRUE(broker.wait_until([&] { return answers.load() == kThreads * kFrames; }, 20));

  // next[t] is the index expected next from thread t: after 0, 1 and 2 arrive, the next frame from
  // that thread must carry 3, so a gap or a swap fails.
  std::vector<int> next(kThreads, 0);
  for (const auto& text : broker.frames_received()) {
    // parse is called without the no-throw flag, so a cut or merged frame throws and fails the
    // test.
    auto f = nlohmann::json::parse(text);  // whole frames only
    int t = f["msg"]["body"]["t"];
    EXPECT_EQ(f["msg"]["body"]["i"].get<int>(), next[t]) << "thread " << t << " out of order";
    next[t] = f["msg"]["body"]["i"].get<int>() + 1;
    EXPECT_EQ(f["msg"]["body"]["pad"].get<std::string>().size(), 200u + 50u * t);
  }
  // Every thread reaching 150 means none of its frames was lost.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kFrames);
  EXPECT_FALSE(global_value().ssl_Mutual_exclusion_write.load());
  // The websocket is stopped before the global state is reset.
  tarvelo::testing::stop_websocket(api);
  tarvelo::testing::reset_global_value();
}

}  // namespace
}  // namespace tarvelo::broker
