#include "support/simulated_broker_stream.hpp"

#include <boost/asio/buffer.hpp>

namespace tarvelo::testing::sim_stream {

void async_read(Stream& ws, boost::beast::flat_buffer& buffer, Completion done) {
  ws.async_read(buffer, [done = std::move(done)](boost::beast::error_code ec, size_t) { done(ec); });
}

void async_write(Stream& ws, const std::string& text, Completion done) {
  ws.async_write(boost::asio::buffer(text), [done = std::move(done)](boost::beast::error_code ec, size_t) { done(ec); });
}

void async_close(Stream& ws, const boost::beast::websocket::close_reason& reason, Completion done) {
  ws.async_close(reason, [done = std::move(done)](boost::beast::error_code ec) { done(ec); });
}

}  // namespace tarvelo::testing::sim_stream
