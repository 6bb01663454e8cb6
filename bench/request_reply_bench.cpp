// Request -> reply through the real client against the simulated broker, side
// by side in the same run with a bare Boost.Beast TLS websocket client that
// sends the very same frame. Every figure is printed with its goal and as a
// ratio to that goal (at most 1.0 meets it):
//   - get_balances as a facade caller sees it, mean, vs the bare client;
//   - the same request at BrokerAPI level, quiet and with every core busy;
//   - 50 concurrent waiting callers: round trips/s, and client CPU per round
//     trip vs one caller;
//   - a 1 MB initialisation-data frame on the websocket thread.
// With "facade", "api", "shape" or "bare" as its argument it runs that round trip alone
// (for profiling) and prints its mean. "shape" is the reference printed with
// the figures: a minimal client of the same one-websocket-thread shape.
// The timing of orders at the entry instant belongs to the bot's order path
// and is measured there, not here.
#include <pthread.h>
#include <time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "broker_client/api.hpp"
#include "broker_client/broker_client.hpp"
#include "broker_client/connect.hpp"
#include "broker_client/library.hpp"
#include "broker_client/ws/client.hpp"
#include "support/sim_facade4.hpp"
#include "support/simulated_broker.hpp"
#include "support/transport_harness.hpp"

namespace {

using namespace tarvelo::broker;
using tarvelo::testing::SimAccount;
using tarvelo::testing::SimulatedBroker;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double thread_cpu(pthread_t thread) {
  clockid_t id;
  if (pthread_getcpuclockid(thread, &id) != 0) return 0;
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

using WsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Connects and upgrades `ws` to the simulated broker as a client that trusts
// its test authority, with small frames sent at once.
void open_websocket(WsStream& ws, net::ssl::context& ctx, net::io_context& ioc, const SimulatedBroker& broker) {
  ctx.set_verify_mode(net::ssl::verify_peer);
  ctx.load_verify_file(broker.ca_file());
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ws.next_layer().native_handle()), "127.0.0.1");
  net::ip::tcp::resolver resolver(ioc);
  beast::get_lowest_layer(ws).connect(resolver.resolve("127.0.0.1", std::to_string(broker.port())));
  beast::get_lowest_layer(ws).socket().set_option(net::ip::tcp::no_delay(true));
  ws.next_layer().handshake(net::ssl::stream_base::client);
  ws.handshake(broker.host_port(), "/echo/websocket");
  ws.text(true);
}

// The bare client: one TLS websocket, synchronous write then read.
class BareClient {
 public:
  explicit BareClient(const SimulatedBroker& broker) : ctx_(net::ssl::context::tls_client), ws_(ioc_, ctx_) {
    open_websocket(ws_, ctx_, ioc_, broker);
  }
  ~BareClient() {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }
  // Sends the frame and reads until the reply that carries "request_id" `id`.
  void round_trip(const std::string& frame, const std::string& id_mark) {
    ws_.write(net::buffer(frame));
    for (;;) {
      buffer_.consume(buffer_.size());
      ws_.read(buffer_);
      auto data = buffer_.cdata();
      std::string_view text(static_cast<const char*>(data.data()), data.size());
      if (text.find(id_mark) != std::string_view::npos) return;  // not a clock push
    }
  }

 private:
  net::io_context ioc_;
  net::ssl::context ctx_;
  WsStream ws_;
  beast::flat_buffer buffer_;
};

// The least a client of our shape can cost: the caller hands the frame to one
// websocket thread and sleeps until that thread has read the reply. No table
// of requests and no handlers; with `parse` each frame is parsed into the
// JSON document our client's handlers read, without it not even that.
class ShapeClient {
 public:
  ShapeClient(const SimulatedBroker& broker, bool parse)
      : parse_(parse), ctx_(net::ssl::context::tls_client), strand_(net::make_strand(ioc_)), ws_(strand_, ctx_) {
    open_websocket(ws_, ctx_, ioc_, broker);
    read();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~ShapeClient() {
    net::post(strand_, [this] {
      beast::get_lowest_layer(ws_).close();
    });
    thread_.join();
  }
  void round_trip(const std::string& frame, const std::string& id_mark) {
    std::unique_lock lock(mutex_);
    mark_ = id_mark;
    done_ = false;
    lock.unlock();
    net::post(strand_, [this, &frame] { ws_.async_write(net::buffer(frame), [](beast::error_code, std::size_t) {}); });
    lock.lock();
    if (!cv_.wait_for(lock, std::chrono::seconds(5), [this] { return done_; }))
      throw std::runtime_error("the simulated broker did not answer within 5 s");
  }

 private:
  void read() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) return;
      auto data = buffer_.cdata();
      std::string_view text(static_cast<const char*>(data.data()), data.size());
      if (parse_) members_ += nlohmann::ordered_json::parse(text).size();
      {
        std::lock_guard lock(mutex_);
        if (!mark_.empty() && text.find(mark_) != std::string_view::npos) {
          mark_.clear();
          done_ = true;
          cv_.notify_one();
        }
      }
      buffer_.consume(buffer_.size());
      read();
    });
  }

  const bool parse_;
  std::size_t members_ = 0;
  net::io_context ioc_{1};
  net::ssl::context ctx_;
  net::strand<net::io_context::executor_type> strand_;
  WsStream ws_;
  beast::flat_buffer buffer_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string mark_;
  bool done_ = false;
  std::thread thread_;
};

std::string balances_frame(long long id) {
  return R"({"name": "sendMessage", "msg": {"name": "get-balances", "version": "1.0", "body": )"
         R"({"types_ids": [1, 4, 2, 6]}}, "request_id": ")" +
         std::to_string(id) + "\"}";
}

nlohmann::ordered_json balances_msg() {
  return {{"name", "get-balances"}, {"version", "1.0"}, {"body", {{"types_ids", {1, 4, 2, 6}}}}};
}

// Mean seconds per call of `fn` over `n` calls.
template <typename F>
double mean_of(int n, F&& fn) {
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) fn(i);
  return seconds_since(start) / n;
}

// Alternates blocks of the two measures so that both see the same load.
template <typename A, typename B>
std::pair<double, double> side_by_side(int rounds, int per_round, A&& a, B&& b) {
  double sa = 0, sb = 0;
  for (int r = 0; r < rounds; ++r) {
    sa += mean_of(per_round, a);
    sb += mean_of(per_round, b);
  }
  return {sa / rounds, sb / rounds};
}

struct Row {
  std::string what;
  std::string measured;
  std::string goal;
  double ratio;  // measured / goal for "at most" goals, goal / measured for "at least"
};

void print(const std::vector<Row>& rows) {
  std::printf("\n%-58s %-22s %-16s %s\n", "figure", "measured", "goal", "ratio to goal");
  for (const auto& r : rows)
    std::printf("%-58s %-22s %-16s %.2f %s\n", r.what.c_str(), r.measured.c_str(), r.goal.c_str(), r.ratio,
                r.ratio <= 1.0 ? "ok" : "MISSED");
  std::printf("\n(order frame at the broker after the entry instant: measured on the bot's order path, not here)\n");
}

std::string fmt_us(double s) { return std::to_string(static_cast<long long>(s * 1e6 + 0.5)) + " us"; }
std::string fmt_x(double x) {
  char b[32];
  std::snprintf(b, sizeof b, "%.2fx", x);
  return b;
}

// Keeps every core busy while alive (the "busy machine" case).
class Burners {
 public:
  Burners() {
    unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i)
      threads_.emplace_back([this] {
        volatile uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
      });
  }
  ~Burners() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// About 1 MB of initialisation data in the broker's shape.
std::string init_frame() {
  nlohmann::ordered_json actives = nlohmann::ordered_json::object();
  for (int id = 1; id <= 1400; ++id) {
    nlohmann::ordered_json a;
    a["id"] = id;
    a["name"] = "front.ASSET" + std::to_string(id);
    a["description"] = "Asset number " + std::to_string(id) + " of the platform's list";
    a["image"] = "/images/actives/asset" + std::to_string(id) + ".png";
    a["enabled"] = id % 3 != 0;
    a["is_suspended"] = false;
    a["group_id"] = id % 17;
    a["precision"] = 6;
    a["option"] = {{"profit", {{"commission", 15 + id % 10}}},
                   {"expiration_times", {60, 120, 180, 240, 300}},
                   {"bet_close_time", {{"start", 1700000000}, {"end", 1700086400}}}};
    a["schedule"] = nlohmann::ordered_json::array();
    for (int d = 0; d < 4; ++d) a["schedule"].push_back({1700000000 + d * 86400, 1700040000 + d * 86400});
    actives[std::to_string(id)] = std::move(a);
  }
  nlohmann::ordered_json frame;
  frame["name"] = "initialization-data";
  frame["request_id"] = "9";
  frame["msg"] = {{"binary", {{"actives", actives}}}, {"turbo", {{"actives", actives}}}};
  return frame.dump();
}

}  // namespace

int main(int argc, char** argv) {
  init_library(true);
  std::vector<Row> rows;
  SimulatedBroker broker;
  SimAccount account;
  tarvelo::testing::install_account(broker, account);
  tarvelo::testing::answer_balances(broker, account);

  // The facade, connected as the bot connects it.
  BrokerClient facade(broker.profile(), "bench@example.com", "bench-pw");
  if (auto r = facade.connect(); !r.first) {
    std::fprintf(stderr, "connect failed: %s\n", r.second.value_or("").c_str());
    return 1;
  }
  auto api = facade.transport();
  BareClient bare(broker);

  const int kWarm = 300, kRounds = 10, kPerRound = 200;
  long long next_id = 100000;
  auto bare_call = [&](int) {
    long long id = ++next_id;
    bare.round_trip(balances_frame(id), "\"" + std::to_string(id) + "\"");
  };
  auto facade_call = [&](int) {
    if (!facade.get_balances()) std::fprintf(stderr, "get_balances gave nothing\n");
  };
  auto api_call = [&](int) {
    if (api->request("sendMessage", balances_msg(), std::to_string(++next_id), 5.0) != RequestOutcome::replied)
      std::fprintf(stderr, "request not answered\n");
  };
  // "facade", "api", "shape" or "bare" as the argument: that round trip alone, many times, for a profiler.
  if (argc > 1) {
    const std::string only = argv[1];
    ShapeClient shape(broker, false);
    auto shape_call = [&](int) {
      long long id = ++next_id;
      shape.round_trip(balances_frame(id), "\"" + std::to_string(id) + "\"");
    };
    const double s = only == "bare"     ? mean_of(20000, bare_call)
                     : only == "shape"  ? mean_of(20000, shape_call)
                     : only == "facade" ? mean_of(20000, facade_call)
                                        : mean_of(20000, api_call);
    std::printf("%s round trip: %s\n", only.c_str(), fmt_us(s).c_str());
    return 0;
  }
  mean_of(kWarm, bare_call);
  mean_of(kWarm, facade_call);
  mean_of(kWarm, api_call);

  auto [bare1, facade1] = side_by_side(kRounds, kPerRound, bare_call, facade_call);
  rows.push_back({"request->reply, facade get_balances mean vs bare (" + fmt_us(facade1) + " / " + fmt_us(bare1) + ")",
                  fmt_x(facade1 / bare1), "<= 1.5x", facade1 / bare1 / 1.5});
  // For reference, no goal: what the hand-over to one websocket thread and
  // the wake-up on its reply cost by themselves, then with the parse of each
  // frame into a document.
  for (bool parse : {false, true}) {
    ShapeClient shape(broker, parse);
    auto shape_call = [&](int) {
      long long id = ++next_id;
      shape.round_trip(balances_frame(id), "\"" + std::to_string(id) + "\"");
    };
    mean_of(kWarm, shape_call);
    auto [bare0, shape0] = side_by_side(kRounds, kPerRound, bare_call, shape_call);
    std::printf("(reference: the one-thread shape alone%s: %s / %s bare = %s)\n",
                parse ? ", parsing each frame" : ", no JSON nor request table", fmt_us(shape0).c_str(),
                fmt_us(bare0).c_str(), fmt_x(shape0 / bare0).c_str());
  }
  auto [bare2, api2] = side_by_side(kRounds, kPerRound, bare_call, api_call);
  rows.push_back({"request->reply, BrokerAPI level vs bare, quiet (" + fmt_us(api2) + " / " + fmt_us(bare2) + ")",
                  fmt_x(api2 / bare2), "<= 1.5x", api2 / bare2 / 1.5});
  {
    Burners busy;
    auto [bare3, api3] = side_by_side(kRounds, kPerRound / 2, bare_call, api_call);
    rows.push_back({"request->reply, BrokerAPI level vs bare, busy (" + fmt_us(api3) + " / " + fmt_us(bare3) + ")",
                    fmt_x(api3 / bare3), "<= 1.5x", api3 / bare3 / 1.5});
  }

  // Concurrent callers: client CPU (callers + websocket thread) per round trip.
  auto callers_run = [&](int callers, int each) {
    std::atomic<long long> ids{1000000LL * (callers + 1)};
    std::vector<double> cpu(callers, 0.0);
    pthread_t ws_thread = api->websocket_thread.native_handle();
    double ws_before = thread_cpu(ws_thread);
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c) {
      threads.emplace_back([&, c] {
        double before = thread_cpu(pthread_self());
        for (int i = 0; i < each; ++i) api->request("sendMessage", balances_msg(), std::to_string(++ids), 5.0);
        cpu[c] = thread_cpu(pthread_self()) - before;
      });
    }
    for (auto& t : threads) t.join();
    double wall = seconds_since(start);
    double total_cpu = thread_cpu(ws_thread) - ws_before;
    for (double c : cpu) total_cpu += c;
    const double n = static_cast<double>(callers) * each;
    return std::pair<double, double>{n / wall, total_cpu / n};
  };
  callers_run(1, 200);
  auto [one_rate, one_cpu] = callers_run(1, 2000);
  auto [many_rate, many_cpu] = callers_run(50, 100);
  rows.push_back({"50 concurrent callers, round trips/s (one caller: " + std::to_string(static_cast<long>(one_rate)) + "/s)",
                  std::to_string(static_cast<long>(many_rate)) + "/s", ">= 10000/s", 10000.0 / many_rate});
  rows.push_back({"50 concurrent callers, client CPU per round trip vs one (" + fmt_us(many_cpu) + " / " +
                      fmt_us(one_cpu) + ")",
                  fmt_x(many_cpu / one_cpu), "<= 1.5x", many_cpu / one_cpu / 1.5});

  // A 1 MB frame just before a reply: how much longer the reply takes than
  // for the bare client, which reads the same two frames and parses nothing.
  {
    const std::string big = init_frame();
    broker.on_frame("sendMessage", "big-then-answer", [&big](const nlohmann::json& f) {
      return std::vector<tarvelo::testing::WsAction>{
          tarvelo::testing::WsAction::send(big),
          tarvelo::testing::WsAction::send_frame(tarvelo::testing::reply_to(f, "answer", 1))};
    });
    const nlohmann::ordered_json msg = {{"name", "big-then-answer"}, {"version", "1.0"}};
    auto bare_big = [&](int) {
      long long id = ++next_id;
      bare.round_trip(R"({"name": "sendMessage", "msg": {"name": "big-then-answer", "version": "1.0"}, "request_id": ")" +
                          std::to_string(id) + "\"}",
                      "\"" + std::to_string(id) + "\"");
    };
    auto api_big = [&](int) { api->request("sendMessage", msg, std::to_string(++next_id), 5.0); };
    mean_of(3, bare_big);
    mean_of(3, api_big);
    auto [bare_s, api_s] = side_by_side(5, 4, bare_big, api_big);
    const double extra = std::max(0.0, api_s - bare_s);
    char what[128];
    std::snprintf(what, sizeof what, "%.2f MB frame before a reply: reply later than bare (%.1f / %.1f ms)",
                  static_cast<double>(big.size()) / 1e6, api_s * 1e3, bare_s * 1e3);
    char measured[32];
    std::snprintf(measured, sizeof measured, "%.1f ms", extra * 1e3);
    rows.push_back({what, measured, "<= 10 ms", extra / 0.010});

    // For reference: parsing and storing it (done on the side worker).
    BrokerAPI idle(broker.profile().ws_host, "u", "p");
    WebsocketClient client(idle);
    auto t = Clock::now();
    client.on_message(big);
    std::printf("(a %.2f MB initialisation-data frame takes %.1f ms to parse and store, off the websocket thread)\n",
                static_cast<double>(big.size()) / 1e6, seconds_since(t) * 1e3);
  }

  print(rows);
  return 0;
}
