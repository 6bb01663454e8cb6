/*
 * Tests the logger tree. A record from a named logger goes to that logger's handlers and then to
 * each dotted ancestor's, up to root. Levels filter per logger and per handler, and a logger
 * without a level of its own takes the nearest ancestor's. Capture collects records as
 * LEVEL:name:message strings, and reset_for_tests runs before and after each test, so loggers,
 * levels and handlers do not carry over between tests.
 */
#include "foundation/logging.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace tarvelo::log {
namespace {

// The handler's lambda captures this, so a Capture must not be copied or moved while its handler
// is attached to a logger.
struct Capture {
  std::vector<std::string> lines;
  std::shared_ptr<CallbackHandler> handler =
      std::make_shared<CallbackHandler>([this](const Record& r) { lines.push_back(format_record(r)); });
};

class LoggingTest : public ::testing::Test {
 protected:
  // Resetting on both sides keeps handlers that a test adds from reaching the next test.
  void SetUp() override { reset_for_tests(); }
  void TearDown() override { reset_for_tests(); }
};

// The leaf record reaches all three handlers and the mid record reaches two, so top ends with
// both. A handler on a descendant never sees its ancestor's record.
TEST_F(LoggingTest, RecordsReachEveryAncestorsHandlers) {
  Capture top, mid, leaf;
  get_logger("broker_client").add_handler(top.handler);
  get_logger("broker_client.ws").add_handler(mid.handler);
  get_logger("broker_client.ws.client").add_handler(leaf.handler);
  root().set_level(Level::DEBUG);

  get_logger("broker_client.ws.client").info("opened");
  get_logger("broker_client.ws").warning("mid");

  EXPECT_EQ(leaf.lines, (std::vector<std::string>{"INFO:broker_client.ws.client:opened"}));
  EXPECT_EQ(mid.lines, (std::vector<std::string>{"INFO:broker_client.ws.client:opened",
                                                 "WARNING:broker_client.ws:mid"}));
  EXPECT_EQ(top.lines.size(), 2u);
}

// websocket's own WARNING overrides root's INFO, and its child, which has no level, inherits
// WARNING. other has no level either, inherits root's INFO, and so drops its debug record.
TEST_F(LoggingTest, LevelsFilterPerLoggerAndInherit) {
  Capture c;
  root().add_handler(c.handler);
  root().set_level(Level::INFO);
  get_logger("websocket").set_level(Level::WARNING);

  get_logger("websocket").info("dropped");
  get_logger("websocket").warning("kept");
  get_logger("websocket.child").info("dropped too: inherits WARNING");
  get_logger("other").debug("below root level");
  get_logger("other").info("kept");

  EXPECT_EQ(c.lines, (std::vector<std::string>{"WARNING:websocket:kept", "INFO:other:kept"}));
}

// A NullHandler on a middle logger discards records for itself only: the record still goes on to
// root's capture.
TEST_F(LoggingTest, NullHandlerDiscardsButPropagationContinues) {
  Capture c;
  root().add_handler(c.handler);
  root().set_level(Level::INFO);
  get_logger("broker_client").add_handler(std::make_shared<NullHandler>());
  get_logger("broker_client.api").info("passes on");
  EXPECT_EQ(c.lines, (std::vector<std::string>{"INFO:broker_client.api:passes on"}));
}

// The handler level ERROR drops the warning at the handler, and with propagation off neither
// record reaches root.
TEST_F(LoggingTest, HandlerLevelAndPropagationSwitch) {
  Capture c, r;
  auto& l = get_logger("telegram_manager");
  c.handler->set_level(Level::ERROR);
  l.add_handler(c.handler);
  root().add_handler(r.handler);
  root().set_level(Level::INFO);
  l.set_propagate(false);
  l.warning("w");
  l.error("e");
  EXPECT_EQ(c.lines, (std::vector<std::string>{"ERROR:telegram_manager:e"}));
  EXPECT_TRUE(r.lines.empty());
}

TEST_F(LoggingTest, NoOutputWithoutHandlers) {
  // Nothing set up: no fallback to the console.
  testing::internal::CaptureStderr();
  get_logger("broker_client.api").error("silent");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// basic_config logs to standard error as LEVEL:name:message at INFO; debug is hidden and the empty
// logger name is shown as root.
TEST_F(LoggingTest, ProcessOutputFormat) {
  testing::internal::CaptureStderr();
  basic_config();
  basic_config();  // a second call adds no second handler
  get_logger("crypto_manager").info("Chave carregada");
  get_logger("x").debug("hidden");
  get_logger("").warning("root text");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "INFO:crypto_manager:Chave carregada\nWARNING:root:root text\n");
}

// A handler that throws must not let the exception out of the logging call.
TEST_F(LoggingTest, ThrowingCallbackIsContained) {
  root().set_level(Level::INFO);
  root().add_handler(std::make_shared<CallbackHandler>([](const Record&) { throw std::runtime_error("x"); }));
  EXPECT_NO_THROW(get_logger("a").info("b"));
}

}  // namespace
}  // namespace tarvelo::log
