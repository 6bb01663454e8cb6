#pragma once
// One thread that owns a cloud store's database connection: what the trading
// loop writes there waits in order and is retried, with bounded pauses, while
// the database does not answer, so the loop never waits on the database
// beyond a small bound. Callers that read from the same connection lock
// `db()` (the connection is not thread-safe).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bot/core/cloud_ports.hpp"

namespace tarvelo {

class DbWaitCut;

// The one deadline of a cloud run's end, shared by its stores and the bot:
// every wait of the end (the report's read-back, the Telegram overview, the
// logouts, the threads, the drains, the session's close, the orphan rows'
// close and the connections' close) ends by it. It starts when the end
// begins; a Ctrl+C during the end brings it forward to a moment after that
// interrupt and ends every step before the close at once.
class CloudEndDeadline {
 public:
  using Steady = std::chrono::steady_clock;
  CloudEndDeadline(double seconds, double after_interrupt);

  // The end begins now; a later call changes nothing.
  void begin();
  bool begun() const;
  // The instant `step` ends by (the whole end: `EndStep::close`). A store
  // that ends without the end having begun starts it here.
  Steady::time_point until(EndStep step = EndStep::close);
  // Who says, once per end, that the end waits on the database.
  void set_wait_notice(std::function<void(double seconds_left)> notice);
  // A drain of the end has waited a while: the line, once.
  void note_long_wait();

 private:
  void start_locked(Steady::time_point now);
  mutable std::mutex m_;
  double seconds_;
  double after_interrupt_;
  std::optional<Steady::time_point> start_;
  std::optional<Steady::time_point> until_;
  std::optional<Steady::time_point> cut_at_;  // the Ctrl+C that shortened it
  unsigned long interrupts_ = 0;
  std::function<void(double)> notice_;
  bool said_ = false;
};

class CloudRowWriter {
 public:
  using Steady = std::chrono::steady_clock;
  // A write: a value when done (an insert's row id; anything for others),
  // none to try again. `attempt` counts from 0 (an insert whose answer may
  // have been lost looks for its row first); `row` is the id of the row it
  // applies to. It owns what it uses.
  using Write = std::function<std::optional<long long>(int attempt, long long row)>;
  // Whether the database answered the write that just failed, on a
  // connection that still stands (a refusal); run under `db()`.
  using Probe = std::function<bool()>;
  using Sink = std::function<void(const std::string& line)>;

  CloudRowWriter(Probe reachable, Sink print);
  // Stops the thread as `stop` does, without waiting for what is queued.
  ~CloudRowWriter();
  CloudRowWriter(const CloudRowWriter&) = delete;
  CloudRowWriter& operator=(const CloudRowWriter&) = delete;

  // Queues an insert, after every earlier write: its row id resolves `handle`.
  void insert(long long handle, std::string what, Write write);
  // Queues a write of row `row` (an id or a handle; 0 for none), after every
  // earlier one; a write of a row whose insert was given up is dropped.
  // `what` names it in a line.
  void post(std::string what, Write write, long long row = 0);
  // Queues a write unless one of the same `key` still waits (a heartbeat).
  void post_once(const std::string& key, std::string what, Write write);

  // A row handle: a negative number that stands for the id its insert gets.
  long long new_handle();
  // Waits at most `seconds` until the handle's insert ran (or was given up);
  // a stop on the main thread ends it at once (false, the stop left pending).
  bool wait_inserted(long long handle, double seconds) const;
  // Whether the handle's insert wrote its row.
  bool inserted(long long handle) const;
  // Whether the database refused the handle's insert when it last tried it
  // (it answered, with an error); a write it did not answer is not refused.
  bool refused(long long handle) const;

  // Waits until every queued write ran, at most until `step` of the end is
  // over; a Ctrl+C brings that forward (and stays pending for its caller).
  // True when nothing is left.
  bool drain(CloudEndDeadline& end, EndStep step = EndStep::close) const;
  // Ends the thread: waits for what is queued until `end` (none: not at
  // all), gives up what is left, calls `given_up` and then cuts a database
  // wait still held, so that the thread ends at once and is joined. A thread
  // that still does not end (held outside a database wait) is parked at its
  // next one and left: it owns what it uses. Answers the writes not made.
  std::vector<std::string> stop(CloudEndDeadline* end, const std::function<void()>& given_up = {});
  // Whether the thread ended and was joined (its connection is free).
  bool joined() const { return joined_; }
  // After `stop`: whether what it gave up was held by a database that did
  // not answer (a call still waiting, or a connection it could not open),
  // rather than by the end's deadline alone.
  bool unanswered() const { return unanswered_; }

  // The connection's lock: the writer's thread holds it while it writes.
  std::mutex& db() { return state_->db; }

 private:
  struct Job {
    long long handle = 0;  // an insert's
    long long row = 0;     // the row written
    std::string key;
    std::string what;
    Write write;
  };
  struct State {
    std::mutex db;
    mutable std::mutex m;
    mutable std::condition_variable changed;
    std::deque<Job> jobs;
    bool running = false;  // the front job is being written
    bool in_call = false;             // a database call of the front job runs
    Steady::time_point call_since{};  // when it began
    bool unreachable = false;  // the last try failed and the database did not answer
    bool stopping = false;  // no more pauses: give up what is left
    bool exited = false;
    std::map<long long, long long> ids;  // handle -> row id
    std::set<long long> lost;            // handles whose insert was given up
    std::set<long long> refused;         // handles whose insert the database refused last
    std::optional<std::string> unwritten;  // the job the stop found running, until it is written
    long long next_handle = -1;
    std::shared_ptr<DbWaitCut> cut;
    Probe reachable;
    Sink print;
  };
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::thread thread_;
  bool joined_ = false;
  bool unanswered_ = false;
};

}  // namespace tarvelo
