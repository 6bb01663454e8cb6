// Round trip of a small frame through the simulated broker on loopback: our
// client (BrokerAPI write, websocket thread, dispatch) against a bare Beast
// TLS websocket client on the same server.
#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <mutex>

#include "broker_client/api.hpp"
#include "support/simulated_broker.hpp"
#include "support/transport_harness.hpp"

namespace {

using namespace tarvelo::broker;
using tarvelo::testing::SimulatedBroker;
using tarvelo::testing::WsAction;

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// The raw frame the bare Beast client writes each iteration; its "echo" name is what the broker's
// handler matches.
const std::string kEcho = R"({"name": "echo", "msg": {"n": 1}, "request_id": "1"})";

SimulatedBroker& echo_broker() {
  // Created once on first use and shared by both benchmarks; the broker is never deleted, so its
  // server outlives every run.
  static SimulatedBroker* broker = [] {
    auto* b = new SimulatedBroker();
    // Each "echo" frame gets a single reply, the same frame serialized back, so each write is
    // paired with one read.
    b->on_frame("echo", [](const nlohmann::json& f) { return std::vector{WsAction::send(f.dump())}; });
    return b;
  }();
  return *broker;
}

void BM_RoundTripBrokerApi(benchmark::State& state) {
  auto& broker = echo_broker();
  auto profile = broker.profile();
  BrokerAPI api(profile.ws_host, "u", "p");
  api.apply_profile(profile);
  std::mutex m;
  std::condition_variable cv;
  uint64_t replies = 0;
  // Counts echoed replies under m and wakes the waiting benchmark loop.
  std::vector<DispatchEntry> table = {{"echo", [&](BrokerAPI&, const nlohmann::json&) {
                                         {
                                           std::lock_guard lock(m);
                                           ++replies;
                                         }
                                         cv.notify_one();
                                       }}};
  tarvelo::testing::start_websocket_thread(api, table);
  // Without a connection there is nothing to time, so the benchmark is skipped instead of waiting
  // forever on the condition variable.
  if (!tarvelo::testing::wait_connect_flag(1)) {
    state.SkipWithError("no connection");
    return;
  }
  nlohmann::ordered_json msg = {{"n", 1}};
  uint64_t expected = 0;
  // Each iteration sends one request and blocks until the reply count reaches the number sent, so
  // the timing covers a full round trip.
  for (auto _ : state) {
    api.send_websocket_request("echo", msg, "1");
    ++expected;
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return replies >= expected; });
  }
  // kIsRate divides the iteration count by elapsed time; UseRealTime makes that wall-clock time,
  // which matters because the replies are handled off the timed thread.
  state.counters["round trips/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  tarvelo::testing::stop_websocket(api);
}

void BM_RoundTripBareBeast(benchmark::State& state) {
  auto& broker = echo_broker();
  net::io_context ioc;
  net::ssl::context ctx(net::ssl::context::tls_client);
  ctx.set_verify_mode(net::ssl::verify_peer);
  ctx.load_verify_file(broker.ca_file());
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ioc, ctx);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ws.next_layer().native_handle()), "127.0.0.1");
  net::ip::tcp::resolver resolver(ioc);
  beast::get_lowest_layer(ws).connect(resolver.resolve("127.0.0.1", std::to_string(broker.port())));
  ws.next_layer().handshake(net::ssl::stream_base::client);
  ws.handshake(broker.host_port(), "/echo/websocket");
  ws.text(true);
  beast::flat_buffer buffer;
  for (auto _ : state) {
    ws.write(net::buffer(kEcho));
    ws.read(buffer);
    // Emptying the buffer after each read keeps it from growing across iterations.
    buffer.consume(buffer.size());
  }
  state.counters["round trips/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Closing with an error_code keeps a failing close from throwing during teardown.
  beast::error_code ec;
  ws.close(websocket::close_code::normal, ec);
}

BENCHMARK(BM_RoundTripBareBeast)->UseRealTime();
BENCHMARK(BM_RoundTripBrokerApi)->UseRealTime();

}  // namespace
