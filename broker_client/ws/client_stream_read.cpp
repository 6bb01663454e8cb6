#include "broker_client/ws/client_stream.hpp"

namespace tarvelo::broker::ws_stream {

void async_read(Stream& ws, boost::beast::flat_buffer& buffer, Completion done) {
  ws.async_read(buffer, [done = std::move(done)](boost::beast::error_code ec, size_t) { done(ec); });
}

// Beside reading: the close handshake ends with reading the peer's close frame.
void async_close(Stream& ws, Completion done) {
  ws.async_close(boost::beast::websocket::close_code::normal,
                 [done = std::move(done)](boost::beast::error_code ec) { done(ec); });
}

}  // namespace tarvelo::broker::ws_stream
