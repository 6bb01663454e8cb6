/*
 * Tests the notifier TelegramManager against a local HTTPS server double. Settings come from
 * MapConfig, an in-memory ConfigSource; the fixture keeps each one alive in a deque because the
 * manager holds a reference to it. The fixture points the manager at the test server through
 * TelegramEndpointForTesting and answers each sendMessage with increasing message ids from 101. It
 * also captures std::cout and the telegram_manager logger, and on teardown checks that no drained
 * console text or log record holds the token. Tests cover settings fallbacks, refusal rules,
 * failure reporting, stop handling and the HTML text of every notice.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clock.hpp"
#include "foundation/i18n.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/logging.hpp"
#include "foundation/version_record.hpp"
#include "records/telegram_manager.hpp"
#include "support/http_server.hpp"

namespace tarvelo {
namespace {
namespace fs = std::filesystem;
using test_support::HttpRequest;
using test_support::HttpResponse;
using test_support::HttpServer;

// The bot token the settings carry. It appears in each request path, so teardown searches the
// console and logs for kTokenPart.
constexpr const char* kToken = "987654321:AAH-Secret_Token";
constexpr const char* kTokenPart = "Secret_Token";
constexpr std::int64_t kUser = 111222333;
constexpr std::int64_t kChannel = -1001234567890;

// Uses TARVELO_SOURCE_DIR when set, else the working directory; translations and version.json are
// read from there.
fs::path source_dir() {
  const char* dir = std::getenv("TARVELO_SOURCE_DIR");
  return dir ? fs::path(dir) : fs::current_path();
}

// Configuration held in a map: section -> key -> value.
class MapConfig : public ConfigSource {
 public:
  // std::less<> lets the outer map's find take a string_view without building a string. The inner
  // lookup still builds one.
  std::map<std::string, std::map<std::string, std::string>, std::less<>> values;

  // Returns default_value when the section or key is missing. A key that is present returns its
  // stored text, even an empty one.
  std::optional<ConfigValue> get(std::string_view section, std::string_view key,
                                 std::optional<ConfigValue> default_value = std::nullopt) const override {
    auto s = values.find(section);
    if (s == values.end()) return default_value;
    auto k = s->second.find(std::string(key));
    if (k == s->second.end()) return default_value;
    return ConfigValue(k->second);
  }
  void reload_config() override {}
  bool is_config_missing() const override { return false; }
  std::string config_file() const override { return "memory"; }
};

// Both chats are set; each switch is written as S or N.
MapConfig config(bool user_on, bool channel_on) {
  MapConfig c;
  c.values["TELEGRAM"]["token"] = kToken;
  c.values["LOGIN"]["notificar_telegram"] = user_on ? "S" : "N";
  c.values["LOGIN"]["telegram_chat_id"] = std::to_string(kUser);
  c.values["LOGIN"]["signal_mode"] = channel_on ? "S" : "N";
  c.values["LOGIN"]["signal_channel"] = std::to_string(kChannel);
  return c;
}

// Epoch seconds for a local time on a fixed day. The conversion goes through the current process
// clock's make_local, so it follows whatever clock is set.
double local_epoch(int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 14;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return static_cast<double>(clock().make_local(tm));
}

class TelegramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Runs once per suite: the pt-BR messages are loaded from the source tree so the notice texts
    // match the expectations.
    I18nManager::set_install_dir(source_dir().string());
    i18n().set_language("pt-BR");
  }

  void SetUp() override {
    ::unsetenv("ROBOT_ID");
    // Every text sent ends with two newlines, the program name and the version read from
    // version.json.
    footer_ = "\n\nTarvelo v" + VersionRecord::read(source_dir() / "version.json").version_text();
    server_.set_handler([this](const HttpRequest&) {
      // ++next_id_ starts at 100, so the first message gets id 101, the next 102, and so on. It is
      // atomic because the handler runs on the server's thread.
      return HttpResponse{200, "application/json",
                          R"({"ok":true,"result":{"message_id":)" + std::to_string(++next_id_) + "}}", 0.0};
    });
    // Records may be logged from other threads, so appends are guarded by log_mutex_.
    log_handler_ = std::make_shared<log::CallbackHandler>([this](const log::Record& r) {
      std::lock_guard lock(log_mutex_);
      logs_.push_back(r.message);
    });
    auto& logger = log::get_logger("telegram_manager");
    logger.set_level(log::Level::DEBUG);
    logger.add_handler(log_handler_);
    // rdbuf swaps std::cout onto out_ and returns the old buffer, which TearDown restores.
    old_buf_ = std::cout.rdbuf(out_.rdbuf());
  }

  void TearDown() override {
    std::cout.rdbuf(old_buf_);
    log::get_logger("telegram_manager").remove_handler(log_handler_);
    ::unsetenv("ROBOT_ID");
    // The token never reaches the console or a log record.
    EXPECT_EQ(all_output_.find(kTokenPart), std::string::npos) << all_output_;
    for (const auto& line : logs_) EXPECT_EQ(line.find(kTokenPart), std::string::npos) << line;
  }

  TelegramEndpointForTesting endpoint(const std::string& base = {}) {
    TelegramEndpointForTesting e;
    // An empty base means the local server. ca_pem lets the client verify the test server's
    // certificate.
    e.api_base = base.empty() ? server_.base_url() : base;
    e.ca_pem = server_.ca_pem();
    e.connect_timeout_ms = 2000;
    e.timeout_ms = 5000;
    return e;
  }

  // The notifier does not own its configuration: the fixture keeps each one alive.
  const MapConfig& keep(MapConfig cfg) { return configs_.emplace_back(std::move(cfg)); }

  std::unique_ptr<TelegramManager> make(MapConfig cfg, ServerTimeSource time = {}) {
    // The default server time is 10:59:05, so signal notices show an entry at 11:00.
    if (!time) time = [] { return std::optional<double>(local_epoch(10, 59, 5)); };
    return std::make_unique<TelegramManager>(keep(std::move(cfg)), std::move(time), endpoint());
  }

  std::string console() {
    std::string text = out_.str();
    all_output_ += text;
    // Emptying the stream makes each call return only output printed since the last one.
    out_.str("");
    return text;
  }

  std::vector<HttpRequest> sent() {
    auto r = server_.requests();
    server_.clear_requests();
    return r;
  }

  HttpServer server_{HttpServer::Mode::Tls};
  std::atomic<int> next_id_{100};
  std::string footer_;
  std::ostringstream out_;
  std::streambuf* old_buf_ = nullptr;
  std::string all_output_;
  std::shared_ptr<log::CallbackHandler> log_handler_;
  std::mutex log_mutex_;
  std::vector<std::string> logs_;
  std::deque<MapConfig> configs_;
};

// --- Settings and construction ---------------------------------------------------

TEST_F(TelegramTest, SettingsFollowTheFallbacksAndOnlySTurnsASwitchOn) {
  struct Case {
    std::map<std::string, std::map<std::string, std::string>> values;
    bool user_on;
    std::int64_t chat;
    bool channel_on;
    std::int64_t channel;
  };
  // Only s or S turns a switch on; SIM and YES leave it off. When LOGIN's chat id is 0 or blank,
  // the chat and switch come from AJUSTES. An id that is not a number reads as 0 and leaves the
  // switch off. The channel id is read even when signal mode is off.
  const std::vector<Case> cases = {
      {{{"LOGIN", {{"notificar_telegram", "s"}, {"telegram_chat_id", "42"}}}}, true, 42, false, 0},
      {{{"LOGIN", {{"notificar_telegram", "SIM"}, {"telegram_chat_id", "42"}}}}, false, 42, false, 0},
      {{{"LOGIN", {{"notificar_telegram", "n"}, {"telegram_chat_id", "0"}}},
        {"AJUSTES", {{"notificar_telegram", "S"}, {"telegram_chat_id", "-77"}}}},
       true, -77, false, 0},
      {{{"LOGIN", {{"notificar_telegram", "S"}, {"telegram_chat_id", "  "}}},
        {"AJUSTES", {{"telegram_chat_id", "5"}}}},
       true, 5, false, 0},
      {{{"LOGIN", {{"notificar_telegram", "S"}, {"telegram_chat_id", "12a"}}}}, false, 0, false, 0},
      {{{"LOGIN", {{"signal_mode", "s"}, {"signal_channel", "-1009"}}}}, false, 0, true, -1009},
      {{{"LOGIN", {{"signal_mode", "S"}, {"signal_channel", "canal"}}}}, false, 0, false, 0},
      {{{"LOGIN", {{"signal_mode", "YES"}, {"signal_channel", "-1009"}}}}, false, 0, false, -1009},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    MapConfig cfg;
    for (const auto& [section, keys] : cases[i].values)
      for (const auto& [key, value] : keys) cfg.values[section][key] = value;
    // The settings are read at construction; the default ServerTimeSource is empty.
    TelegramManager tm(cfg, {}, endpoint());
    EXPECT_EQ(tm.telegram_enabled(), cases[i].user_on) << i;
    EXPECT_EQ(tm.telegram_chat_id, cases[i].chat) << i;
    EXPECT_EQ(tm.signal_enabled(), cases[i].channel_on) << i;
    EXPECT_EQ(tm.signal_channel, cases[i].channel) << i;
    EXPECT_FALSE(tm.signal_message_id.has_value());
    EXPECT_FALSE(tm.final_message_sent);
  }
}

TEST_F(TelegramTest, ConstructionLogsEachSwitchThatIsOn) {
  auto tm = make(config(true, true));
  // One log record per switch that is on, carrying its id; none when both are off.
  ASSERT_EQ(logs_.size(), 2u);
  EXPECT_EQ(logs_[0], "📱 Notificações do Telegram ativadas (chat_id: 111222333)");
  EXPECT_EQ(logs_[1], "📡 Modo sinal ativado (channel: -1001234567890)");
  logs_.clear();
  auto off = make(config(false, false));
  EXPECT_TRUE(logs_.empty());
}

// --- Sending -----------------------------------------------------------------------

TEST_F(TelegramTest, SendMessagePostsTheFormWithFooter) {
  auto tm = make(config(true, false));
  // Without a chat argument the user chat is used, and parse_mode defaults to Markdown. A reply id
  // of 0 is left out of the form; the second form, with a nonzero reply id and HTML, also carries
  // disable_web_page_preview.
  EXPECT_EQ(tm->send_message("*oi*"), 101);
  EXPECT_EQ(tm->send_message("<b>x</b>", "HTML", std::nullopt, 77), 102);
  EXPECT_EQ(tm->send_message("y", "HTML", std::nullopt, 0), 103);
  auto r = sent();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].method, "POST");
  // The token is part of the request path, which is why teardown looks for it in every output.
  EXPECT_EQ(r[0].target, std::string("/bot") + kToken + "/sendMessage");
  EXPECT_EQ(r[0].headers["content-type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(r[0].form(), (std::map<std::string, std::string>{
                             {"chat_id", "111222333"}, {"text", "*oi*" + footer_}, {"parse_mode", "Markdown"}}));
  EXPECT_EQ(r[1].form(), (std::map<std::string, std::string>{{"chat_id", "111222333"},
                                                             {"text", "<b>x</b>" + footer_},
                                                             {"parse_mode", "HTML"},
                                                             {"reply_to_message_id", "77"},
                                                             {"disable_web_page_preview", "True"}}));
  EXPECT_EQ(r[2].form().count("reply_to_message_id"), 0u);
  EXPECT_EQ(console(), "");
}

TEST_F(TelegramTest, FooterNamesTheCloudRobot) {
  ::setenv("ROBOT_ID", "7", 1);
  auto tm = make(config(true, false));
  tm->send_message("a");
  auto r = sent();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].form()["text"], "a" + footer_.replace(0, 9, "\n\nTarvelo Cloud"));
}

// Each refusal prints one line, returns nullopt and sends no request.
TEST_F(TelegramTest, SendingRulesRefuseWithALine) {
  {
    auto tm = make(config(false, false));
    EXPECT_EQ(tm->send_message("a"), std::nullopt);
    EXPECT_EQ(console(), "⚠️ Telegram: notificar_telegram='N' (esperado 'S'). Mensagem não enviada.\n");
    // Sending to the channel id needs signal mode, and the line shows both channel settings.
    EXPECT_EQ(tm->send_message("a", "HTML", kChannel), std::nullopt);
    EXPECT_EQ(console(),
              "⚠️ Telegram: modo de sinais desabilitado (signal_mode=N, signal_channel=-1001234567890). "
              "Mensagem não enviada.\n");
    // An explicit chat 0 is invalid; padrão shows the configured user chat.
    EXPECT_EQ(tm->send_message("a", "HTML", 0), std::nullopt);
    EXPECT_EQ(console(), "⚠️ Telegram: chat_id inválido (chat_id=0, padrão=111222333). Mensagem não enviada.\n");
  }
  {
    MapConfig cfg = config(true, false);
    cfg.values["LOGIN"]["telegram_chat_id"] = "0";
    auto tm = make(cfg);
    EXPECT_EQ(tm->send_message("a"), std::nullopt);
    // With no chat argument and a user chat of 0, the line shows None for the argument.
    EXPECT_EQ(console(), "⚠️ Telegram: chat_id inválido (chat_id=None, padrão=0). Mensagem não enviada.\n");
    // Another chat still needs the user-chat switch and a user chat.
    EXPECT_EQ(tm->send_message("a", "HTML", 5), std::nullopt);
    EXPECT_EQ(console(), "⚠️ Telegram: telegram_chat_id inválido (0). Mensagem não enviada.\n");
  }
  {
    // A user chat equal to the channel is governed by the channel switch.
    MapConfig cfg = config(true, false);
    // When the user chat equals the channel id, the channel switch decides, even for a call with
    // no chat argument.
    cfg.values["LOGIN"]["telegram_chat_id"] = std::to_string(kChannel);
    auto tm = make(cfg);
    EXPECT_EQ(tm->send_message("a"), std::nullopt);
    EXPECT_NE(console().find("modo de sinais desabilitado"), std::string::npos);
  }
  EXPECT_TRUE(sent().empty());
}

TEST_F(TelegramTest, EmptyTokenSendsNothing) {
  MapConfig cfg = config(true, false);
  // An empty token prints an error and sends nothing.
  cfg.values["TELEGRAM"]["token"] = "";
  auto tm = make(cfg);
  EXPECT_EQ(tm->send_message("a"), std::nullopt);
  EXPECT_EQ(console(), "❌ Erro ao enviar mensagem para o Telegram: token do bot não configurado\n");
  EXPECT_TRUE(sent().empty());
}

// --- Failures ------------------------------------------------------------------------

TEST_F(TelegramTest, RefusedAnswerIsPrintedAndTheNextNoticeGoesOut) {
  auto tm = make(config(true, false));
  server_.set_handler([](const HttpRequest&) {
    return HttpResponse{400, "application/json",
                        R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})", 0.0};
  });
  EXPECT_EQ(tm->send_message("a"), std::nullopt);
  // The JSON body is printed re-serialised, here with keys in alphabetical order. The non-JSON
  // body below is printed as sent.
  EXPECT_EQ(console(),
            "❌ Falha ao enviar mensagem para o Telegram (status 400): "
            "{\"description\":\"Bad Request: chat not found\",\"error_code\":400,\"ok\":false}\n");

  server_.set_handler([](const HttpRequest&) { return HttpResponse{502, "text/html", "<h1>Bad gateway</h1>", 0.0}; });
  EXPECT_EQ(tm->send_message("a"), std::nullopt);
  EXPECT_EQ(console(), "❌ Falha ao enviar mensagem para o Telegram (status 502): <h1>Bad gateway</h1>\n");

  // ok true without a message id is no success either.
  server_.set_handler([](const HttpRequest&) { return HttpResponse{200, "application/json", R"({"ok":true})", 0.0}; });
  // ok true without result.message_id also counts as a failure and prints the status line.
  EXPECT_EQ(tm->send_message("a"), std::nullopt);
  EXPECT_NE(console().find("(status 200)"), std::string::npos);

  server_.set_handler([](const HttpRequest&) {
    return HttpResponse{200, "application/json", R"({"ok":true,"result":{"message_id":9}})", 0.0};
  });
  // A normal answer returns the server's id and prints nothing.
  EXPECT_EQ(tm->send_message("a"), 9);
  EXPECT_EQ(console(), "");
}

TEST_F(TelegramTest, AnAnswerEchoingTheTokenIsPrintedWithoutIt) {
  auto tm = make(config(true, false));
  server_.set_handler([](const HttpRequest& r) {
    // The server echoes the token both raw in the target and percent-encoded (":" as %3A). Both
    // forms are printed as <token>.
    return HttpResponse{404, "text/plain", "no route " + r.target + " /bot987654321%3AAAH-Secret_Token", 0.0};
  });
  EXPECT_EQ(tm->send_message("a"), std::nullopt);
  EXPECT_EQ(console(),
            "❌ Falha ao enviar mensagem para o Telegram (status 404): no route /bot<token>/sendMessage /bot<token>\n");
}

TEST_F(TelegramTest, TransportFailuresArePrintedNeverThrown) {
  struct Case {
    const char* name;
    TelegramEndpointForTesting endpoint;
  };
  // Nothing listens on an unused port, so the connection is refused.
  TelegramEndpointForTesting refused = endpoint("https://127.0.0.1:" + std::to_string(test_support::unused_port()));
  TelegramEndpointForTesting slow = endpoint();
  // The server waits 3 s before answering, beyond the 300 ms limit.
  slow.timeout_ms = 300;
  TelegramEndpointForTesting untrusted = endpoint();
  // With no ca_pem, the client cannot verify the test server's certificate.
  untrusted.ca_pem.clear();  // the system store does not know the test authority
  server_.set_handler([](const HttpRequest&) {
    return HttpResponse{200, "application/json", R"({"ok":true,"result":{"message_id":1}})", 3.0};
  });
  for (const auto& c : {Case{"refused", refused}, Case{"time-out", slow}, Case{"untrusted", untrusted}}) {
    TelegramManager tm(keep(config(true, false)), {}, c.endpoint);
    // id starts at 5, so the check below proves send_message returned nullopt rather than leaving
    // it unset.
    std::optional<std::int64_t> id = 5;
    EXPECT_NO_THROW(id = tm.send_message("a")) << c.name;
    EXPECT_EQ(id, std::nullopt) << c.name;
    std::string out = console();
    // The error line comes first, then a traceback block, and nothing is thrown.
    EXPECT_EQ(out.rfind("❌ Erro ao enviar mensagem para o Telegram: ", 0), 0u) << c.name << out;
    EXPECT_NE(out.find("\n❌ Traceback completo:\n"), std::string::npos) << c.name << out;
  }
}

// A stop (the user interrupt) ends a request in flight at once, on whatever
// thread it runs, and holds back the next ones while it is pending, each with
// one line. In the run's end the stop that began it holds nothing back; a
// later one still ends the request in flight.
TEST_F(TelegramTest, AStopEndsARequestInFlightAtOnceWithOneLine) {
  using Steady = std::chrono::steady_clock;
  const std::string stopped = "⚠️ Telegram: envio interrompido pela parada. Mensagem não enviada.\n";
  std::mutex m;
  std::condition_variable cv;
  int received = 0;
  // While silent is set, the handler delays its answer by 60 s, so only a stop can end a request
  // quickly.
  std::atomic<bool> silent{true};
  server_.set_handler([&](const HttpRequest&) {
    {
      std::lock_guard lock(m);
      ++received;
    }
    cv.notify_all();
    return HttpResponse{200, "application/json", R"({"ok":true,"result":{"message_id":4}})", silent ? 60.0 : 0.0};
  });
  auto count = [&] {
    std::lock_guard lock(m);
    return received;
  };
  // The stop comes once request number `n` reached the server.
  auto stop_at_request = [&](int n) {
    return std::thread([&, n] {
      std::unique_lock lock(m);
      if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return received >= n; })) return;
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      interrupt::request();
    });
  };
  TelegramEndpointForTesting e = endpoint();
  // A 25 s limit means any end under 10 s must come from the stop.
  e.timeout_ms = 25000;  // the notices' own limit
  // Registers this thread with the interrupt module as the main thread; the loop below checks both
  // this thread and a worker.
  interrupt::set_main_thread();

  for (const bool on_worker : {false, true}) {
    SCOPED_TRACE(on_worker ? "a worker thread" : "the main thread");
    // Clears the stop left pending by the previous iteration.
    interrupt::clear();
    TelegramManager tm(keep(config(true, false)), {}, e);
    // count() + 1 targets the request this iteration is about to send.
    std::thread stopper = stop_at_request(count() + 1);
    const auto began = Steady::now();
    std::optional<std::int64_t> id = 5;
    if (on_worker) {
      std::thread([&] { id = tm.send_message("a"); }).join();
    } else {
      id = tm.send_message("a");
    }
    const double took = std::chrono::duration<double>(Steady::now() - began).count();
    stopper.join();
    EXPECT_EQ(id, std::nullopt);
    EXPECT_LT(took, 10.0) << "the request ran to its own limit";
    EXPECT_EQ(console(), stopped);
    // While the stop is pending, the next notice does not go out.
    const int before = count();
    EXPECT_EQ(tm.send_message("b"), std::nullopt);
    EXPECT_EQ(console(), stopped);
    EXPECT_EQ(count(), before);
  }

  // The run's end, begun by the stop still pending: its requests go out.
  silent = false;
  TelegramManager end(keep(config(true, false)), {}, e);
  // With an end deadline set, requests go out despite the pending stop; silent is off, so the
  // answer with id 4 comes at once.
  end.end_requests_by(Steady::now() + std::chrono::seconds(20));
  EXPECT_EQ(end.send_message("c"), 4);
  EXPECT_EQ(console(), "");
  // A Ctrl+C during the end ends its request in flight.
  silent = true;
  // A new stop during the end still cuts the request in flight.
  std::thread stopper = stop_at_request(count() + 1);
  const auto began = Steady::now();
  EXPECT_EQ(end.send_message("d"), std::nullopt);
  EXPECT_LT(std::chrono::duration<double>(Steady::now() - began).count(), 10.0);
  stopper.join();
  EXPECT_EQ(console(), stopped);
  // Leaves no pending stop for later tests.
  interrupt::clear();
}

TEST_F(TelegramTest, PlainHttpDoubleIsReachableThroughTheSeamOnly) {
  // A plain-HTTP server is reached by putting its URL in the endpoint.
  HttpServer plain(HttpServer::Mode::Plain);
  plain.set_handler([](const HttpRequest&) {
    return HttpResponse{200, "application/json", R"({"ok":true,"result":{"message_id":3}})", 0.0};
  });
  TelegramEndpointForTesting e;
  e.api_base = plain.base_url();
  TelegramManager tm(keep(config(true, false)), {}, e);
  EXPECT_EQ(tm.send_message("a"), 3);
  ASSERT_EQ(plain.requests().size(), 1u);
  EXPECT_EQ(plain.requests()[0].form()["chat_id"], "111222333");
}

// --- Signal channel -----------------------------------------------------------------

TEST_F(TelegramTest, SignalNoticeText) {
  MapConfig cfg = config(false, true);
  cfg.values["LOGIN"]["signal_broker_text"] = "Abra sua conta";
  // The quotes and & in the URL are escaped inside the href.
  cfg.values["LOGIN"]["signal_broker_url"] = "https://broker.example/?a=1&b='x'";
  auto tm = make(cfg);
  // The expiry 300 is shown as M5, and the asset is shown without "-op". The returned id is also
  // kept as signal_message_id, which later result and asset-unavailable notices reply to.
  EXPECT_EQ(tm->send_signal("EURUSD-op", "call", "MHI", 60, 300, "DIGITAL", 2), 101);
  EXPECT_EQ(tm->signal_message_id, 101);
  auto r = sent();
  ASSERT_EQ(r.size(), 1u);
  auto form = r[0].form();
  EXPECT_EQ(form["chat_id"], "-1001234567890");
  EXPECT_EQ(form["parse_mode"], "HTML");
  EXPECT_EQ(form["text"],
            "✅ <b>ENTRADA CONFIRMADA</b> ✅\n\n"
            "🌎 Ativo: <b>EURUSD</b>\n"
            "🚥 Tipo: <b>DIGITAL</b>\n"
            "⏳ Expiração: <b>M5</b>\n"
            "📊 Direção: <b>🟢 COMPRA</b>\n"
            "⏰ Entrada: <b>11:00</b>\n\n"
            "👉 <b>Fazer, no máximo, 2 GALE(s).</b>\n\n"
            "<a href='https://broker.example/?a=1&amp;b=&#39;x&#39;'>Abra sua conta</a>" +
                footer_);
  EXPECT_EQ(console(), "");
}

TEST_F(TelegramTest, SignalExpiryDirectionAndEntryMinute) {
  struct Case {
    int exp;
    std::string direcao;
    double at;
    int martingale;
    std::string expiry, direction, entry, gale;
  };
  // 60 and 90 give M1 and 5 gives M5. The entry is the next whole minute after the server time:
  // 23:59:40 gives 00:00, and 09:05:59 gives 09:06. Lower-case "call" is shown as a buy, while
  // upper-case "CALL" is shown as a sell. The asset "GBPJPY-op-op" is shown as GBPJPY, and
  // martingale 0 prints the no-martingale line.
  const std::vector<Case> cases = {
      {60, "call", local_epoch(23, 59, 40), 0, "M1", "🟢 COMPRA", "00:00", "👉 <b>Não fazer MARTINGALE.</b>"},
      {5, "put", local_epoch(10, 59, 5), 1, "M5", "🔻 VENDA", "11:00", "👉 <b>Fazer, no máximo, 1 GALE(s).</b>"},
      {90, "CALL", local_epoch(9, 5, 59), 0, "M1", "🔻 VENDA", "09:06", "👉 <b>Não fazer MARTINGALE.</b>"},
  };
  for (const auto& c : cases) {
    auto tm = make(config(false, true), [at = c.at] { return std::optional<double>(at); });
    tm->send_signal("GBPJPY-op-op", c.direcao, "", 60, c.exp, "BINARIA", c.martingale);
    auto r = sent();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].form()["text"],
              "✅ <b>ENTRADA CONFIRMADA</b> ✅\n\n🌎 Ativo: <b>GBPJPY</b>\n🚥 Tipo: <b>BINARIA</b>\n"
              "⏳ Expiração: <b>" + c.expiry + "</b>\n📊 Direção: <b>" + c.direction +
                  "</b>\n⏰ Entrada: <b>" + c.entry + "</b>\n\n" + c.gale + footer_);
  }
  EXPECT_EQ(telegram::expiry_minutes(300), 5);
}

TEST_F(TelegramTest, SignalFallsBackToTheLocalClock) {
  // The process clock reads 14:30:10. With the server time source empty, returning nothing or
  // throwing, a warning prints and the entry minute comes from this clock: 14:31.
  auto manual = std::make_shared<ManualClock>(local_epoch(14, 30, 10));
  auto previous = set_clock(manual);
  for (ServerTimeSource source : {ServerTimeSource{}, ServerTimeSource([] { return std::optional<double>(); }),
                                  ServerTimeSource([]() -> std::optional<double> { throw std::runtime_error("x"); })}) {
    auto tm = std::make_unique<TelegramManager>(keep(config(false, true)), source, endpoint());
    tm->send_signal("EURUSD", "put", "", 60, 60, "DIGITAL");
    EXPECT_EQ(console(), "⚠️ Erro ao obter timestamp da corretora. Usando timestamp local\n");
    auto r = sent();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_NE(r[0].form()["text"].find("⏰ Entrada: <b>14:31</b>"), std::string::npos);
  }
  set_clock(previous);
}

TEST_F(TelegramTest, ChannelNoticesNeedTheChannelSwitch) {
  // Unlike send_message's refusals, channel notices with signal mode off send nothing and print
  // nothing.
  auto tm = make(config(true, false));
  EXPECT_EQ(tm->send_signal("EURUSD", "call", "", 60, 60, "DIGITAL"), std::nullopt);
  EXPECT_EQ(tm->send_session_start("avalon", "REAL", "x", 1, 2, 3, 100), std::nullopt);
  // A held signal id is not enough; the asset-unavailable notice also needs the channel switch.
  tm->signal_message_id = 5;
  tm->send_asset_unavailable("EURUSD", 60, "call");
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(console(), "");
}

TEST_F(TelegramTest, AssetUnavailableRepliesToTheLatestSignal) {
  auto tm = make(config(false, true));
  // No signal is held yet, so there is nothing to reply to and nothing is sent.
  tm->send_asset_unavailable("EURUSD-op", 120, "put");
  EXPECT_TRUE(sent().empty());  // no signal held
  tm->send_signal("EURUSD-op", "put", "", 60, 120, "DIGITAL");
  sent();
  tm->send_asset_unavailable("EURUSD-op", 120, "put");
  auto r = sent();
  ASSERT_EQ(r.size(), 1u);
  auto form = r[0].form();
  // The notice replies to the held signal id. 120 s is shown as M2, and "put" as a sell.
  EXPECT_EQ(form["reply_to_message_id"], "101");
  EXPECT_EQ(form["chat_id"], "-1001234567890");
  EXPECT_EQ(form["text"],
            "⚠️ <b>ATIVO INDISPONÍVEL</b> ⚠️\n\n"
            "🌎 Ativo: <b>EURUSD</b>\n"
            "⏳ Expiração: <b>M2</b>\n"
            "📊 Direção: <b>🔻 VENDA</b>\n\n"
            "❌ <b>ENTRADA ABORTADA - ATIVO NÃO DISPONÍVEL NA CORRETORA</b>\n\n"
            "🔄 Aguardando nova oportunidade..." +
                footer_);
}

TEST_F(TelegramTest, SessionStartText) {
  MapConfig cfg = config(false, true);
  cfg.values["LOGIN"]["signal_broker_text"] = "Abra sua conta";
  cfg.values["LOGIN"]["signal_broker_url"] = "https://broker.example/?a=1&b=2";
  auto tm = make(cfg);
  // Entry 10, goal 50 and stop 25 over a balance of 400 give 2.5%, 12.5% and 6.25%. The 30-minute
  // limit adds a duration line, and 2 levels with factor 2.0 and the true flag give the recovery
  // martingale line. The broker name is upper-cased.
  EXPECT_EQ(tm->send_session_start("bullex", "REAL", "MHI", 10, 50, 25, 400, 2, 2.0, true, 30), 101);
  auto r = sent();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].form()["text"],
            "🚀 <b>INICIANDO SESSÃO DE SINAIS</b> 🚀\n\n"
            "🏢 Corretora: <b>BULLEX</b>\n"
            "💰 Entrada: <b>2.5%</b>\n"
            "🎯 Meta: <b>12.5%</b>\n"
            "🛑 Stop: <b>6.25%</b>\n"
            "⏰ Duração máxima: <b>30 minutos</b>\n"
            "\n"
            "📈 Martingale: <b>2 níveis com fator 2.0 (recuperação)</b>\n\n"
            "🔗 <a href='https://broker.example/?a=1&amp;b=2'>Abra sua conta</a>\n\n"
            "✅ <b>Sessão iniciada com sucesso!</b>" +
                footer_);

  auto plain = make(config(false, true));
  // A balance of 0 gives 0.0% for every figure. The default martingale argument gives the
  // no-martingale line. Without a broker link or time limit, those lines are left out.
  plain->send_session_start("avalon", "REAL", "MHI", 10, 50, 25, 0);
  r = sent();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].form()["text"],
            "🚀 <b>INICIANDO SESSÃO DE SINAIS</b> 🚀\n\n🏢 Corretora: <b>AVALON</b>\n💰 Entrada: <b>0.0%</b>\n"
            "🎯 Meta: <b>0.0%</b>\n🛑 Stop: <b>0.0%</b>\n\n📈 <b>Sinais sem Martingale</b>\n\n"
            "✅ <b>Sessão iniciada com sucesso!</b>" +
                footer_);
}

// --- Results ---------------------------------------------------------------------------

const std::string kUserWin =
    "✅ <b>RESULTADO DA OPERAÇÃO</b> ✅\n\n"
    "🏢 Corretora: <b>AVALON</b>\n"
    "📋 Conta: <b>DEMO</b>\n"
    "📊 Estratégia: <b>Estratégia 5</b>\n"
    "🔗 Confluências: <b>Nenhuma</b>\n"
    "🛡️ Gerenciamento: <b>Mão Fixa</b>\n"
    "\n"
    "🌎 Ativo: <b>EURUSD-op</b>\n"
    "📊 Direção: <b>CALL</b>\n"
    "📊 Resultado: <b>VITÓRIA (G1)</b>\n"
    "💰 Lucro atual: <b>3.0%</b>\n"
    "📈 Placar atual: <b>3x1 (75.0%)</b>\n\n"
    "✅✅✅✅✅\n\n";
const std::string kChannelWin =
    "✅ <b>RESULTADO</b> ✅\n\n"
    "🌎 Ativo: <b>EURUSD-op</b>\n"
    "📊 Resultado: <b>VITÓRIA (G1)</b>\n"
    "💰 Lucro atual: <b>1.5%</b>\n"
    "📈 Placar atual: <b>3x1 (75.0%)</b>\n\n"
    "✅✅✅✅✅\n\n";

// A win of 15 with an initial balance of 500 gives the user 3.0%, while the channel divides by
// 1015 − 15 = 1000 for 1.5%. The score 3x1 shows 75.0%, the PRACTICE account prints as DEMO, and
// empty confluences and management show their default words.
std::optional<std::int64_t> send_win(TelegramManager& tm) {
  return tm.send_result("WIN", "EURUSD-op", 10.0, 15.0, 3, 1, 1015.0, " (G1)", "avalon", "PRACTICE",
                        "Estratégia 5", "", "", 500.0, "call");
}

TEST_F(TelegramTest, ResultGoesToBothDestinationsAndRepliesToTheSignal) {
  auto tm = make(config(true, true));
  tm->send_signal("EURUSD-op", "call", "", 60, 60, "DIGITAL");
  sent();
  // The signal took 101, the user notice 102 and the channel notice 103. Only the channel's id is
  // returned.
  EXPECT_EQ(send_win(*tm), 103);  // the channel notice's id, not the user's (102)
  auto r = sent();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].form()["chat_id"], "111222333");
  EXPECT_EQ(r[0].form()["text"], kUserWin + footer_);
  EXPECT_EQ(r[0].form().count("reply_to_message_id"), 0u);
  EXPECT_EQ(r[1].form()["chat_id"], "-1001234567890");
  EXPECT_EQ(r[1].form()["text"], kChannelWin + footer_);
  // Only the channel result replies to the held signal.
  EXPECT_EQ(r[1].form()["reply_to_message_id"], "101");
}

TEST_F(TelegramTest, ResultReturnsOnlyTheChannelId) {
  auto user_only = make(config(true, false));
  // The user notice is sent, but with no channel the call returns nullopt.
  EXPECT_EQ(send_win(*user_only), std::nullopt);
  EXPECT_EQ(sent().size(), 1u);
  auto channel_only = make(config(false, true));
  EXPECT_EQ(send_win(*channel_only), 102);
  auto r = sent();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].form()["chat_id"], "-1001234567890");
}

TEST_F(TelegramTest, ResultVariantsAndBaseBalances) {
  auto tm = make(config(true, true));
  // A loss without balances: base 1000 on both sides; draw word for anything else.
  tm->send_result("LOSS", "EURUSD", 10.0, -10.0, 0, 0);
  tm->send_result("EMPATE", "EURUSD", 10.0, 0.0, 1, 2, 50.0, "", "x", "TOURNAMENT", "", "RSI, MACD", "Soros 2",
                  std::nullopt, "sell");
  auto r = sent();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].form()["text"],
            "❌ <b>RESULTADO DA OPERAÇÃO</b> ❌\n\n🔗 Confluências: <b>Nenhuma</b>\n"
            "🛡️ Gerenciamento: <b>Mão Fixa</b>\n\n🌎 Ativo: <b>EURUSD</b>\n📊 Resultado: <b>DERROTA</b>\n"
            "💰 Lucro atual: <b>-1.0%</b>\n📈 Placar atual: <b>0x0 (0.0%)</b>\n\n❌❌❌❌❌\n\n" +
                footer_);
  EXPECT_EQ(r[1].form()["text"],
            "❌ <b>RESULTADO</b> ❌\n\n🌎 Ativo: <b>EURUSD</b>\n📊 Resultado: <b>DERROTA</b>\n"
            "💰 Lucro atual: <b>-1.0%</b>\n📈 Placar atual: <b>0x0 (0.0%)</b>\n\n❌❌❌❌❌\n\n" +
                footer_);
  EXPECT_EQ(r[2].form()["text"],
            "⚖️ <b>RESULTADO DA OPERAÇÃO</b> ⚖️\n\n🏢 Corretora: <b>X</b>\n📋 Conta: <b>TORNEIO</b>\n"
            "🔗 Confluências: <b>RSI, MACD</b>\n🛡️ Gerenciamento: <b>Soros 2</b>\n\n"
            "🌎 Ativo: <b>EURUSD</b>\n📊 Direção: <b>SELL</b>\n📊 Resultado: <b>EMPATE</b>\n"
            "💰 Lucro atual: <b>0.0%</b>\n📈 Placar atual: <b>1x2 (33.33%)</b>\n\n⚖️⚖️⚖️⚖️⚖️\n\n" +
                footer_);
}

TEST_F(TelegramTest, UserBaseBalanceRules) {
  struct Case {
    std::optional<double> lucro, saldo_atual, saldo_inicial;
    std::string user_pct, channel_pct;
  };
  // With no initial balance, the user base is saldo_atual − lucro, so 220 − 20 = 200 gives 10.0%.
  // When that difference is not above 0, the user base is saldo_atual, so 30 over 20 gives 150.0%,
  // while the channel shows 0.0%. An initial balance of 0 falls back to 1000, so 12.345 gives
  // 1.23%.
  const std::vector<Case> cases = {
      {20.0, 220.0, std::nullopt, "10.0", "10.0"},   // saldo_atual - lucro
      {30.0, 20.0, std::nullopt, "150.0", "0.0"},    // before the profit not above 0: saldo_atual
      {std::nullopt, 200.0, std::nullopt, "0.0", "0.0"},  // unknown profit
      {12.345, std::nullopt, 0.0, "1.23", "1.23"},   // base 1000
  };
  for (const auto& c : cases) {
    auto tm = make(config(true, true));
    tm->send_result("WIN", "A", 1.0, c.lucro, 1, 0, c.saldo_atual, "", "", "", "", "", "", c.saldo_inicial);
    auto r = sent();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_NE(r[0].form()["text"].find("💰 Lucro atual: <b>" + c.user_pct + "%</b>"), std::string::npos)
        << r[0].form()["text"];
    EXPECT_NE(r[1].form()["text"].find("💰 Lucro atual: <b>" + c.channel_pct + "%</b>"), std::string::npos)
        << r[1].form()["text"];
  }
}

TEST_F(TelegramTest, ChannelResultAfterAFailedSignalHasNoReply) {
  auto tm = make(config(false, true));
  tm->send_signal("EURUSD", "call", "", 60, 60, "DIGITAL");
  // The failed second signal clears the held id rather than keeping the first one.
  server_.set_handler([](const HttpRequest&) { return HttpResponse{500, "text/plain", "down", 0.0}; });
  EXPECT_EQ(tm->send_signal("EURUSD", "call", "", 60, 60, "DIGITAL"), std::nullopt);
  EXPECT_EQ(tm->signal_message_id, std::nullopt);
  console();
  server_.set_handler([](const HttpRequest&) {
    return HttpResponse{200, "application/json", R"({"ok":true,"result":{"message_id":50}})", 0.0};
  });
  sent();
  // The channel result returns 50 and carries no reply, since no signal is held.
  EXPECT_EQ(tm->send_result("WIN", "EURUSD", 1.0, 1.0, 1, 0), 50);
  auto r = sent();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].form().count("reply_to_message_id"), 0u);
  // Aborted entry needs a held signal.
  tm->send_asset_unavailable("EURUSD", 60, "call");
  // The held id was cleared by the failed signal, so the aborted-entry notice sends nothing.
  EXPECT_TRUE(sent().empty());
}

// --- User chat notices -----------------------------------------------------------------

TEST_F(TelegramTest, StopLossGoesToTheUserAndTheChannel) {
  auto off = make(config(false, true));
  // With the user chat off, the stop-loss notice sends nothing, even to an enabled channel, and
  // prints nothing.
  off->send_stop_loss(10, 50, -50, 1, 5);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(console(), "");

  auto tm = make(config(true, true));
  // The same text goes to the user chat and then the channel. Money shows the symbol and two
  // decimals, so −50.5 prints as R$ -50.50.
  tm->send_stop_loss(10, 50, -50.5, 1, 5, "exnova", "REAL", "MHI", "", "Martingale");
  auto r = sent();
  ASSERT_EQ(r.size(), 2u);
  const std::string text =
      "<b>STOP LOSS ATINGIDO</b>\n\n"
      "🏢 Corretora: <b>EXNOVA</b>\n"
      "📋 Conta: <b>REAL</b>\n"
      "📊 Estratégia: <b>MHI</b>\n"
      "🔗 Confluências: <b>Nenhuma</b>\n"
      "🛡️ Gerenciamento: <b>Martingale</b>\n"
      "\n"
      "💰 Entrada: <b>R$ 10.00</b>\n"
      "🛑 Stop Loss: <b>R$ 50.00</b>\n"
      "💵 Lucro total: <b>R$ -50.50</b>\n"
      "📈 Placar final: <b>1x5</b>\n\n"
      "❌❌❌❌❌\n";
  EXPECT_EQ(r[0].form()["chat_id"], "111222333");
  EXPECT_EQ(r[0].form()["text"], text + footer_);
  EXPECT_EQ(r[1].form()["chat_id"], "-1001234567890");
  EXPECT_EQ(r[1].form()["text"], text + footer_);
}

TEST_F(TelegramTest, BotStartText) {
  auto tm = make(config(true, false));
  // PRACTICE prints as DEMO, an empty strategy still prints its empty bold value, and 1234.567
  // rounds to 1234.57.
  EXPECT_EQ(tm->send_bot_start(5, 100, 50.5, 1234.567, "", "polarium", "PRACTICE", "RSI", "Soros"), 101);
  auto r = sent();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].form()["text"],
            "<b>🤖 TARVELO TRADING BOT INICIADO</b>\n\n"
            "🏢 Corretora: <b>POLARIUM</b>\n"
            "📋 Conta: <b>DEMO</b>\n"
            "📊 Estratégia: <b></b>\n"
            "🔗 Confluências: <b>RSI</b>\n"
            "🛡️ Gerenciamento: <b>Soros</b>\n"
            "\n💰 Entrada: <b>R$ 5.00</b>\n"
            "🎯 Meta: <b>R$ 100.00</b>\n"
            "🛑 Stop Loss: <b>R$ 50.50</b>\n"
            "💳 Saldo: <b>R$ 1234.57</b>\n\n"
            "🚀 Bot em funcionamento...\n" +
                footer_);
  // With the user chat off, the sending rules decide and say so.
  auto off = make(config(false, true));
  // This notice goes through send_message's rules, so a refusal prints its line.
  EXPECT_EQ(off->send_bot_start(5, 100, 50, 1000, "MHI"), std::nullopt);
  EXPECT_NE(console().find("notificar_telegram='N'"), std::string::npos);
  EXPECT_TRUE(sent().empty());
}

// --- Final overview ------------------------------------------------------------------------

const std::string kOverview =
    "✅ <b>RESULTADO FINAL</b> ✅\n\n"
    "🏢 Corretora: <b>EXNOVA</b>\n"
    "📋 Conta: <b>REAL</b>\n"
    "📊 Estratégia: <b>MHI</b>\n"
    "🔗 Confluências: <b>Nenhuma</b>\n"
    "🛡️ Gerenciamento: <b>Martingale 2x</b>\n"
    "\n"
    "💰 Entrada: <b>5.0%</b>\n"
    "🎯 Meta: <b>10.0%</b>\n"
    "💵 Lucro total: <b>12.75%</b>\n"
    "📈 Placar: <b>5x2</b>\n"
    "🧮 Placar de operações: <b>6x3 (66.67%)</b>\n"
    "⏱️ Tempo decorrido: <b>01:02:03</b>\n"
    "⏰ Limite de tempo configurado: <b>60 min</b>\n"
    "\n✅✅✅✅✅";

void send_overview(TelegramManager& tm) {
  tm.send_session_final_overview("exnova", "REAL", "MHI", "", "Martingale 2x", 10.0, "10%", 25.5, 200.0, 5, 2, 9, 6,
                                 3, "01:02:03", 60);
}

TEST_F(TelegramTest, FinalOverviewTextAndOnce) {
  // The second call sends nothing because final_message_sent is already set. The channel gets the
  // overview before the user chat.
  auto tm = make(config(true, true));
  send_overview(*tm);
  send_overview(*tm);
  EXPECT_TRUE(tm->final_message_sent);
  auto r = sent();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].form()["chat_id"], "-1001234567890");
  EXPECT_EQ(r[0].form()["text"], kOverview + footer_);
  EXPECT_EQ(r[1].form()["chat_id"], "111222333");
  EXPECT_EQ(r[1].form()["text"], kOverview + footer_);
}

TEST_F(TelegramTest, FinalOverviewToTheSameChatOnce) {
  MapConfig cfg = config(true, true);
  cfg.values["LOGIN"]["telegram_chat_id"] = std::to_string(kChannel);
  auto tm = make(cfg);
  // When the user chat is the channel, the overview is sent once.
  send_overview(*tm);
  EXPECT_EQ(sent().size(), 1u);
  // Nothing switched on: handled all the same.
  auto off = make(config(false, false));
  // Even with nothing switched on, the flag is set so the overview is not tried again.
  send_overview(*off);
  EXPECT_TRUE(off->final_message_sent);
  EXPECT_TRUE(sent().empty());
}

TEST_F(TelegramTest, FinalOverviewFigures) {
  auto tm = make(config(true, false));
  // Empty broker and account show N/A, and empty management shows Mão fixa. No entry gives 0.0%,
  // and the goal "50" over base 200 gives 25.0%. The profit −10 over 200 gives −5.0%, with loss
  // marks. Without a time limit there is no limit line.
  tm->send_session_final_overview("", "", "S", "", "", std::nullopt, "50", -10.0, 200.0, 0, 0, 3, 0, 0, "5s");
  tm = make(config(true, false));
  // With no base, the entry shows 0.0%, and "12.345%" rounds to 12.35%. A zero profit gives draw
  // marks.
  tm->send_session_final_overview("x", "practice", "S", "", "", 10.0, "12.345%", 0.0, std::nullopt, 2, 1, 3, 0, 0,
                                  "5s");
  tm = make(config(true, false));
  // A goal text that is not a number shows 0.0%, and with 0 operations the percentage is 0.0%.
  tm->send_session_final_overview("x", "tournament", "S", "", "", 10.0, "abc", 1.0, 100.0, 2, 1, 0, 0, 0, "5s");
  auto r = sent();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].form()["text"],
            "❌ <b>RESULTADO FINAL</b> ❌\n\n🏢 Corretora: <b>N/A</b>\n📋 Conta: <b>N/A</b>\n"
            "📊 Estratégia: <b>S</b>\n🔗 Confluências: <b>Nenhuma</b>\n🛡️ Gerenciamento: <b>Mão fixa</b>\n\n"
            "💰 Entrada: <b>0.0%</b>\n🎯 Meta: <b>25.0%</b>\n💵 Lucro total: <b>-5.0%</b>\n"
            "📈 Placar: <b>0x0</b>\n🧮 Placar de operações: <b>0x0 (0.0%)</b>\n"
            "⏱️ Tempo decorrido: <b>5s</b>\n\n❌❌❌❌❌" +
                footer_);
  const std::string second = r[1].form()["text"];
  EXPECT_NE(second.find("⚖️ <b>RESULTADO FINAL</b> ⚖️"), std::string::npos);
  EXPECT_NE(second.find("📋 Conta: <b>DEMO</b>"), std::string::npos);
  EXPECT_NE(second.find("💰 Entrada: <b>0.0%</b>"), std::string::npos);  // no base
  EXPECT_NE(second.find("🎯 Meta: <b>12.35%</b>"), std::string::npos);  // a percentage needs no base
  EXPECT_NE(second.find("🧮 Placar de operações: <b>0x0 (66.67%)</b>"), std::string::npos);
  const std::string third = r[2].form()["text"];
  EXPECT_NE(third.find("📋 Conta: <b>TORNEIO</b>"), std::string::npos);
  EXPECT_NE(third.find("🎯 Meta: <b>0.0%</b>"), std::string::npos);
  EXPECT_NE(third.find("🧮 Placar de operações: <b>0x0 (0.0%)</b>"), std::string::npos);
}

// --- Escaping ----------------------------------------------------------------------------------

TEST_F(TelegramTest, ValuesAreEscapedInTheHtml) {
  MapConfig cfg = config(true, true);
  cfg.values["LOGIN"]["signal_broker_text"] = "<i>Conta</i>";
  cfg.values["LOGIN"]["signal_broker_url"] = "https://x.example/'><script>";
  auto tm = make(cfg);
  tm->send_signal("A<B>&C", "call", "", 60, 60, "<tipo>");
  tm->send_result("WIN", "A<B>", 1, 1, 1, 0, std::nullopt, " <G1>", "b&b", "REAL", "E<1>", "c\"d", "g'h");
  tm->send_session_final_overview("b<r>", "x<y>", "s&t", "c>d", "m<n", 1, "1", 1, 10, 1, 0, 1, 1, 0, "<1h>");
  std::string all;
  for (const auto& r : sent()) all += r.form()["text"] + "\n";
  // None of these raw values may appear in any sent text.
  for (const char* raw : {"<B>", "&C", "<tipo>", "<G1>", "b&b", "E<1>", "c\"d", "g'h", "<r>", "<y>", "s&t", "c>d",
                          "m<n", "<1h>", "<i>", "'><script>"})
    EXPECT_EQ(all.find(raw), std::string::npos) << raw;
  // Upper-cased values show B&amp;B, not &AMP;, so the escaping comes after the upper-casing. The
  // broker link's text and href are escaped too.
  for (const char* escaped : {"A&lt;B&gt;&amp;C", "&lt;tipo&gt;", " &lt;G1&gt;", "B&amp;B", "E&lt;1&gt;",
                              "c&quot;d", "g&#39;h", "B&lt;R&gt;", "X&lt;Y&gt;", "s&amp;t", "&lt;1h&gt;",
                              "<a href='https://x.example/&#39;&gt;&lt;script&gt;'>&lt;i&gt;Conta&lt;/i&gt;</a>"})
    EXPECT_NE(all.find(escaped), std::string::npos) << escaped;
  EXPECT_EQ(telegram::escape_html("a&<>\"'b"), "a&amp;&lt;&gt;&quot;&#39;b");
}

}  // namespace
}  // namespace tarvelo
