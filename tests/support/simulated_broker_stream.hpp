#pragma once
// The Beast operations of the simulated broker's sessions, kept out of
// simulated_broker.cpp: compiled in one file with the rest they needed about
// 1.8 GB of memory, more than a build machine should give one file. Each
// completion runs where the operation's own handler would (the session's
// strand).

// Asio completes handlers inside std::atomic_thread_fence, which GCC flags
// under ThreadSanitizer; the real synchronisation is Asio's own locking.
#if defined(__GNUC__) && !defined(__clang__) && defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <functional>
#include <string>

#include "broker_client/ws/client_stream.hpp"

namespace tarvelo::testing::sim_stream {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using Stream = broker::ws_stream::Stream;
using Request = boost::beast::http::request<boost::beast::http::string_body>;
using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;
using Completion = broker::ws_stream::Completion;

// HTTP over the TLS stream (simulated_broker_http.cpp).
void async_read_request(TlsStream& tls, boost::beast::flat_buffer& buffer, RequestParser& parser, Completion done);
// `response` must stay until `done` runs.
void async_write_response(TlsStream& tls, Response& response, Completion done);
// Request line, header lines and body as text.
std::string request_text(const Request& request);

// The websocket upgrade of a received request (simulated_broker_upgrade.cpp).
void async_accept(Stream& ws, const Request& request, Completion done);

// Websocket messages: read and written as the client does (the same stream
// type, the same operations); the close carries the test's own code and
// reason (simulated_broker_frames.cpp).
using broker::ws_stream::async_read;
using broker::ws_stream::async_write;
void async_close(Stream& ws, const boost::beast::websocket::close_reason& reason, Completion done);

}  // namespace tarvelo::testing::sim_stream
