/*
 * Every BrokerFacade call in FakeFacade answers from state that test methods set. One mutex, m_,
 * guards the scripts and records, and one condition variable, cv_, serves both the connect gate
 * and the balance gate. Counters are atomics, so tests read them without locking.
 * FakeFacadeFactory takes the place of the bot's facade factory: it builds one FakeFacade per
 * call, lets prepare script it and keeps each fake with its profile name. RecordingClock,
 * TempFolder and fast_timings give the bot tests a time source, a working folder and short bounds.
 */
#pragma once
// A scriptable broker facade for the bot's unit tests. Thread-safe: the bot
// calls it from bounded workers. Connect answers come from a queue (success
// once it is empty); a successful connect marks the connection state open,
// as the real client library does.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "broker_client/broker_facade.hpp"
#include "broker_client/global_value.hpp"
#include "broker_client/profiles/broker_profile.hpp"

namespace tarvelo::testing {

class FakeFacade : public broker::BrokerFacade {
 public:
  FakeFacade() = default;
  // The factory passes the bot's credentials here; the default constructor leaves the three const
  // fields empty.
  FakeFacade(std::string email, std::string password, std::string account_type)
      : email(std::move(email)), password(std::move(password)), account_type(std::move(account_type)) {}

  // --- script -------------------------------------------------------------
  void push_connect(bool ok, std::string reason = {}) {
    // Each connect() consumes one scripted result, in push order.
    std::lock_guard lock(m_);
    connect_script_.emplace_back(ok, std::move(reason));
  }
  // connect() waits until release() (or the gate's bound of 5 s).
  void block_connect() {
    // Stays blocked until release() or abandon_connect().
    std::lock_guard lock(m_);
    blocked_ = true;
  }
  void block_balance() {
    // get_balance waits until release().
    std::lock_guard lock(m_);
    balance_blocked_ = true;
  }
  void release() {
    // Clears both gates and wakes every waiter on the shared condition variable.
    std::lock_guard lock(m_);
    blocked_ = false;
    balance_blocked_ = false;
    cv_.notify_all();
  }
  void set_balance(std::optional<double> b) {
    std::lock_guard lock(m_);
    // Also clears any scripted error, so reads after fail_balance return a value again.
    balance_ = b;
    balance_error_.clear();
  }
  void fail_balance(std::string error) {
    std::lock_guard lock(m_);
    // Every later get_balance throws std::runtime_error with this text until set_balance is
    // called.
    balance_error_ = std::move(error);
  }
  void set_check_connect(bool v) { check_connect_value_.store(v); }
  void set_currency(std::optional<std::string> c) {
    std::lock_guard lock(m_);
    // nullopt makes get_currency report no currency.
    currency_ = std::move(c);
  }

  // --- observations --------------------------------------------------------
  int connects() const { return connects_.load(); }
  int balance_reads() const { return balance_reads_.load(); }
  int logouts() const { return logouts_.load(); }
  // Modes in the order change_balance accepted them.
  std::vector<std::string> balances_selected() const {
    std::lock_guard lock(m_);
    return balances_selected_;
  }
  std::optional<std::string> active_account_type() const {
    std::lock_guard lock(m_);
    return active_account_type_;
  }

  // --- BrokerFacade ----------------------------------------------------------
  broker::ConnectResult connect() override {
    // Counted before the wait, so a test can see that a connect has started while it is still
    // blocked.
    ++connects_;
    std::unique_lock lock(m_);
    // After 5 seconds the wait gives up and the connect goes on as if released.
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return !blocked_; });
    // With the script empty, a connect succeeds with an empty reason.
    broker::ConnectResult r{true, ""};
    if (!connect_script_.empty()) {
      r = connect_script_.front();
      connect_script_.pop_front();
    }
    // Only a successful connect marks the connection open; a scripted failure leaves the state as
    // it was.
    if (r.first) broker::global_value().check_websocket_if_connect.set(1);
    return r;
  }
  void set_active_account_type(const std::string& type) override {
    std::lock_guard lock(m_);
    active_account_type_ = type;
  }
  bool check_connect() override { return check_connect_value_.load(); }
  void change_balance(const std::string& mode) override {
    // An unknown mode throws before anything is recorded, so balances_selected only ever holds the
    // three accepted modes.
    if (mode != "REAL" && mode != "PRACTICE" && mode != "TOURNAMENT") {
      throw std::invalid_argument("unknown balance mode");
    }
    std::lock_guard lock(m_);
    balances_selected_.push_back(mode);
  }
  std::optional<long long> get_balance_id() override { return 1; }
  std::optional<double> get_balance() override {
    // Counted before the gate, like connects.
    ++balance_reads_;
    std::unique_lock lock(m_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return !balance_blocked_; });
    // The error is checked after the gate, so a blocked read that is set to fail throws once
    // released.
    if (!balance_error_.empty()) throw std::runtime_error(balance_error_);
    return balance_;
  }
  std::optional<std::string> get_currency() override {
    std::lock_guard lock(m_);
    return currency_;
  }
  // A fixed server time, equal to RecordingClock's default start.
  double get_server_timestamp() override { return 1'700'000'000.0; }
  broker::OpenTimeTable get_all_open_time() override { return {}; }
  std::optional<std::vector<broker::UnderlyingRecord>> get_digital_underlying_list_data() override {
    return std::nullopt;
  }
  // A payout of 0 for every asset.
  double get_digital_payout(const std::string&, double) override { return 0; }
  std::map<std::string, broker::ProfitPair> get_all_profit() override { return {}; }
  void update_ACTIVES_OPCODE() override {}
  std::optional<Candles> get_candles(const std::string&, int, int, double) override { return std::nullopt; }
  void logout() override { ++logouts_; }
  // An abandoned connect ends at once (a blocked one is released).
  void abandon_connect() override {
    // Counted before release(), so a test that sees the released connect also sees the count.
    ++abandoned_;
    release();
  }
  int abandoned_connects() const { return abandoned_.load(); }
  // Orders and results answer with default-constructed values.
  broker::OrderAnswer buy(double, const std::string&, const std::string&, int) override { return {}; }
  broker::OrderAnswer buy_digital_spot_v2(const std::string&, double, const std::string&, int) override { return {}; }
  broker::ResultAnswer check_win_v4(long long) override { return {}; }
  broker::ResultAnswer check_win_digital_v2(long long) override { return {}; }
  std::map<std::string, nlohmann::json> get_async_order(long long) override { return {}; }
  // Orders whose answer was lost: unknown unless a test scripts an answer.
  broker::OrderLookup find_order(const broker::OrderTicket& ticket) override {
    // Without on_find_order, every lookup returns a default OrderLookup.
    return on_find_order ? on_find_order(ticket) : broker::OrderLookup{};
  }
  broker::OrderSettlement order_result(const broker::ResultQuery& q) override {
    {
      std::lock_guard lock(m_);
      // Every query is recorded before the script runs, including when no script is set.
      result_queries_.push_back(q);
    }
    // Without on_order_result, every query returns a default OrderSettlement.
    return on_order_result ? on_order_result(q.kind, q.id) : broker::OrderSettlement{};
  }
  std::vector<broker::ResultQuery> result_queries() const {
    std::lock_guard lock(m_);
    return result_queries_;
  }
  std::vector<broker::LateOrder> take_late_orders() override {
    std::lock_guard lock(m_);
    // The exchange empties the list, so each late order is handed out only once.
    return std::exchange(late_orders, {});
  }
  std::vector<broker::LateOrder> late_orders;  // guarded by m_ once the bot runs
  // Set by a test before the bot runs.
  std::function<broker::OrderLookup(const broker::OrderTicket&)> on_find_order;
  std::function<broker::OrderSettlement(broker::OrderKind, long long)> on_order_result;

  const std::string email;
  const std::string password;
  const std::string account_type;

 private:
  // mutable so the const observers can lock it.
  mutable std::mutex m_;
  // Shared by both gates; release() notifies all waiters, connect and balance alike.
  std::condition_variable cv_;
  std::deque<broker::ConnectResult> connect_script_;
  std::vector<broker::ResultQuery> result_queries_;
  bool blocked_ = false;
  bool balance_blocked_ = false;
  // The balance is 1000.0 until a test changes it.
  std::optional<double> balance_ = 1000.0;
  std::string balance_error_;
  std::optional<std::string> currency_ = std::string("USD");
  std::optional<std::string> active_account_type_;
  std::vector<std::string> balances_selected_;
  // check_connect reports a live connection unless a test sets it false.
  std::atomic<bool> check_connect_value_{true};
  std::atomic<int> connects_{0};
  std::atomic<int> balance_reads_{0};
  std::atomic<int> logouts_{0};
  std::atomic<int> abandoned_{0};
};

// Builds fakes for the bot and keeps every one it built, in order.
class FakeFacadeFactory {
 public:
  // Called on each new fake before the bot sees it.
  std::function<void(FakeFacade&)> prepare;

  // prepare runs before the fake is recorded or returned. The profile name is appended alongside
  // the fake, so the same index in built() and profiles() refers to the same call.
  std::shared_ptr<broker::BrokerFacade> operator()(const broker::BrokerProfile& profile, const std::string& email,
                                                   const std::string& password, const std::string& account_type) {
    auto f = std::make_shared<FakeFacade>(email, password, account_type);
    if (prepare) prepare(*f);
    std::lock_guard lock(m_);
    built_.push_back(f);
    profiles_.push_back(profile.canonical_name());
    return f;
  }
  // A copy, so tests can read it while the bot is still building fakes.
  std::vector<std::shared_ptr<FakeFacade>> built() const {
    std::lock_guard lock(m_);
    return built_;
  }
  std::vector<std::string> profiles() const {
    std::lock_guard lock(m_);
    return profiles_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::shared_ptr<FakeFacade>> built_;
  std::vector<std::string> profiles_;
};

}  // namespace tarvelo::testing

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "bot/run/tarvelo_bot.hpp"
#include "foundation/clock.hpp"

namespace tarvelo::testing {

// A clock whose sleeps return at once, advance time and are recorded.
class RecordingClock final : public Clock {
 public:
  // The default start equals FakeFacade's server timestamp.
  explicit RecordingClock(double start = 1'700'000'000.0) : now_(start) {}
  double now() const override {
    std::lock_guard lock(m_);
    return now_;
  }
  // Monotonic time is the same value as now().
  double monotonic() const override { return now(); }
  // Each sleep returns at once, but its length is recorded and added to now.
  void sleep_for(double seconds) override {
    std::lock_guard lock(m_);
    sleeps_.push_back(seconds);
    now_ += seconds;
  }
  // Moves time without adding to sleeps().
  void advance(double seconds) {
    std::lock_guard lock(m_);
    now_ += seconds;
  }
  std::vector<double> sleeps() const {
    std::lock_guard lock(m_);
    return sleeps_;
  }

 private:
  mutable std::mutex m_;
  double now_;
  std::vector<double> sleeps_;
};

// A private folder with a configuration file; removed at the end.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp replaces the trailing XXXXXX in the buffer in place and creates the directory; the
    // edited buffer becomes the path.
    std::string templ = (std::filesystem::temp_directory_path() / "tarvelo_bot_XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempFolder() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string write(const std::string& name, const std::string& text) const {
    // The binary mode writes the text byte for byte; an existing file of that name is replaced.
    std::ofstream(path_ / name, std::ios::binary) << text;
    return (path_ / name).string();
  }

 private:
  std::filesystem::path path_;
};

// Bot timings for tests: no pauses, short bounds.
inline BotTimings fast_timings() {
  // Short connect and recreate bounds and zero banner pause keep bot tests quick; shutdown gets a
  // budget of 1.
  BotTimings t;
  t.connect_timeout = 2;
  t.recreate_timeout = 3;
  t.balance_display_timeout = 0.5;
  t.balance_probe_timeout = 0.5;
  t.connection_check_timeout = 0.5;
  t.banner_pause = 0;
  t.report_warning_after = 1;
  t.shutdown_thread_budget = 1;
  return t;
}

}  // namespace tarvelo::testing
