#include "broker_client/ws/deal_worker.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "foundation/logging.hpp"

namespace tarvelo::broker {

struct DealWorker::State {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool stopped = false;
  bool done = false;  // the thread left its loop
};

DealWorker::DealWorker(size_t capacity) : state_(std::make_shared<State>()), capacity_(capacity) {}

DealWorker::~DealWorker() { stop(); }

bool DealWorker::post(std::function<void()> job) {
  std::unique_lock lock(state_->mutex);
  if (state_->stopped) return false;
  if (state_->jobs.size() >= capacity_) {
    log::get_logger("broker_client.ws").warning("live deal dropped: the callback queue is full");
    return false;
  }
  state_->jobs.push_back(std::move(job));
  if (!thread_.joinable()) {
    // The thread shares the state, so that a callback that outlives stop()
    // still finds it.
    thread_ = std::thread([state = state_] {
      std::unique_lock l(state->mutex);
      for (;;) {
        state->cv.wait(l, [&] { return state->stopped || !state->jobs.empty(); });
        if (state->stopped) break;
        auto next = std::move(state->jobs.front());
        state->jobs.pop_front();
        l.unlock();
        try {
          next();
        } catch (...) {
          // A failing callback ends only its own deal.
        }
        l.lock();
      }
      state->done = true;
      state->cv.notify_all();
    });
  }
  lock.unlock();
  state_->cv.notify_one();
  return true;
}

void DealWorker::stop(double bound_seconds) {
  std::unique_lock lock(state_->mutex);
  state_->stopped = true;
  state_->jobs.clear();
  state_->cv.notify_all();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Stopped from one of its own callbacks: it ends after this one.
    thread_.detach();
    return;
  }
  bool ended = state_->cv.wait_for(lock, std::chrono::duration<double>(bound_seconds), [&] { return state_->done; });
  lock.unlock();
  if (ended) {
    thread_.join();
  } else {
    log::get_logger("broker_client.ws").warning("a live-deal callback is still running; left to end on its own");
    thread_.detach();
  }
}

}  // namespace tarvelo::broker
