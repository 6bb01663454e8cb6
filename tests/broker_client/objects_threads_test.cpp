/*
 * Races one writer thread, in the websocket thread's role, against three reader threads on a
 * Profile, a TimeSync and a ListInfoData. The readers loop until the writer sets the atomic stop
 * flag.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker_client/ws/objects/websocket_objects.hpp"

namespace tarvelo::broker {
namespace {

// One writer thread (the websocket thread's role) and readers elsewhere:
// every read sees a whole value.
TEST(WebsocketObjectsThreads, ReadersSeeWholeValues) {
  Profile profile;
  TimeSync ts;
  ListInfoData list;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      // Each msg carries balances[0] equal to balance_id, so a reader that saw a half-written
      // value would fail its assertion.
      profile.msg(Json{{"balance_id", i}, {"balances", Json::array({i, i})}});
      ts.server_timestamp(Json(1000 * i));
      // Every third round clears the timestamp, so readers also race against the unset state.
      if (i % 3 == 0) ts.unset_server_timestamp();
      list.set("win", i, i % 10);
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        Json m = profile.msg();
        if (!m.is_null()) {
          ASSERT_EQ(m["balances"][0], m["balance_id"]);
        }
        (void)ts.has_server_timestamp();
        (void)ts.stored_milliseconds();
        try {
          (void)list.get(3);
        } catch (const ListInfoMissing&) {
        }
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  // A store and read after the threads end show the TimeSync still works normally: 42000 ms reads
  // as 42.0 seconds.
  ts.server_timestamp(Json(42000));
  EXPECT_DOUBLE_EQ(ts.server_timestamp(), 42.0);
}

}  // namespace
}  // namespace tarvelo::broker
