#pragma once
// The receiving end of one broker connection: runs the websocket (TLS with
// chain and host name verified, SNI set), keeps the connection flags of
// global_value through its four callbacks and hands every received frame to the
// received-message handlers in their fixed order.
//
// Sends and closes are safe from any thread: they are posted to the
// connection's strand and written one whole frame at a time from a queue; the
// sender never waits for the write. Frames are routed by message name to the
// handlers of that name, in table order.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "broker_client/profiles/broker_profile.hpp"
#include "broker_client/result_slots.hpp"
#include "broker_client/ws/pending_requests.hpp"
#include "broker_client/ws/received/dispatch_table.hpp"

namespace tarvelo::broker {

class BrokerAPI;

// A write on a websocket that is not open. The text contains "already closed".
class WebsocketClosedError : public std::runtime_error {
 public:
  WebsocketClosedError() : std::runtime_error("socket is already closed.") {}
};

class WebsocketClient {
 public:
  struct RunOptions {
    double ping_interval = 25.0;  // seconds between pings
    double ping_timeout = 10.0;   // a pong must arrive within this
    double connect_timeout = 15.0;  // TCP, TLS and websocket handshakes together
  };
  // The set-up bound of clients started without explicit options: longer than
  // start_websocket's own deadline, so that a silent server always gives that
  // deadline's reason.
  static constexpr double kDefaultConnectTimeout = 20.0;

  explicit WebsocketClient(BrokerAPI& api, const std::vector<DispatchEntry>& table = dispatch_table());
  ~WebsocketClient();
  WebsocketClient(const WebsocketClient&) = delete;
  WebsocketClient& operator=(const WebsocketClient&) = delete;

  BrokerAPI& api;

  // The application's blocking run loop: connects to the transport's wss_url,
  // then reads and dispatches until the connection ends. The callbacks run on
  // the calling thread (the websocket thread). Never throws. The thread should
  // hold a shared_ptr to the client: the client must outlive its loop.
  void run_forever();
  void run_forever(const RunOptions& options);

  // Queues one text frame and returns. `request_id` (text form, may be empty)
  // names the waiting request whose write failure is reported to its table.
  // Not open: WebsocketClosedError.
  void send(std::string text, std::string request_id = {});
  // Sends a close frame (or ends a connection still being set up). Any thread,
  // never waits, never throws.
  void close();
  bool is_open() const;
  // The text of the first error this connection reported (redacted), if any.
  std::optional<std::string> first_error() const;
  bool on_websocket_thread() const;
  // The requests of this connection that wait for their reply.
  const std::shared_ptr<PendingRequests>& pending() const { return pending_; }
  // A replaced client: from now on its callbacks neither dispatch nor touch
  // the connection state or its BrokerAPI. Waits for a dispatch in progress
  // (unless called on this client's own thread).
  void retire();
  bool retired() const;

  // Callbacks of the application (public so that tests can drive them).
  void on_open();
  void on_message(std::string_view text);
  // The address and trust anchor are taken at construction.
  const std::string wss_url;
  const std::string ca_file;
  void on_error(std::string_view text);
  void on_close(std::optional<int> status_code, std::optional<std::string> reason);

  // Bounded insertion into a candle store: store[key1][key2][key3] = value,
  // evicting the smallest key3 first while the level holds `maxdict` or more.
  static void dict_queue_add(ResultSlots& slots, Slot store, int64_t maxdict, const SlotKey& key1,
                             const SlotKey& key2, int64_t key3, SlotValue value);
  // Drops the oldest key of a request-id map that holds more than 5000 keys.
  static void api_dict_clean(ResultSlots& slots, Slot map);

 private:
  struct Impl;
  struct Router;
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<PendingRequests> pending_;
  std::shared_ptr<const Router> router_;
};

}  // namespace tarvelo::broker
