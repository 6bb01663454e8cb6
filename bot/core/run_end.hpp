#pragma once
// The end of a run as its workers see it: it begins once and stays begun.
// A wait that watches it gives up when it begins, and a worker's line said
// through it is said only before it began.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>

namespace tarvelo {

class RunEnd {
 public:
  // Begins the end and wakes every wait that watches it; later calls do nothing.
  void begin();
  bool begun() const { return begun_.load(); }

  // Runs `fn` unless the end has begun; true when it ran. A call that runs
  // when the end begins finishes before begin() returns.
  bool unless_begun(const std::function<void()>& fn);

  // Waits `seconds` through the clock seam; the end's beginning cuts it, and
  // so does an interrupt on the main thread (its caller's check raises it).
  // True when it waited the whole time.
  bool wait(double seconds);

  // While alive, `wake` is called when the end begins (a condition wait's
  // notify). A null end is never watched.
  class Watch {
   public:
    Watch(RunEnd* end, std::function<void()> wake);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    RunEnd* end_;
    unsigned long id_ = 0;
  };

 private:
  std::mutex mutex_;
  std::atomic<bool> begun_{false};
  std::map<unsigned long, std::function<void()>> wakes_;
  unsigned long next_id_ = 1;
};

}  // namespace tarvelo
