// The bot object's own services: its console and lines, the workers that use
// it and its view for the analysis.
#include "bot/core/bot_core.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <mutex>
#include <string_view>
#include <thread>

#include "foundation/credentials.hpp"
#include "foundation/dashboard.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/symbols.hpp"
#include "records/catalog.hpp"
#include "records/report.hpp"
#include "records/telegram_manager.hpp"
#include "strategies/strategy_context.hpp"
#include "strategies/strategy_manager.hpp"

namespace tarvelo {

// The bot's console as the dialogues see them: answers from a stream (tests,
// scripted input) or from the input descriptor through its one buffer, where
// a wait gives way to an interrupt.
class BotCore::BotConsole final : public Console {
 public:
  // console() sets exactly one answer source. When lines is null, answers come from the stream in;
  // read_hidden may be empty.
  BotConsole(std::istream* in, FdLines* lines, std::ostream& out,
             std::function<std::optional<std::string>(const std::string&)> read_hidden)
      : in_(in), lines_(lines), out_(out), read_hidden_(std::move(read_hidden)) {}

  std::ostream& out() override { return out_; }

  std::optional<std::string> read_line(std::string_view prompt) override {
    out_ << prompt << std::flush;
    // With the descriptor buffer, the line comes back as FdLines gives it. The stream branch below
    // returns none at end of input or on a failed read, and drops a trailing carriage return left
    // by CRLF input.
    if (lines_) return lines_->read_line();
    std::string line;
    if (!std::getline(*in_, line)) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  std::optional<std::string> read_password(std::string_view prompt) override {
    if (read_hidden_) {
      // The interrupt is checked before the hidden read and again after an empty answer, so Ctrl+C
      // during a password prompt raises ConsoleInterrupted instead of passing as end of input.
      if (interrupt::requested()) throw ConsoleInterrupted{};
      auto answer = read_hidden_(std::string(prompt));
      if (!answer && interrupt::requested()) throw ConsoleInterrupted{};
      return answer;
    }
    // Stream input has no echo to turn off, so the password is read as a plain line.
    if (!lines_) return read_line(prompt);
    out_ << prompt << std::flush;
    return lines_->read_hidden_line(out_);
  }

  void discard_pending_input() override {
    // Only the descriptor buffer holds typed-ahead text; with a stream there is nothing to
    // discard.
    if (lines_) lines_->discard_typed_ahead();
  }

 private:
  std::istream* in_;
  FdLines* lines_;
  std::ostream& out_;
  std::function<std::optional<std::string>(const std::string&)> read_hidden_;
};

namespace {

class DashboardView final : public StrategyDashboard {
 public:
  explicit DashboardView(std::shared_ptr<ModernTradingInterface> d) : d_(std::move(d)) {}
  void add_log(std::string_view message) override { d_->add_log(message); }

 private:
  std::shared_ptr<ModernTradingInterface> d_;
};

// The bot as the analysis sees it; lives while the bot does.
class BotView final : public StrategyBot {
 public:
  explicit BotView(BotCore* bot) : bot_(bot) {}
  bool modo_moderno() const override { return bot_->modo_moderno; }
  std::shared_ptr<StrategyDashboard> interface_moderna() const override {
    // Each call builds a new wrapper around the shared dashboard, or returns null when there is no
    // dashboard.
    if (!bot_->interface_moderna) return nullptr;
    return std::make_shared<DashboardView>(bot_->interface_moderna);
  }
  std::shared_ptr<ConfigSource> config_manager() const override { return bot_->config_manager; }

 private:
  BotCore* bot_;
};

}  // namespace

BotCore::BotCore(BotEnvironment env) : env_(std::move(env)) {}

BotCore::~BotCore() {
  // The top layer waited until no worker uses the bot; what is left is the
  // threads' return.
  std::vector<TrackedThread> threads;
  {
    std::lock_guard lock(workers_mutex_);
    // The list is taken under the lock, but the joins happen after it is released. A thread that
    // is still ending takes workers_mutex_ to lower the count, so joining under the lock would
    // deadlock.
    threads.swap(tracked_threads_);
  }
  for (auto& t : threads) t.thread.join();
}

std::ostream& BotCore::out() const { return env_.out ? *env_.out : std::cout; }

std::optional<std::string> BotCore::env_var(const std::string& name) const { return env_.getenv(name); }

std::string BotCore::strategy_display_name(int number) const {
  // The environment's name function takes precedence, then the strategy manager; with neither, the
  // name is empty.
  if (env_.strategy_name) return env_.strategy_name(number);
  if (strategies_manager) return strategies_manager->get_strategy_name(number);
  return {};
}

void BotCore::write_out(std::string_view text) const {
  // Never destroyed: a thread given up on at the end may still print a line
  // while static destructors run.
  static auto* const lock_of_output = new std::mutex();
  std::lock_guard lock(*lock_of_output);
  out() << text << std::flush;
}

void BotCore::print(const std::string& line) {
  // Colours never run past the end of a line.
  const bool coloured = line.find('\x1b') != std::string::npos;
  // A line containing an escape character gets the reset code before its newline, so a colour
  // started in the line stops there.
  write_out(line + (coloured ? std::string(ansi::RESET) : std::string()) + "\n");
}

void BotCore::emit_line(const std::string& line) {
  if (modo_moderno && interface_moderna) {
    interface_moderna->add_log(line);
  } else {
    print(line);
  }
}

void BotCore::report(const std::string& dashboard_text, const std::string& console_text) {
  if (modo_moderno && interface_moderna) {
    interface_moderna->add_log(dashboard_text);
  } else {
    print(console_text);
  }
}

bool BotCore::prompts_allowed() const { return interrupt::is_main_thread(); }

// For example, with own = 10 s and 4 s left of the step's share, the wait is 4. Once the deadline
// has passed it is 0, and when more than own is left it stays 10.
double BotCore::end_wait(EndStep step, double own) const {
  if (!modo_cloud || !session_manager_db) return own;
  const auto until = session_manager_db->end_step_until(step);
  if (!until) return own;
  const double left = std::chrono::duration<double>(*until - std::chrono::steady_clock::now()).count();
  return std::clamp(left, 0.0, own);
}

void BotCore::start_tracked_worker(std::function<void()> fn) {
  // The flag is shared by the thread and its list entry. It is set last, after the count drops, so
  // a thread marked finished has only its return left to do.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::vector<TrackedThread> ended;
  {
    std::lock_guard lock(workers_mutex_);
    // Finished threads are removed from the list under the lock but joined after it is released,
    // at the end of this method.
    for (auto it = tracked_threads_.begin(); it != tracked_threads_.end();) {
      if (it->finished->load()) {
        ended.push_back(std::move(*it));
        it = tracked_threads_.erase(it);
      } else {
        ++it;
      }
    }
    // Counted before the thread exists, so a wait_tracked_workers that starts right after already
    // waits for it.
    ++workers_;
    // Exceptions from fn are swallowed, so the noexcept body never ends the process and the count
    // is always lowered.
    std::thread thread([this, finished, fn = std::move(fn)]() noexcept {
      try {
        fn();
      } catch (...) {
      }
      {
        // The decrement and the notify happen under the lock, which wakes wait_tracked_workers to
        // recheck for zero.
        std::lock_guard l(workers_mutex_);
        --workers_;
        workers_cv_.notify_all();
      }
      finished->store(true);
    });
    tracked_threads_.push_back({std::move(thread), finished});
  }
  // Their work is done: joining only waits for their return.
  for (auto& t : ended) t.thread.join();
}

std::shared_ptr<void> BotCore::worker_token() {
  {
    std::lock_guard lock(workers_mutex_);
    ++workers_;
  }
  // The shared pointer holds null; only its deleter matters. It runs when the last copy of the
  // token goes and lowers the count that the waits watch.
  return std::shared_ptr<void>(nullptr, [this](void*) {
    std::lock_guard lock(workers_mutex_);
    --workers_;
    workers_cv_.notify_all();
  });
}

int BotCore::live_workers() const {
  std::lock_guard lock(workers_mutex_);
  return workers_;
}

bool BotCore::wait_tracked_workers(double seconds) {
  std::unique_lock lock(workers_mutex_);
  // Counts both tracked threads and tokens. Returns false when the time runs out while any of them
  // is still counted.
  return workers_cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return workers_ == 0; });
}

std::shared_ptr<StrategyBot> BotCore::strategy_bot() {
  // Created on first use and reused, so every caller and the analysis context share one view.
  if (!strategy_view_) strategy_view_ = std::make_shared<BotView>(this);
  return strategy_view_;
}

void BotCore::_registrar_bot_instance() { strategy_context().set_bot_instance(strategy_bot()); }

Console& BotCore::console() {
  if (!console_) {
    FdLines* lines = nullptr;
    if (!env_.in) {
      // Standard input reads through the process-wide buffer; any other descriptor gets a buffer
      // owned by this bot.
      if (env_.input_fd == STDIN_FILENO) {
        lines = &standard_input_lines();
      } else {
        own_input_lines_ = std::make_unique<FdLines>(env_.input_fd);
        lines = own_input_lines_.get();
      }
    }
    // Built on first use. A stream in env_.in takes precedence over the descriptor.
    console_ = std::make_unique<BotConsole>(env_.in, lines, out(), env_.read_hidden);
  }
  return *console_;
}

}  // namespace tarvelo
