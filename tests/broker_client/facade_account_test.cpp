// The facade's connection and account operations against the simulated broker.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "broker_client/api.hpp"
#include "broker_client/broker_client.hpp"
#include "broker_client/connect.hpp"
#include "broker_client/global_value.hpp"
#include "support/sim_facade4.hpp"
#include "support/transport_harness.hpp"

namespace tarvelo::broker {
namespace {

using nlohmann::json;
using testing::SimAccount;
using testing::SimulatedBroker;
using testing::WsAction;

// Fixture that runs one BrokerClient against an in-process simulated broker, with timeouts cut
// short so that failing waits end in about a second or less rather than at the library defaults.
class FacadeAccount : public ::testing::Test {
 protected:
  // The connect and facade bounds set here are process-wide, so TearDown must put the defaults
  // back; the global value is cleared first so no session id from an earlier test is reused.
  void SetUp() override {
    testing::reset_global_value();
    ConnectLimits fast;
    fast.open = 5.0;
    fast.ssid = 2.0;
    fast.time_sync = 2.0;
    fast.join = 2.0;
    fast.poll = 0.02;
    set_connect_limits_for_tests(fast);
    FacadeTiming t;
    t.reply_bound = 1.0;
    t.poll = 0.01;
    t.balance_id_wait = 0.5;
    t.balance_id_poll = 0.05;
    t.balances = 1.0;
    t.profile = 1.0;
    t.reset_practice = 1.0;
    set_facade_timing_for_tests(t);
    run_exit_logouts(0.01);
  }
  // The client is destroyed first, while the shortened limits still apply, and only then are the
  // default limits and the shared global value restored for the next test.
  void TearDown() override {
    client_.reset();
    set_connect_limits_for_tests(ConnectLimits{});
    set_facade_timing_for_tests(FacadeTiming{});
    testing::reset_global_value();
  }
  // A base profile (from profile_for_selector) is rebased onto the simulator's hosts; assigning
  // client_ destroys any earlier client, so the returned reference is only valid until the next
  // make().
  BrokerClient& make(const BrokerProfile* base = nullptr) {
    BrokerProfile p = base ? broker_.profile(*base) : broker_.profile();
    client_ = std::make_unique<BrokerClient>(p, "user@example.com", "secret-pw");
    return *client_;
  }
  // The account must be installed before connect, since the simulator answers the ssid frame from
  // it; EXPECT rather than ASSERT lets a failed connect still return the client to the test.
  BrokerClient& connected() {
    testing::install_account(broker_, account_);
    auto& c = make();
    auto r = c.connect();
    EXPECT_EQ(r, (ConnectResult{true, std::nullopt}));
    return c;
  }
  // Waits (bounded) until the server has read `n` frames of that name.
  void await(const std::string& name, size_t n) {
    // Gives up silently after 5 s; the test's own size checks then report the shortfall.
    broker_.wait_until([&] { return testing::frames_named(broker_, name).size() >= n; }, 5.0);
  }
  // (envelope, instrument type, balance id) of the position-changed frames.
  std::vector<std::tuple<std::string, std::string, json>> position_frames() const {
    // Each tuple is (subscribeMessage or unsubscribeMessage, instrument type, balance id) in the
    // order the server read the frames, so tests can compare subscription sequences index by
    // index.
    std::vector<std::tuple<std::string, std::string, json>> out;
    for (const auto& f : testing::frames_named(broker_, "portfolio.position-changed")) {
      const json& filters = f["msg"]["params"]["routingFilters"];
      out.emplace_back(f["name"], filters["instrument_type"], filters["user_balance_id"]);
    }
    return out;
  }

  SimulatedBroker broker_;
  SimAccount account_;
  std::unique_ptr<BrokerClient> client_;
};

// The order in which the client subscribes to each instrument type; position and order frames are
// checked against this list position by position.
const std::vector<std::string> kTypes = {"cfd", "forex", "crypto", "digital-option", "turbo-option", "binary-option"};

// Before any connect the client opens no websocket and sends no HTTP request: the calls that need
// a session throw FacadeError, while the balance getters return nothing.
TEST_F(FacadeAccount, NewFacadeSendsNothingAndNeedsAConnect) {
  auto& c = make();
  EXPECT_FALSE(c.check_connect());
  EXPECT_THROW(c.get_server_timestamp(), FacadeError);
  EXPECT_THROW(c.logout(), FacadeError);
  EXPECT_EQ(c.get_balance(), std::nullopt);  // answers nothing before a connect
  EXPECT_EQ(c.get_currency(), std::nullopt);
  EXPECT_EQ(broker_.websockets_accepted(), 0u);
  EXPECT_TRUE(broker_.http_requests().empty());
}

// The default account's first practice balance is 40, so all six position subscriptions carry 40,
// while order subscriptions carry only the instrument type.
TEST_F(FacadeAccount, ConnectSelectsABalanceAndSubscribesEveryKind) {
  auto& c = connected();
  EXPECT_TRUE(c.check_connect());
  EXPECT_EQ(c.get_balance_id(), 40);  // the first practice balance
  EXPECT_GT(c.get_server_timestamp(), 0);
  await("setOptions", 1);

  auto positions = position_frames();
  ASSERT_EQ(positions.size(), 6u);
  for (size_t i = 0; i < 6; ++i)
    EXPECT_EQ(positions[i], std::make_tuple(std::string("subscribeMessage"), kTypes[i], json(40)));
  auto orders = testing::frames_named(broker_, "portfolio.order-changed");
  ASSERT_EQ(orders.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(orders[i]["msg"]["params"]["routingFilters"], (json{{"instrument_type", kTypes[i]}}));
    EXPECT_FALSE(orders[i]["msg"]["params"]["routingFilters"].contains("user_balance_id"));
  }
  auto options = testing::frames_named(broker_, "setOptions");
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(options[0]["request_id"], "1");
  EXPECT_EQ(options[0]["msg"], (json{{"sendResults", true}}));
  // setOptions comes after the subscriptions.
  auto sent = broker_.frames_received();
  // Only the very last frame the server read is checked, which is enough to show setOptions
  // followed every subscription.
  EXPECT_NE(sent.back().find("setOptions"), std::string::npos);
}

// 24 position frames: 6 subscriptions at connect, 6 unsubscriptions and 6 subscriptions for the
// switch to REAL, then 6 more on reconnect, which must use balance 10 again.
TEST_F(FacadeAccount, ReconnectKeepsTheChosenBalance) {
  auto& c = connected();
  c.change_balance("REAL");
  EXPECT_EQ(c.get_balance_id(), 10);
  ASSERT_TRUE(c.connect().first);
  await("portfolio.position-changed", 24);
  auto positions = position_frames();
  ASSERT_GE(positions.size(), 6u);
  for (size_t i = positions.size() - 6; i < positions.size(); ++i)
    EXPECT_EQ(std::get<2>(positions[i]), json(10));
  EXPECT_EQ(broker_.websockets_accepted(), 2u);
}

// Only a real balance (type 1) exists, so no practice balance can be chosen; the connect waits out
// balance_id_wait (0.5 s) and fails instead of selecting the real one.
TEST_F(FacadeAccount, NoPracticeBalanceMeansBalanceIdTimeoutNotRealMoney) {
  account_.balances = {testing::balance(10, 1)};
  testing::install_account(broker_, account_);
  auto& c = make();
  EXPECT_EQ(c.connect(), (ConnectResult{false, std::string("Balance id timeout")}));
  EXPECT_EQ(c.get_balance_id(), std::nullopt);
  EXPECT_TRUE(c.check_connect());  // the websocket stays open
  EXPECT_TRUE(position_frames().empty());
}

// The refused login's raw body, not a parsed message, is the reason in the result.
TEST_F(FacadeAccount, RefusedLoginReasonReachesTheCallerUnchanged) {
  const std::string body = R"({"code":"invalid_credentials","message":"Invalid login or password"})";
  broker_.on_http("/api/v2/login", [&](const testing::HttpRequestRecord&) {
    return testing::HttpReply{403, {}, body};
  });
  auto& c = make();
  EXPECT_EQ(c.connect(), (ConnectResult{false, body}));
}

// A proxy's page in place of the broker's answer: the body failed to decode,
// which is not a network failure.
TEST_F(FacadeAccount, LoginAnswerThatIsNotJsonIsLoggedAsADecodingFailure) {
  // A 502 with an HTML body: the reason is the body behind the "Falha na conexão: " prefix, and
  // the log must name a JSON decoding failure and not a connection failure.
  const std::string page = "<html><body>502 Bad Gateway</body></html>";
  broker_.on_http("/api/v2/login", [&](const testing::HttpRequestRecord&) {
    return testing::HttpReply{502, {}, page};
  });
  auto& c = make();
  testing::LogCapture logs;
  EXPECT_EQ(c.connect(), (ConnectResult{false, "Falha na conexão: " + page}));
  EXPECT_NE(logs.text().find("ERROR:root:Failed to decode JSON: " + page), std::string::npos) << logs.text();
  EXPECT_EQ(logs.text().find("Connection failed"), std::string::npos) << logs.text();
}

TEST_F(FacadeAccount, UnreachableWebsocketGivesFalhaNaConexao) {
  // Points the profile at a port the simulator reports as refused, so the websocket cannot open
  // while HTTP still has a valid CA file.
  BrokerProfile p = testing_override_hosts(broker_.profile(), "127.0.0.1:" + std::to_string(SimulatedBroker::refused_port()),
                                           broker_.ca_file());
  client_ = std::make_unique<BrokerClient>(p, "user@example.com", "secret-pw");
  testing::LogCapture logs;
  auto r = client_->connect();
  EXPECT_FALSE(r.first);
  ASSERT_TRUE(r.second.has_value());
  EXPECT_EQ(r.second->rfind("Falha na conexão: ", 0), 0u) << *r.second;
  // A transport failure is no undecodable broker answer, and its detail is
  // logged once, where it happened.
  EXPECT_EQ(logs.text().find("Failed to decode JSON"), std::string::npos);
  const std::string detail = r.second->substr(std::string("Falha na conexão: ").size());
  const std::string text = logs.text();
  size_t times = 0;
  // Counts every occurrence of the failure detail in the log; exactly one means no layer logged it
  // a second time.
  for (auto at = text.find(detail); at != std::string::npos; at = text.find(detail, at + 1)) ++times;
  EXPECT_EQ(times, 1u) << text;
  EXPECT_NE(text.find("ERROR:"), std::string::npos) << text;
}

// Passing a code when no earlier connect asked for one is a usage error and throws.
TEST_F(FacadeAccount, TwoFactorCodeWithoutAnEarlierRequestIsAnError) {
  auto& c = make();
  EXPECT_THROW(c.connect(std::string("123456")), FacadeError);
}

// The login asks for a code: one SMS request with the login answer's token;
// the broker's answer to it decides the reason.
TEST_F(FacadeAccount, LoginThatAsksForACodeRequestsTheSmsOnce) {
  struct Case {
    const char* sms_answer;
    ConnectResult result;
  };
  const Case cases[] = {
      {R"({"code":"success","token":"sms-token"})", {false, std::string("2FA")}},
      {R"({"code":"error","message":"Too many attempts"})", {false, std::string("Too many attempts")}},
  };
  // Every login is answered with a verify demand carrying reason-token, so each connect goes on to
  // the SMS request.
  broker_.on_http("/api/v2/login", [](const testing::HttpRequestRecord&) {
    return testing::HttpReply{401, {}, R"({"code":"verify","token":"reason-token"})"};
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sms_answer);
    // Replaced on each pass; it captures c by reference, which stays valid because connect returns
    // before the loop moves on.
    broker_.on_http("/api/v2/verify/2fa", [&](const testing::HttpRequestRecord&) {
      return testing::HttpReply{200, {}, c.sms_answer};
    });
    // The simulator's request log accumulates across passes, so only requests after this index
    // belong to the current connect.
    const size_t before = broker_.http_requests().size();
    auto& client = make();
    EXPECT_EQ(client.connect(), c.result);
    auto requests = broker_.http_requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before].target, "/api/v2/login");
    EXPECT_EQ(requests[before + 1].target, "/api/v2/verify/2fa");
    // The SMS request must use the token from the login answer, not the one from the SMS answer.
    EXPECT_EQ(json::parse(requests[before + 1].body), (json{{"method", "sms"}, {"token", "reason-token"}}));
  }
}

// The code goes with the SMS answer's token before any websocket opens; a
// wrong one is the broker's reason, and the right one still completes the
// login with the token it earns.
TEST_F(FacadeAccount, SmsCodeCompletesTheLogin) {
  testing::install_account(broker_, account_);
  // A login succeeds, setting the session cookie, only when its body carries the token earned from
  // a correct code; any other login gets a verify demand.
  broker_.on_http("/api/v2/login", [](const testing::HttpRequestRecord& r) {
    if (r.body.find("token=login-token") != std::string::npos)
      return testing::HttpReply{200, {{"Set-Cookie", "ssid=two-factor-ssid; Path=/"}}, R"({"code":"success"})"};
    return testing::HttpReply{401, {}, R"({"code":"verify","token":"reason-token"})"};
  });
  // An SMS request gets sms-token; the exact pair {code 4321, token sms-token} earns login-token;
  // anything else is a 400 with the reason "Invalid code".
  broker_.on_http("/api/v2/verify/2fa", [](const testing::HttpRequestRecord& r) {
    json body = json::parse(r.body);
    if (body.value("method", "") == "sms") return testing::HttpReply{200, {}, R"({"code":"success","token":"sms-token"})"};
    if (body == json{{"code", "4321"}, {"token", "sms-token"}})
      return testing::HttpReply{200, {}, R"({"code":"success","token":"login-token"})"};
    return testing::HttpReply{400, {}, R"({"code":"error","message":"Invalid code"})"};
  });
  auto& c = make();
  ASSERT_EQ(c.connect(), (ConnectResult{false, std::string("2FA")}));
  const size_t websockets = broker_.websockets_accepted();
  {
    // A wrong code is the broker's answer, not a failure, so nothing at ERROR level may be logged.
    testing::LogCapture logs(log::Level::ERROR);
    EXPECT_EQ(c.connect(std::string("0000")), (ConnectResult{false, std::string("Invalid code")}));
    EXPECT_EQ(logs.text(), "");
  }
  // The wrong code must not have opened a websocket.
  EXPECT_EQ(broker_.websockets_accepted(), websockets);
  EXPECT_EQ(c.connect_2fa("4321"), (ConnectResult{true, std::nullopt}));
  EXPECT_TRUE(c.check_connect());
  EXPECT_EQ(c.get_balance_id(), 40);
  // The session id comes from the Set-Cookie header of the second login.
  EXPECT_EQ(global_value().SSID.get(), "two-factor-ssid");
  size_t logins = 0, sms = 0;
  for (const auto& r : broker_.http_requests()) {
    logins += r.target == "/api/v2/login";
    sms += r.target == "/api/v2/verify/2fa" && r.body.find("\"sms\"") != std::string::npos;
  }
  // One refused login, then one with login-token; only the first connect asked for an SMS.
  EXPECT_EQ(logins, 2u);  // refused, then with the token
  EXPECT_EQ(sms, 1u);
}

// A held session id refused, a fresh login, and then a websocket that does
// not open: the transport's connect writes on a closed socket. Exnova alone
// builds one more transport, once.
TEST_F(FacadeAccount, AlreadyClosedConnectIsRetriedOnceAtExnovaOnly) {
  // Each case sets whether the ssid frame is always refused, the result expected (none when the
  // error propagates), and how many logins the connect should make.
  struct Case {
    const char* profile;
    bool every_session_id_refused;
    std::optional<ConnectResult> result;  // none: the error reaches the caller
    size_t logins;
  };
  const std::vector<Case> cases = {
      {"exnova", false, ConnectResult{true, std::nullopt}, 1},
      {"exnova", true, ConnectResult{false, std::string("Falha na conexão: socket is already closed.")}, 2},
      {"bullex", false, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + (c.every_session_id_refused ? " twice" : " once"));
    testing::reset_global_value();
    // A stale session id makes connect try it first; the ssid handler refuses it, forcing a fresh
    // login.
    global_value().SSID.set("stale-ssid");
    broker_.on_frame("ssid", [&](const json& f) {
      json msg = json{{"balance", 0}, {"balances", account_.balances}};
      // The profile frame's msg is false when the session id is refused, otherwise the account's
      // balances.
      if (c.every_session_id_refused || f["msg"] == "stale-ssid") msg = false;
      return std::vector<WsAction>{WsAction::send(json{{"name", "profile"}, {"msg", msg}}.dump())};
    });
    broker_.start_time_sync(0.05);
    // Held in a shared_ptr so the login handler can keep its own copy of the counter by value.
    auto logins = std::make_shared<std::atomic<size_t>>(0);
    broker_.on_http("/api/v2/login", [this, logins](const testing::HttpRequestRecord&) {
      ++*logins;
      // Every login makes the simulator refuse one websocket upgrade, so the transport built after
      // it fails with the already-closed error.
      broker_.refuse_websocket_upgrades(1);  // the next websocket of this transport
      return testing::HttpReply{200, {{"Set-Cookie", "ssid=fresh-ssid; Path=/"}}, R"({"code":"success"})"};
    });
    // Exnova with the fresh id accepted retries once and connects after 1 login; with every id
    // refused its retry logs in again (2 logins) and returns the error as a reason; bullex lets
    // the exception reach the caller after 1 login.
    auto& client = make(profile_for_selector(c.profile));
    std::optional<ConnectResult> result;
    std::string raised;
    try {
      result = client.connect();
    } catch (const std::exception& e) {
      raised = e.what();
    }
    EXPECT_EQ(result, c.result);
    if (!c.result) {
      EXPECT_NE(raised.find("already closed"), std::string::npos) << raised;
    }
    EXPECT_EQ(logins->load(), c.logins);
    // Destroys the client before the next pass installs new handlers and resets the global value.
    client_.reset();
  }
}

TEST_F(FacadeAccount, BalanceAndCurrencyOfTheSelectedBalance) {
  auto& c = connected();
  // Balance types in these tests: 1 is REAL, 4 PRACTICE, 2 TOURNAMENT; amounts and currencies come
  // from the simulator's defaults.
  testing::answer_balances(broker_, account_);
  EXPECT_EQ(c.get_balance(), 10000.0);
  EXPECT_EQ(c.get_currency(), "USD");
  c.change_balance("REAL");
  EXPECT_EQ(c.get_balance(), 50.0);
  EXPECT_EQ(c.get_currency(), "BRL");
  EXPECT_EQ(c.get_balance_mode(), "REAL");
  // A reply that lacks the selected id gives nothing.
  SimAccount other;
  other.balances = {testing::balance(99, 4)};
  testing::answer_balances(broker_, other);
  EXPECT_EQ(c.get_balance(), std::nullopt);
  EXPECT_EQ(c.get_currency(), std::nullopt);
}

// With a 0.3 s bound and replies sent 0.5 s late, the first call gives up; the second, allowed 2
// s, must ignore the stale reply of amount 1 and return its own reply of 2.
TEST_F(FacadeAccount, LateBalancesReplyIsNeverTakenByTheNextRequest) {
  auto& c = connected();
  FacadeTiming t = facade_timing();
  t.balances = 0.3;
  set_facade_timing_for_tests(t);
  // Each request is answered 0.5 s late; the first with an amount of 1, the rest with 2.
  int calls = 0;
  broker_.on_frame("sendMessage", "get-balances", [&](const json& f) {
    double amount = ++calls == 1 ? 1.0 : 2.0;
    json list = json::array({testing::balance(40, 4, amount)});
    return std::vector<WsAction>{WsAction::send_frame(testing::reply_to(f, "balances", list), 0.5)};
  });
  EXPECT_EQ(c.get_balance(), std::nullopt);  // gave up before its reply came
  t.balances = 2.0;
  set_facade_timing_for_tests(t);
  EXPECT_EQ(c.get_balance(), 2.0);  // the first reply arrived meanwhile and was passed over
}

TEST_F(FacadeAccount, ChangeBalancePerMode) {
  account_.balances = {testing::balance(10, 1), testing::balance(40, 4), testing::balance(41, 4),
                       testing::balance(20, 2)};
  auto& c = connected();
  await("portfolio.position-changed", 6);
  size_t before = position_frames().size();
  // PRACTICE picks the last practice balance, 41 here, and resubscribes: 6 unsubscriptions of 40,
  // then 6 subscriptions of 41, hence before + 12.
  c.change_balance("PRACTICE");  // the last practice balance
  EXPECT_EQ(c.get_balance_id(), 41);
  await("portfolio.position-changed", before + 12);
  auto positions = position_frames();
  ASSERT_EQ(positions.size(), before + 12);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(positions[before + i], std::make_tuple(std::string("unsubscribeMessage"), kTypes[i], json(40)));
    EXPECT_EQ(positions[before + 6 + i], std::make_tuple(std::string("subscribeMessage"), kTypes[i], json(41)));
  }
  size_t orders = testing::frames_named(broker_, "portfolio.order-changed").size();
  c.change_balance("TOURNAMENT");
  EXPECT_EQ(c.get_balance_id(), 20);
  EXPECT_EQ(c.get_balance_mode(), "TOURNAMENT");
  c.change_balance("REAL");
  EXPECT_EQ(c.get_balance_id(), 10);
  // Switching balances resends only position subscriptions; order subscriptions, which carry no
  // balance id, are unchanged.
  EXPECT_EQ(testing::frames_named(broker_, "portfolio.order-changed").size(), orders);  // no order frames
}

// Avalon chooses the first balance by the account type that the bot sets
// before connecting (in any case); the other profiles take the first practice
// balance whatever it says.
TEST_F(FacadeAccount, AccountTypeSetBeforeConnectChoosesTheFirstBalance) {
  // On avalon the preset account type picks REAL 10, TOURNAMENT 20 (lower case accepted here) or
  // PRACTICE 40; exnova takes practice 40 even when REAL was set.
  account_.balances = {testing::balance(10, 1), testing::balance(40, 4), testing::balance(20, 2)};
  testing::install_account(broker_, account_);
  struct Case {
    const char* profile;
    std::optional<std::string> account_type;  // none: not set after construction
    long long balance_id;
  };
  const std::vector<Case> cases = {
      {"avalon", std::nullopt, 40},  {"avalon", "REAL", 10},  {"avalon", "tournament", 20},
      {"avalon", "PRACTICE", 40},    {"exnova", "REAL", 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " " + c.account_type.value_or("(unset)"));
    testing::reset_global_value();
    auto& client = make(profile_for_selector(c.profile));
    if (c.account_type) client.set_active_account_type(*c.account_type);
    ASSERT_EQ(client.connect(), (ConnectResult{true, std::nullopt}));
    EXPECT_EQ(client.get_balance_id(), c.balance_id);
    client_.reset();
  }
}

// A missing TOURNAMENT balance only prints a warning: the id stays 40 and no frames are sent.
TEST_F(FacadeAccount, MissingBalancesNeverFallBackToReal) {
  account_.balances = {testing::balance(10, 1), testing::balance(40, 4)};
  auto& c = connected();
  await("portfolio.position-changed", 6);
  size_t before = position_frames().size();
  ::testing::internal::CaptureStdout();
  EXPECT_NO_THROW(c.change_balance("TOURNAMENT"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "⚠️ AVISO: Conta TOURNAMENT não encontrada!\n");
  EXPECT_EQ(c.get_balance_id(), 40);
  EXPECT_EQ(position_frames().size(), before);
}

// Moves to tournament first so the fallback to practice 40 is visible as a change.
TEST_F(FacadeAccount, MissingRealFallsBackToPractice) {
  account_.balances = {testing::balance(40, 4), testing::balance(20, 2)};
  auto& c = connected();
  c.change_balance("TOURNAMENT");
  ::testing::internal::CaptureStdout();
  c.change_balance("REAL");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "⚠️ AVISO: Conta REAL não encontrada! Usando conta DEMO.\n");
  EXPECT_EQ(c.get_balance_id(), 40);
}

// Mode names are case-sensitive here: "real" is unknown, so it is logged and thrown as
// FacadeError, with no frames sent and the balance left at 40.
TEST_F(FacadeAccount, UnknownModeLogsAndRaisesWithoutEndingTheProcess) {
  auto& c = connected();
  testing::LogCapture logs;
  await("portfolio.position-changed", 6);
  size_t before = position_frames().size();
  EXPECT_THROW(c.change_balance("real"), FacadeError);
  EXPECT_NE(logs.text().find("ERROR:root:ERROR doesn't have this mode"), std::string::npos);
  EXPECT_EQ(position_frames().size(), before);
  EXPECT_EQ(c.get_balance_id(), 40);
}

TEST_F(FacadeAccount, ResetPracticeBalanceAnswerAndTimeOut) {
  auto& c = connected();
  testing::LogCapture logs;
  // With no handler for the reset request, the call waits the 1 s reset_practice bound and returns
  // nothing with a warning; once a handler replies isSuccessful true, it returns true.
  EXPECT_EQ(c.reset_practice_balance(), std::nullopt);
  EXPECT_NE(logs.text().find("ERROR:root:**warning** reset_practice_balance late 1 sec"), std::string::npos);
  broker_.on_frame("sendMessage", "reset-training-balance", [](const json& f) {
    return std::vector<WsAction>{
        WsAction::send_frame(testing::reply_to(f, "training-balance-reset", {{"isSuccessful", true}}))};
  });
  EXPECT_EQ(c.reset_practice_balance(), true);
}

}  // namespace
}  // namespace tarvelo::broker
