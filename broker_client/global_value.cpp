#include "broker_client/global_value.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>

namespace tarvelo::broker {
namespace {

struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
};

Gate& gate() {
  static Gate* g = new Gate();
  return *g;
}

}  // namespace

GlobalValue& global_value() {
  static GlobalValue* instance = new GlobalValue();  // lives for the whole process
  return *instance;
}

bool acquire_send_flag(double timeout_seconds) {
  auto& gv = global_value();
  auto& g = gate();
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(timeout_seconds));
  std::unique_lock lock(g.mutex);
  while (gv.ssl_Mutual_exclusion.load() || gv.ssl_Mutual_exclusion_write.load()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Flags may also be cleared by a plain store (connect, the bot), which
    // notifies nobody: look again at least every 50 ms.
    std::chrono::steady_clock::duration slice = std::min<std::chrono::steady_clock::duration>(
        deadline - now, std::chrono::milliseconds(50));
    g.cv.wait_for(lock, slice);
  }
  gv.ssl_Mutual_exclusion_write.store(true);
  return true;
}

void release_send_flag() {
  auto& g = gate();
  {
    std::lock_guard lock(g.mutex);
    global_value().ssl_Mutual_exclusion_write.store(false);
  }
  g.cv.notify_all();
}

void set_dispatch_flag(bool on) {
  auto& g = gate();
  if (on) {
    global_value().ssl_Mutual_exclusion.store(true);
    return;
  }
  {
    std::lock_guard lock(g.mutex);
    global_value().ssl_Mutual_exclusion.store(false);
  }
  g.cv.notify_all();
}

}  // namespace tarvelo::broker
