/*
 * Reads a request through a parser, writes a response over TLS, and renders a request as text;
 * each completion is handed only the error code, and the byte count is dropped.
 */
#include "support/simulated_broker_stream.hpp"

#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <sstream>

namespace tarvelo::testing::sim_stream {

namespace http = boost::beast::http;

void async_read_request(TlsStream& tls, boost::beast::flat_buffer& buffer, RequestParser& parser, Completion done) {
  // The parser and buffer belong to the caller and must outlive the read.
  http::async_read(tls, buffer, parser, [done = std::move(done)](boost::beast::error_code ec, size_t) { done(ec); });
}

void async_write_response(TlsStream& tls, Response& response, Completion done) {
  http::async_write(tls, response, [done = std::move(done)](boost::beast::error_code ec, size_t) { done(ec); });
}

// Beast's operator<< serialises the whole message: the start line, the header lines and the body,
// which the broker keeps as the raw log text.
std::string request_text(const Request& request) {
  std::ostringstream raw;
  raw << request;
  return raw.str();
}

}  // namespace tarvelo::testing::sim_stream
