#pragma once
// Requests that wait for their reply, and the wake-ups of the threads that
// wait for them.
//
// Each connection keeps a table of its requests by request id. A thread that
// sends a request registers it in that table; its wait then ends at the first
// of: the reply (a frame carrying the id, after the handlers stored it), the
// request's own write failure, the end of the connection, or the bound. A
// request id stays taken until its reply came and its caller is done, or the
// connection ended, so that a late reply to a request that was given up is
// never taken by the next request under the same id.
//
// Frames that answer no waiting request (pushes, replies to untracked sends)
// wake every waiting thread, which then looks again at what it waits for.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarvelo::broker {

// How the wait for the calling thread's last request ended.
enum class RequestOutcome { replied, write_failed, connection_ended, timed_out };

class ReplyWaiter;

class PendingRequests {
 public:
  PendingRequests();
  ~PendingRequests();
  PendingRequests(const PendingRequests&) = delete;
  PendingRequests& operator=(const PendingRequests&) = delete;

  // Registers a request of the calling thread under `id`; false when a request
  // still waits under that id. Fails once the connection ended.
  bool add(const std::string& id);
  // Drops a request whose frame never went out.
  void forget(const std::string& id);
  // A frame carrying `id` was handled: wakes the thread of the request that
  // waits under it; false when no thread waits for it (the frame answers
  // nothing, or a request whose caller is done).
  bool arrived(const std::string& id);
  // The request's frame could not be written.
  void write_failed(const std::string& id);
  // The connection ended: every waiting request fails, later ones are refused.
  void end();

  bool ended() const;
  // Tables made later have higher serials (a newer connection's table).
  uint64_t serial() const { return serial_; }
  bool waits(const std::string& id) const;
  size_t size() const;

  // The caller of the request is done with it (`satisfied`: it got what it
  // waited for). An id whose reply has not come stays taken until it comes.
  void release(const std::string& id, bool satisfied);
  bool seen(const std::string& id) const;
  bool failed(const std::string& id) const;

  // Most requests kept per connection; the oldest released ones go first.
  static constexpr size_t kMaxEntries = 4096;

 private:
  struct Entry {
    std::shared_ptr<ReplyWaiter> waiter;  // null once released
    uint64_t order = 0;
    bool seen = false;
    bool failed = false;
  };
  void evict_locked();

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  uint64_t next_order_ = 0;
  bool ended_ = false;
  uint64_t serial_ = 0;  // set once, under the registry's lock
};

// Whether a request of any live connection still waits under `id`.
bool request_id_waits(std::string_view id);

// Notes a request that the calling thread just registered in `table`; its
// next wait_for_replies wakes on its reply and finishes it. Requests noted
// earlier on another connection are finished first.
void note_thread_request(const std::shared_ptr<PendingRequests>& table, const std::string& id);
// Takes back the calling thread's last noted request (its frame never went out).
void drop_thread_request(const std::shared_ptr<PendingRequests>& table, const std::string& id);

// Waits on the calling thread, at most `bound` seconds, until `filled` holds.
// It looks again whenever a reply to one of the thread's requests arrives or
// any frame arrives that answers no waiting request, and gives up early when
// the connection of the thread's last request ended or that request failed to
// be written. Returns the last value of `filled`. Finishes every request that
// the thread noted before. With own_requests = false the thread's requests
// are left alone (a wait that belongs to no request, e.g. a connection set-up).
bool wait_for_replies(double bound, const std::function<bool()>& filled, bool own_requests = true);
// How the thread's last request fared in the last wait_for_replies.
RequestOutcome last_request_outcome();

// While alive, the user's interrupt (on the main thread) ends the calling
// thread's reply waits at once, as if no reply came, and stays pending for
// the caller. For reads that prove nothing by themselves (an order's lookup,
// its result), never for an order's own answer.
class InterruptibleReplies {
 public:
  InterruptibleReplies();
  ~InterruptibleReplies();
  InterruptibleReplies(const InterruptibleReplies&) = delete;
  InterruptibleReplies& operator=(const InterruptibleReplies&) = delete;

 private:
  bool before_;
};

// Wakes the waiting threads: all of them, or (matched = true, a frame that
// answered someone's request) only those that wait without requests of their own.
void notify_waiting_threads(bool matched = false);

}  // namespace tarvelo::broker
