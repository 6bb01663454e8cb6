/*
 * Plays the broker for a test run on a scaled virtual clock: the constructor resets process-wide
 * client state, installs the clock and test timings, registers frame handlers on the transport
 * harness `broker_`, then starts the time-sync frames and a settling thread. The handlers answer
 * the profile, balances, asset tables, candles, orders and position lists from `options_` and the
 * order book `orders_`, all guarded by `mutex_`. Orders are booked by `accept`, and `settle_loop`
 * closes each one half a virtual second after expiry and pushes its close frame. Installed fault
 * hooks can replace the session answer, swallow an order, rewrite its answer or take over the
 * close push, while `shown_`, `list_lag_` and `lists_answered_` decide what the lists reveal.
 */
#include "support/sim_market.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdio>

#include "broker_client/broker_client.hpp"
#include "broker_client/connect.hpp"
#include "broker_client/result_slots.hpp"
#include "support/sim_facade5.hpp"
#include "support/sim_facade5_orders.hpp"
#include "support/transport_harness.hpp"

namespace tarvelo::testing {

using nlohmann::json;

namespace {

// Balance type codes; `balances_` pairs them with ids 10 and 40, and callers of `balance`,
// `set_balance` and `balance_id` select by these codes.
constexpr int kReal = 1, kPractice = 4;

// Wraps a single frame as the action list that a handler returns.
std::vector<WsAction> one(const ojson& frame) { return {WsAction::send_frame(frame)}; }

// "do{asset}A{YYYYMMDD}D{HHMM}00T{minutes}M{side}SPT": the expiry instant and the side.
std::optional<std::pair<long long, std::string>> parse_instrument(const std::string& id) {
  // `%n` is not counted in sscanf's result, so 8 means every field matched; `used` must equal the
  // length, so trailing text also fails the parse. The expiry comes from the date and the HHMM
  // fields only, with seconds 0.
  int asset = 0, year = 0, month = 0, day = 0, hour = 0, minute = 0, minutes = 0, used = 0;
  char side = 0;
  if (std::sscanf(id.c_str(), "do%dA%4d%2d%2dD%2d%2d00T%dM%cSPT%n", &asset, &year, &month, &day, &hour, &minute,
                  &minutes, &side, &used) != 8 ||
      static_cast<size_t>(used) != id.size() || (side != 'C' && side != 'P')) {
    return std::nullopt;
  }
  // Zero-initialised so seconds and the other fields are 0; timegm reads the fields as UTC, not
  // local time.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  return std::make_pair(static_cast<long long>(timegm(&tm)), side == 'C' ? std::string("call") : std::string("put"));
}

// Amounts may arrive as a number or a numeric string; a non-numeric string makes stod throw, and
// any other type counts as 0.
double number(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return std::stod(v.get<std::string>());
  return 0.0;
}

}  // namespace

// Each asset has both a binary `active_id` and a `digital_id`; `asset_by_id` accepts either one.
std::vector<SimAsset> SimMarket::default_assets() {
  std::vector<SimAsset> a(3);
  a[0].name = "EURUSD", a[0].active_id = 1, a[0].digital_id = 1861, a[0].payout = 88;
  a[1].name = "GBPUSD", a[1].active_id = 5, a[1].digital_id = 1867, a[1].payout = 55;
  a[2].name = "EURGBP", a[2].active_id = 2, a[2].digital_id = 1862, a[2].payout = 60;
  return a;
}

SimMarket::SimMarket() : SimMarket(Options{}) {}

SimMarket::SimMarket(Options options)
    : options_(std::move(options)), clock_(std::make_shared<ScaledClock>(options_.start_epoch, options_.scale)) {
  // Process-wide state is cleared before the new clock and handlers go in, so nothing from an
  // earlier market leaks into this one.
  reset_global_value();
  broker::ResultSlots::reset_shared_for_tests();
  // Every market numbers its orders from the same first id: what a process
  // before this one knew of its orders must not pass for these.
  broker::BrokerClient::forget_orders_for_tests();
  // The clock that was installed before is kept so that the destructor can put it back.
  previous_clock_ = set_clock(clock_);
  // The facade trades on its production bounds, counted on the scaled clock:
  // the clock shortens every wait in real time and lengthens none.
  broker::set_facade_timing_for_tests(broker::FacadeTiming{});
  broker::BrokerClient::set_trading_timing_for_tests(broker::BrokerClient::TradingTiming{});
  broker::ConnectLimits limits;
  // Connecting is not what these sessions prove: the websocket's opening and
  // the profile answer (waited for on the clock seam) get 10 real seconds, which
  // a TLS handshake in a sanitizer build on a busy machine may need. The first
  // clock frame is awaited on the real clock (production 15 s); the market
  // sends one every 50 ms.
  limits.open = 10 * options_.scale;
  // The poll interval is the connect code's sleep step, 10 ms.
  limits.ssid = 10 * options_.scale;
  limits.poll = 0.01;
  broker::set_connect_limits_for_tests(limits);

  // Practice is listed last: the profile answer reports `balances_.back()` as the account's
  // balance.
  balances_ = {{10, kReal, options_.real_balance}, {40, kPractice, options_.practice_balance}};
  install();
  // Every 50 ms a time frame carries the virtual clock in milliseconds; the client's connect step
  // awaits the first of these frames.
  broker_.start_time_sync(0.05, [c = clock_] { return static_cast<int64_t>(std::llround(c->now() * 1000)); });
  // Started last, once the balances and handlers it uses exist.
  settler_ = std::thread([this] { settle_loop(); });
}

SimMarket::~SimMarket() {
  // The program's facade goes while the broker still answers its logout.
  broker::set_current_facade(nullptr);
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so that the settling thread's loop check sees it; the notify wakes it
    // from its timed wait so the join does not hang.
    stopping_ = true;
  }
  changed_.notify_all();
  settler_.join();
  broker_.stop_time_sync();
  broker::set_facade_timing_for_tests(broker::FacadeTiming{});
  broker::BrokerClient::set_trading_timing_for_tests(broker::BrokerClient::TradingTiming{});
  broker::set_connect_limits_for_tests(broker::ConnectLimits{});
  // The previous clock goes back before the global value is reset, undoing the constructor's steps
  // in reverse.
  set_clock(previous_clock_);
  // A websocket thread that the program left to end on its own may still be
  // reading this clock: it is kept for the life of the process.
  static auto* retired = new std::vector<std::shared_ptr<ScaledClock>>();
  static std::mutex retired_mutex;
  {
    std::lock_guard lock(retired_mutex);
    retired->push_back(std::move(clock_));
  }
  reset_global_value();
}

// Models a restart of the program against the same market: the client's process-wide memory is
// cleared, while the broker's orders and balances stay.
void SimMarket::new_process() {
  broker::set_current_facade(nullptr);
  reset_global_value();
  broker::ResultSlots::reset_shared_for_tests();
  broker::BrokerClient::forget_orders_for_tests();
}

std::function<std::shared_ptr<broker::BrokerFacade>(const broker::BrokerProfile&, const std::string&,
                                                    const std::string&, const std::string&)>
SimMarket::facade_factory() {
  // The factory captures `this`, so it must not be called after the market is gone; an empty
  // account type becomes "PRACTICE".
  return [this](const broker::BrokerProfile& profile, const std::string& email, const std::string& password,
                const std::string& account_type) -> std::shared_ptr<broker::BrokerFacade> {
    return std::make_shared<broker::BrokerClient>(broker_.profile(profile), email, password,
                                                  account_type.empty() ? "PRACTICE" : account_type);
  };
}

// Reads `balances_` without locking; both handlers that call it hold `mutex_` already.
json SimMarket::balances_json() const {
  json list = json::array();
  for (const auto& b : balances_) {
    list.push_back(json{{"id", b.id}, {"type", b.type}, {"amount", b.amount}, {"currency", options_.currency}});
  }
  return list;
}

// Linear search that returns the first asset whose binary or digital id matches, or null.
const SimAsset* SimMarket::asset_by_id(long long id) const {
  for (const auto& a : options_.assets) {
    if (a.active_id == id || a.digital_id == id) return &a;
  }
  return nullptr;
}

// Linear drift per virtual minute from the start epoch: with base 1.1 and drift 0.001, 120 s on
// gives 1.1 × 1.002 = 1.1022. An unknown asset is priced 0.
double SimMarket::price(const std::string& asset, double epoch) const {
  for (const auto& a : options_.assets) {
    if (a.name == asset) return a.base * (1.0 + a.drift * (epoch - options_.start_epoch) / 60.0);
  }
  return 0.0;
}

void SimMarket::install() {
  broker_.on_frame("ssid", [this](const json& f) {
    std::vector<WsAction> answer;
    {
      std::lock_guard lock(mutex_);
      // The profile answer is built under the lock; the session hook is read after the block,
      // because `fault_hooks` takes the same lock itself.
      json msg = {{"balance", balances_.back().amount}, {"balances", balances_json()}, {"currency", options_.currency}};
      answer.push_back(WsAction::send(json{{"name", "profile"}, {"msg", msg}}.dump()));
    }
    const FaultHooks hooks = fault_hooks();
    // The hook gets the prepared answer and may return it delayed, replaced or empty.
    return hooks.session ? hooks.session(f, std::move(answer)) : answer;
  });
  broker_.on_frame("sendMessage", "get-balances", [this](const json& f) {
    std::lock_guard lock(mutex_);
    return one(reply_frame(f, "balances", ojson(balances_json())));
  });

  // The asset table and the open-asset lists.
  auto actives = [this](bool with_profit) {
    ojson table = ojson::object();
    for (const auto& a : options_.assets) {
      ojson rec = ojson::object();
      rec["name"] = "front." + a.name;
      rec["enabled"] = a.open;
      rec["is_suspended"] = false;
      if (with_profit) rec["option"] = ojson{{"profit", {{"commission", 100 - a.payout}}}};
      table[std::to_string(a.active_id)] = rec;
    }
    return table;
  };
  broker_.on_frame("api_option_init_all", [actives](const json& f) {
    ojson result = {{"binary", {{"actives", actives(true)}}}, {"turbo", {{"actives", actives(true)}}}};
    return one(reply_frame(f, "api_option_init_all_result", ojson{{"isSuccessful", true}, {"result", result}}));
  });
  broker_.on_frame("sendMessage", "get-initialization-data", [actives](const json& f) {
    return one(reply_frame(f, "initialization-data",
                           ojson{{"binary", {{"actives", actives(false)}}}, {"turbo", {{"actives", actives(false)}}}}));
  });
  broker_.on_frame("sendMessage", "get-instruments", [](const json& f) {
    return one(reply_frame(f, "instruments", ojson{{"instruments", ojson::array()}}));
  });
  broker_.on_frame("sendMessage", "digital-option-instruments.get-underlying-list", [this](const json& f) {
    const double now = clock_->now();
    ojson list = ojson::array();
    for (const auto& a : options_.assets) {
      // An open asset trades from an hour ago to a day ahead; a closed one had a window that ended
      // an hour ago.
      ojson window = a.open ? ojson{{"open", now - 3600}, {"close", now + 86400}}
                            : ojson{{"open", now - 7200}, {"close", now - 3600}};
      list.push_back(ojson{{"underlying", a.name}, {"schedule", ojson::array({window})}});
    }
    return one(reply_frame(f, "underlying-list", ojson{{"underlying", list}}));
  });

  // Payouts: a spot price frame of the asset on subscription.
  broker_.on_frame("subscribeMessage", "price-splitter.client-price-generated", [this](const json& f) {
    const json& filters = f["msg"]["params"]["routingFilters"];
    const long long id = filters.value("asset_id", 0LL);
    const SimAsset* a = asset_by_id(id);
    // An unknown asset gets no answer at all, not an error frame.
    if (!a) return std::vector<WsAction>{};
    // The ask whose truncated payout is the asset's.
    const double ask = 10000.0 / (100.0 + a->payout + 0.5);
    ojson price = {{"strike", "SPT"}, {"call", {{"ask", ask}}}, {"put", {{"ask", ask}}}};
    ojson msg = {{"asset_id", id}, {"prices", ojson::array({price})}};
    return one(ojson{{"name", "client-price-generated"}, {"msg", msg}});
  });

  // Candles of the price series, the last one still forming.
  broker_.on_frame("sendMessage", "get-candles", [this](const json& f) {
    const json& body = f["msg"]["body"];
    const SimAsset* a = asset_by_id(body.value("active_id", 0LL));
    const long long size = body.value("size", 60LL);
    const long long count = body.value("count", 100LL);
    const long long to = body.value("to", 0LL);
    ojson candles = ojson::array();
    if (a && size > 0) {
      // `to` is aligned down to a multiple of the size: to = 125, size = 60 gives 120, and count 3
      // yields candles from 0, 60 and 120, oldest first. The last one ends at the current time if
      // that is sooner.
      const long long last_from = to / size * size;
      for (long long i = count - 1; i >= 0; --i) {
        const long long from = last_from - i * size;
        const double end = std::min<double>(static_cast<double>(from + size), clock_->now());
        const double open = price(a->name, from), close = price(a->name, end);
        ojson c = ojson::object();
        c["id"] = from / size;
        c["from"] = from;
        c["to"] = from + size;
        c["open"] = open;
        c["close"] = close;
        // Highs and lows are widened slightly around open and close so that no candle is flat.
        c["min"] = std::min(open, close) * 0.99999;
        c["max"] = std::max(open, close) * 1.00001;
        c["volume"] = 100;
        candles.push_back(c);
      }
    }
    return one(reply_frame(f, "candles", ojson{{"candles", candles}}));
  });

  // Orders.
  broker_.on_frame("sendMessage", "digital-options.place-digital-option", [this](const json& f) {
    const json& body = f["msg"]["body"];
    {
      std::lock_guard lock(mutex_);
      // A refusal is used once: the next order of either kind gets the message instead of an id,
      // and nothing is booked.
      if (refusal_) {
        ojson msg = {{"message", *refusal_}};
        refusal_.reset();
        return one(reply_frame(f, "digital-option-placed", msg));
      }
    }
    const std::string instrument = body.value("instrument_id", "");
    auto parsed = parse_instrument(instrument);
    const SimAsset* a = asset_by_id(body.value("asset_id", 0LL));
    // A malformed instrument or an unknown asset is answered with a message and books no order.
    if (!parsed || !a) return one(reply_frame(f, "digital-option-placed", ojson{{"message", "invalid instrument"}}));
    SimOrder o;
    o.digital = true;
    o.asset = a->name;
    o.direction = parsed->second;
    o.amount = number(body["amount"]);
    o.balance_id = body.value("user_balance_id", 0LL);
    o.expiry = parsed->first;
    o.instrument_type = "digital-option";
    o.instrument_id = instrument;
    o.active_id = static_cast<int>(body.value("asset_id", 0LL));
    // Hooks are read before booking: when `before_order` returns actions, the order is never taken
    // and those actions stand in for the answer.
    const FaultHooks hooks = fault_hooks();
    if (hooks.before_order) {
      if (auto instead = hooks.before_order(f)) return *instead;
    }
    // Only here is the order booked, so `answer` can withhold, delay or double the reply to an
    // order the broker already holds.
    o.id = accept(o);
    auto answer = one(reply_frame(f, "digital-option-placed", ojson{{"id", o.id}}));
    return hooks.answer ? hooks.answer(f, o, std::move(answer)) : answer;
  });
  broker_.on_frame("sendMessage", "binary-options.open-option", [this](const json& f) {
    const json& body = f["msg"]["body"];
    {
      std::lock_guard lock(mutex_);
      if (refusal_) {
        ojson msg = {{"message", *refusal_}};
        refusal_.reset();
        return one(reply_frame(f, "option", msg));
      }
    }
    const SimAsset* a = asset_by_id(body.value("active_id", 0LL));
    if (!a) return one(reply_frame(f, "option", ojson{{"message", "active is not available"}}));
    SimOrder o;
    o.digital = false;
    o.asset = a->name;
    o.direction = body.value("direction", "");
    o.amount = number(body["price"]);
    o.balance_id = body.value("user_balance_id", 0LL);
    o.expiry = body.value("expired", 0LL);
    // Option type 1 is binary; any other value, including the default 3, is turbo.
    o.instrument_type = body.value("option_type_id", 3) == 1 ? "binary-option" : "turbo-option";
    o.active_id = static_cast<int>(body.value("active_id", 0LL));
    const FaultHooks hooks = fault_hooks();
    if (hooks.before_order) {
      if (auto instead = hooks.before_order(f)) return *instead;
    }
    o.id = accept(o);
    // Binary orders are answered with two frames: the option id, then a success result.
    std::vector<WsAction> answer{WsAction::send_frame(reply_frame(f, "option", ojson{{"id", o.id}})),
                                 WsAction::send_frame(reply_frame(f, "result", ojson{{"success", true}}))};
    return hooks.answer ? hooks.answer(f, o, std::move(answer)) : answer;
  });
  // The broker's lists: open positions and the history, newest first.
  auto listed = [this](const SimOrder& o) {
    // Hides orders younger than `list_lag_` and those whose result is set to be shown nowhere. The
    // 1-based number comes from pointer arithmetic on `orders_`, so `o` must be one of its
    // elements and the caller must hold `mutex_`.
    if (clock_->now() - o.placed_at < list_lag_) return false;
    const size_t number = static_cast<size_t>(&o - orders_.data()) + 1;
    auto it = shown_.find(number);
    return it == shown_.end() || it->second != ResultShown::nowhere;
  };
  auto position = [](const SimOrder& o) {
    SimOrderBook::Order b;
    b.id = o.id;
    b.digital = o.digital;
    b.active_id = o.active_id;
    b.instrument_id = o.instrument_id;
    b.instrument_type = o.instrument_type;
    b.direction = o.direction;
    b.amount = o.amount;
    b.expiry = o.expiry;
    b.closed = o.settled;
    b.profit = o.profit;
    return SimOrderBook::position_of(b);
  };
  auto list_reply = [](const json& f, const char* name, const ojson& list) {
    return one(reply_frame(f, name, ojson{{"positions", list}}));
  };
  auto open_list = [this, listed, position, list_reply](const json& f, const std::string& type) {
    std::lock_guard lock(mutex_);
    // While lists are switched off the request gets no reply at all, which the client sees as
    // silence.
    if (!lists_answered_) return std::vector<WsAction>{};
    ojson list = ojson::array();
    for (const auto& o : orders_)
      if (!o.settled && o.instrument_type == type && listed(o)) list.push_back(position(o));
    return list_reply(f, "positions", list);
  };
  broker_.on_frame("sendMessage", "digital-options.get-positions",
                   [open_list](const json& f) { return open_list(f, "digital-option"); });
  broker_.on_frame("sendMessage", "get-positions", [open_list](const json& f) {
    return open_list(f, f["msg"]["body"].value("instrument_type", ""));
  });
  broker_.on_frame("sendMessage", "portfolio.get-history-positions", [this, listed, position,
                                                                     list_reply](const json& f) {
    const json& body = f["msg"]["body"];
    // The first requested instrument type alone filters the history; `at` throws if the array is
    // empty.
    const std::string type = body["instrument_types"].at(0);
    const size_t limit = body.value("limit", 100), offset = body.value("offset", 0);
    const long long start = body.value("start", 0LL), end = body.value("end", 0LL);
    std::lock_guard lock(mutex_);
    if (!lists_answered_) return std::vector<WsAction>{};
    std::vector<const SimOrder*> closed;
    // Walking backwards gives newest first. A start or end of 0 leaves that side of the expiry
    // window open.
    for (auto it = orders_.rbegin(); it != orders_.rend(); ++it) {
      if (!it->settled || it->instrument_type != type || !listed(*it)) continue;
      if ((start > 0 && it->expiry < start) || (end > 0 && it->expiry > end)) continue;
      closed.push_back(&*it);
    }
    ojson list = ojson::array();
    // Paging runs over the filtered list: with 5 closed orders, offset 2 and limit 2 return the
    // third and fourth.
    for (size_t i = offset; i < closed.size() && i < offset + limit; ++i) list.push_back(position(*closed[i]));
    return list_reply(f, "history-positions", list);
  });
}

long long SimMarket::accept(SimOrder order) {
  std::lock_guard lock(mutex_);
  // Ids are consecutive in acceptance order, and the stake leaves the matching balance at once.
  order.id = next_id_++;
  order.placed_at = clock_->now();
  for (auto& b : balances_) {
    if (b.id == order.balance_id) b.amount -= order.amount;
  }
  orders_.push_back(order);
  // Wakes `wait_for_orders` and the settling thread, which recomputes its next due time.
  changed_.notify_all();
  return order.id;
}

// Decides the order's outcome, books it on the balance and answers the frame
// to push. Called with the lock held.
std::string SimMarket::settle(SimOrder& o) {
  Outcome outcome;
  // Scripted outcomes are used first, in order; once they run out the price move from placement to
  // expiry decides.
  if (!script_.empty()) {
    outcome = script_.front();
    script_.pop_front();
  } else {
    const double move = price(o.asset, static_cast<double>(o.expiry)) - price(o.asset, o.placed_at);
    const double signed_move = o.direction == "call" ? move : -move;
    outcome = signed_move > 0 ? Outcome::win : (signed_move < 0 ? Outcome::loss : Outcome::draw);
  }
  int payout = 0;
  for (const auto& a : options_.assets) {
    if (a.name == o.asset) payout = a.payout;
  }
  // Stake 10 at payout 88: a win returns 18.8 (profit 8.8), a loss 0 (profit −10), a draw 10
  // (profit 0); the balance gets stake plus profit back.
  const double returned = outcome == Outcome::win ? o.amount * (1.0 + payout / 100.0)
                                                  : (outcome == Outcome::draw ? o.amount : 0.0);
  o.outcome = outcome;
  o.profit = std::round((returned - o.amount) * 100.0) / 100.0;
  o.settled = true;
  for (auto& b : balances_) {
    if (b.id == o.balance_id) b.amount += o.amount + o.profit;
  }
  if (o.digital) {
    ojson msg = ojson::object();
    msg["source"] = "digital-options";
    msg["status"] = "closed";
    msg["close_reason"] = "expired";
    msg["invest"] = o.amount;
    msg["close_profit"] = o.amount + o.profit;
    msg["pnl_realized"] = o.profit;
    msg["external_id"] = o.id;
    msg["raw_event"] = ojson{{"order_ids", ojson::array({o.id})}};
    return ojson{{"name", "position-changed"}, {"microserviceName", "portfolio"}, {"msg", msg}}.dump();
  }
  // Binary close frames carry the broker's own words for win, loss and draw.
  const std::string win = outcome == Outcome::win ? "win" : (outcome == Outcome::loss ? "loose" : "equal");
  return socket_option_closed_frame(o.id, win, o.amount, o.amount + o.profit).dump();
}

void SimMarket::settle_loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    std::optional<double> next;
    const double now = clock_->now();
    std::vector<std::pair<SimOrder, std::string>> frames;
    bool settled_any = false;
    for (auto& o : orders_) {
      if (o.settled) continue;
      // A moment after expiry, as the broker closes it.
      const double due = static_cast<double>(o.expiry) + 0.5;
      if (due <= now) {
        std::string frame = settle(o);
        // `shown_` is keyed by 1-based acceptance number; with no entry, or one set to pushed, the
        // close frame goes out, while any other setting keeps the frame and shows the result only
        // through the lists.
        const size_t number = static_cast<size_t>(&o - orders_.data()) + 1;
        auto shown = shown_.find(number);
        settled_any = true;
        if (shown == shown_.end() || shown->second == ResultShown::pushed) frames.emplace_back(o, std::move(frame));
      } else if (!next || due < *next) {
        next = due;
      }
    }
    if (!frames.empty()) {
      // Hooks are copied while still locked; pushing happens unlocked, because a hook may call
      // back into the market.
      const FaultHooks hooks = hooks_;
      lock.unlock();
      for (const auto& [o, f] : frames) {
        if (hooks.result) hooks.result(o, f);
        else broker_.push(f);
      }
      lock.lock();
      changed_.notify_all();
      // Rescans at once, since time went by while frames were pushed.
      continue;
    }
    if (settled_any) changed_.notify_all();
    // The real wait is clamped to 1–50 ms, so a new order or a stop is noticed within 50 ms even
    // when nothing is due.
    const double wait = next ? std::clamp(clock_->real_seconds(*next - now), 0.001, 0.05) : 0.05;
    changed_.wait_for(lock, std::chrono::duration<double>(wait));
  }
}

void SimMarket::script(std::vector<Outcome> outcomes) {
  std::lock_guard lock(mutex_);
  // Replaces any outcomes still queued rather than appending to them.
  script_.assign(outcomes.begin(), outcomes.end());
}

void SimMarket::show_result(size_t number, ResultShown how) {
  std::lock_guard lock(mutex_);
  // The number is the order's 1-based place in acceptance order, not its id; it can be set before
  // that order exists.
  shown_[number] = how;
}

void SimMarket::answer_lists(bool yes) {
  std::lock_guard lock(mutex_);
  lists_answered_ = yes;
}

void SimMarket::list_lag(double seconds) {
  std::lock_guard lock(mutex_);
  list_lag_ = seconds;
}

void SimMarket::set_fault_hooks(FaultHooks hooks) {
  std::lock_guard lock(mutex_);
  hooks_ = std::move(hooks);
}

SimMarket::FaultHooks SimMarket::fault_hooks() const {
  std::lock_guard lock(mutex_);
  return hooks_;
}

void SimMarket::refuse_next(const std::string& message) {
  std::lock_guard lock(mutex_);
  refusal_ = message;
}

std::vector<SimOrder> SimMarket::orders() const {
  std::lock_guard lock(mutex_);
  return orders_;
}

std::vector<double> SimMarket::stakes() const {
  std::vector<double> out;
  for (const auto& o : orders()) out.push_back(o.amount);
  return out;
}

bool SimMarket::wait_for_orders(size_t count, double real_timeout, bool settled) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::duration<double>(real_timeout), [&] {
    if (orders_.size() < count) return false;
    if (!settled) return true;
    // Only the first `count` orders must be settled; later ones are ignored.
    return std::all_of(orders_.begin(), orders_.begin() + static_cast<long>(count),
                       [](const SimOrder& o) { return o.settled; });
  });
}

double SimMarket::balance(int type) const {
  std::lock_guard lock(mutex_);
  for (const auto& b : balances_) {
    // The first balance of that type wins; an unknown type gives 0.
    if (b.type == type) return b.amount;
  }
  return 0.0;
}

void SimMarket::set_balance(int type, double amount) {
  std::lock_guard lock(mutex_);
  for (auto& b : balances_) {
    // Every balance of that type is set, and an unknown type changes nothing.
    if (b.type == type) b.amount = amount;
  }
}

long long SimMarket::balance_id(int type) const {
  std::lock_guard lock(mutex_);
  for (const auto& b : balances_) {
    if (b.type == type) return b.id;
  }
  return 0;
}

}  // namespace tarvelo::testing
