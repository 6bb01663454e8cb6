// Log lines appended from several threads while the main thread draws.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/dashboard.hpp"

namespace tarvelo {
namespace {

TEST(DashboardThreads, ConcurrentAppendsWhileDrawing) {
  std::ostringstream out;
  std::ostringstream err;
  DashboardSetup setup;
  setup.out = &out;
  setup.err = &err;
  setup.terminal_size = TerminalSize{100, 30};
  setup.ascii_markers = false;
  ModernTradingInterface ui(15, std::nullopt, {}, {}, setup);

  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> writers;
  for (int w = 0; w < kThreads; ++w) {
    writers.emplace_back([&ui, &running, w] {
      for (int i = 0; i < kPerThread; ++i)
        ui.add_log("\x1b[32mw" + std::to_string(w) + " n" + std::to_string(i) + "\x1b[0m");
      running.fetch_sub(1);
    });
  }
  // Draw until every writer is done (bounded by the writers' finite work).
  int draws = 0;
  do {
    out.str("");
    ui.draw_interface();
    ++draws;
  } while (running.load() > 0);
  for (auto& t : writers) t.join();

  EXPECT_EQ(err.str(), "");
  EXPECT_GT(draws, 0);

  const auto logs = ui.logs();
  ASSERT_EQ(logs.size(), std::min<std::size_t>(kThreads * kPerThread, ModernTradingInterface::kLogCapacity));
  std::map<int, int> last;  // each writer's lines stay in its own order
  for (const auto& line : logs) {
    // "[HH:MM:SS] w<writer> n<index>"
    ASSERT_EQ(line.size() > 15 && line[0] == '[' && line[9] == ']' && line.substr(10, 2) == " w", true) << line;
    const std::size_t n_at = line.find(" n", 12);
    ASSERT_NE(n_at, std::string::npos) << line;
    const int w = std::stoi(line.substr(12, n_at - 12));
    const int n = std::stoi(line.substr(n_at + 2));
    EXPECT_EQ(line, line.substr(0, 10) + " w" + std::to_string(w) + " n" + std::to_string(n));
    if (last.count(w)) {
      EXPECT_GT(n, last[w]) << line;
    }
    last[w] = n;
  }
  // A final frame shows the newest lines.
  out.str("");
  ui.draw_interface();
  EXPECT_NE(out.str().find(logs.back()), std::string::npos);
}

}  // namespace
}  // namespace tarvelo
