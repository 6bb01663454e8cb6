/*
 * Keeps one process-wide interrupt state: an atomic pending flag, a request counter, a condition
 * variable for sleeps, registered wake callbacks and a self-pipe for waits on file descriptors.
 * request sets the flag, raises the counter and wakes all three kinds of waiter. check, sleep and
 * wait_unless_interrupted act on the flag only in the recorded main thread, while wait_readable
 * consumes it in whatever thread calls it. install_signal_handling has to run before other threads
 * start, because threads take their signal mask from the thread that creates them.
 */
#include "foundation/interrupt.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "foundation/clock.hpp"

namespace tarvelo::interrupt {
namespace {

struct State {
  std::atomic<bool> pending{false};
  std::atomic<unsigned long> requests{0};
  std::mutex mutex;
  std::condition_variable cv;  // the interruptible sleep
  std::map<unsigned long, std::function<void()>> wakers;
  unsigned long next_id = 1;
  std::thread::id main_thread = std::this_thread::get_id();
  int wake_pipe[2] = {-1, -1};  // wakes wait_readable
  std::once_flag pipe_once;
};

State& state() {
  static State* s = new State();  // outlives static destructors and detached workers
  return *s;
}

// Creates the pipe at most once; if that fails, both ends stay -1 and the code that uses the pipe
// skips it.
void ensure_pipe() {
  State& s = state();
  std::call_once(s.pipe_once, [&s] {
    if (::pipe(s.wake_pipe) != 0) {
      s.wake_pipe[0] = s.wake_pipe[1] = -1;
    }
  });
}

// Empties the pipe without blocking, using polls with zero timeout, so stale wake bytes do not end
// a later wait_readable at once.
void drain_pipe() {
  State& s = state();
  if (s.wake_pipe[0] < 0) return;
  pollfd p{s.wake_pipe[0], POLLIN, 0};
  char buf[64];
  while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
    if (::read(s.wake_pipe[0], buf, sizeof buf) <= 0) break;
  }
}

}  // namespace

void request() {
  State& s = state();
  ensure_pipe();
  // Callbacks are copied under the lock and called after it is released, so a callback may take
  // the same mutex without deadlock.
  std::vector<std::function<void()>> wakers;
  {
    std::lock_guard lock(s.mutex);
    // Setting the flag while holding the mutex means a sleeper between its predicate test and its
    // wait cannot miss the notify.
    s.pending.store(true);
    s.requests.fetch_add(1);
    for (auto& [id, fn] : s.wakers) wakers.push_back(fn);
  }
  s.cv.notify_all();
  for (auto& fn : wakers) fn();
  if (s.wake_pipe[1] >= 0) {
    char c = 1;
    [[maybe_unused]] auto n = ::write(s.wake_pipe[1], &c, 1);
  }
}

bool requested() { return state().pending.load(); }

unsigned long request_count() { return state().requests.load(); }

void clear() {
  state().pending.store(false);
  drain_pipe();
}

void set_main_thread() {
  std::lock_guard lock(state().mutex);
  state().main_thread = std::this_thread::get_id();
}

bool is_main_thread() {
  std::lock_guard lock(state().mutex);
  return state().main_thread == std::this_thread::get_id();
}

void check() {
  if (!is_main_thread()) return;
  if (state().pending.exchange(false)) {
    drain_pipe();
    throw UserInterrupt();
  }
}

void sleep(double seconds) {
  check();
  if (seconds <= 0) return;
  Clock& c = clock();
  // The cast tells the system clock apart from a test clock.
  if (dynamic_cast<SystemClock*>(&c) == nullptr) {
    // A test clock: time moves when it is told to.
    c.sleep_for(seconds);
    check();
    return;
  }
  const bool main = is_main_thread();
  State& s = state();
  std::unique_lock lock(s.mutex);
  // Only the main thread's wait ends early; other threads sleep the full time, and their final
  // check returns without throwing.
  s.cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return main && s.pending.load(); });
  lock.unlock();
  check();
}

bool interrupted_here() { return state().pending.load() && is_main_thread(); }

bool wait_unless_interrupted(double seconds) {
  const bool main = is_main_thread();
  State& s = state();
  if (main && s.pending.load()) return true;
  if (seconds <= 0) return false;
  Clock& c = clock();
  if (dynamic_cast<SystemClock*>(&c) == nullptr) {
    // A test clock: time moves when it is told to.
    c.sleep_for(seconds);
    return main && s.pending.load();
  }
  std::unique_lock lock(s.mutex);
  return s.cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return main && s.pending.load(); });
}

WakeScope::WakeScope(std::function<void()> wake) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  id_ = s.next_id++;
  s.wakers.emplace(id_, std::move(wake));
}

WakeScope::~WakeScope() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.wakers.erase(id_);
}

void install_signal_handling(std::function<void()> on_signal) {
  set_main_thread();
  ensure_pipe();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // sigwait takes the blocked signals synchronously, so on_signal runs as ordinary code in this
  // thread; exceptions from it are swallowed so that the loop keeps receiving.
  std::thread([set, on_signal = std::move(on_signal)]() {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      try {
        if (on_signal) on_signal();
      } catch (...) {
      }
      request();
    }
  }).detach();
}

// Restores the default action and unblocks SIGINT so that raise ends the process by the signal
// itself, and the parent sees a signal death rather than an exit code.
void end_as_interrupted() {
  std::fflush(stdout);
  std::fflush(stderr);
  ::signal(SIGINT, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(SIGINT);
  std::_Exit(130);  // not reached unless SIGINT is ignored by the parent
}

bool wait_readable(int fd) {
  ensure_pipe();
  State& s = state();
  for (;;) {
    // The pending flag is checked and consumed here in any calling thread.
    if (s.pending.exchange(false)) {
      drain_pipe();
      return false;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {s.wake_pipe[0], POLLIN, 0}};
    // Waits with no timeout on the fd and the wake pipe, or only on the fd when the pipe could not
    // be made.
    int n = ::poll(fds, s.wake_pipe[0] >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return true;  // let the read itself report the failure
    }
    if (fds[0].revents != 0) return true;
    // A wake byte whose interrupt was already consumed elsewhere is drained, and the wait goes on.
    if (fds[1].revents != 0) drain_pipe();
  }
}

}  // namespace tarvelo::interrupt
