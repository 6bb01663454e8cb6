// Frame dispatch: decoding one typical frame (a realtime candle) and offering
// it to the 55 handler positions, as the websocket thread does for every frame.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "broker_client/api.hpp"
#include "broker_client/profiles/actives.hpp"
#include "broker_client/profiles/broker_profile.hpp"
#include "broker_client/ws/client.hpp"

namespace {

using namespace tarvelo::broker;

const std::string kFrame =
    R"({"name":"candle-generated","microserviceName":"quotes","msg":{"active_id":1,"size":60,)"
    R"("at":1700000000123456789,"from":1700000000,"to":1700000060,"id":123456,"open":1.07123,)"
    R"("close":1.07151,"min":1.07101,"max":1.07162,"ask":1.07163,"bid":1.07141,"volume":0,"phase":"T"}})";

// Handlers that, like the real ones, first compare the frame's name with their own.
std::vector<DispatchEntry> name_checking_table() {
  std::vector<DispatchEntry> table;
  for (const auto& entry : dispatch_table()) {
    std::string own = entry.handler;
    for (auto& c : own) c = c == '_' ? '-' : c;
    table.push_back({entry.handler, [own](BrokerAPI& api, const nlohmann::json& frame) {
                       if (frame.at("name").get_ref<const std::string&>() != own) return;
                       api.slots.set(Slot::result, frame.at("msg").at("id").get<int64_t>());
                     }});
  }
  return table;
}

void run(benchmark::State& state, const std::vector<DispatchEntry>& table) {
  seed_actives_once(*profile_for_selector("exnova"));
  BrokerAPI api("ws.trade.example", "u", "p");
  // The candle stream of the frame's asset is registered, as a stream start does.
  api.slots.set_in(Slot::real_time_candles_maxdict_table, {ACTIVES().name_of(1), 60}, 100);
  WebsocketClient client(api, table);
  for (auto _ : state) client.on_message(kFrame);
  state.SetItemsProcessed(state.iterations());
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_DispatchLibraryHandlers(benchmark::State& state) { run(state, dispatch_table()); }

void BM_DispatchNameCheckingHandlers(benchmark::State& state) {
  static const auto table = name_checking_table();
  run(state, table);
}

BENCHMARK(BM_DispatchLibraryHandlers);
BENCHMARK(BM_DispatchNameCheckingHandlers);

}  // namespace
