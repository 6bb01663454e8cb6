/*
 * Completes the websocket handshake for a request already read over HTTP, reporting only the error
 * code.
 */
#include "support/simulated_broker_stream.hpp"

namespace tarvelo::testing::sim_stream {

void async_accept(Stream& ws, const Request& request, Completion done) {
  ws.async_accept(request, [done = std::move(done)](boost::beast::error_code ec) { done(ec); });
}

}  // namespace tarvelo::testing::sim_stream
