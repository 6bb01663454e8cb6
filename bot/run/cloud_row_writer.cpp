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
// A drain of the end that has waited this long says so (once per end).
constexpr auto kWaitNoticeAfter = std::chrono::seconds(1);
// A call held this long when the end gives it up was not answered.
constexpr auto kHeldCall = std::chrono::seconds(1);
}  // namespace

// The share of the end's deadline by which each step is over: the report's
// read-back, then the Telegram overview, then the logouts and threads; the
// last share is the database's, for the session's close.
double step_share(EndStep step) {
  switch (step) {
    case EndStep::read_back: return 0.25;
    case EndStep::notices: return 0.55;
    case EndStep::connections: return 0.70;
    case EndStep::close: break;
  }
  return 1.0;
}

CloudEndDeadline::CloudEndDeadline(double seconds, double after_interrupt)
    : seconds_(seconds), after_interrupt_(after_interrupt) {}

void CloudEndDeadline::start_locked(Steady::time_point now) {
  if (start_) return;
  start_ = now;
  until_ = now + real(seconds_);
  // The interrupt that stopped the run is not one during its end.
  interrupts_ = interrupt::request_count();
}

void CloudEndDeadline::begin() {
  std::lock_guard lock(m_);
  start_locked(Steady::now());
}

bool CloudEndDeadline::begun() const {
  std::lock_guard lock(m_);
  return start_.has_value();
}

CloudEndDeadline::Steady::time_point CloudEndDeadline::until(EndStep step) {
  std::lock_guard lock(m_);
  const auto now = Steady::now();
  start_locked(now);
  if (!cut_at_ && interrupt::request_count() > interrupts_) {
    cut_at_ = now;
    until_ = std::min(*until_, now + real(after_interrupt_));
  }
  if (step == EndStep::close) return *until_;
  auto by = *start_ + real(seconds_ * step_share(step));
  if (cut_at_) by = std::min(by, *cut_at_);
  return std::min(by, *until_);
}

void CloudEndDeadline::set_wait_notice(std::function<void(double)> notice) {
  std::lock_guard lock(m_);
  notice_ = std::move(notice);
}

void CloudEndDeadline::note_long_wait() {
  std::function<void(double)> notice;
  double left = 0;
  {
    std::lock_guard lock(m_);
    if (said_ || !start_ || !notice_) return;
    said_ = true;
    notice = notice_;
    left = std::chrono::duration<double>(*until_ - Steady::now()).count();
  }
  notice(std::max(0.0, left));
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
  // the insert's own end wakes the wait at once, and so does a stop on the
  // main thread (left pending for the caller, whose order then stays back).
  interrupt::WakeScope wake([s = state_] {
    std::lock_guard lock(s->m);
    s->changed.notify_all();
  });
  const double until = clock().monotonic() + seconds;
  std::unique_lock lock(state_->m);
  auto done = [&] { return state_->ids.count(handle) > 0 || state_->lost.count(handle) > 0; };
  while (!done()) {
    if (interrupt::interrupted_here()) return false;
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

bool CloudRowWriter::drain(CloudEndDeadline& end, EndStep step) const {
  interrupt::WakeScope wake([s = state_] {
    std::lock_guard lock(s->m);
    s->changed.notify_all();
  });
  const auto started = Steady::now();
  bool noted = false;
  std::unique_lock lock(state_->m);
  for (;;) {
    if (state_->jobs.empty() || state_->exited) return state_->jobs.empty();
    const auto until = end.until(step);
    const auto now = Steady::now();
    if (now >= until) return false;
    auto wake_at = until;
    if (!noted) {
      if (now - started >= kWaitNoticeAfter) {
        noted = true;
        lock.unlock();
        end.note_long_wait();
        lock.lock();
        continue;
      }
      wake_at = std::min(wake_at, started + kWaitNoticeAfter);
    }
    state_->changed.wait_until(lock, wake_at);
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
    unanswered_ = !state_->jobs.empty() &&
                  (state_->unreachable || (state_->in_call && Steady::now() - state_->call_since >= kHeldCall));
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
        {
          std::lock_guard lock(s->m);
          s->call_since = Steady::now();
          s->in_call = true;
        }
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
      {
        std::lock_guard lock(s->m);
        s->in_call = false;
        s->unreachable = !written && !up && !stopping;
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
