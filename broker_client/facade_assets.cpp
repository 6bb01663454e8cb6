// BrokerClient: the asset table, initialisation data, open times and payouts.
#include <cmath>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "broker_client/api.hpp"
#include "broker_client/broker_client.hpp"
#include "broker_client/facade_reply_ids.hpp"
#include "broker_client/profiles/actives.hpp"
#include "broker_client/ws/chanels/direct_builders.hpp"
#include "foundation/clock.hpp"
#include "foundation/logging.hpp"

namespace tarvelo::broker {
namespace {

// The asset name of an initialisation record's "name": the text between its
// first and second "." (to the end without a second one).
std::string name_between_dots(const Json& name) {
  // Example: "a.b.c" gives "b" and "a.b" gives "b". A name without any "." throws rather than
  // yielding an empty asset name.
  if (!name.is_string()) throw FacadeError("asset record name is not a text");
  const std::string& text = name.get_ref<const std::string&>();
  auto first = text.find('.');
  if (first == std::string::npos) throw FacadeError("asset record name without a \".\": " + text);
  auto second = text.find('.', first + 1);
  return text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

// Everything after the first ".".
std::string name_after_dot(const Json& name) {
  if (!name.is_string()) throw FacadeError("asset record name is not a text");
  const std::string& text = name.get_ref<const std::string&>();
  auto first = text.find('.');
  if (first == std::string::npos) throw FacadeError("asset record name without a \".\": " + text);
  return text.substr(first + 1);
}

// Accepts only text that is entirely one integer: "76" gives 76. "76x" and "" throw, because stoll
// either fails or leaves characters unused.
int whole_id(const std::string& key) {
  size_t used = 0;
  long long v = 0;
  try {
    v = std::stoll(key, &used);
  } catch (const std::exception&) {
    throw FacadeError("active id is not a whole number: " + key);
  }
  if (used != key.size()) throw FacadeError("active id is not a whole number: " + key);
  return static_cast<int>(v);
}

// Strictly inside one of the windows, by the local clock read afresh each time.
bool open_now(const Json& schedule) {
  // A schedule that is not an array counts as closed. Both window bounds are exclusive, so an
  // instant equal to "open" or "close" is outside the window.
  if (!schedule.is_array()) return false;
  for (const Json& window : schedule) {
    double now = tarvelo::clock().now();
    if (to_floating(window.at("open")) < now && now < to_floating(window.at("close"))) return true;
  }
  return false;
}

// Returns nullptr for a non-object or a missing key, so callers can chain lookups through nested
// replies and stop at the first gap.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Clears a single-reply slot, sends, waits for this request's reply.
struct SlotRequest {
  BrokerAPI& api;
  Slot slot;
  void clear() {
    clear_reply(api, slot_info(slot).name, [&] { api.slots.reset(slot); });
  }
  // Filled: anything but the slot's initial value.
  std::optional<SlotValue> take(const Json& request_id) {
    auto v = BrokerClient::reply_for(api, slot, request_id);
    // A slot that still holds its initial value, or holds a reply to another request, counts as
    // not yet arrived.
    if (!v || *v == slot_info(slot).initial) return std::nullopt;
    return v;
  }
  std::optional<SlotValue> wait(const Json& request_id, double bound) {
    std::optional<SlotValue> got;
    // The wait's own result is not used; got stays empty on timeout, and that is what the caller
    // sees.
    BrokerClient::wait_until(bound, [&] { return (got = take(request_id)).has_value(); });
    return got;
  }
};

}  // namespace

// ---- asset table --------------------------------------------------------------

ActivesMap BrokerClient::get_all_ACTIVES_OPCODE() { return ACTIVES().all(); }

// Each loader's failure is swallowed so the other still adds its entries. The table is ordered by
// id whatever either loader managed.
void BrokerClient::update_ACTIVES_OPCODE() {
  try {
    get_ALL_Binary_ACTIVES_OPCODE();
  } catch (const std::exception&) {
    // The instrument lists still count.
  }
  try {
    instruments_input_all_in_ACTIVES();
  } catch (const std::exception&) {
  }
  ACTIVES().order_by_id();
}

// Without initialisation data the asset table is left unchanged.
void BrokerClient::get_ALL_Binary_ACTIVES_OPCODE() {
  auto init = get_all_init();
  if (!init) return;
  for (const char* kind : {"binary", "turbo"}) {
    const Json* result = member(*init, "result");
    const Json* of_kind = result ? member(*result, kind) : nullptr;
    const Json* actives = of_kind ? member(*of_kind, "actives") : nullptr;
    if (!actives) continue;
    for (auto it = actives->begin(); it != actives->end(); ++it) {
      const Json* name = member(it.value(), "name");
      // The first record without a "name" stops the rest of this kind, but the other kind is still
      // read.
      if (!name) break;  // ends this kind
      // The actives object is keyed by the id as text, which whole_id turns into the asset's
      // number.
      ACTIVES().set(name_between_dots(*name), whole_id(it.key()));
    }
  }
}

void BrokerClient::instruments_input_all_in_ACTIVES() {
  for (const char* type : {"crypto", "forex", "cfd"}) instruments_input_to_ACTIVES(type);
}

// A single instrument without "id" or with a non-integer "active_id" throws and abandons the
// remaining records. Because instruments_input_all_in_ACTIVES does not catch, the remaining types
// are abandoned too, until update_ACTIVES_OPCODE catches it.
void BrokerClient::instruments_input_to_ACTIVES(const std::string& type) {
  auto reply = get_instruments(type);
  if (!reply) {
    std::cout << "[i] Nenhum ativo obtido do tipo '" << type << "'." << std::endl;
    return;
  }
  const Json* list = member(*reply, "instruments");
  if (!list || !list->is_array()) return;
  for (const Json& instrument : *list) {
    const Json* id = member(instrument, "id");
    const Json* active_id = member(instrument, "active_id");
    if (!id || !active_id || !active_id->is_number_integer())
      throw FacadeError("instrument record without id or whole active_id");
    // The instrument's "id" text is used as the asset name in the table.
    ACTIVES().set(to_text(*id), static_cast<int>(active_id->get<long long>()));
  }
}

// Sleeps `suspend` before taking the lock. The lock then covers every retry, so concurrent callers
// run one full retry sequence at a time.
std::optional<Json> BrokerClient::get_instruments(const std::string& type, std::optional<int> max_retries) {
  refuse_on_websocket_thread("get_instruments");
  tarvelo::clock().sleep_for(suspend);
  const int tries = max_retries.value_or(profile_.instruments_tries);
  const double bound = facade_timing().instruments;
  std::lock_guard lock(request_lock("instruments"));
  for (int i = 0; i < tries; ++i) {
    std::shared_ptr<BrokerAPI> api;
    Json id;
    try {
      api = transport();
      // The slot is cleared on each attempt so a reply to an earlier, timed-out attempt is not
      // taken.
      SlotRequest{*api, Slot::instruments}.clear();
      id = send_request(*api, "get_instruments", {type});
    } catch (const std::exception&) {
      try {
        connect();
      } catch (...) {
      }
      continue;
    }
    if (auto got = SlotRequest{*api, Slot::instruments}.wait(id, bound)) return *got;
  }
  return std::nullopt;
}

// Transport and send failures propagate. Only a timeout is logged and returned as nullopt.
std::optional<Json> BrokerClient::get_financial_information(long long activeId) {
  refuse_on_websocket_thread("get_financial_information");
  auto api = transport();
  std::lock_guard lock(request_lock("financial_information"));
  SlotRequest request{*api, Slot::financial_information};
  request.clear();
  Json id = send_request(*api, "get_financial_information", {activeId});
  const double bound = facade_timing().reply_bound;
  auto got = request.wait(id, bound);
  if (!got) log_late("get_financial_information", bound);
  return got;
}

// Walks msg.data.active.name; a gap anywhere in that path gives nullopt rather than an exception.
std::optional<std::string> BrokerClient::get_name_by_activeId(long long activeId) {
  auto frame = get_financial_information(activeId);
  if (!frame) return std::nullopt;
  const Json* msg = member(*frame, "msg");
  const Json* data = msg ? member(*msg, "data") : nullptr;
  const Json* active = data ? member(*data, "active") : nullptr;
  const Json* name = active ? member(*active, "name") : nullptr;
  if (!name) return std::nullopt;
  return to_text(*name);
}

std::string BrokerClient::opcode_to_name(long long opcode) { return ACTIVES().name_of(static_cast<int>(opcode)); }

// ---- initialisation data ---------------------------------------------------------

std::optional<Json> BrokerClient::get_all_init(int max_retries) {
  refuse_on_websocket_thread("get_all_init");
  const FacadeTiming t = facade_timing();
  std::lock_guard lock(request_lock("api_option_init_all_result"));
  // A failed send sleeps init_all_send_pause before the next try. A reply that arrives without
  // "isSuccessful" true also uses up a try, but retries at once.
  for (int i = 0; i < max_retries; ++i) {
    std::shared_ptr<BrokerAPI> api;
    try {
      api = transport();
      SlotRequest{*api, Slot::api_option_init_all_result}.clear();
      get_api_option_init_all(*api);
    } catch (const std::exception&) {
      try {
        connect();
      } catch (...) {
      }
      tarvelo::clock().sleep_for(t.init_all_send_pause);
      continue;
    }
    // Matched against the empty request id, so any reply landing in the slot after the clear is
    // accepted.
    auto got = SlotRequest{*api, Slot::api_option_init_all_result}.wait("", t.init_all);
    if (got && got->is_object() && got->value("isSuccessful", false) == true) return *got;
  }
  return std::nullopt;
}

std::optional<Json> BrokerClient::get_all_init_v2() {
  refuse_on_websocket_thread("get_all_init_v2");
  // Reconnects only when check_connect reports the link down, and ignores a failed connect;
  // transport() then decides whether to go on.
  if (!check_connect()) {
    try {
      connect();
    } catch (...) {
    }
  }
  auto api = transport();
  std::lock_guard lock(request_lock("api_option_init_all_result_v2"));
  SlotRequest request{*api, Slot::api_option_init_all_result_v2};
  request.clear();
  get_api_option_init_all_v2(*api);
  // On timeout this returns nullopt without logging, and get_binary_open treats that as no data.
  return request.wait("", facade_timing().init_all_v2);
}

// ---- open times ------------------------------------------------------------------

void BrokerClient::get_binary_open(OpenTime& table, std::mutex& table_mutex) {
  auto init = get_all_init_v2();
  // An empty reply is treated like a missing one and records nothing.
  if (!init || init->empty()) return;
  for (const char* kind : {"binary", "turbo"}) {
    const Json* of_kind = member(*init, kind);
    const Json* actives = of_kind ? member(*of_kind, "actives") : nullptr;
    if (!actives || !actives->is_object()) continue;
    for (const auto& [key, record] : actives->items()) {
      (void)key;
      std::string name = name_between_dots(record.at("name"));
      // A missing "enabled" or "is_suspended" counts as false. An asset is open only when it is
      // enabled and not suspended.
      bool enabled = record.value("enabled", false) == true;
      bool suspended = record.value("is_suspended", false) == true;
      // The lock is taken per entry because the three fillers of get_all_open_time write the same
      // table concurrently.
      std::lock_guard lock(table_mutex);
      table[kind][name] = enabled && !suspended;
    }
  }
}

void BrokerClient::get_digital_open(OpenTime& table, std::mutex& table_mutex) {
  auto list = get_digital_underlying_list_data_json();
  // Only a missing reply is logged and skipped. Exceptions thrown while reading records reach the
  // filler thread's handler.
  if (!list) {
    log::root().warning("get_digital_underlying_list_data retornou None - dados digitais não disponíveis");
    return;
  }
  const Json* underlying = member(*list, "underlying");
  if (!underlying) {
    log::root().warning(
        "Resposta inesperada de get_digital_underlying_list_data - chave 'underlying' não encontrada. Resposta: " +
        std::string(list->type_name()));
    return;
  }
  for (const Json& entry : *underlying) {
    std::string name = to_text(entry.at("underlying"));
    // A missing schedule becomes an empty array, so the asset is recorded as closed.
    bool open = open_now(entry.value("schedule", Json::array()));
    std::lock_guard lock(table_mutex);
    table["digital"][name] = open;
  }
}

void BrokerClient::get_other_open(OpenTime& table, std::mutex& table_mutex) {
  for (const char* type : {"cfd", "forex", "crypto"}) {
    // Each call goes through get_instruments, with its sleep, lock and retries. A type whose reply
    // has no "instruments" is skipped.
    auto reply = get_instruments(type);
    const Json* list = reply ? member(*reply, "instruments") : nullptr;
    if (!list) continue;
    for (const Json& instrument : *list) {
      std::string name = to_text(instrument.at("name"));
      bool open = open_now(instrument.value("schedule", Json::array()));
      std::lock_guard lock(table_mutex);
      table[type][name] = open;
    }
  }
}

// The stored open_time_ is cleared first, so readers see an empty table during the refresh. The
// three fillers write into a local table that is stored only after all of them join. Each filler
// catches its own std::exception, so one failure leaves the others' entries and those it recorded
// before failing.
OpenTimeTable BrokerClient::get_all_open_time() {
  refuse_on_websocket_thread("get_all_open_time");
  {
    std::lock_guard lock(state_mutex_);
    open_time_.clear();
  }
  OpenTime table;
  std::mutex table_mutex;
  // Wraps a member filler in a thread that shares the local table and mutex by reference. This is
  // sound only because all three threads are joined before table goes out of scope.
  auto filler = [&](void (BrokerClient::*fill)(OpenTime&, std::mutex&)) {
    return std::thread([this, fill, &table, &table_mutex] {
      try {
        (this->*fill)(table, table_mutex);
      } catch (const std::exception& e) {
        // What was recorded stays; the other fillers go on.
        std::cerr << e.what() << std::endl;
      }
    });
  };
  std::thread binary = filler(&BrokerClient::get_binary_open);
  std::thread digital = filler(&BrokerClient::get_digital_open);
  std::thread other = filler(&BrokerClient::get_other_open);
  binary.join();
  digital.join();
  other.join();
  std::lock_guard lock(state_mutex_);
  open_time_ = table;
  return table;
}

// ---- payouts -----------------------------------------------------------------------

OptionDetailTable BrokerClient::get_binary_option_detail() {
  auto init = get_all_init();
  if (!init) throw FacadeError("no initialisation data");
  OptionDetailTable table;
  for (const char* kind : {"turbo", "binary"}) {
    for (const auto& [key, record] : init->at("result").at(kind).at("actives").items()) {
      (void)key;
      table[name_after_dot(record.at("name"))][kind] = record;
    }
  }
  return table;
}

ProfitTable BrokerClient::get_all_profit_table() {
  auto init = get_all_init();
  if (!init) throw FacadeError("no initialisation data");
  ProfitTable table;
  for (const char* kind : {"turbo", "binary"}) {
    for (const auto& [key, record] : init->at("result").at(kind).at("actives").items()) {
      (void)key;
      double commission = to_floating(record.at("option").at("profit").at("commission"));
      // Example: a commission of 20 gives (100 - 20) / 100 = 0.8, the share of the stake paid as
      // profit.
      table[name_after_dot(record.at("name"))][kind] = (100.0 - commission) / 100.0;
    }
  }
  return table;
}

// A kind absent for an asset leaves that member of the pair at its default value.
std::map<std::string, ProfitPair> BrokerClient::get_all_profit() {
  std::map<std::string, ProfitPair> out;
  for (const auto& [asset, kinds] : get_all_profit_table()) {
    ProfitPair& pair = out[asset];
    if (auto it = kinds.find("turbo"); it != kinds.end()) pair.turbo = it->second;
    if (auto it = kinds.find("binary"); it != kinds.end()) pair.binary = it->second;
  }
  return out;
}

std::optional<Json> BrokerClient::get_digital_underlying_list_data_json() {
  refuse_on_websocket_thread("get_digital_underlying_list_data");
  auto api = transport();
  std::lock_guard lock(request_lock("underlying_list_data"));
  SlotRequest request{*api, Slot::underlying_list_data};
  request.clear();
  get_digital_underlying(*api);
  const double bound = facade_timing().underlying;
  auto got = request.wait("", bound);
  if (!got) log_late("get_digital_underlying_list_data", bound);
  return got;
}

std::optional<std::vector<UnderlyingRecord>> BrokerClient::get_digital_underlying_list_data() {
  auto list = get_digital_underlying_list_data_json();
  const Json* underlying = list ? member(*list, "underlying") : nullptr;
  if (!underlying) return std::nullopt;
  std::vector<UnderlyingRecord> out;
  for (const Json& entry : *underlying) {
    UnderlyingRecord r;
    r.underlying = to_text(entry.at("underlying"));
    for (const Json& w : entry.value("schedule", Json::array()))
      r.schedule.push_back({to_floating(w.at("open")), to_floating(w.at("close"))});
    out.push_back(std::move(r));
  }
  return out;
}

// Both slots are reset before subscribing, so a price frame left from an earlier call cannot be
// read. Whatever happens during the wait of up to `seconds`, the asset is unsubscribed before
// returning.
double BrokerClient::get_digital_payout(const std::string& active, double seconds) {
  refuse_on_websocket_thread("get_digital_payout");
  auto api = transport();
  std::lock_guard lock(request_lock("digital_payout"));
  api->slots.reset(Slot::digital_payout);
  api->slots.reset(Slot::client_price_generated);
  auto active_id = ACTIVES().id_of(active);
  if (!active_id) throw FacadeError("unknown asset " + active);
  send_request(*api, "subscribe_digital_price_splitter", {*active_id});
  // Every asset's price frame lands in the same slot: the payout is worked out
  // from the stored frame itself, and only from this asset's.
  auto payout = [&]() -> std::optional<long long> {
    SlotValue msg = api->slots.get(Slot::client_price_generated);
    if (!msg.is_object() || !msg.contains("prices")) return std::nullopt;
    if (msg.contains("asset_id") && to_integer(msg["asset_id"]) != *active_id) return std::nullopt;
    for (const Json& p : msg["prices"]) {
      // Only entries whose strike is "SPT" count, and the first one decides. A zero ask keeps the
      // wait going instead of dividing by zero.
      if (p.value("strike", Json()) != "SPT") continue;
      double ask = to_floating(p.at("call").at("ask"));
      if (ask == 0.0) return std::nullopt;
      // Example: an ask of 80 gives trunc((100 - 80) * 100 / 80) = 25. A frame without "asset_id"
      // is accepted as this asset's.
      return static_cast<long long>(std::trunc((100.0 - ask) * 100.0 / ask));
    }
    return std::nullopt;
  };
  std::optional<long long> got;
  wait_until(seconds, [&] { return (got = payout()).has_value(); });
  send_request(*api, "unsubscribe_digital_price_splitter", {*active_id});
  // No payout in time, and a computed payout of 0, both return 0.0.
  return got && *got != 0 ? static_cast<double>(*got) : 0.0;
}

// Prefers the turbo payout, then binary; 0.8 becomes 80. A missing asset, a missing kind or any
// failure gives 85.
int BrokerClient::get_blitz_payout(const std::string& active) {
  try {
    ProfitTable table = get_all_profit_table();
    auto it = table.find(active);
    if (it == table.end()) return 85;
    auto kind = it->second.find("turbo");
    if (kind == it->second.end()) kind = it->second.find("binary");
    if (kind == it->second.end()) return 85;
    return static_cast<int>(std::trunc(kind->second * 100));
  } catch (const std::exception& e) {
    log::root().warning(fmt::format("Não foi possível obter payout para {}: {}", active, e.what()));
    return 85;
  }
}

}  // namespace tarvelo::broker
