/*
 * Keeps the simulated broker's order book in a shared, mutex-guarded State. The constructor
 * registers frame handlers that capture that State rather than the book. Order requests take the
 * next scripted Reply (a plain answer when the script is empty), record the order and send the
 * answers. Position-list and history requests are answered from the recorded orders. next,
 * answer_lists and settle change the State from the test, and settle can push the close frame
 * through the broker.
 */
#include "support/sim_facade5_orders.hpp"

#include <algorithm>

namespace tarvelo::testing {

using nlohmann::json;

// script queues (Reply, delay) pairs; next_binary and next_digital number the two kinds of order
// separately.
struct SimOrderBook::State {
  mutable std::mutex mutex;
  std::deque<std::pair<Reply, double>> script;
  std::vector<Order> orders;
  bool lists = true;
  size_t list_requests = 0;
  int64_t next_binary = 7001;
  int64_t next_digital = 88001;
};

namespace {

// Amounts may come as numbers or as numeric strings: "2.5" and 2.5 both give 2.5.
double number(const json& v) {
  if (v.is_string()) return std::stod(v.get<std::string>());
  return v.get<double>();
}

ojson list_reply(const json& request, const std::string& name, const std::vector<ojson>& positions) {
  ojson list = ojson::array();
  for (const auto& p : positions) list.push_back(p);
  return reply_frame(request, name, ojson{{"positions", list}});
}

}  // namespace

SimOrderBook::SimOrderBook(SimulatedBroker& broker) : broker_(broker), state_(std::make_shared<State>()) {
  auto state = state_;
  auto take = [state](const json& f, bool digital) {
    std::vector<WsAction> out;
    Reply reply = Reply::answer;
    double delay = 0;
    Order o;
    {
      std::lock_guard lock(state->mutex);
      if (!state->script.empty()) {
        std::tie(reply, delay) = state->script.front();
        state->script.pop_front();
      }
      // A withheld order returns before taking an id, so the next order gets the number this one
      // would have had.
      if (reply == Reply::withhold) return out;
      const json& body = f["msg"]["body"];
      o.digital = digital;
      // A request id that is not a string is stored as its JSON text; for example, 42 becomes
      // "42".
      o.request_id = request_id_of(f).is_string() ? request_id_of(f).get<std::string>() : request_id_of(f).dump();
      if (digital) {
        o.id = state->next_digital++;
        o.active_id = body.value("asset_id", 0);
        o.instrument_id = body.value("instrument_id", "");
        o.amount = number(body["amount"]);
        // The digital direction comes from the instrument id: one containing MCSPT is a call, any
        // other a put.
        o.direction = o.instrument_id.find("MCSPT") != std::string::npos ? "call" : "put";
        o.instrument_type = "digital-option";
      } else {
        o.id = state->next_binary++;
        o.active_id = body.value("active_id", 0);
        o.direction = body.value("direction", "");
        o.amount = number(body["price"]);
        o.expiry = body.value("expired", 0);
        // option_type_id 1 gives binary-option; any other value, including the default 3 used when
        // it is missing, gives turbo-option.
        o.instrument_type = body.value("option_type_id", 3) == 1 ? "binary-option" : "turbo-option";
      }
      // Every reply except refuse records the order, including lose and drop, so the book can hold
      // orders the client never heard about.
      if (reply != Reply::refuse) state->orders.push_back(o);
    }
    std::vector<ojson> answers;
    if (reply == Reply::refuse) {
      answers.push_back(digital ? reply_frame(f, "digital-option-placed", ojson{{"message", "refused"}})
                                : reply_frame(f, "option", ojson{{"message", "refused"}}));
    } else if (digital) {
      answers.push_back(reply_frame(f, "digital-option-placed", ojson{{"id", o.id}}));
    } else {
      answers.push_back(reply_frame(f, "option", ojson{{"id", o.id}}));
      // A binary order answers with an "option" frame and then a "result" frame; a digital one
      // answers only with "digital-option-placed".
      answers.push_back(reply_frame(f, "result", ojson{{"success", true}}));
    }
    switch (reply) {
      case Reply::lose: break;
      case Reply::drop: out.push_back(WsAction::drop()); break;
      // twice sends the whole answer set two times in a row: option, result, option, result.
      case Reply::twice:
        for (int i = 0; i < 2; ++i)
          for (const auto& a : answers) out.push_back(WsAction::send_frame(a));
        break;
      default:
        // answer, refuse and late end here; only late uses its delay.
        for (const auto& a : answers) out.push_back(WsAction::send_frame(a, reply == Reply::late ? delay : 0));
    }
    return out;
  };
  broker_.on_frame("sendMessage", "binary-options.open-option", [take](const json& f) { return take(f, false); });
  broker_.on_frame("sendMessage", "digital-options.place-digital-option",
                   [take](const json& f) { return take(f, true); });

  auto open_list = [state](const json& f, const std::string& type) {
    std::vector<ojson> positions;
    {
      std::lock_guard lock(state->mutex);
      // Requests are counted even when lists are off and no reply is sent.
      ++state->list_requests;
      if (!state->lists) return std::vector<WsAction>{};
      for (const auto& o : state->orders)
        if (!o.closed && o.instrument_type == type) positions.push_back(position_of(o));
    }
    return std::vector<WsAction>{WsAction::send_frame(list_reply(f, "positions", positions))};
  };
  broker_.on_frame("sendMessage", "digital-options.get-positions",
                   [open_list](const json& f) { return open_list(f, "digital-option"); });
  broker_.on_frame("sendMessage", "get-positions", [open_list](const json& f) {
    // get-positions serves whichever instrument_type the body names.
    return open_list(f, f["msg"]["body"].value("instrument_type", ""));
  });
  broker_.on_frame("sendMessage", "portfolio.get-history-positions", [state](const json& f) {
    const json& body = f["msg"]["body"];
    const std::string type = body["instrument_types"].at(0);
    const size_t limit = body.value("limit", 100), offset = body.value("offset", 0);
    std::vector<ojson> positions;
    {
      std::lock_guard lock(state->mutex);
      ++state->list_requests;
      if (!state->lists) return std::vector<WsAction>{};
      std::vector<ojson> closed;
      for (auto it = state->orders.rbegin(); it != state->orders.rend(); ++it)  // newest first
        if (it->closed && it->instrument_type == type) closed.push_back(position_of(*it));
      // Pages newest first: with five closed orders, offset 2 and limit 2 return the third and
      // fourth newest.
      for (size_t i = offset; i < closed.size() && i < offset + limit; ++i) positions.push_back(closed[i]);
    }
    return std::vector<WsAction>{WsAction::send_frame(list_reply(f, "history-positions", positions))};
  });
}

void SimOrderBook::next(Reply reply, double delay) {
  std::lock_guard lock(state_->mutex);
  state_->script.emplace_back(reply, delay);
}

void SimOrderBook::answer_lists(bool yes) {
  std::lock_guard lock(state_->mutex);
  state_->lists = yes;
}

void SimOrderBook::settle(int64_t id, double profit, bool push) {
  Order o;
  {
    std::lock_guard lock(state_->mutex);
    auto it = std::find_if(state_->orders.begin(), state_->orders.end(), [&](const Order& x) { return x.id == id; });
    // An unknown id changes nothing and pushes nothing.
    if (it == state_->orders.end()) return;
    it->closed = true;
    it->profit = profit;
    o = *it;
  }
  if (!push) return;
  if (o.digital) {
    broker_.push_frame(position_changed_frame(
        o.id, ojson{{"status", "closed"}, {"close_reason", "expired"}, {"close_profit", o.amount + profit},
                    {"invest", o.amount}, {"instrument_id", o.instrument_id}}));
  } else {
    // For a binary close, a win pays amount + profit (10 + 8.5 = 18.5), a loss pays 0, and sum is
    // the stake.
    const char* win = profit > 0 ? "win" : profit < 0 ? "loose" : "equal";
    broker_.push_frame(socket_option_closed_frame(o.id, win, o.amount, profit < 0 ? 0.0 : o.amount + profit));
  }
}

std::vector<SimOrderBook::Order> SimOrderBook::orders() const {
  std::lock_guard lock(state_->mutex);
  return state_->orders;
}

size_t SimOrderBook::list_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->list_requests;
}

ojson SimOrderBook::position_of(const Order& o) {
  ojson p = ojson::object();
  // Digital positions get external_id = id + 1000000, so 88001 becomes 1088001; binary positions
  // use the id as it is.
  p["external_id"] = o.digital ? o.id + 1000000 : o.id;
  p["source"] = o.digital ? "digital-options" : "binary-options";
  p["instrument_type"] = o.instrument_type;
  if (o.digital) p["instrument_id"] = o.instrument_id;
  p["invest"] = o.amount;
  p["status"] = o.closed ? "closed" : "open";
  // Only closed positions carry close_reason, close_profit (stake plus profit) and pnl_realized.
  if (o.closed) {
    p["close_reason"] = "expired";
    p["close_profit"] = o.amount + o.profit;
    p["pnl_realized"] = o.profit;
  }
  ojson raw = ojson::object();
  raw["order_ids"] = ojson::array({o.id});
  raw["active_id"] = o.active_id;
  raw["direction"] = o.direction;
  raw["expiration_time"] = o.expiry;
  raw["buy_amount"] = o.amount;
  p["raw_event"] = raw;
  return p;
}

}  // namespace tarvelo::testing
