// The websocket watcher against the bot's end: a logger calls its handlers
// outside its lock, so a call of the watcher may still be on its way when the
// bot removes it and goes. Such a call must not touch the bot (nor start a
// worker on it) afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "bot/console/presentation.hpp"
#include "bot/fake_facade.hpp"
#include "bot/run/tarvelo_bot.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/logging.hpp"

namespace tarvelo {
namespace {

// Holds the first record it sees until released: a logging thread stopped
// between two handlers of the same record.
class Stopper {
 public:
  std::shared_ptr<log::Handler> handler() {
    return std::make_shared<log::CallbackHandler>([this](const log::Record&) {
      std::unique_lock lock(mutex_);
      if (arrived_) return;
      arrived_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    });
  }
  void wait_arrived() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return arrived_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool arrived_ = false;
  bool released_ = false;
};

TEST(WebsocketWatcher, ACallOnItsWayWhenTheBotGoesLeavesTheBotAlone) {
  interrupt::set_main_thread();
  interrupt::clear();
  log::reset_for_tests();
  testing::TempFolder folder;
  const auto config = folder.write("config.txt", "[LOGIN]\ncorretora = bullex\n[AJUSTES]\ninterface = basica\n");
  std::ostringstream out;
  std::istringstream in;
  BotEnvironment env;
  env.timings = testing::fast_timings();
  env.out = &out;
  env.in = &in;
  env.credentials_folder = folder.path();
  env.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  auto bot = std::make_unique<TarveloBot>(config, std::nullopt, env);

  // The stopper comes before the watcher on the websocket client's logger.
  Stopper stopper;
  auto& logger = log::get_logger(kWebsocketClientLogger);
  const auto stop = stopper.handler();
  logger.add_handler(stop);
  bot->_configurar_handler_websocket();

  // The record of a lost connection: its handlers are taken, the watcher among
  // them, and the thread stops before reaching it.
  std::thread logging([&] { logger.error("Connection to remote host was lost."); });
  stopper.wait_arrived();
  bot.reset();  // the bot removes its watcher, waits for its workers and goes
  stopper.release();
  logging.join();  // the watcher's call runs now, after the bot is gone

  logger.remove_handler(stop);
  log::reset_for_tests();
  // Nothing was started for the bot that went (the sanitizers see any touch).
  EXPECT_EQ(out.str().find("WebSocket desconectado"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace tarvelo
