// With debug logging on everywhere, a whole login, two-factor exchange,
// websocket session and logout leave no password, session id, cookie value or
// token in any log record or error text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "broker_client/api.hpp"
#include "broker_client/http/resources.hpp"
#include "support/simulated_broker.hpp"
#include "support/transport_harness.hpp"

namespace tarvelo::broker {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tarvelo::testing::HttpReply;
using tarvelo::testing::HttpRequestRecord;
using tarvelo::testing::LogCapture;
using tarvelo::testing::SimulatedBroker;
using tarvelo::testing::WsAction;

// Each secret is a distinct, recognisable text, so a plain substring search over every log record
// and error text below finds any leak of it; the SMS code is searched for in the same way.
constexpr const char* kPassword = "Pa55-word-that-must-not-leak";
constexpr const char* kSsid = "ssid-value-that-must-not-leak";
constexpr const char* kCookie = "tracking-cookie-that-must-not-leak";
constexpr const char* kReasonToken = "reason-token-that-must-not-leak";
constexpr const char* kSmsToken = "sms-token-that-must-not-leak";
constexpr const char* kLoginToken = "login-token-that-must-not-leak";
constexpr const char* kSmsCode = "918273";

TEST(TransportSecrets, NothingSecretReachesTheLog) {
  tarvelo::testing::reset_global_value();
  SimulatedBroker broker;
  // The first login carries no "token=" in its body and gets a 401 with a tracking cookie and a
  // reason token; the two-factor login carries the token and gets the session cookie. Login and
  // Login2FA therefore take different branches here.
  broker.on_http("/api/v2/login", [](const HttpRequestRecord& r) {
    if (r.body.find("token=") == std::string::npos)
      return HttpReply{401, {{"Set-Cookie", std::string("trk=") + kCookie + "; Path=/"}},
                       std::string(R"({"code":"verify","token":")") + kReasonToken + "\"}", 0};
    return HttpReply{200, {{"Set-Cookie", std::string("ssid=") + kSsid + "; Path=/"}}, "{}", 0};
  });
  broker.on_http("/api/v2/verify/2fa", [](const HttpRequestRecord& r) {
    auto body = nlohmann::json::parse(r.body);
    // A verify body with a "method" field is answered as the SMS request and gets the SMS token.
    // The code check has no such field and gets the login token that Login2FA then sends.
    std::string token = body.contains("method") ? kSmsToken : kLoginToken;
    return HttpReply{200, {}, R"({"code":"success","token":")" + token + "\"}", 0};
  });
  // The server echoes the session id back in a frame, as a profile answer might.
  broker.on_frame("ssid", [](const nlohmann::json& f) {
    return std::vector{WsAction::send_frame({{"name", "profile"}, {"msg", {{"ssid", f["msg"]}}}})};
  });

  std::vector<std::string> errors;
  {
    LogCapture logs(log::Level::DEBUG);
    auto profile = broker.profile();
    BrokerAPI api(profile.ws_host, "someone@example.com", kPassword);
    api.apply_profile(profile);

    // The tokens chain: Login's reason token feeds SMS_Sender, its token and the code feed Verify,
    // and Verify's token feeds Login2FA. Every secret thus passes through the library's request
    // and answer paths once.
    HttpAnswer first = Login{api}(api.username, api.password);
    HttpAnswer sms = SMS_Sender{api}(first.json()["token"].get<std::string>());
    HttpAnswer ok = Verify{api}(std::string(kSmsCode), sms.json()["token"].get<std::string>());
    HttpAnswer login = Login2FA{api}(api.username, api.password, ok.json()["token"].get<std::string>());
    ASSERT_EQ(login.cookie("ssid"), kSsid);
    // The session id is stored both globally and on the HTTP session, so the websocket frames and
    // the logout both carry it.
    global_value().SSID.set(*login.cookie("ssid"));
    api.session().set_cookie("ssid", kSsid);

    std::atomic<int> frames{0};
    std::vector<DispatchEntry> table = {{"count", [&](BrokerAPI&, const nlohmann::json&) { ++frames; }}};
    tarvelo::testing::start_websocket_thread(api, table);
    ASSERT_TRUE(tarvelo::testing::wait_connect_flag(1));
    // The outgoing frame carries the session id and the broker echoes it back in a profile frame.
    // Waiting for that one counted frame ensures the incoming path was dispatched before logout.
    api.send_websocket_request("ssid", kSsid);
    ASSERT_TRUE(broker.wait_until([&] { return frames.load() == 1; }));
    Logout{api}();
    tarvelo::testing::stop_websocket(api);

    // Failures carry no secret either.
    try {
      // The websocket was stopped just above, so this send fails, and its error text joins the
      // texts searched for secrets.
      api.send_websocket_request("ssid", kSsid);
    } catch (const std::exception& e) {
      errors.push_back(e.what());
    }
    // The login reply is now delayed by one second against lowered session timeouts, so this Login
    // throws; the check for two errors proves that both failures happened.
    api.session().set_timeouts(1, 0.2);
    broker.on_http("/api/v2/login", [](const HttpRequestRecord&) { return HttpReply{200, {}, "{}", 1.0}; });
    try {
      Login{api}(api.username, api.password);
    } catch (const std::exception& e) {
      errors.push_back(e.what());
    }
    ASSERT_EQ(errors.size(), 2u);

    std::string all = logs.text();
    for (const auto& e : errors) all += e + "\n";
    // The run did log: requests, statuses and frames.
    EXPECT_THAT(all, HasSubstr("DEBUG:broker_client.api:POST: https://" + broker.host_port() + "/api/v2/login"));
    EXPECT_THAT(all, HasSubstr("DEBUG:broker_client.ws.client:Websocket client connected."));
    for (const char* secret : {kPassword, kSsid, kCookie, kReasonToken, kSmsToken, kLoginToken, kSmsCode}) {
      // Streaming the secret names the leaked value in the failure message.
      EXPECT_THAT(all, Not(HasSubstr(secret))) << secret;
    }
  }
  tarvelo::testing::reset_global_value();
}

}  // namespace
}  // namespace tarvelo::broker
