#pragma once
// The user interrupt (SIGINT, SIGTERM). Signals are blocked in every thread
// and received by one thread of their own, which marks the interrupt and wakes
// the main thread's waits; the main thread then raises UserInterrupt at its
// next wait or check. Worker threads never see it.
#include <functional>
#include <stdexcept>

namespace tarvelo::interrupt {

class UserInterrupt : public std::runtime_error {
 public:
  UserInterrupt() : std::runtime_error("Interrupção do usuário (Ctrl+C)") {}
};

// Call first in main, before any other thread exists: blocks the two signals
// in this thread (and so in every thread it starts), records it as the main
// thread and starts the receiving thread. `on_signal` runs there for each
// signal before the main thread is woken.
void install_signal_handling(std::function<void()> on_signal);

// Marks an interrupt and wakes the main thread's waits (what a signal does).
void request();
// True while an interrupt is pending.
bool requested();
// Drops a pending interrupt.
void clear();
// How many interrupts were requested since the process started; neither
// clear() nor check() lowers it. A stop that already took one interrupt
// notes the count and ends its own looks when it grows (a second Ctrl+C),
// even when something in between consumed the pending one.
unsigned long request_count();

// The thread that interrupts are raised in (the installing thread; tests may set it).
void set_main_thread();
bool is_main_thread();

// On the main thread: throws UserInterrupt when one is pending (and consumes it).
void check();

// Sleeps through the clock seam; on the main thread an interrupt ends the
// sleep at once with UserInterrupt.
void sleep(double seconds);

// Waits `seconds` through the clock seam without consuming an interrupt: on
// the main thread one pending or arriving ends the wait at once and the answer
// is true, so that a bounded operation returns what it knows and leaves the
// interrupt to its caller's next check. Elsewhere it only waits (false).
bool wait_unless_interrupted(double seconds);
// True on the main thread while an interrupt is pending (not consumed).
bool interrupted_here();

// While alive, `wake` is called when an interrupt arrives (a condition wait's notify).
class WakeScope {
 public:
  explicit WakeScope(std::function<void()> wake);
  ~WakeScope();
  WakeScope(const WakeScope&) = delete;
  WakeScope& operator=(const WakeScope&) = delete;

 private:
  unsigned long id_;
};

// Ends the process as a process ended by SIGINT (a shell sees 130).
[[noreturn]] void end_as_interrupted();

// Waits until `fd` is readable, end of input included; true when readable,
// false when an interrupt ended the wait (the interrupt is consumed).
bool wait_readable(int fd);

}  // namespace tarvelo::interrupt
