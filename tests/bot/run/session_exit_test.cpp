// The program's exit while the facade still watches an order whose answer
// never came: the run ends normally within the watch, the process returns
// from main and its static destructors run (in a child process), and it
// ends with status 0, not with a crash.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "bot/session_harness.hpp"
#include "broker_client/broker_client.hpp"

namespace tarvelo::testing {
namespace {

// Every order is taken and never answered, its close is never pushed and the
// broker's lists are never answered: the program cannot learn of the order,
// and the facade goes on watching for its late id.
void make_orders_unanswerable(SimMarket& market) {
  SimMarket::FaultHooks hooks;
  hooks.answer = [](const nlohmann::json&, const SimOrder&, std::vector<WsAction>) { return std::vector<WsAction>{}; };
  hooks.result = [](const SimOrder&, const std::string&) {};
  market.set_fault_hooks(std::move(hooks));
  auto silent = [](const nlohmann::json&) { return std::vector<WsAction>{}; };
  for (const char* list : {"digital-options.get-positions", "get-positions", "portfolio.get-history-positions"})
    market.broker().on_frame("sendMessage", list, silent);
}

BotEnvironment environment(std::ostream& out, std::istream& in, const std::filesystem::path& folder,
                           SimMarket& market) {
  BotEnvironment env;
  env.facade_factory = market.facade_factory();
  env.out = &out;
  env.in = &in;
  env.credentials_folder = folder;
  env.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  env.timings = session_test_timings();
  return env;
}

// Set once the process clock below is destroyed; never destroyed itself.
std::atomic<bool> process_clock_gone{false};

// The process clock of the child, owned by the process slot alone as the
// system clock is in production. Its monotonic time starts at 0, so that an
// order given up on the market's faster clock is still within its watch once
// the market's clock is gone. A reading after its destruction (a thread at
// exit) ends the process with a status of its own instead of going unseen.
class ProcessClock final : public Clock {
 public:
  ~ProcessClock() override { process_clock_gone = true; }
  double now() const override { return read(), system_.now(); }
  double monotonic() const override {
    read();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - origin_).count();
  }
  void sleep_for(double seconds) override { read(), system_.sleep_for(seconds); }

 private:
  static void read() {
    if (!process_clock_gone) return;
    std::fputs("the process clock was read after its destruction\n", stderr);
    std::_Exit(86);
  }
  SystemClock system_;
  std::chrono::steady_clock::time_point origin_ = std::chrono::steady_clock::now();
};

// The child: one run of the program, then the end of a process.
[[noreturn]] void run_then_exit() {
  set_clock(std::make_shared<ProcessClock>());
  // A run that does not end by itself is stopped: the child then dies by the
  // interrupt, which fails the test instead of hanging it.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(120));
    interrupt::request();
  }).detach();
  interrupt::set_main_thread();
  int status = 1;
  {
    TempFolder folder;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
    if (const char* src = std::getenv("TARVELO_SOURCE_DIR")) {
      std::filesystem::copy_file(std::filesystem::path(src) / "version.json", "version.json");
      std::filesystem::copy(std::filesystem::path(src) / "locales", "locales");
    }
    auto cfg = base_config();
    cfg["AJUSTES"]["limite_duracao"] = "2";
    folder.write("config.txt", render_config(cfg));
    SharedText text;
    std::ostream out(&text);
    std::istringstream in;
    std::shared_ptr<broker::BrokerFacade> left;
    {
      SimMarket market;
      make_orders_unanswerable(market);
      // The watch outlasts the rest of the run on the market's clock.
      auto timing = broker::BrokerClient::trading_timing();
      timing.late_order_memory = 3600;
      broker::BrokerClient::set_trading_timing_for_tests(timing);
      status = run_trading_program({"tarvelo"}, environment(out, in, folder.path(), market), ProgramOptions{false});
      // Whatever facade the run left in the process-wide slot stays there, as
      // in production: the market empties the slot when it goes.
      left = broker::current_facade();
      const auto orders = market.orders();
      if (orders.empty()) {
        std::cerr << "no order was placed:\n" << text.text() << std::endl;
        status = 3;
      }
    }
    if (left) broker::set_current_facade(std::exchange(left, nullptr));
    std::filesystem::current_path(previous);
    if (status != 0) std::cerr << text.text() << std::endl;
  }
  std::exit(status);
}

TEST(ProgramExit, EndsCleanlyWhileTheFacadeWatchesAnUnansweredOrder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_then_exit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarvelo::testing
