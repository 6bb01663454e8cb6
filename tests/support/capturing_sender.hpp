#pragma once
// A RequestSender that keeps the exact text of every frame it is asked to
// write, as the transport would put it on the wire.
#include <mutex>
#include <string>
#include <vector>

#include "broker_client/ws/frame_json.hpp"
#include "broker_client/ws/request_sender.hpp"

namespace tarvelo::broker::testing {

class CapturingSender : public RequestSender {
 public:
  struct Sent {
    std::string text;
    bool no_force_send;
  };

  void send_websocket_request(const std::string& name, const nlohmann::ordered_json& msg,
                              const nlohmann::ordered_json& request_id, bool no_force_send) override {
    nlohmann::ordered_json frame = nlohmann::ordered_json::object();
    frame["name"] = name;
    frame["msg"] = msg;
    frame["request_id"] = request_id;
    std::lock_guard lock(mutex_);
    sent_.push_back({dump_frame(frame), no_force_send});
  }

  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& s : sent()) out.push_back(s.text);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    sent_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
};

}  // namespace tarvelo::broker::testing
