// Received websocket frames through the real dispatch: each input line is one
// frame handed to WebsocketClient::on_message, which offers it to every
// received-message handler in table order. A frame may be refused with an
// exception (the read loop logs it and goes on); anything else that goes wrong
// is a crash. Two properties are checked besides: no log record holds the
// session id, and a balance chosen from profile frames is a practice balance
// (the run here asks for practice, never real money).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "broker_client/api.hpp"
#include "broker_client/global_value.hpp"
#include "broker_client/profiles/actives.hpp"
#include "broker_client/profiles/broker_profile.hpp"
#include "broker_client/result_slots.hpp"
#include "broker_client/ws/chanels/convert.hpp"
#include "broker_client/ws/client.hpp"
#include "broker_client/ws/message_settings.hpp"
#include "broker_client/ws/objects/time_sync.hpp"
#include "broker_client/ws/objects/websocket_objects.hpp"
#include "foundation/logging.hpp"

namespace {

namespace broker = tarvelo::broker;
namespace log = tarvelo::log;

constexpr const char* kSsid = "fuzz-ssid-5f0c1d2e3a4b";
constexpr std::size_t kMaxFrames = 16;
constexpr int kPracticeType = 4;

void check(bool ok) {
  if (!ok) std::abort();
}

void set_up_once() {
  static const bool done = [] {
    // The asset table and channel variants of a broker, as a facade sets them.
    const broker::BrokerProfile* profile = broker::profile_for_selector("exnova");
    check(profile != nullptr);
    broker::configure_message_layer(*profile);
    broker::seed_actives_once(*profile);
    // Handlers print a few console lines (the real-balance fallback warning):
    // dropped here, so that a long run does not flood the output.
    std::cout.rdbuf(nullptr);
    // Every record is made (debug included) and looked at, none is printed.
    log::root().set_level(log::Level::DEBUG);
    log::root().add_handler(std::make_shared<log::CallbackHandler>([](const log::Record& r) {
      check(r.message.find(kSsid) == std::string::npos);
    }));
    return true;
  }();
  (void)done;
}

// The process-wide state a frame can change, back to a fresh connection's.
void reset_connection_state() {
  auto& gv = broker::global_value();
  gv.check_websocket_if_connect.reset();
  gv.check_websocket_if_error.store(false);
  gv.websocket_error_reason.reset();
  gv.balance_id.reset();
  gv.SSID.set(std::string(kSsid));
  broker::ResultSlots::reset_shared_for_tests();
  broker::websocket_objects().timesync.unset_server_timestamp();
}

// Ids of the practice balances a profile frame offers.
void collect_practice_ids(std::string_view text, std::set<int64_t>& ids) {
  nlohmann::json frame = nlohmann::json::parse(text, nullptr, false);
  if (!frame.is_object() || frame.value("name", nlohmann::json()) != "profile") return;
  const auto msg = frame.find("msg");
  if (msg == frame.end() || !msg->is_object() || !msg->contains("balances")) return;
  const nlohmann::json& balances = (*msg)["balances"];
  if (!balances.is_array()) return;
  for (const auto& b : balances) {
    if (!b.is_object() || !b.contains("type") || !b["type"].is_number() || b["type"] != kPracticeType) continue;
    try {
      ids.insert(broker::to_integer(broker::Json(b.at("id"))));
    } catch (const std::exception&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  set_up_once();
  reset_connection_state();
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // One transport for the run (making one costs more than the frames); its
  // replies are emptied for every input.
  static broker::BrokerAPI& api = [] () -> broker::BrokerAPI& {
    auto* a = new broker::BrokerAPI("ws.fuzz.invalid", "fuzz@example.com", "fuzz-password");
    a->set_binary_live_deal_cb([](const nlohmann::json& deal) { (void)deal.dump(); });
    a->set_digital_live_deal_cb([](const nlohmann::json& deal) { (void)deal.dump(); });
    return *a;
  }();
  // Not the transport's websocket: an answer a handler tries to send fails at
  // once instead of waiting for a connection.
  static broker::WebsocketClient& client = *new broker::WebsocketClient(api);
  api.slots = broker::ResultSlots();

  std::set<int64_t> practice_ids;
  std::size_t frames = 0;
  while (!input.empty() && frames < kMaxFrames) {
    const std::size_t end = input.find('\n');
    const std::string_view text = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    ++frames;
    collect_practice_ids(text, practice_ids);
    try {
      client.on_message(text);
    } catch (const std::exception&) {
      // Refused frame: the read loop logs it and reads the next one.
    }
    check(!broker::global_value().ssl_Mutual_exclusion.load());  // the dispatch flag is cleared
  }
  if (auto chosen = broker::global_value().balance_id.get()) check(practice_ids.count(*chosen) == 1);
  return 0;
}
