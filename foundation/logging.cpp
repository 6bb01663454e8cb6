/*
 * Keeps a tree of named loggers, each with an atomic level, a propagate flag and a mutex-guarded
 * list of handlers. A process-wide registry creates loggers by dotted name and links each one to
 * its nearest dotted prefix, with the root at the top. Logger::log checks the level once, builds
 * one Record and walks up the parent chain, handing the record to each logger's handlers. Each
 * handler then filters on its own level before emitting.
 */
#include "foundation/logging.hpp"

#include <cstdio>
#include <map>

namespace tarvelo::log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::DEBUG: return "DEBUG";
    case Level::INFO: return "INFO";
    case Level::WARNING: return "WARNING";
    case Level::ERROR: return "ERROR";
    case Level::CRITICAL: return "CRITICAL";
    // NOTSET breaks out to the shared return, so any value cast to Level that is not named here
    // also yields "NOTSET".
    case Level::NOTSET: break;
  }
  return "NOTSET";
}

std::string format_record(const Record& record) {
  std::string out;
  // The 12 spare bytes cover the two colons plus the longest level name, "CRITICAL" (8 bytes).
  out.reserve(record.logger.size() + record.message.size() + 12);
  out.append(level_name(record.level));
  out.push_back(':');
  out.append(record.logger);
  out.push_back(':');
  out.append(record.message);
  return out;
}

void Handler::handle(const Record& record) noexcept {
  // A handler left at NOTSET (0) passes every record; one set to ERROR (40) drops WARNING (30).
  if (static_cast<int>(record.level) < level_.load()) return;
  emit(record);
}

void StreamHandler::emit(const Record& record) noexcept {
  try {
    std::string line = format_record(record);
    line.push_back('\n');
    // The line is built before locking, so the lock only covers the single fwrite and flush, and
    // lines written through this handler never interleave.
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stream_);
    std::fflush(stream_);
  } catch (...) {
  }
}

void CallbackHandler::emit(const Record& record) noexcept {
  try {
    if (fn_) fn_(record);
  } catch (...) {
  }
}

Level Logger::effective_level() const {
  // A stored 0 means unset, so the walk skips NOTSET loggers; "a.b" unset under "a" at DEBUG
  // yields DEBUG, and an all-unset chain yields WARNING.
  for (const Logger* l = this; l != nullptr; l = l->parent_) {
    int v = l->level_.load();
    if (v != 0) return static_cast<Level>(v);
  }
  return Level::WARNING;
}

bool Logger::is_enabled_for(Level level) const {
  return static_cast<int>(level) >= static_cast<int>(effective_level());
}

void Logger::add_handler(std::shared_ptr<Handler> handler) {
  std::lock_guard lock(mutex_);
  handlers_.push_back(std::move(handler));
}

void Logger::remove_handler(const std::shared_ptr<Handler>& handler) {
  std::lock_guard lock(mutex_);
  std::erase(handlers_, handler);
}

void Logger::clear_handlers() {
  std::lock_guard lock(mutex_);
  handlers_.clear();
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
  std::lock_guard lock(mutex_);
  // A copy is returned so that log() runs handlers without holding this mutex, and a handler may
  // add or remove handlers while it runs.
  return handlers_;
}

void Logger::log(Level level, std::string_view message) {
  // Only this logger's effective level filters; ancestors' own levels are not rechecked on the way
  // up, only each handler's level is.
  if (!is_enabled_for(level)) return;
  Record record{name_, level, std::string(message)};
  for (Logger* l = this; l != nullptr; l = l->parent_) {
    for (const auto& h : l->handlers()) h->handle(record);
    // Propagation is tested after this logger's handlers have run, so a logger with propagation
    // off still handles the record and only stops the climb.
    if (!l->propagate()) break;
  }
}

namespace {

struct Registry {
  std::mutex mutex;
  Logger root{"root", nullptr};
  // std::map nodes never move, so Logger references stay valid.
  std::map<std::string, Logger, std::less<>> loggers;
  bool configured = false;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers outlive static destructors
  return *r;
}

Logger& get_locked(Registry& r, std::string_view name) {
  // The root is never stored in the map, so the map holds only named loggers.
  if (name.empty() || name == "root") return r.root;
  if (auto it = r.loggers.find(name); it != r.loggers.end()) return it->second;
  Logger* parent = &r.root;
  auto dot = name.rfind('.');
  // Every prefix is created first, recursively and under the lock already held, so "a.b.c" also
  // creates "a.b" and "a".
  if (dot != std::string_view::npos) parent = &get_locked(r, name.substr(0, dot));
  auto [it, inserted] = r.loggers.try_emplace(std::string(name), std::string(name), parent);
  return it->second;
}

}  // namespace

Logger& get_logger(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return get_locked(r, name);
}

Logger& root() { return get_logger(""); }

void basic_config(Level level) {
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    // The flag is claimed under the registry lock, so only the first caller goes on to attach the
    // stderr handler, even under a race.
    if (r.configured) return;
    r.configured = true;
  }
  r.root.set_level(level);
  r.root.add_handler(std::make_shared<StreamHandler>(stderr));
}

void reset_for_tests() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.configured = false;
  r.root.clear_handlers();
  r.root.set_level(Level::NOTSET);
  r.root.set_propagate(true);
  for (auto& [name, logger] : r.loggers) {
    logger.clear_handlers();
    logger.set_level(Level::NOTSET);
    logger.set_propagate(true);
  }
}

}  // namespace tarvelo::log
