/*
 * Forwards the websocket upgrade to Beast and passes only its error code to the completion.
 */
#include "broker_client/ws/client_stream.hpp"

namespace tarvelo::broker::ws_stream {

void async_handshake(Stream& ws, const std::string& host, const std::string& target, Completion done) {
  ws.async_handshake(host, target, [done = std::move(done)](boost::beast::error_code ec) { done(ec); });
}

}  // namespace tarvelo::broker::ws_stream
