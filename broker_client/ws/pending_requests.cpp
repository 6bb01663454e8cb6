/*
 * Tracks, for each connection, which request ids still await a reply, and lets the sending thread
 * wait for them on a per-thread waiter whose event counter rises on every wake-up. A process-wide
 * registry lists every live table, used to look up ids and to find the newest connection, and the
 * waiters that listen for unmatched frames. Each thread keeps its outstanding requests in
 * thread-local state. wait_for_replies checks the caller's condition, sleeps until the counter
 * changes or a quarter second passes, then releases the thread's requests and records how the last
 * one ended.
 */
#include "broker_client/ws/pending_requests.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <stdexcept>
#include <vector>

#include "broker_client/question_deadline.hpp"
#include "foundation/clock.hpp"
#include "foundation/interrupt.hpp"

namespace tarvelo::broker {

// One per thread: the wake-ups of that thread's waits.
class ReplyWaiter {
 public:
  // The count rises under the lock before the notify, so a waiter that read the old count cannot
  // miss this event.
  void signal() {
    {
      std::lock_guard lock(mutex_);
      ++events_;
    }
    cv_.notify_one();
  }
  uint64_t events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Returns as soon as the count differs from `seen`, including a change made before the call, or
  // at the deadline.
  void wait_change(uint64_t seen, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, deadline, [&] { return events_ != seen; });
  }

  // Written by Listening and read by notify_waiting_threads, both while holding the registry
  // mutex.
  bool has_requests = false;  // the waiting thread's own; guarded by the listener registry

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t events_ = 0;
};

namespace {

// tables holds raw pointers that the PendingRequests constructor adds and the destructor removes;
// listeners holds a waiter only while its thread is inside wait_for_replies.
struct Registry {
  std::mutex mutex;
  std::vector<PendingRequests*> tables;
  uint64_t next_serial = 0;
  std::vector<std::shared_ptr<ReplyWaiter>> listeners;
};

Registry& registry() {
  // Never deleted, so the registry stays usable from destructors that run during process exit.
  static auto* r = new Registry();  // lives for the whole process
  return *r;
}

struct ThreadRequest {
  std::shared_ptr<PendingRequests> table;
  std::string id;
};

struct ThreadState {
  std::shared_ptr<ReplyWaiter> waiter = std::make_shared<ReplyWaiter>();
  std::vector<ThreadRequest> requests;
  RequestOutcome last = RequestOutcome::timed_out;
  bool interruptible = false;
};

ThreadState& thread_state() {
  // Each thread has its own waiter and request list. The waiter is a shared_ptr because table
  // entries and the registry hold it as well.
  thread_local ThreadState state;
  return state;
}

// A thread that only sends and never waits keeps few requests noted.
constexpr size_t kMaxThreadRequests = 256;

}  // namespace

PendingRequests::PendingRequests() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // The serial is assigned and the table registered under the registry lock, so serials rise in
  // construction order.
  serial_ = r.next_serial++;
  r.tables.push_back(this);
}

PendingRequests::~PendingRequests() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase(r.tables, this);
}

bool PendingRequests::add(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (ended_) throw std::runtime_error("socket is already closed.");
  // A duplicate id is refused, including one whose entry was released but still awaits a late
  // reply.
  if (entries_.count(id)) return false;
  // At the cap one entry is evicted before the insert, so the table never exceeds kMaxEntries.
  if (entries_.size() >= kMaxEntries) evict_locked();
  Entry e;
  // Binds the entry to the calling thread's waiter, which arrived and write_failed signal.
  e.waiter = thread_state().waiter;
  e.order = next_order_++;
  entries_.emplace(id, std::move(e));
  return true;
}

void PendingRequests::evict_locked() {
  auto oldest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    bool released = !it->second.waiter;
    if (oldest == entries_.end()) {
      oldest = it;
      continue;
    }
    bool oldest_released = !oldest->second.waiter;
    // Released entries (null waiter) win over waiting ones, then the lowest order wins. Example:
    // with a waiting entry of order 1 and released entries of orders 5 and 3, the entry of order 3
    // is evicted. A waiting entry is evicted only when none is released.
    if ((released && !oldest_released) || (released == oldest_released && it->second.order < oldest->second.order))
      oldest = it;
  }
  if (oldest != entries_.end()) entries_.erase(oldest);
}

void PendingRequests::forget(const std::string& id) {
  std::lock_guard lock(mutex_);
  entries_.erase(id);
}

bool PendingRequests::arrived(const std::string& id) {
  std::shared_ptr<ReplyWaiter> waiter;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    // Marked seen even for a released entry, which is then erased just below.
    it->second.seen = true;
    waiter = it->second.waiter;
    // Given up or done: this was its late reply, and the id is free again.
    if (!waiter) entries_.erase(it);
  }
  // Signals outside the table lock; the waiter's own mutex is taken in signal.
  if (!waiter) return false;
  waiter->signal();
  return true;
}

void PendingRequests::write_failed(const std::string& id) {
  std::shared_ptr<ReplyWaiter> waiter;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    // A failed entry with a live waiter stays, so gave_out and finish_requests can see the
    // failure.
    it->second.failed = true;
    waiter = it->second.waiter;
    if (!waiter) entries_.erase(it);
  }
  if (waiter) waiter->signal();
}

void PendingRequests::end() {
  std::vector<std::shared_ptr<ReplyWaiter>> waiters;
  {
    std::lock_guard lock(mutex_);
    // A second call returns at once. The first collects the waiters before clearing the map, so
    // they can be signalled after the lock is dropped.
    if (ended_) return;
    ended_ = true;
    for (auto& [id, e] : entries_)
      if (e.waiter) waiters.push_back(e.waiter);
    entries_.clear();
  }
  // Sorting and removing duplicates signals a thread with several requests on this connection only
  // once.
  std::sort(waiters.begin(), waiters.end());
  waiters.erase(std::unique(waiters.begin(), waiters.end()), waiters.end());
  for (auto& w : waiters) w->signal();
}

bool PendingRequests::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

bool PendingRequests::waits(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return entries_.count(id) != 0;
}

size_t PendingRequests::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void PendingRequests::release(const std::string& id, bool satisfied) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  // A failed request, or a satisfied one whose reply came, is erased at once. Otherwise the entry
  // stays with a null waiter, for example after a timeout with no reply seen, and arrived() erases
  // it when the late reply comes.
  if (it->second.failed || (satisfied && it->second.seen)) {
    entries_.erase(it);
    return;
  }
  // Its reply (or the rest of it) may still come: the id stays taken until then.
  it->second.waiter.reset();
}

bool PendingRequests::seen(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  return it != entries_.end() && it->second.seen;
}

bool PendingRequests::failed(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  return it != entries_.end() && it->second.failed;
}

bool request_id_waits(std::string_view id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  const std::string key(id);
  // Each table's lock is taken while the registry lock is held; drop_superseded takes them in the
  // same order.
  for (const PendingRequests* t : r.tables)
    if (t->waits(key)) return true;
  return false;
}

void note_thread_request(const std::shared_ptr<PendingRequests>& table, const std::string& id) {
  auto& state = thread_state();
  // Requests noted on any other table are released unsatisfied and dropped, so afterwards the list
  // holds requests of this table only.
  std::erase_if(state.requests, [&](const ThreadRequest& r) {
    if (r.table == table) return false;
    r.table->release(r.id, false);
    return true;
  });
  // At 256 entries the oldest noted request is released unsatisfied and removed, so a thread that
  // only sends keeps a bounded list.
  if (state.requests.size() >= kMaxThreadRequests) {
    state.requests.front().table->release(state.requests.front().id, false);
    state.requests.erase(state.requests.begin());
  }
  state.requests.push_back({table, id});
}

void drop_thread_request(const std::shared_ptr<PendingRequests>& table, const std::string& id) {
  auto& reqs = thread_state().requests;
  // Searches from the newest entry, since the request taken back is normally the last one noted.
  // forget runs even when nothing matched.
  for (auto it = reqs.rbegin(); it != reqs.rend(); ++it) {
    if (it->table == table && it->id == id) {
      // std::next(it).base() is the forward iterator to the same element that the reverse iterator
      // `it` points to.
      reqs.erase(std::next(it).base());
      break;
    }
  }
  table->forget(id);
}

namespace {

// Registers the thread's waiter for the wake-ups of unmatched frames while it waits.
class Listening {
 public:
  Listening(ThreadState& state, bool own_requests) : state_(state) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // has_requests is true only for a wait that owns requests and has some noted;
    // notify_waiting_threads(true) skips such waiters.
    state_.waiter->has_requests = own_requests && !state_.requests.empty();
    r.listeners.push_back(state_.waiter);
  }
  ~Listening() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = std::find(r.listeners.begin(), r.listeners.end(), state_.waiter);
    if (it != r.listeners.end()) {
      *it = std::move(r.listeners.back());
      r.listeners.pop_back();
    }
  }
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;

 private:
  ThreadState& state_;
};

// A request whose connection ended while a newer connection is open was sent
// before a reconnect and never waited for: it says nothing about the next wait,
// which would otherwise give out at once on the old connection's end.
void drop_superseded(ThreadState& state) {
  if (state.requests.empty()) return;
  std::vector<ThreadRequest> stale;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    uint64_t newest_open = 0;
    bool any_open = false;
    for (const PendingRequests* t : r.tables) {
      if (t->ended()) continue;
      any_open = true;
      // newest_open is the highest serial among the tables that have not ended.
      newest_open = std::max(newest_open, t->serial());
    }
    if (!any_open) return;
    std::erase_if(state.requests, [&](ThreadRequest& req) {
      // A request is dropped when its table ended and an open table with a higher serial exists.
      // Example: open tables 2 and 4 give newest_open = 4, so an ended table 3 is dropped and an
      // ended table 5 is kept.
      if (!req.table->ended() || req.table->serial() > newest_open) return false;
      stale.push_back(std::move(req));
      return true;
    });
  }
  // Released after the registry lock is dropped; release takes only the table's own lock.
  for (auto& req : stale) req.table->release(req.id, false);
}

// The connection of the thread's last request ended, or that request failed.
bool gave_out(const ThreadState& state) {
  if (state.requests.empty()) return false;
  const auto& last = state.requests.back();
  // Only the last noted request is checked.
  return last.table->ended() || last.table->failed(last.id);
}

void finish_requests(ThreadState& state, bool satisfied) {
  if (state.requests.empty()) return;
  const auto& last = state.requests.back();
  // Precedence: a reply that came counts as replied even if the connection ended later, and a
  // write failure counts before the connection's end.
  if (last.table->seen(last.id)) state.last = RequestOutcome::replied;
  else if (last.table->failed(last.id)) state.last = RequestOutcome::write_failed;
  else if (last.table->ended()) state.last = RequestOutcome::connection_ended;
  else state.last = RequestOutcome::timed_out;
  // Every noted request is released with the same satisfied flag, then the thread forgets all of
  // them.
  for (auto& r : state.requests) r.table->release(r.id, satisfied);
  state.requests.clear();
}

}  // namespace

bool wait_for_replies(double bound, const std::function<bool()>& filled, bool own_requests) {
  auto& state = thread_state();
  if (own_requests) {
    // Reset before each owned wait; with no noted requests finish_requests changes nothing, so the
    // outcome stays timed_out.
    state.last = RequestOutcome::timed_out;
    drop_superseded(state);
  }
  bool result = false;
  {
    Listening listening(state, own_requests);
    std::optional<interrupt::WakeScope> wake;
    // The wake callback signals this thread's waiter, so an interrupt wakes the loop below at
    // once.
    if (state.interruptible) wake.emplace([waiter = state.waiter] { waiter->signal(); });
    // The bound is kept on the clock seam (tests run a faster clock); the
    // wait itself wakes on every reply and at least every quarter second to
    // look at that clock.
    double deadline = clock().monotonic() + std::max(0.0, bound);
    // A question with a deadline of its own waits no longer than that.
    if (const auto by = question_deadline()) deadline = std::min(deadline, *by);
    for (;;) {
      // The count is read before filled(), so a reply stored between the check and the wait
      // changes the count and the wait returns at once.
      const uint64_t seen = state.waiter->events();
      if (filled()) {
        result = true;
        break;
      }
      const double remaining = deadline - clock().monotonic();
      if ((own_requests && gave_out(state)) || remaining <= 0 ||
          (state.interruptible && interrupt::interrupted_here())) {
        // filled() is checked once more, so a reply stored at the last moment still counts.
        result = filled();
        break;
      }
      // Each round sleeps the remaining time capped at a quarter second: with 2 s left it sleeps
      // 0.25 s, with 0.1 s left it sleeps 0.1 s.
      state.waiter->wait_change(seen, std::chrono::steady_clock::now() +
                                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                              std::chrono::duration<double>(std::min(remaining, 0.25))));
    }
  }
  // Runs after Listening has been destroyed, so the waiter is no longer registered when the
  // requests are released.
  if (own_requests) finish_requests(state, result);
  return result;
}

RequestOutcome last_request_outcome() { return thread_state().last; }

// Saves the previous flag, so nested scopes restore it in reverse order.
InterruptibleReplies::InterruptibleReplies() : before_(thread_state().interruptible) {
  thread_state().interruptible = true;
}

InterruptibleReplies::~InterruptibleReplies() { thread_state().interruptible = before_; }

void notify_waiting_threads(bool matched) {
  std::vector<std::shared_ptr<ReplyWaiter>> wake;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.listeners.empty()) return;
    for (const auto& w : r.listeners)
      if (!matched || !w->has_requests) wake.push_back(w);
  }
  // Signals after the registry lock is released.
  for (auto& w : wake) w->signal();
}

}  // namespace tarvelo::broker
