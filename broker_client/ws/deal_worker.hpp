#pragma once
// One thread that runs the live-deal callbacks of a facade, one at a time in
// arrival order, from a bounded queue. Its owner stops it (bounded) before it
// goes; a deal that finds the queue full or the worker stopped is dropped.
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

namespace tarvelo::broker {

class DealWorker {
 public:
  explicit DealWorker(size_t capacity = 1000);
  ~DealWorker();
  DealWorker(const DealWorker&) = delete;
  DealWorker& operator=(const DealWorker&) = delete;

  // Queues a job; false when the queue is full or the worker stopped.
  bool post(std::function<void()> job);
  // Runs nothing more once the job in progress ends, waiting for that at
  // most `bound_seconds` (a job still running then is left to finish alone).
  void stop(double bound_seconds = 5.0);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
  const size_t capacity_;
};

}  // namespace tarvelo::broker
