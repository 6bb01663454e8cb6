#pragma once
// One thread that owns a cloud store's database connection: what the trading
// loop writes there waits in order and is retried, with bounded pauses, while
// the database does not answer, so the loop never waits on the database
// beyond a small bound. Callers that read from the same connection lock
// `db()` (the connection is not thread-safe).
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

namespace tarvelo {

class CloudRowWriter {
 public:
  // A write: a value when done (an insert's row id; anything for others),
  // none to try again. `attempt` counts from 0 (an insert whose answer may
  // have been lost looks for its row first); `row` is the id of the row it
  // applies to. It owns what it uses.
  using Write = std::function<std::optional<long long>(int attempt, long long row)>;
  // Whether the database answers now (run under `db()`).
  using Probe = std::function<bool()>;
  using Sink = std::function<void(const std::string& line)>;

  CloudRowWriter(Probe reachable, Sink print);
  // Stops the thread as `stop` does.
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
  // Waits at most `seconds` until the handle's insert ran (or was given up).
  bool wait_inserted(long long handle, double seconds) const;
  // Whether the handle's insert wrote its row.
  bool inserted(long long handle) const;

  // Waits until every queued write ran, at most until the shared end
  // deadline (set at the first call, `seconds` from then); on the main
  // thread a Ctrl+C ends the wait (left pending for its caller). True when
  // nothing is left.
  bool drain(double seconds);
  // Drains (bounded), then ends the thread: a write still waiting is said in
  // a line and dropped; a thread held in a database call is left to end by
  // itself (it owns what it uses).
  void stop(double seconds);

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
    bool stopping = false;  // no more pauses: give up what is left
    bool exited = false;
    std::map<long long, long long> ids;  // handle -> row id
    std::set<long long> lost;            // handles whose insert was given up
    long long next_handle = -1;
    std::optional<std::chrono::steady_clock::time_point> end_deadline;
    Probe reachable;
    Sink print;
  };
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace tarvelo
