/*
 * Tests the HTTP login resources against a simulated broker reached over TLS, comparing the
 * requests it records byte for byte or by header and body. Each test gets a BrokerAPI built from
 * the broker's profile with a fixed User-Agent, and resources such as Login, SMS_Sender, Verify
 * and Logout are called on it. Login returns an HttpAnswer even for 401 and 403 replies, while
 * Appinit throws on a 403. Certificate, connection and timeout failures throw HttpError.
 */
#include "broker_client/http/resources.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "broker_client/api.hpp"
#include "support/simulated_broker.hpp"
#include "support/transport_harness.hpp"

namespace tarvelo::broker {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tarvelo::testing::HttpReply;
using tarvelo::testing::HttpRequestRecord;
using tarvelo::testing::SimulatedBroker;

// The password contains "@", a space, "&" and "=" so the form encoding is exercised: they are sent
// as %40, +, %26 and %3D.
constexpr const char* kPassword = "p@ss w0rd&x=1";
constexpr const char* kUserAgent = "Mozilla/5.0 (X11; Linux x86_64) Tarvelo-Test";
// The two-factor requests send this fixed agent instead of the session's own User-Agent.
constexpr const char* kTwoFactorUserAgent =
    "Mozilla/5.0 (Windows NT 6.3; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/77.0.3865.90 "
    "Safari/537.36";

class HttpLoginTest : public ::testing::Test {
 protected:
  // Global state is reset before the profile is read, so every test starts from the same broker
  // setup.
  void SetUp() override {
    tarvelo::testing::reset_global_value();
    profile = broker.profile();
    api = make_api();
  }

  std::unique_ptr<BrokerAPI> make_api() {
    auto a = std::make_unique<BrokerAPI>(profile.ws_host, "trader+1@example.com", kPassword);
    a->apply_profile(profile);
    a->session().merge_headers({{"User-Agent", kUserAgent}});
    return a;
  }

  // An empty record list is reported as a test failure, and a default record is returned so the
  // caller's checks fail instead of crashing.
  HttpRequestRecord last_request() {
    auto all = broker.http_requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? HttpRequestRecord{} : all.back();
  }

  std::string host() { return broker.host_port(); }

  SimulatedBroker broker;
  BrokerProfile profile;
  std::unique_ptr<BrokerAPI> api;
};

TEST_F(HttpLoginTest, LoginRequestIsExact) {
  HttpAnswer answer = Login{*api}(api->username, api->password);
  EXPECT_EQ(answer.status_code, 200);
  EXPECT_EQ(answer.cookie("ssid"), SimulatedBroker::kDefaultSsid);
  // Content-Length 64 is the byte count of the encoded body: 35 for the identifier pair, 10 for
  // "&password=" and 19 for the encoded password.
  EXPECT_EQ(last_request().raw,
            "POST /api/v2/login HTTP/1.1\r\n"
            "Host: " + host() + "\r\n"
            "Accept: */*\r\n"
            "User-Agent: " + std::string(kUserAgent) + "\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: 64\r\n"
            "\r\n"
            "identifier=trader%2B1%40example.com&password=p%40ss+w0rd%26x%3D1");
}

// Login2FA appends the token as a third form field, with "/" sent as %2F and "+" as %2B. Loginv2
// posts the same path and body as Login.
TEST_F(HttpLoginTest, LoginWithTokenAndLoginv2) {
  Login2FA{*api}(api->username, api->password, "tok/2fa+1");
  EXPECT_EQ(last_request().body, "identifier=trader%2B1%40example.com&password=p%40ss+w0rd%26x%3D1&token=tok%2F2fa%2B1");
  EXPECT_EQ(last_request().target, "/api/v2/login");
  auto login = last_request().raw;
  Loginv2{*api}(api->username, api->password);
  auto v2 = last_request();
  EXPECT_EQ(v2.target, "/api/v2/login");
  EXPECT_EQ(v2.body, "identifier=trader%2B1%40example.com&password=p%40ss+w0rd%26x%3D1");
}

// This header order differs from the login request, and the body is JSON. Content-Length 42 is the
// byte length of the JSON text on the last line.
TEST_F(HttpLoginTest, TwoFactorRequestsCarryTheirHeadersAndJsonBodies) {
  SMS_Sender{*api}("reason-token");
  EXPECT_EQ(last_request().raw,
            "POST /api/v2/verify/2fa HTTP/1.1\r\n"
            "Host: " + host() + "\r\n"
            "User-Agent: " + std::string(kTwoFactorUserAgent) + "\r\n"
            "Accept: application/json\r\n"
            "Content-Type: application/json\r\n"
            "Referer: https://" + host() + "/en/login\r\n"
            "Sec-Fetch-Mode: cors\r\n"
            "Content-Length: 42\r\n"
            "\r\n"
            R"({"method": "sms", "token": "reason-token"})");
  // The code is sent as a JSON string whether it is given as an integer or as text. Given as text,
  // "012345" keeps its leading zero.
  Verify{*api}(int64_t{123456}, "sms-token");
  EXPECT_EQ(last_request().body, R"({"code": "123456", "token": "sms-token"})");
  Verify{*api}(std::string("012345"), "sms-token");
  EXPECT_EQ(last_request().body, R"({"code": "012345", "token": "sms-token"})");
  EXPECT_EQ(last_request().header("Referer"), profile.login_referer);
}

TEST_F(HttpLoginTest, AvalonRefererIsTheProfilesOwnLoginPage) {
  // The avalon profile's referer is overridden, and both SMS_Sender and Verify must send it
  // unchanged rather than build one from the host.
  BrokerProfile avalon = broker.profile(*profile_for_selector("avalon"));
  avalon.login_referer = "https://trade.other-domain.example/en/login";
  api->apply_profile(avalon);
  SMS_Sender{*api}("t");
  EXPECT_EQ(last_request().header("Referer"), "https://trade.other-domain.example/en/login");
  Verify{*api}(std::string("1"), "t");
  EXPECT_EQ(last_request().header("Referer"), "https://trade.other-domain.example/en/login");
}

TEST_F(HttpLoginTest, LogoutCarriesTheSessionCookies) {
  // The login reply sets three cookies, and the one scoped to another domain never appears in a
  // later Cookie header.
  broker.on_http("/api/v2/login", [](const HttpRequestRecord&) {
    return HttpReply{200,
                     {{"Set-Cookie", "ssid=abc123; Path=/; HttpOnly"},
                      {"Set-Cookie", "lang=en; Max-Age=3600; Path=/"},
                      {"Set-Cookie", "other=x; Domain=elsewhere.example; Path=/"}},
                     "{}",
                     0};
  });
  Login{*api}(api->username, api->password);
  api->session().set_cookie("ssid", "abc123");
  HttpAnswer out = Logout{*api}();
  EXPECT_EQ(out.status_code, 200);
  EXPECT_EQ(last_request().raw,
            "POST /api/v1.0/logout HTTP/1.1\r\n"
            "Host: " + host() + "\r\n"
            "Accept: */*\r\n"
            "User-Agent: " + std::string(kUserAgent) + "\r\n"
            "Cookie: ssid=abc123; lang=en; ssid=abc123\r\n"
            "Content-Length: 0\r\n"
            "\r\n");
  // Dropping the cookies without expiry keeps only "lang".
  api->session().clear_session_cookies();
  Logout{*api}();
  EXPECT_EQ(last_request().header("Cookie"), "lang=en");
  // Clearing every cookie leaves no Cookie header at all.
  api->session().clear_cookies();
  Logout{*api}();
  EXPECT_FALSE(last_request().has_header("Cookie"));
}

TEST_F(HttpLoginTest, TwoFactorRoundTrip) {
  int logins = 0;
  // The handler fails any login without the final token with a 401 that sets only "pre" and hands
  // out the reason token. The 2FA handler turns the reason token into sms-token, and code 4321
  // with sms-token into login-token. The run therefore needs exactly two logins.
  broker.on_http("/api/v2/login", [&](const HttpRequestRecord& r) {
    ++logins;
    if (r.body.find("token=login-token") != std::string::npos) {
      return HttpReply{200, {{"Set-Cookie", "ssid=fresh-ssid; Path=/"}}, R"({"code":"success"})", 0};
    }
    return HttpReply{401, {{"Set-Cookie", "pre=1; Path=/"}}, R"({"code":"verify","token":"reason-token"})", 0};
  });
  broker.on_http("/api/v2/verify/2fa", [](const HttpRequestRecord& r) {
    auto body = nlohmann::json::parse(r.body);
    if (body.value("method", "") == "sms" && body["token"] == "reason-token")
      return HttpReply{200, {}, R"({"code":"success","token":"sms-token"})", 0};
    if (body.value("code", "") == "4321" && body["token"] == "sms-token")
      return HttpReply{200, {}, R"({"code":"success","token":"login-token"})", 0};
    return HttpReply{400, {}, R"({"code":"error","message":"wrong code"})", 0};
  });

  HttpAnswer first = Login{*api}(api->username, api->password);
  EXPECT_EQ(first.status_code, 401);
  // The 401 reply sets only "pre", so no ssid is taken from it.
  EXPECT_FALSE(first.cookie("ssid"));
  auto reason = first.json();
  ASSERT_EQ(reason["code"], "verify");
  HttpAnswer sms = SMS_Sender{*api}(reason["token"].get<std::string>());
  EXPECT_EQ(last_request().header("Cookie"), "pre=1");  // same transport, same cookies
  ASSERT_EQ(sms.json()["code"], "success");

  // Verification on a fresh transport, carrying nothing of the earlier login.
  auto fresh = make_api();
  // A wrong code is answered with a 400, and its JSON message is still readable from the answer.
  HttpAnswer wrong = Verify{*fresh}(std::string("0000"), sms.json()["token"].get<std::string>());
  EXPECT_EQ(wrong.status_code, 400);
  EXPECT_EQ(wrong.json()["message"], "wrong code");
  HttpAnswer ok = Verify{*fresh}(int64_t{4321}, sms.json()["token"].get<std::string>());
  // The fresh API carries no cookie, even "pre", yet verification still succeeds with the right
  // code.
  EXPECT_FALSE(last_request().has_header("Cookie"));
  ASSERT_EQ(ok.json()["code"], "success");
  HttpAnswer login = Login2FA{*fresh}(fresh->username, fresh->password, ok.json()["token"].get<std::string>());
  EXPECT_EQ(login.cookie("ssid"), "fresh-ssid");
  // The ssid from the successful Login2FA reply is also kept in the session, not only in the
  // answer.
  EXPECT_EQ(fresh->session().cookie("ssid"), "fresh-ssid");
  EXPECT_EQ(logins, 2);
}

TEST_F(HttpLoginTest, AnswersComeBackWhateverTheStatus) {
  broker.on_http("/api/v2/login", [](const HttpRequestRecord&) {
    return HttpReply{403, {{"Set-Cookie", "ssid=still-ok; Path=/"}}, R"({"code":"forbidden"})", 0};
  });
  HttpAnswer a = Login{*api}(api->username, api->password);
  EXPECT_EQ(a.status_code, 403);
  EXPECT_EQ(a.cookie("ssid"), "still-ok");
  EXPECT_EQ(a.text, R"({"code":"forbidden"})");

  broker.on_http("/api/appinit", [](const HttpRequestRecord&) { return HttpReply{403, {}, "denied", 0}; });
  // prepare_http_url only joins the https_url and the resource name. send_http_request_v2 hands
  // the 403 back as an answer, while Appinit throws on the same reply.
  EXPECT_EQ(api->prepare_http_url("appinit"), api->https_url + "/appinit");
  HttpAnswer v2 = api->send_http_request_v2(api->https_url + "/appinit", "GET");
  EXPECT_EQ(v2.status_code, 403);
  EXPECT_EQ(v2.text, "denied");
  EXPECT_THROW(Appinit{*api}(), HttpError);
  // Only the first 24 characters are compared, leaving the HTTP minor version open.
  EXPECT_EQ(last_request().raw.substr(0, 24), "GET /api/appinit HTTP/1.");
}

TEST_F(HttpLoginTest, ProxyVariablesOfTheEnvironmentAreIgnored) {
  // Every proxy variable points at port 1, where nothing listens, so a 200 from Logout shows they
  // were not used. The guard only unsets them afterwards.
  struct EnvGuard {
    std::vector<std::string> names{"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
    EnvGuard() {
      for (auto& n : names) setenv(n.c_str(), "http://127.0.0.1:1", 1);
    }
    ~EnvGuard() {
      for (auto& n : names) unsetenv(n.c_str());
    }
  } guard;
  HttpAnswer a = Logout{*api}();
  EXPECT_EQ(a.status_code, 200);
}

TEST_F(HttpLoginTest, TransportFailuresAreErrorsWithoutSecrets) {
  // With an untrusted certificate, or one for the wrong host, login must throw an error that names
  // the certificate without quoting the password. The broker must record no request, because the
  // handshake fails first.
  for (auto cert : {SimulatedBroker::Certificate::untrusted, SimulatedBroker::Certificate::wrong_host}) {
    SimulatedBroker::Options o;
    o.certificate = cert;
    SimulatedBroker bad(o);
    auto p = bad.profile();
    BrokerAPI a(p.ws_host, "trader@example.com", kPassword);
    a.apply_profile(p);
    try {
      Login{a}(a.username, a.password);
      ADD_FAILURE() << "login over an unverifiable certificate succeeded";
    } catch (const HttpError& e) {
      EXPECT_THAT(e.what(), HasSubstr("certificate"));
      EXPECT_THAT(e.what(), Not(HasSubstr(kPassword)));
    }
    EXPECT_TRUE(bad.http_requests().empty());
  }
  // A refused port and a server slower than the bound.
  auto refused = testing_override_hosts(profile, "127.0.0.1:" + std::to_string(SimulatedBroker::refused_port()),
                                        broker.ca_file());
  BrokerAPI r(refused.ws_host, "u", "p");
  r.apply_profile(refused);
  EXPECT_THROW(Logout{r}(), HttpError);

  // The logout reply is delayed 2.0 s, past the 0.3 s timeout set next, so Logout must throw
  // within 1.5 s instead of waiting for the reply.
  broker.on_http("/api/v1.0/logout", [](const HttpRequestRecord&) { return HttpReply{200, {}, "{}", 2.0}; });
  api->session().set_timeouts(1.0, 0.3);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(Logout{*api}(), HttpError);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
}

}  // namespace
}  // namespace tarvelo::broker
