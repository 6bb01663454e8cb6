#include "bot/run/cloud_row_writer.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "foundation/clock.hpp"
#include "foundation/interrupt.hpp"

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
}  // namespace

CloudRowWriter::CloudRowWriter(Probe reachable, Sink print) : state_(std::make_shared<State>()) {
  state_->reachable = std::move(reachable);
  state_->print = std::move(print);
  thread_ = std::thread([s = state_]() noexcept { run(s); });
}

CloudRowWriter::~CloudRowWriter() { stop(0); }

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

bool CloudRowWriter::drain(double seconds) {
  const bool main = interrupt::is_main_thread();
  interrupt::WakeScope wake([s = state_] {
    std::lock_guard lock(s->m);
    s->changed.notify_all();
  });
  std::unique_lock lock(state_->m);
  if (!state_->end_deadline) state_->end_deadline = Steady::now() + real(seconds);
  state_->changed.wait_until(lock, *state_->end_deadline, [&] {
    return state_->jobs.empty() || state_->exited || (main && interrupt::requested());
  });
  return state_->jobs.empty();
}

void CloudRowWriter::stop(double seconds) {
  if (!thread_.joinable()) return;
  if (seconds > 0) drain(seconds);
  std::vector<std::string> left;
  {
    std::lock_guard lock(state_->m);
    state_->stopping = true;
    for (const Job& j : state_->jobs) left.push_back(j.what);
    // What waits behind a write in progress is given up now.
    const std::size_t keep = state_->running ? 1 : 0;
    while (state_->jobs.size() > keep) {
      if (state_->jobs.back().handle != 0) state_->lost.insert(state_->jobs.back().handle);
      state_->jobs.pop_back();
    }
  }
  state_->changed.notify_all();
  if (!left.empty() && state_->print)
    state_->print(fmt::format("⚠️ [CLOUD] Banco de dados sem resposta: {} gravação(ões) não feita(s): {}", left.size(),
                              fmt::join(left, "; ")));
  std::unique_lock lock(state_->m);
  // A write held in a database call ends by its own time-outs; the thread
  // owns what it uses and is left to end then.
  if (state_->changed.wait_for(lock, std::chrono::seconds(1), [&] { return state_->exited; })) {
    lock.unlock();
    thread_.join();
  } else {
    lock.unlock();
    thread_.detach();
  }
}

void CloudRowWriter::run(const std::shared_ptr<State>& s) {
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
      {
        std::lock_guard db(s->db);
        try {
          written = job.write(attempt, row);
        } catch (...) {
          written.reset();
        }
        if (!written) {
          try {
            up = s->reachable && s->reachable();
          } catch (...) {
          }
        }
      }
      if (written) break;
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
        } else {
          s->lost.insert(job.handle);
        }
      }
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
