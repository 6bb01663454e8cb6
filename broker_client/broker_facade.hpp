#pragma once
// The broker facade as the bot drives it: implemented by `BrokerClient` for
// every broker profile and by fakes in the bot's unit tests. Operations that
// wait on the broker are bounded inside the facade; the bot bounds them again
// with its own workers where a stall must not hold the trading loop.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "broker_client/candle_record.hpp"

namespace tarvelo::broker {

// (success, reason): no reason on success; a failure may carry none either.
using ConnectResult = std::pair<bool, std::optional<std::string>>;

// Instrument kind -> asset name -> open flag.
using OpenTimeTable = std::map<std::string, std::map<std::string, bool>>;

struct ScheduleWindow {
  double open = 0;
  double close = 0;
};
struct UnderlyingRecord {
  std::string underlying;
  std::vector<ScheduleWindow> schedule;
};

struct ProfitPair {
  std::optional<double> turbo;
  std::optional<double> binary;
};

enum class OrderKind { binary, digital };

// What became of an order call.
enum class OrderFate {
  placed,     // the broker gave the order an id
  refused,    // the broker refused it; `refusal` says why
  no_answer,  // sent, no answer within the bound: it may exist at the broker
  not_sent,   // nothing went out (a direction the facade does not know)
};

// What an order call sent, kept so that the broker can be asked later
// whether the order exists (find_order).
struct OrderTicket {
  OrderKind kind = OrderKind::binary;
  std::string request_id;     // as sent; empty when nothing was sent
  double sent_at = 0;         // broker clock, epoch seconds
  std::string asset;          // the ACTIVES name sent (digital: with its "-op")
  long long active_id = 0;
  std::string direction;      // "call" or "put"
  double amount = 0;
  long long expiry = 0;       // expiry instant, epoch seconds (0: not known)
  std::string instrument_type;  // "digital-option", "turbo-option", "binary-option", ...
  std::string instrument_id;    // digital orders
};

// Answer of an order: (placed, id) on success; (false, refusal) otherwise.
// `refusal` carries the server's message or record when one came.
struct OrderAnswer {
  bool ok = false;
  std::optional<long long> id;
  nlohmann::json refusal;  // null when no answer arrived
  OrderFate fate = OrderFate::no_answer;
  OrderTicket ticket{};    // filled once a frame went out
};

// Whether the order of a ticket exists at the broker.
enum class OrderPresence {
  exists,   // `id` is the order to follow (binary: option id; digital: order id)
  absent,   // the broker's answers prove there is no such order: it may be placed again
  unknown,  // not settled (no answer, an unreadable list, the connection down): never place again
};
// The result of an order known by its id.
enum class SettlementState { settled, open, unknown };
struct OrderSettlement {
  SettlementState state = SettlementState::unknown;
  double profit = 0;    // settled: positive win, negative loss, 0 draw
  std::string outcome;  // binary options when known: the server's word
};

struct OrderLookup {
  OrderPresence presence = OrderPresence::unknown;
  std::optional<long long> id;
  std::string reason;  // a few words for the log
  // The order was found closed: how it ended (a lookup long after the
  // close must not lose what it read).
  std::optional<OrderSettlement> settlement = std::nullopt;
};

// What the broker's records are asked about an order known by its id.
struct ResultQuery {
  OrderKind kind = OrderKind::binary;
  long long id = 0;
  double close_time = 0;  // broker clock, epoch seconds, when known: the history is read around it
  double seconds = 0;     // how long failed or unanswered requests are tried again (0: one round)
};

// A binary option's closing record as the transport keeps it, read without
// waiting. `readable` is false for a facade that keeps no such records.
struct ClosedOptionLook {
  bool readable = false;
  std::optional<nlohmann::json> frame;  // the whole "socket-option-closed" frame, when it arrived
};

// An order id that arrived after its order call had given up.
struct LateOrder {
  OrderTicket ticket;
  long long id = 0;
};

// A settled result: profit in account currency (positive win, negative loss, 0 draw).
struct ResultAnswer {
  bool closed = false;
  std::optional<double> profit;
  std::string outcome;  // binary options: the server's outcome word
};

class BrokerFacade {
 public:
  virtual ~BrokerFacade() = default;

  virtual ConnectResult connect() = 0;
  // The account type whose balance the next connect selects, for profiles
  // that select it there (Avalon); the others choose by their own rule.
  virtual void set_active_account_type(const std::string& account_type) = 0;
  virtual bool check_connect() = 0;
  // "REAL", "PRACTICE" or "TOURNAMENT"; another mode raises an error. A
  // missing practice or tournament balance warns and keeps the selection.
  virtual void change_balance(const std::string& mode) = 0;
  virtual std::optional<long long> get_balance_id() = 0;
  virtual std::optional<double> get_balance() = 0;
  virtual std::optional<std::string> get_currency() = 0;
  virtual double get_server_timestamp() = 0;

  virtual OpenTimeTable get_all_open_time() = 0;
  virtual std::optional<std::vector<UnderlyingRecord>> get_digital_underlying_list_data() = 0;
  // Whole percentage, 0 when none arrived within `seconds`.
  virtual double get_digital_payout(const std::string& asset, double seconds = 5) = 0;
  virtual std::map<std::string, ProfitPair> get_all_profit() = 0;
  virtual void update_ACTIVES_OPCODE() = 0;
  // Oldest first, ending at `end_time`; nothing when the asset is unknown.
  virtual std::optional<tarvelo::Candles> get_candles(const std::string& asset, int interval, int count,
                                             double end_time) = 0;
  virtual void logout() = 0;
  // The caller gave up on a connect that is still running (the user
  // interrupted it): it ends as soon as it can, and its failure is not logged.
  virtual void abandon_connect() = 0;

  virtual OrderAnswer buy(double amount, const std::string& asset, const std::string& direction,
                          int minutes) = 0;
  virtual OrderAnswer buy_digital_spot_v2(const std::string& asset, double amount,
                                          const std::string& direction, int minutes) = 0;
  virtual ResultAnswer check_win_v4(long long option_id) = 0;
  virtual ResultAnswer check_win_digital_v2(long long order_id) = 0;
  // message name -> frame; empty until a message arrives.
  virtual std::map<std::string, nlohmann::json> get_async_order(long long order_id) = 0;
  // The closing record of a binary option, without waiting.
  virtual ClosedOptionLook socket_option_closed(long long option_id) {
    (void)option_id;
    return {};
  }
  // A result wait as long as the option: check_win_v4 or check_win_digital_v2
  // with `seconds` in place of the common reply bound (a result comes at the
  // option's expiry, later than any reply).
  virtual ResultAnswer result_within(OrderKind kind, long long id, double seconds) {
    (void)seconds;
    return kind == OrderKind::binary ? check_win_v4(id) : check_win_digital_v2(id);
  }

  // ---- orders whose answer was lost -----------------------------------------
  // After a reconnection: whether the order of `ticket` (an answer with fate
  // no_answer) exists at the broker. Looks at what arrived late first, then
  // asks the broker for its open positions and its position history. Absent
  // only when every list came and was read whole and none holds the order
  // (nor is the order young enough to be still on its way); any doubt gives
  // unknown. Bounded by a few reply bounds; never raises for a lost connection.
  virtual OrderLookup find_order(const OrderTicket& ticket) {
    (void)ticket;
    return {OrderPresence::unknown, std::nullopt, "not supported"};
  }
  // The result of an order known by its id: from the closing record or
  // position change that arrived, else from the broker's lists around its
  // close time (a close pushed while the connection was down is lost). A
  // failed or unanswered request is tried again, also across a reconnect,
  // until `seconds` pass. Bounded; never raises for a lost connection.
  virtual OrderSettlement order_result(const ResultQuery& query) {
    (void)query;
    return {};
  }
  // Ids that arrived after their order call gave up and that no repeated
  // order call took; each is handed out once.
  virtual std::vector<LateOrder> take_late_orders() { return {}; }
  // An order the program already follows or booked (a resumed run knows
  // them from its records): no lookup takes it for another order.
  virtual void note_followed(OrderKind kind, long long id) {
    (void)kind;
    (void)id;
  }
};

// What an order call is about to send, told on the calling thread just
// before its frame goes out, while a witness is in scope there: the caller
// keeps its record of the order before anything of it can be lost.
class TicketWitness {
 public:
  explicit TicketWitness(std::function<void(const OrderTicket&)> on_send);
  ~TicketWitness();
  TicketWitness(const TicketWitness&) = delete;
  TicketWitness& operator=(const TicketWitness&) = delete;

 private:
  friend void witness_ticket(const OrderTicket& ticket);
  std::function<void(const OrderTicket&)> on_send_;
  TicketWitness* outer_;
};
// Thrown by a witness that holds the frame back (what must stand before the
// order goes out could not be made to stand in time): nothing is sent.
class OrderWithheld : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Facades call it right before an order frame goes out; it throws only an
// OrderWithheld, and the frame is then not sent.
void witness_ticket(const OrderTicket& ticket);


// The bot's one current facade for the process (null before the first connection).
std::shared_ptr<BrokerFacade> current_facade();
void set_current_facade(std::shared_ptr<BrokerFacade> facade);

}  // namespace tarvelo::broker
