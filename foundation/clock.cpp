#include "foundation/clock.hpp"

#include <mutex>
#include <thread>

namespace tarvelo {

std::tm Clock::local_time(std::time_t epoch) const {
  std::tm out{};
  localtime_r(&epoch, &out);
  return out;
}

std::time_t Clock::make_local(std::tm local) const {
  local.tm_isdst = -1;
  return std::mktime(&local);
}

double SystemClock::now() const {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double SystemClock::monotonic() const {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void SystemClock::sleep_for(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

namespace {
std::mutex g_clock_mutex;
std::shared_ptr<Clock>& slot() {
  // Never destroyed: threads still running at exit (a facade's watcher, a
  // detached bounded call) read the clock while static destructors run.
  static auto* current = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *current;
}
}  // namespace

Clock& clock() {
  std::lock_guard lock(g_clock_mutex);
  // The installed clock lives until replaced; tests replace it only between runs.
  return *slot();
}

std::shared_ptr<Clock> set_clock(std::shared_ptr<Clock> c) {
  std::lock_guard lock(g_clock_mutex);
  auto previous = slot();
  slot() = c ? std::move(c) : std::make_shared<SystemClock>();
  return previous;
}

double ManualClock::now() const { return now_.load(); }
double ManualClock::monotonic() const { return mono_.load(); }
void ManualClock::sleep_for(double seconds) { advance(seconds > 0 ? seconds : 0); }
void ManualClock::set(double epoch) { now_.store(epoch); }
void ManualClock::advance(double seconds) {
  now_.store(now_.load() + seconds);
  mono_.store(mono_.load() + seconds);
}

}  // namespace tarvelo
