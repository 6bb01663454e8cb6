#pragma once
// The Beast operations of WebsocketClient on its stream, kept out of
// client.cpp: compiled in one file with the client they needed about 1.7 GB
// of memory, more than a build machine should give one file. Each completion
// runs where the operation's own handler would (the connection's strand).

// Asio completes handlers inside std::atomic_thread_fence, which GCC flags
// under ThreadSanitizer; the real synchronisation is Asio's own locking.
#if defined(__GNUC__) && !defined(__clang__) && defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <functional>
#include <string>

namespace tarvelo::broker::ws_stream {

using Stream = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;
using Completion = std::function<void(boost::beast::error_code)>;

// The websocket upgrade on a stream whose TLS handshake is done.
void async_handshake(Stream& ws, const std::string& host, const std::string& target, Completion done);
// One whole message into `buffer`.
void async_read(Stream& ws, boost::beast::flat_buffer& buffer, Completion done);
// Sends a close frame with the normal code and waits for the peer's.
void async_close(Stream& ws, Completion done);
// `text` must stay until `done` runs.
void async_write(Stream& ws, const std::string& text, Completion done);
void async_ping(Stream& ws, Completion done);

}  // namespace tarvelo::broker::ws_stream
