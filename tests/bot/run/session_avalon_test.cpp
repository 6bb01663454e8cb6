// Whole console sessions at Avalon against the simulated market: the broker
// library's logging set-up, the logouts at shutdown and strategy 45's
// settings. Every session of this program is Avalon's, so the library's
// once-per-process set-up is always made for Avalon's profile.
#include <atomic>
#include <cmath>
#include <regex>

#include "bot/session_harness.hpp"
#include "foundation/i18n.hpp"
#include "support/sim_facade4.hpp"
#include "support/sim_facade5.hpp"

namespace tarvelo::testing {
namespace {

ConfigSections avalon_config() {
  auto cfg = base_config();
  cfg["LOGIN"]["corretora"] = "avalon";
  cfg["AJUSTES"]["stop_win"] = "15";  // two wins of 8.80
  return cfg;
}

// The "ssid" cookie of a request, or "".
std::string ssid_cookie(const HttpRequestRecord& r) {
  std::smatch m;
  const std::string cookie = r.header("Cookie");
  return std::regex_search(cookie, m, std::regex("(?:^|; *)ssid=([^;]*)")) ? m[1].str() : std::string();
}

TEST_F(SessionTest, AvalonDigitalOrdersLeaveNoFacadeInfoLineOnStandardError) {
  write_config(avalon_config());
  market_.script({Outcome::win, Outcome::win});

  ::testing::internal::CaptureStderr();
  const int status = run();
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(status, 0);
  const auto orders = market_.orders();
  ASSERT_EQ(orders.size(), 2u) << plain();
  for (const auto& o : orders) {
    EXPECT_TRUE(o.digital);
    EXPECT_EQ(o.balance_id, market_.balance_id(4));  // "conta = 1": the practice balance
  }
  EXPECT_EQ(report_value(t("closed_by")), "STOP WIN");
  // The instrument of each digital order stays at its logger for this broker.
  EXPECT_EQ(err.find("broker_client.stable_api"), std::string::npos) << err;
}

// A session that had to log in again (its held session id was refused after a
// lost connection) ends both sessions at the broker: the facade's logout, then
// one per login of the run, the latest first.
TEST_F(SessionTest, EveryLoginOfTheRunIsLoggedOutAtShutdown) {
  write_config(avalon_config());
  market_.script({Outcome::win, Outcome::win});
  auto& broker = market_.broker();

  std::mutex m;
  std::vector<std::string> handed_out;  // session ids of the logins, in order
  broker.on_http("/api/v2/login", [&](const HttpRequestRecord&) {
    std::lock_guard lock(m);
    handed_out.push_back(fmt::format("sim-ssid-login-{}", handed_out.size() + 1));
    return HttpReply{200, {{"Set-Cookie", "ssid=" + handed_out.back() + "; Path=/; HttpOnly"}},
                     R"({"code":"success"})", 0};
  });
  std::atomic<bool> refuse_first{false};
  broker.on_frame("ssid", [&](const nlohmann::json& f) {
    if (refuse_first && f.value("msg", "") == "sim-ssid-login-1")
      return std::vector<WsAction>{WsAction::send(R"({"name":"profile","msg":false})")};
    const nlohmann::json balances = {balance(market_.balance_id(1), 1, market_.balance(1)),
                                     balance(market_.balance_id(4), 4, market_.balance(4))};
    const nlohmann::json msg = {{"balance", market_.balance(4)}, {"balances", balances}, {"currency", "USD"}};
    return std::vector<WsAction>{WsAction::send(nlohmann::json{{"name", "profile"}, {"msg", msg}}.dump())};
  });
  std::thread dropper([&] {
    if (!market_.wait_for_orders(1, 30)) return;
    refuse_first = true;
    broker.drop_websockets();
  });

  EXPECT_EQ(run(), 0);
  dropper.join();

  ASSERT_EQ(market_.orders().size(), 2u) << plain();
  std::vector<std::string> logins;
  {
    std::lock_guard lock(m);
    logins = handed_out;
  }
  ASSERT_GE(logins.size(), 2u) << plain();  // the refused session id cost a second login
  std::vector<std::string> expected{logins.back()};  // the facade's own logout
  expected.insert(expected.end(), logins.rbegin(), logins.rend());
  std::vector<std::string> logouts;
  for (const auto& r : broker.http_requests()) {
    if (r.target == "/api/v1.0/logout") logouts.push_back(ssid_cookie(r));
  }
  EXPECT_EQ(logouts, expected);
}

// Strategy 45 in a console session reads its VELTHAR section through the bot.
// The candles zigzag, so short averages cross on every candle; with the
// default periods (34 and 5) the 30 candles of the session are too few for
// any signal.
struct VeltharCase {
  const char* name;
  std::map<std::string, std::string> velthar;
  bool trades;
};

class VeltharSession : public SessionTest, public ::testing::WithParamInterface<VeltharCase> {};

TEST_P(VeltharSession, SettingsOfTheSectionTakeEffect) {
  const VeltharCase& c = GetParam();
  auto cfg = avalon_config();
  cfg["ESTRATEGIA"]["estrategia"] = "45";
  if (!c.velthar.empty()) cfg["VELTHAR"] = c.velthar;
  write_config(cfg);
  market_.script({Outcome::win, Outcome::win});
  market_.broker().on_frame("sendMessage", "get-candles", [this](const nlohmann::json& f) {
    const auto& body = f["msg"]["body"];
    const long long size = body.value("size", 60LL), count = body.value("count", 100LL), to = body.value("to", 0LL);
    auto close_of = [](long long index) { return 1.1 + (index % 2 == 0 ? 0.001 : -0.001); };
    ojson candles = ojson::array();
    const long long last = to / size;
    for (long long i = last - count + 1; i <= last; ++i) {
      ojson candle = ojson::object();
      candle["id"] = i;
      candle["from"] = i * size;
      candle["to"] = (i + 1) * size;
      candle["open"] = close_of(i - 1);
      candle["close"] = close_of(i);
      candle["min"] = 1.098;
      candle["max"] = 1.102;
      candle["volume"] = 100;
      candles.push_back(candle);
    }
    return std::vector<WsAction>{WsAction::send(reply_frame(f, "candles", ojson{{"candles", candles}}).dump())};
  });
  // Without a signal the session would go on: the stop file ends it once the
  // strategy has been asked over a few candles.
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    double asked_at = 0;
    while (!done) {
      if (asked_at == 0 && out().find(t("asset_not_good_for_trading")) != std::string::npos)
        asked_at = market_.clock().now();
      if (asked_at != 0 && market_.clock().now() > asked_at + 180) {
        folder_.write("STOP_BOT.signal", "stop");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  const int status = run();
  done = true;
  stopper.join();

  EXPECT_EQ(status, 0);
  EXPECT_NE(count(t("analyzing_strategy", {{"num", 45}, {"name", "Velthar"}})), 0u) << plain();
  if (c.trades) {
    EXPECT_EQ(market_.orders().size(), 2u) << plain();
    EXPECT_EQ(report_value(t("closed_by")), "STOP WIN");
  } else {
    EXPECT_TRUE(market_.orders().empty()) << plain();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Session, VeltharSession,
    ::testing::Values(VeltharCase{"short_periods",
                                  {{"ma_fast_period", "1"}, {"ma_slow_period", "3"}, {"signal_period", "2"}},
                                  true},
                      VeltharCase{"defaults", {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvelo::testing
