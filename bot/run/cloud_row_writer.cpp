#include "bot/run/cloud_row_writer.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "foundation/clock.hpp"
#include "foundation/interrupt.hpp"
#include "records/cloud_db.hpp"

namespace tarvelo {

namespace {
using Steady = std::chrono::steady_clock;

Steady::duration real(double seconds) {
  return std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(std::max(0.0, seconds)));
}

// A write refused this many times while the database answers is not retried.
constexpr int kRefusals = 3;
constexpr double kFirstPause = 0.25;
constexpr double kLongestPause = 5.0;
// How long a stop waits for its thread once its database wait is cut: the
// rest of a write is quick; a thread still held is outside a database wait.
constexpr auto kAfterCut = std::chrono::seconds(1);
}  // namespace

CloudEndDeadline::CloudEndDeadline(double seconds, double after_interrupt)
    : seconds_(seconds), after_interrupt_(after_interrupt) {}

void CloudEndDeadline::note_shutdown() {
  std::lock_guard lock(m_);
  if (!interrupts_) interrupts_ = interrupt::request_count();
}

CloudEndDeadline::Steady::time_point CloudEndDeadline::until() {
  std::lock_guard lock(m_);
  const auto now = Steady::now();
  if (!until_) until_ = now + real(seconds_);
  if (!interrupts_) interrupts_ = interrupt::request_count();
  if (!shortened_ && (interrupt::requested() || interrupt::request_count() > *interrupts_)) {
    shortened_ = true;
    until_ = std::min(*until_, now + real(after_interrupt_));
  }
  return *until_;
}

CloudRowWriter::CloudRowWriter(Probe reachable, Sink print) : state_(std::make_shared<State>()) {
  state_->cut = std::make_shared<DbWaitCut>();
  state_->reachable = std::move(reachable);
  state_->print = std::move(print);
  thread_ = std::thread([s = state_]() noexcept { run(s); });
}

CloudRowWriter::~CloudRowWriter() { stop(nullptr); }

void CloudRowWriter::insert(long long handle, std::string what, Write write) {
  {
    std::lock_guard lock(state_->m);
    if (state_->stopping) {
      state_->lost.insert(handle);
      return;
    }
    state_->jobs.push_back(Job{handle, 0, {}, std::move(what), std::move(write)});
  }
  state_->changed.notify_all();
}

void CloudRowWriter::post(std::string what, Write write, long long row) {
  {
    std::lock_guard lock(state_->m);
    if (state_->stopping) return;
    state_->jobs.push_back(Job{0, row, {}, std::move(what), std::move(write)});
  }
  state_->changed.notify_all();
}

void CloudRowWriter::post_once(const std::string& key, std::string what, Write write) {
  {
    std::lock_guard lock(state_->m);
    if (state_->stopping) return;
    // One that is being written no longer counts: its answer may be old.
    const auto first = state_->jobs.begin() + (state_->running ? 1 : 0);
    if (std::any_of(first, state_->jobs.end(), [&](const Job& j) { return j.key == key; })) return;
    state_->jobs.push_back(Job{0, 0, key, std::move(what), std::move(write)});
  }
  state_->changed.notify_all();
}

long long CloudRowWriter::new_handle() {
  std::lock_guard lock(state_->m);
  return state_->next_handle--;
}

bool CloudRowWriter::wait_inserted(long long handle, double seconds) const {
  // The bound is the process clock's (a test's scaled clock shortens it);
  // the insert's own end wakes the wait at once.
  const double until = clock().monotonic() + seconds;
  std::unique_lock lock(state_->m);
  auto done = [&] { return state_->ids.count(handle) > 0 || state_->lost.count(handle) > 0; };
  while (!done()) {
    const double left = until - clock().monotonic();
    if (left <= 0) return false;
    state_->changed.wait_for(lock, real(std::min(left, 0.01)));
  }
  return true;
}

bool CloudRowWriter::inserted(long long handle) const {
  std::lock_guard lock(state_->m);
  return state_->ids.count(handle) > 0;
}

bool CloudRowWriter::refused(long long handle) const {
  std::lock_guard lock(state_->m);
  return state_->ids.count(handle) == 0 && state_->refused.count(handle) > 0;
}

bool CloudRowWriter::drain(CloudEndDeadline& end) {
  interrupt::WakeScope wake([s = state_] {
    std::lock_guard lock(s->m);
    s->changed.notify_all();
  });
  std::unique_lock lock(state_->m);
  for (;;) {
    if (state_->jobs.empty() || state_->exited) return state_->jobs.empty();
    const auto until = end.until();
    if (Steady::now() >= until) return false;
    state_->changed.wait_until(lock, until);
  }
}

std::vector<std::string> CloudRowWriter::stop(CloudEndDeadline* end, const std::function<void()>& given_up) {
  if (!thread_.joinable()) return {};
  if (end) drain(*end);
  std::vector<std::string> left;
  {
    std::lock_guard lock(state_->m);
    state_->stopping = true;
    // The write in progress is said unless it still gets written; what
    // waits behind it is given up now.
    const std::size_t keep = state_->running ? 1 : 0;
    if (keep) state_->unwritten = state_->jobs.front().what;
    for (std::size_t i = keep; i < state_->jobs.size(); ++i) left.push_back(state_->jobs[i].what);
    while (state_->jobs.size() > keep) {
      if (state_->jobs.back().handle != 0) state_->lost.insert(state_->jobs.back().handle);
      state_->jobs.pop_back();
    }
  }
  state_->changed.notify_all();
  if (given_up) given_up();
  // A write held by a database that does not answer ends now, as by its
  // own time-out; nothing of the end waits for that time-out.
  state_->cut->cut();
  std::unique_lock lock(state_->m);
  if (state_->changed.wait_for(lock, kAfterCut, [&] { return state_->exited; })) {
    lock.unlock();
    thread_.join();
    joined_ = true;
  } else {
    // Held outside a database wait (a name lookup): it never comes back
    // from its next one, and owns everything it reaches until then.
    state_->cut->cut(true);
    lock.unlock();
    thread_.detach();
  }
  std::lock_guard again(state_->m);
  if (state_->unwritten) left.insert(left.begin(), *state_->unwritten);
  return left;
}

void CloudRowWriter::run(const std::shared_ptr<State>& s) {
  DbWaitScope cut_scope(s->cut);
  for (;;) {
    Job job;
    long long row = 0;
    bool gone = false;
    {
      std::unique_lock lock(s->m);
      s->changed.wait(lock, [&] { return !s->jobs.empty() || s->stopping; });
      if (s->jobs.empty()) break;
      // It stays queued until written: a drain waits for it.
      job = s->jobs.front();
      s->running = true;
      row = job.row;
      if (row < 0) {
        // Inserts run in order: a handle is resolved or given up by now.
        auto it = s->ids.find(row);
        gone = it == s->ids.end();
        if (!gone) row = it->second;
      }
    }
    std::optional<long long> written;
    if (gone) written = 0;  // its insert was given up, and said so
    int refused = 0;
    double pause = kFirstPause;
    for (int attempt = 0; !written; ++attempt) {
      bool up = false;
      bool stopping = false;
      {
        std::lock_guard db(s->db);
        try {
          written = job.write(attempt, row);
        } catch (...) {
          written.reset();
        }
        {
          std::lock_guard lock(s->m);
          stopping = s->stopping;
        }
        // The end gave it up: no more database calls.
        if (!written && !stopping) {
          try {
            up = s->reachable && s->reachable();
          } catch (...) {
          }
        }
      }
      if (written || stopping) break;
      if (job.handle != 0) {
        std::lock_guard lock(s->m);
        if (up) {
          s->refused.insert(job.handle);
        } else {
          s->refused.erase(job.handle);
        }
      }
      // A database that does not answer is waited for; one that answers and
      // refuses the same write again and again is not.
      if (up && ++refused >= kRefusals) {
        if (s->print) s->print(fmt::format("❌ [CLOUD] {}: recusada pelo banco de dados, não gravada", job.what));
        break;
      }
      std::unique_lock lock(s->m);
      if (s->changed.wait_for(lock, real(pause), [&] { return s->stopping; })) break;
      pause = std::min(pause * 2, kLongestPause);
    }
    {
      std::lock_guard lock(s->m);
      if (job.handle != 0) {
        if (written) {
          s->ids[job.handle] = *written;
          s->refused.erase(job.handle);
        } else {
          s->lost.insert(job.handle);
        }
      }
      if (written) s->unwritten.reset();
      s->jobs.pop_front();
      s->running = false;
    }
    s->changed.notify_all();
  }
  std::lock_guard lock(s->m);
  s->exited = true;
  s->changed.notify_all();
}

}  // namespace tarvelo
