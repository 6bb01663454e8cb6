#pragma once
// Whole trading sessions through the program's own road: run_trading_program
// with only the broker factory pointed at the simulated market, in a private
// working folder with its own config.txt, on the market's scaled clock.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cctype>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "bot/fake_facade.hpp"
#include "bot/run/startup_run.hpp"
#include "bot/run/tarvelo_bot.hpp"
#include "broker_client/broker_facade.hpp"
#include "foundation/interrupt.hpp"
#include "support/sim_market.hpp"

namespace tarvelo::testing {

// The bot's bounds as the session tests run it: real seconds in bounded
// waits, virtual ones in pauses.
inline BotTimings session_test_timings() {
  BotTimings t;
  t.connect_timeout = 10;
  t.recreate_timeout = 15;
  t.balance_display_timeout = 3;
  t.balance_probe_timeout = 3;
  t.connection_check_timeout = 3;
  t.pause_after_connect = 0;
  t.banner_pause = 0;
  t.reconnect_pause_base = 1;
  t.reconnect_pause_cap = 2;
  t.report_warning_after = 5;
  t.shutdown_thread_budget = 5;
  return t;
}

// An output stream that several threads may write to; the text is read whole.
class SharedText : public std::streambuf {
 public:
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    std::lock_guard lock(mutex_);
    text_.push_back(static_cast<char>(c));
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mutex_);
    text_.append(s, static_cast<size_t>(n));
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

inline size_t count_in(const std::string& s, const std::string& needle) {
  size_t n = 0;
  for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) ++n;
  return n;
}

// The common part of every session's config.txt; tests add or replace keys.
using ConfigSections = std::map<std::string, std::map<std::string, std::string>>;

inline ConfigSections base_config() {
  return {
      {"LOGIN", {{"corretora", "exnova"}, {"email", "trader@example.com"}, {"senha", "sim-secret-pw"}}},
      {"AJUSTES",
       {{"conta", "1"},
        {"auto", "S"},
        {"interface", "classica"},
        {"valor_entrada", "10"},
        {"stop_win", "1000"},
        {"stop_loss", "1000"},
        {"pay_minimo", "70"},
        {"detalhar_operacoes", "S"}}},
      {"ESTRATEGIA",
       {{"estrategia", "1"}, {"timeframe", "60"}, {"tipo", "DIGITAL"}, {"qnt_velas", "30"}, {"max_segundo_entrada", "15"}}},
      {"MARTINGALE", {{"usar_martingale", "N"}, {"niveis_martingale", "0"}, {"fator_martingale", "2.0"}}},
      {"SOROS", {{"usar_soros", "N"}, {"niveis_soros", "1"}, {"usar_protecao", "N"}}},
      {"MASANIELLO", {{"usar_masaniello", "N"}}},
  };
}

inline std::string render_config(const ConfigSections& sections) {
  std::string out;
  for (const auto& [name, keys] : sections) {
    out += "[" + name + "]\n";
    for (const auto& [k, v] : keys) out += k + " = " + v + "\n";
  }
  return out;
}

class SessionTest : public ::testing::Test {
 protected:
  explicit SessionTest(SimMarket::Options options = {}) : market_(std::move(options)) {}

  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(folder_.path());
    if (const char* src = std::getenv("TARVELO_SOURCE_DIR")) {
      // The program's files as an installation has them.
      std::filesystem::copy_file(std::filesystem::path(src) / "version.json", "version.json");
      std::filesystem::copy(std::filesystem::path(src) / "locales", "locales");
    }
    interrupt::set_main_thread();
    interrupt::clear();
  }
  void TearDown() override {
    broker::set_current_facade(nullptr);
    std::filesystem::current_path(previous_);
  }

  void write_config(const ConfigSections& sections) { folder_.write("config.txt", render_config(sections)); }
  std::string read_file(const std::string& name) const {
    std::ifstream f(folder_.path() / name);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  BotEnvironment environment() {
    BotEnvironment env;
    env.facade_factory = market_.facade_factory();
    env.out = &out_stream_;
    env.in = &in_;
    env.credentials_folder = folder_.path();
    env.getenv = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_vars_.find(name);
      if (it == env_vars_.end()) return std::nullopt;
      return it->second;
    };
    env.read_hidden = [this](const std::string& prompt) -> std::optional<std::string> {
      out_stream_ << prompt << "\n";
      std::string line;
      if (!std::getline(in_, line)) return std::nullopt;
      return line;
    };
    BotTimings t = session_test_timings();
    t.cloud_reattach_pause = 1;
    env.timings = t;
    return env;
  }

  // Runs the program with these options; the exit status. A session still
  // running after `limit` real seconds fails the test and is interrupted.
  int run(std::vector<std::string> args = {}, std::optional<BotEnvironment> env = std::nullopt, double limit = 45) {
    args.insert(args.begin(), "tarvelo");
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool overran = false;
    std::thread watchdog([&] {
      std::unique_lock lock(m);
      if (cv.wait_for(lock, std::chrono::duration<double>(limit), [&] { return done; })) return;
      overran = true;
      interrupt::request();
    });
    const int status = run_trading_program(args, env ? std::move(*env) : environment(), ProgramOptions{false});
    {
      std::lock_guard lock(m);
      done = true;
    }
    cv.notify_all();
    watchdog.join();
    interrupt::clear();
    EXPECT_FALSE(overran) << "the session did not end by itself:\n" << plain();
    return status;
  }

  void input(const std::string& text) { in_.str(text), in_.clear(); }

 public:
  std::string out() const { return out_buffer_.text(); }
  // The output without colour codes.
  std::string plain() const {
    const std::string s = out();
    std::string text;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
        size_t j = i + 2;
        while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == ';' || s[j] == '?')) ++j;
        i = j;  // the final letter goes too
        continue;
      }
      text += s[i];
    }
    return text;
  }
  // The value of a final-report line ">> label: value".
  std::string report_value(const std::string& label) const {
    const std::string s = plain();
    const std::string head = ">> " + label + ": ";
    const auto at = s.rfind(head);
    if (at == std::string::npos) return "(no report line " + label + ")";
    const auto from = at + head.size();
    return s.substr(from, s.find('\n', from) - from);
  }
  // Occurrences in the output without colour codes.
  size_t count(const std::string& needle) const {
    const std::string s = plain();
    size_t n = 0;
    for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) ++n;
    return n;
  }

 protected:
  SimMarket market_;
  TempFolder folder_;
  std::filesystem::path previous_;
  SharedText out_buffer_;
  std::ostream out_stream_{&out_buffer_};
  std::istringstream in_;
  std::map<std::string, std::string> env_vars_;
};

}  // namespace tarvelo::testing
