#pragma once
// Hierarchical named loggers: "a.b.c" is a child of "a.b" and "a"; a record
// goes to the handlers of its logger and of every ancestor until one has
// propagation switched off. The root logger is named "root" (get_logger("")).
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace tarvelo::log {

enum class Level : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

std::string_view level_name(Level level);

struct Record {
  std::string logger;
  Level level;
  std::string message;
};

// Handlers must be cheap and never throw: they run on whichever thread logs.
class Handler {
 public:
  virtual ~Handler() = default;
  void set_level(Level level) { level_.store(static_cast<int>(level)); }
  Level level() const { return static_cast<Level>(level_.load()); }
  void handle(const Record& record) noexcept;

 protected:
  virtual void emit(const Record& record) noexcept = 0;

 private:
  std::atomic<int> level_{0};
};

// Discards every record (stops nothing from propagating further up).
class NullHandler final : public Handler {
 protected:
  void emit(const Record&) noexcept override {}
};

// Writes "LEVEL:logger:text" lines to a stream (stderr for the process output).
class StreamHandler final : public Handler {
 public:
  explicit StreamHandler(std::FILE* stream = stderr) : stream_(stream) {}

 protected:
  void emit(const Record& record) noexcept override;

 private:
  std::FILE* stream_;
  std::mutex mutex_;
};

// Calls a function for every record (dashboard forwarding, connection watchers, tests).
class CallbackHandler final : public Handler {
 public:
  explicit CallbackHandler(std::function<void(const Record&)> fn) : fn_(std::move(fn)) {}

 protected:
  void emit(const Record& record) noexcept override;

 private:
  std::function<void(const Record&)> fn_;
};

std::string format_record(const Record& record);

class Logger {
 public:
  Logger(std::string name, Logger* parent) : name_(std::move(name)), parent_(parent) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return name_; }
  Logger* parent() const { return parent_; }

  void set_level(Level level) { level_.store(static_cast<int>(level)); }
  Level level() const { return static_cast<Level>(level_.load()); }
  // The first level set on this logger or an ancestor; the root defaults to WARNING.
  Level effective_level() const;
  bool is_enabled_for(Level level) const;

  void set_propagate(bool on) { propagate_.store(on); }
  bool propagate() const { return propagate_.load(); }

  void add_handler(std::shared_ptr<Handler> handler);
  void remove_handler(const std::shared_ptr<Handler>& handler);
  void clear_handlers();
  std::vector<std::shared_ptr<Handler>> handlers() const;

  void log(Level level, std::string_view message);
  void debug(std::string_view m) { log(Level::DEBUG, m); }
  void info(std::string_view m) { log(Level::INFO, m); }
  void warning(std::string_view m) { log(Level::WARNING, m); }
  void error(std::string_view m) { log(Level::ERROR, m); }
  void critical(std::string_view m) { log(Level::CRITICAL, m); }

  // Formats only when the level is enabled.
  template <typename... Args>
  void logf(Level level, fmt::format_string<Args...> f, Args&&... args) {
    if (is_enabled_for(level)) log(level, fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  std::string name_;
  Logger* parent_;
  std::atomic<int> level_{0};
  std::atomic<bool> propagate_{true};
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Handler>> handlers_;
};

// The logger of that dotted name, created on first use; "" and "root" give the root.
Logger& get_logger(std::string_view name);
Logger& root();

// Sets up the process output once: records of `level` and above from any logger
// go to stderr as "LEVEL:logger:text". Later calls change nothing.
void basic_config(Level level = Level::INFO);

// Test seam: drops every logger's handlers and levels back to the start state.
void reset_for_tests();

}  // namespace tarvelo::log
