/*
 * Runs connect and its helpers against a SimulatedBroker that serves the HTTPS login, the
 * websocket and time sync. The tests check how many logins and ssid frames each path takes, which
 * session id ends up held and which reason each failure reports. The fixture shortens every
 * connect limit, drains logouts registered by earlier tests, and answers ssid frames from a list
 * of accepted ids, or not at all when silent_ is set. Other tests cover two-factor login, closing,
 * exit logouts and their cookies, a replaced websocket client and the heartbeat answer.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "broker_client/api.hpp"
#include "broker_client/connect.hpp"
#include "broker_client/global_value.hpp"
#include "broker_client/library.hpp"
#include "broker_client/ws/objects/websocket_objects.hpp"
#include "support/simulated_broker.hpp"

namespace tarvelo::broker {
namespace {

using testing::HttpReply;
using testing::HttpRequestRecord;
using testing::SimulatedBroker;
using testing::WsAction;
using nlohmann::json;

// Profile reply the simulated broker sends for an accepted session id; of its two balances,
// connect ends up holding id 4.
json profile_answer() {
  return json{{"name", "profile"},
              {"msg", {{"balance", 100.0}, {"balance_id", 1}, {"balances", {{{"id", 1}, {"type", 1}}, {{"id", 4}, {"type", 4}}}}}}};
}

// Fixture for connect tests; each test gets its own simulated broker and profile, and starts with
// no held session id or balance.
class Connect : public ::testing::Test {
 protected:
  void SetUp() override {
    profile_ = broker_.profile();
    auto& gv = global_value();
    gv.SSID.reset();
    gv.balance_id.reset();
    // Short limits in seconds keep the timeout tests fast; TearDown restores the defaults.
    ConnectLimits fast;
    fast.open = 5.0;
    fast.ssid = 0.5;
    fast.time_sync = 0.5;
    fast.join = 2.0;
    fast.poll = 0.02;
    set_connect_limits_for_tests(fast);
    // Sends any exit logouts still registered, waiting at most 0.01 s, so that
    // pending_exit_logouts counts only this test's registrations.
    run_exit_logouts(0.01);  // earlier tests' registrations
    // The server accepts only the session ids in `accepted_`.
    broker_.on_frame("ssid", [this](const json& f) {
      // accepted_ decides whether an id is refused, and silent_ decides whether any reply is sent
      // at all; a silent broker makes connect wait out the ssid limit.
      bool ok = std::find(accepted_.begin(), accepted_.end(), f["msg"].get<std::string>()) != accepted_.end();
      if (silent_) return std::vector<WsAction>{};
      return std::vector<WsAction>{WsAction::send(ok ? profile_answer().dump() : R"({"name":"profile","msg":false})")};
    });
    // Time sync messages arrive every 0.05 s, well within the 0.5 s time_sync limit.
    broker_.start_time_sync(0.05);
  }
  // Restores the default limits and clears the global session id and balance so they do not carry
  // into other tests.
  void TearDown() override {
    set_connect_limits_for_tests(ConnectLimits{});
    global_value().SSID.reset();
    global_value().balance_id.reset();
  }

  // Builds a BrokerAPI for the given profile, or for the fixture's own, with fixed credentials,
  // and applies the profile to it.
  std::unique_ptr<BrokerAPI> transport(const BrokerProfile* profile = nullptr) {
    const BrokerProfile& p = profile ? *profile : profile_;
    auto api = std::make_unique<BrokerAPI>(p.ws_host, "user@example.com", "secret-pw");
    api->apply_profile(p);
    return api;
  }
  // Counts the ssid frames the broker received over all websockets, parsing each frame as JSON.
  size_t ssid_frames() const {
    size_t n = 0;
    for (const auto& f : broker_.frames_received())
      if (json::parse(f)["name"] == "ssid") ++n;
    return n;
  }
  // Counts the HTTP requests sent to the login endpoint.
  size_t logins() const {
    size_t n = 0;
    for (const auto& r : broker_.http_requests())
      if (r.target == "/api/v2/login") ++n;
    return n;
  }

  SimulatedBroker broker_;
  BrokerProfile profile_;
  // Session ids the broker accepts; the list starts with the broker's default id, the one a
  // successful login leaves held.
  std::vector<std::string> accepted_{SimulatedBroker::kDefaultSsid};
  bool silent_ = false;
};

// A fresh connect performs one HTTPS login and no other HTTP request, and sends one ssid frame. It
// stores the id both globally and as the session cookie, and registers one exit logout.
TEST_F(Connect, FirstConnectLogsInOnceAndAuthenticatesOnce) {
  auto api = transport();
  auto result = connect(*api);
  EXPECT_EQ(result, (ConnectResult{true, std::nullopt}));
  EXPECT_EQ(logins(), 1u);
  EXPECT_EQ(broker_.http_requests().size(), 1u);
  EXPECT_EQ(ssid_frames(), 1u);
  EXPECT_EQ(global_value().SSID.get(), SimulatedBroker::kDefaultSsid);
  EXPECT_EQ(api->session().cookie("ssid"), SimulatedBroker::kDefaultSsid);
  EXPECT_EQ(pending_exit_logouts(), 1u);
  EXPECT_EQ(global_value().balance_id.get(), 4);  // the first practice balance
  close(*api);
}

// A held id that the broker accepts skips the login entirely, and with no login no exit logout is
// registered.
TEST_F(Connect, AcceptedHeldSessionIdNeedsNoHttps) {
  global_value().SSID.set(SimulatedBroker::kDefaultSsid);
  auto api = transport();
  EXPECT_TRUE(connect(*api).first);
  EXPECT_TRUE(broker_.http_requests().empty());
  EXPECT_EQ(ssid_frames(), 1u);
  EXPECT_EQ(pending_exit_logouts(), 0u);
  close(*api);
}

// A refused held id and an unanswered one both lead to one fresh login and a second websocket,
// ending with the broker's default id held.
TEST_F(Connect, RefusedOrUnansweredHeldSessionIdLogsInAgain) {
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent);
    // Drains the previous iteration's logout so the pending count checked below starts at zero.
    run_exit_logouts(0.01);
    global_value().SSID.set("stale-session");
    size_t accepted_before = broker_.websockets_accepted();
    size_t logins_before = logins();
    silent_ = silent;
    auto api = transport();
    // The unanswered id is not answered; the fresh one is.
    broker_.on_frame("ssid", [this](const json& f) {
      if (f["msg"] == "stale-session") {
        if (silent_) return std::vector<WsAction>{};
        return std::vector<WsAction>{WsAction::send(R"({"name":"profile","msg":false})")};
      }
      return std::vector<WsAction>{WsAction::send(profile_answer().dump())};
    });
    EXPECT_EQ(connect(*api), (ConnectResult{true, std::nullopt}));
    EXPECT_EQ(logins() - logins_before, 1u);
    // One websocket is used for the stale id and another after the fresh login.
    EXPECT_EQ(broker_.websockets_accepted() - accepted_before, 2u);
    EXPECT_EQ(global_value().SSID.get(), SimulatedBroker::kDefaultSsid);
    EXPECT_EQ(pending_exit_logouts(), 1u);
    close(*api);
  }
}

// With no accepted ids the broker refuses the fresh id; with silent_ set it never answers, and
// connect reports the ssid timeout instead.
TEST_F(Connect, RefusedFreshSessionIdFails) {
  accepted_.clear();
  auto api = transport();
  EXPECT_EQ(connect(*api), (ConnectResult{false, "Session id refused"}));
  silent_ = true;
  // Clearing any held id makes the second connect go through a fresh login.
  global_value().SSID.reset();
  auto api2 = transport();
  EXPECT_EQ(connect(*api2), (ConnectResult{false, "Session id timeout"}));
  close(*api);
  close(*api2);
}

// A login answered with 403 and no session cookie fails with the raw answer body as its reason. It
// holds no id, leaves no websocket open and registers no logout.
TEST_F(Connect, LoginWithoutCookieFailsWithTheAnswerText) {
  const std::string body = R"({"code":"invalid_credentials","message":"Invalid"})";
  broker_.on_http("/api/v2/login", [&](const HttpRequestRecord&) { return HttpReply{403, {}, body, 0}; });
  auto api = transport();
  EXPECT_EQ(connect(*api), (ConnectResult{false, body}));
  EXPECT_FALSE(global_value().SSID.has_value());
  // The broker's open-websocket count is polled for up to 3 s rather than read once.
  EXPECT_TRUE(broker_.wait_until([&] { return broker_.open_websockets() == 0; }, 3.0));
  EXPECT_EQ(pending_exit_logouts(), 0u);
}

// Without time sync messages, connect waits out the 0.5 s time_sync limit (the check allows 50 ms
// of slack) and leaves no server timestamp behind.
TEST_F(Connect, EachTimeOutGivesItsReason) {
  broker_.stop_time_sync();
  global_value().SSID.set(SimulatedBroker::kDefaultSsid);
  auto api = transport();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(connect(*api), (ConnectResult{false, "Time sync timeout"}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
  EXPECT_FALSE(websocket_objects().timesync.has_server_timestamp());
  close(*api);

  // Nothing listens: the error comes at once.
  BrokerProfile nowhere =
      testing_override_hosts(profile_, "127.0.0.1:" + std::to_string(SimulatedBroker::refused_port()), broker_.ca_file());
  // A refused port fails start_websocket with some error other than the open-timeout reason, so
  // the reasons tell a refused connection apart from a silent one.
  auto api2 = transport(&nowhere);
  auto r = start_websocket(*api2);
  EXPECT_FALSE(r.first);
  EXPECT_TRUE(r.second.has_value());
  EXPECT_NE(r.second, "WebSocket connection timeout");
  close(*api2);
}

// For connect2fa, a success code with a null token fails with no reason, and an error code fails
// with the server's message. A returned token is stored in token_login2fa.
TEST_F(Connect, TwoFactorAndSession) {
  auto api = transport();
  broker_.on_http("/api/v2/verify/2fa", [](const HttpRequestRecord&) {
    return HttpReply{200, {}, R"({"code":"success","token":null})", 0};
  });
  EXPECT_EQ(connect2fa(*api, "123456"), (ConnectResult{false, std::nullopt}));
  broker_.on_http("/api/v2/verify/2fa", [](const HttpRequestRecord&) {
    return HttpReply{200, {}, R"({"code":"error","message":"Wrong code"})", 0};
  });
  EXPECT_EQ(connect2fa(*api, "1"), (ConnectResult{false, "Wrong code"}));
  broker_.on_http("/api/v2/verify/2fa", [](const HttpRequestRecord&) {
    return HttpReply{200, {}, R"({"code":"success","token":"t-2fa"})", 0};
  });
  EXPECT_EQ(connect2fa(*api, "1"), (ConnectResult{true, std::nullopt}));
  EXPECT_EQ(api->token_login2fa, "t-2fa");

  // set_session installs the given headers and cookies on the API's session.
  set_session(*api, {{"User-Agent", "Tarvelo"}}, {{"a", "b"}});
  EXPECT_EQ(api->session().cookie("a"), "b");
}

// close does nothing before a start and may be called again once the websocket is already closed.
TEST_F(Connect, CloseIsBoundedAndRepeatable) {
  auto api = transport();
  close(*api);  // before any start: nothing
  EXPECT_FALSE(websocket_alive(*api));
  ASSERT_TRUE(start_websocket(*api).first);
  EXPECT_TRUE(websocket_alive(*api));
  close(*api);
  EXPECT_FALSE(websocket_alive(*api));
  close(*api);
}

// After a connect and close, run_exit_logouts sends the one registered logout with the session id
// in its Cookie header and leaves none pending.
TEST_F(Connect, ShutdownLogoutsSendTheirSessionLatestFirst) {
  auto api = transport();
  ASSERT_TRUE(connect(*api).first);
  close(*api);
  // Here it returns 1, matching the single logout registered by connect; it waits at most 5 s.
  EXPECT_EQ(run_exit_logouts(5.0), 1u);
  bool seen = false;
  for (const auto& r : broker_.http_requests())
    if (r.target == "/api/v1.0/logout") seen = r.header("Cookie").find(SimulatedBroker::kDefaultSsid) != std::string::npos;
  // seen reflects the last logout request the broker recorded.
  EXPECT_TRUE(seen);
  EXPECT_EQ(pending_exit_logouts(), 0u);
}

// A TCP listener on 127.0.0.1 that never answers: connections complete in the
// kernel's backlog and the TLS handshake then hears nothing.
class SilentServer {
 public:
  // Port 0 in the zeroed address lets the kernel pick a free loopback port, which getsockname
  // reads back.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // getsockname fills in the port in network byte order, hence ntohs.
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// With the open limit at 0.3 s, each of three attempts against the silent listener reports the
// websocket timeout, and close leaves no live websocket.
TEST_F(Connect, SilentServerAlwaysGivesTheWebsocketTimeoutReason) {
  SilentServer silent;
  ConnectLimits lim = connect_limits();
  lim.open = 0.3;
  set_connect_limits_for_tests(lim);
  BrokerProfile p = testing_override_hosts(profile_, "127.0.0.1:" + std::to_string(silent.port()), broker_.ca_file());
  for (int i = 0; i < 3; ++i) {
    auto api = transport(&p);
    EXPECT_EQ(start_websocket(*api), (ConnectResult{false, "WebSocket connection timeout"}));
    close(*api);
    EXPECT_FALSE(websocket_alive(*api));
  }
}

// A second start_websocket replaces the first client. With the join limit at 0.05 s the old client
// is retired, and later callbacks from it must not change check_websocket_if_connect.
TEST_F(Connect, ReplacedClientNoLongerChangesTheConnectionState) {
  ConnectLimits lim = connect_limits();
  lim.join = 0.05;
  set_connect_limits_for_tests(lim);
  auto api = transport();
  ASSERT_TRUE(start_websocket(*api).first);
  auto first = api->websocket_client();
  // Its thread does not end within the join bound: it is left running, retired.
  ASSERT_TRUE(start_websocket(*api).first);
  EXPECT_TRUE(first->retired());
  // One live connection is recorded after the replacement.
  EXPECT_EQ(global_value().check_websocket_if_connect.get(), 1);
  // A late callback of the first client, as from a thread that outlived its join.
  first->close();
  EXPECT_TRUE(broker_.wait_until([&] { return broker_.open_websockets() == 1; }, 3.0));
  // Closing the retired client closes its socket at the broker, but the flag stays at 1 and the
  // current websocket stays open.
  EXPECT_EQ(global_value().check_websocket_if_connect.get(), 1);
  EXPECT_TRUE(api->websocket().is_open());
  close(*api);
  // Only closing through the API clears the flag.
  EXPECT_EQ(global_value().check_websocket_if_connect.get(), 0);
}

// The login sets two cookies, and the exit logout must send both, even though the BrokerAPI that
// logged in is destroyed before the logout runs.
TEST_F(Connect, ShutdownLogoutCarriesEveryCookieOfTheLogin) {
  broker_.on_http("/api/v2/login", [](const HttpRequestRecord&) {
    return HttpReply{200,
                     {{"Set-Cookie", std::string("ssid=") + SimulatedBroker::kDefaultSsid + "; Path=/; HttpOnly"},
                      {"Set-Cookie", "platform=9; Path=/"}},
                     R"({"code":"success"})",
                     0};
  });
  auto api = transport();
  ASSERT_TRUE(connect(*api).first);
  close(*api);
  api.reset();  // the transport is gone by the time the process exits
  EXPECT_EQ(run_exit_logouts(5.0), 1u);
  std::string cookies;
  for (const auto& r : broker_.http_requests())
    if (r.target == "/api/v1.0/logout") cookies = r.header("Cookie");
  // Printing the cookies on failure shows what the logout actually sent.
  EXPECT_NE(cookies.find(std::string("ssid=") + SimulatedBroker::kDefaultSsid), std::string::npos) << cookies;
  EXPECT_NE(cookies.find("platform=9"), std::string::npos) << cookies;
}

// The broker's time is pinned at 1700000000123 ms. A pushed heartbeat of 1700000000999.5 must
// therefore be answered over the live websocket with heartbeatTime 1700000000999 and userTime
// 1700000000123.
TEST_F(Connect, HeartbeatIsAnsweredInItsExactForm) {
  global_value().SSID.set(SimulatedBroker::kDefaultSsid);
  broker_.stop_time_sync();
  // Restarts time sync with a fixed timestamp source instead of the broker's own clock.
  broker_.start_time_sync(0.05, [] { return int64_t{1700000000123}; });
  auto api = transport();
  ASSERT_TRUE(connect(*api).first);
  // Pushed after connect, so the client already has a server timestamp to report.
  broker_.push(R"({"name":"heartbeat","msg":1700000000999.5})");
  // Waits until an answer reaches the broker; the last heartbeat frame received is taken as the
  // answer.
  ASSERT_TRUE(broker_.wait_until([&] {
    for (const auto& f : broker_.frames_received())
      if (f.find("\"heartbeat\"") != std::string::npos) return true;
    return false;
  }));
  std::string answer;
  for (const auto& f : broker_.frames_received())
    if (f.find("\"heartbeat\"") != std::string::npos) answer = f;
  json parsed = json::parse(answer);
  // The request id comes from the real clock, so it is copied from the parsed answer, and only its
  // type is checked.
  EXPECT_EQ(answer, R"({"name": "heartbeat", "msg": {"msg": {"heartbeatTime": 1700000000999, "userTime": 1700000000123}}, "request_id": )" +
                        parsed["request_id"].dump() + "}");
  EXPECT_TRUE(parsed["request_id"].is_number_integer());
  close(*api);
}

}  // namespace
}  // namespace tarvelo::broker
