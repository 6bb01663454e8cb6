/*
 * Closes a websocket with the test's own close code and reason, passing the completion only the
 * error code.
 */
#include "support/simulated_broker_stream.hpp"

namespace tarvelo::testing::sim_stream {

void async_close(Stream& ws, const boost::beast::websocket::close_reason& reason, Completion done) {
  ws.async_close(reason, [done = std::move(done)](boost::beast::error_code ec) { done(ec); });
}

}  // namespace tarvelo::testing::sim_stream
