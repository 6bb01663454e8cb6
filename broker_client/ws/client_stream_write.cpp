/*
 * Wraps Beast's write and ping, dropping the written byte count so each completion sees only the
 * error code; each ping carries an empty payload.
 */
#include "broker_client/ws/client_stream.hpp"

#include <boost/asio/buffer.hpp>

namespace tarvelo::broker::ws_stream {

void async_write(Stream& ws, const std::string& text, Completion done) {
  ws.async_write(boost::asio::buffer(text), [done = std::move(done)](boost::beast::error_code ec, size_t) { done(ec); });
}

void async_ping(Stream& ws, Completion done) {
  ws.async_ping({}, [done = std::move(done)](boost::beast::error_code ec) { done(ec); });
}

}  // namespace tarvelo::broker::ws_stream
