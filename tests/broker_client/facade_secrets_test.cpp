// Personal data, tokens and trust on the road of a connect: what the debug log
// of received frames shows, what a failed two-factor request gives back, and
// where the websocket's certificate trust comes from.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "broker_client/api.hpp"
#include "broker_client/broker_client.hpp"
#include "broker_client/connect.hpp"
#include "broker_client/global_value.hpp"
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

class FacadeSecrets : public ::testing::Test {
 protected:
  void SetUp() override {
    tarvelo::testing::reset_global_value();
    ConnectLimits fast;
    fast.open = 5.0;
    fast.ssid = 2.0;
    fast.time_sync = 2.0;
    fast.join = 2.0;
    fast.poll = 0.02;
    set_connect_limits_for_tests(fast);
    run_exit_logouts(0.01);
  }
  void TearDown() override {
    if (api_) tarvelo::testing::stop_websocket(*api_);
    api_.reset();
    set_connect_limits_for_tests(ConnectLimits{});
    tarvelo::testing::reset_global_value();
  }

  std::unique_ptr<BrokerAPI> api_;
};

TEST_F(FacadeSecrets, ProfileFrameIsLoggedWithoutThePersonalData) {
  SimulatedBroker broker;
  auto profile = broker.profile();
  api_ = std::make_unique<BrokerAPI>(profile.ws_host, "someone@example.com", "pw");
  api_->apply_profile(profile);
  std::atomic<int> frames{0};
  std::vector<DispatchEntry> table = {{"count", [&](BrokerAPI&, const nlohmann::json&) { ++frames; }}};
  LogCapture logs(log::Level::DEBUG);
  tarvelo::testing::start_websocket_thread(*api_, table);
  ASSERT_TRUE(tarvelo::testing::wait_connect_flag(1));
  broker.push(R"({"name":"profile","msg":{"email":"someone@example.com","first_name":"Ana","balance_id":40}})");
  broker.push(R"({"name":"timeSync","msg":1700000000000})");
  ASSERT_TRUE(broker.wait_until([&] { return frames.load() >= 2; }));

  const std::string all = logs.text();
  EXPECT_THAT(all, Not(HasSubstr("someone@example.com")));
  EXPECT_THAT(all, Not(HasSubstr("Ana")));
  EXPECT_THAT(all, HasSubstr(R"("msg":"***")"));
  EXPECT_THAT(all, HasSubstr(R"("name":"profile")"));
  // Other frames are logged as received.
  EXPECT_THAT(all, HasSubstr(R"(DEBUG:broker_client.ws.client:{"name":"timeSync","msg":1700000000000})"));
}

// The login answer that asks for a code holds the verification token: when
// the SMS request's answer is not JSON, neither the log nor the reason shows it.
TEST_F(FacadeSecrets, SmsAnswerThatIsNotJsonKeepsTheLoginTokenSecret) {
  constexpr const char* kToken = "verify-token-that-must-not-leak";
  SimulatedBroker broker;
  broker.on_http("/api/v2/login", [&](const HttpRequestRecord&) {
    return HttpReply{401, {}, fmt::format(R"({{"code":"verify","token":"{}"}})", kToken)};
  });
  broker.on_http("/api/v2/verify/2fa", [](const HttpRequestRecord&) {
    return HttpReply{200, {}, "<html>gateway error</html>"};
  });
  BrokerClient client(broker.profile(), "someone@example.com", "secret-pw");
  LogCapture logs(log::Level::DEBUG);
  const ConnectResult r = client.connect();
  EXPECT_EQ(r, (ConnectResult{false, std::string("Falha na conexão: resposta do pedido de código SMS não é JSON")}));
  EXPECT_THAT(logs.text(), HasSubstr("ERROR:root:Failed to decode JSON: "));
  EXPECT_THAT(logs.text(), Not(HasSubstr(kToken)));
}

// Sets an environment variable for the life of the guard.
class EnvGuard {
 public:
  EnvGuard(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Without a test CA both channels trust only the system's certificates:
// SSL_CERT_FILE and SSL_CERT_DIR naming the server's CA change nothing.
TEST_F(FacadeSecrets, TrustDoesNotComeFromTheEnvironment) {
  SimulatedBroker broker;
  auto profile = broker.profile();
  profile.testing_ca_file.clear();
  const std::string ca = broker.ca_file();
  EnvGuard file("SSL_CERT_FILE", ca);
  EnvGuard dir("SSL_CERT_DIR", ca.substr(0, ca.find_last_of('/')));

  api_ = std::make_unique<BrokerAPI>(profile.ws_host, "u", "p");
  api_->apply_profile(profile);
  tarvelo::testing::start_websocket_thread(*api_);
  ASSERT_TRUE(tarvelo::testing::wait_connect_flag(0));
  EXPECT_THAT(global_value().websocket_error_reason.get().value_or(""), HasSubstr("certificate verify failed"));
  EXPECT_EQ(broker.websockets_accepted(), 0u);

  EXPECT_THROW(Login{*api_}(api_->username, api_->password), std::exception);
}

}  // namespace
}  // namespace tarvelo::broker
