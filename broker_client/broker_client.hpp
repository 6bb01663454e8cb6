#pragma once
// BrokerClient: the blocking facade of one broker account. Every operation
// runs and waits on its caller's thread: it clears the result slot of the
// reply it expects (under that reply kind's process-wide request lock), sends
// through the current transport and waits, bounded, for the websocket
// thread's handler to fill the slot. Waiting on a websocket thread is refused
// with FacadeError, since that thread would then dispatch nothing.
//
// The transport, its stores, ACTIVES and global_value are the library's; the
// facade owns only its current BrokerAPI and the streams it remembers.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "broker_client/broker_facade.hpp"
#include "broker_client/http/session.hpp"
#include "broker_client/profiles/actives.hpp"
#include "broker_client/profiles/broker_profile.hpp"
#include "broker_client/result_slots.hpp"
#include "broker_client/ws/chanels/convert.hpp"

namespace tarvelo::broker {

class BrokerAPI;
class DealWorker;

// An operation that cannot run: no transport yet, a wait asked for on a
// websocket thread, an unknown balance mode, a lookup that failed.
class FacadeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The bounds and pauses of the facade, in seconds. The defaults are the
// production values; tests shorten them.
struct FacadeTiming {
  double reply_bound = 15.0;        // every reply wait without a limit of its own
  double poll = 0.05;               // longest time between two looks at a slot
  double balance_id_wait = 15.0;    // connect: the selected balance id
  double balance_id_poll = 0.2;
  double balances = 10.0;           // get_balances default limit
  double profile = 10.0;            // get_profile_ansyc
  double reset_practice = 10.0;     // reset_practice_balance
  double init_all = 30.0;           // get_all_init, per try
  double init_all_send_pause = 5.0; // after a failed send of get_all_init
  double instruments = 10.0;        // get_instruments, per try
  double init_all_v2 = 30.0;        // get_all_init_v2
  double underlying = 30.0;         // get_digital_underlying_list_data
  double stream_start = 20.0;       // candle stream starts
  double stream_resend = 1.0;       // candle stream subscription period
  double stream_stop = 20.0;        // candle stream stops
  double mood_start = 20.0;         // start_mood_stream
  double mood_resend = 5.0;
  double single_request = 10.0;     // leaderboard, user profile, technical indicators
  double user_resend = 0.2;         // userinfo deals, availability
};
FacadeTiming facade_timing();
void set_facade_timing_for_tests(const FacadeTiming& timing);

// (success, data or reason); data is null for "nothing".
using JsonPair = std::pair<bool, Json>;

// Open-time table (OpenTimeTable): kind -> asset name -> open flag.
using OpenTime = OpenTimeTable;
// Asset name -> kind ("turbo", "binary") -> payout fraction.
using ProfitTable = std::map<std::string, std::map<std::string, double>>;
// Asset name -> kind -> the whole asset record of the initialisation data.
using OptionDetailTable = std::map<std::string, std::map<std::string, Json>>;

class BrokerClient : public BrokerFacade {
 public:
  using LiveDealCallback = std::function<void(const nlohmann::json& deal)>;

  static const std::vector<int>& candle_sizes();

  // Does nothing else: no transport, no traffic, no thread. The account type
  // is kept only for profiles that choose the first balance by it.
  BrokerClient(const BrokerProfile& profile, std::string email, std::string password,
               std::string account_type = "PRACTICE");
  ~BrokerClient() override;
  BrokerClient(const BrokerClient&) = delete;
  BrokerClient& operator=(const BrokerClient&) = delete;

  const BrokerProfile& profile() const { return profile_; }
  const std::string& api_version() const { return profile_.library_version; }
  // The current transport; FacadeError before the first connect.
  std::shared_ptr<BrokerAPI> transport() const;

  // Fields.
  const std::vector<int> size;
  double suspend = 0.5;
  std::string active_account_type;  // profiles that select by account type
  Headers SESSION_HEADER;
  NameValues SESSION_COOKIE;

  // Remembered streams (copies; the facade guards them).
  std::vector<std::string> subscribe_candle() const;
  std::vector<std::string> subscribe_candle_all_size() const;
  std::vector<std::string> subscribe_mood() const;
  // The table of the latest get_all_open_time (empty before the first).
  OpenTime OPEN_TIME() const;

  // ---- connection and session --------------------------------------------
  double get_server_timestamp() override;
  void re_subscribe_stream();
  void set_session(Headers header, NameValues cookie);
  ConnectResult connect() override { return connect(std::nullopt); }
  ConnectResult connect(std::optional<std::string> sms_code);
  ConnectResult connect_2fa(const std::string& sms_code);
  // Upper-cased into active_account_type for the profiles that select the
  // first balance by it; the next connect hands it to its transport.
  void set_active_account_type(const std::string& account_type) override;
  bool check_connect() override;
  void logout() override;
  void abandon_connect() override;
  void position_change_all(const std::string& Main_Name, long long user_balance_id);
  void order_changed_all(const std::string& Main_Name);

  // ---- account and balances -------------------------------------------------
  // The profile message (false when the session id was refused); nothing at the bound.
  std::optional<Json> get_profile_ansyc();
  std::optional<std::string> get_currency() override;
  std::optional<long long> get_balance_id() override;
  std::optional<double> get_balance() override;
  std::optional<Json> get_balances(std::optional<double> timeout_seconds = std::nullopt);
  std::optional<std::string> get_balance_mode();
  std::optional<bool> reset_practice_balance();
  void change_balance(const std::string& Balance_MODE) override;

  // ---- candles and candle streams -----------------------------------------
  std::optional<tarvelo::Candles> get_candles(const std::string& asset, int interval, int count, double end_time) override;
  // The reply's candle list as received.
  std::optional<Json> get_candles_raw(const std::string& ACTIVES, int interval, int count, double endtime);
  // `size` is a listed size or "all".
  void start_candles_stream(const std::string& ACTIVE, const Json& size, int maxdict);
  void stop_candles_stream(const std::string& ACTIVE, const Json& size);
  // start -> candle (one size) or size -> start -> candle ("all"); false when
  // the store cannot be read; nothing for a wrong size.
  Json get_realtime_candles(const std::string& ACTIVE, const Json& size);
  Json get_all_realtime_candles();
  void full_realtime_get_candle(const std::string& ACTIVE, int size, int maxdict);
  bool start_candles_one_stream(const std::string& ACTIVE, int size);
  bool stop_candles_one_stream(const std::string& ACTIVE, int size);
  bool start_candles_all_size_stream(const std::string& ACTIVE);
  void stop_candles_all_size_stream(const std::string& ACTIVE);

  // ---- asset table upkeep ---------------------------------------------------
  ActivesMap get_all_ACTIVES_OPCODE();
  void update_ACTIVES_OPCODE() override;
  std::optional<std::string> get_name_by_activeId(long long activeId);
  std::optional<Json> get_financial_information(long long activeId);
  std::optional<Json> get_instruments(const std::string& type, std::optional<int> max_retries = std::nullopt);
  void instruments_input_to_ACTIVES(const std::string& type);
  void instruments_input_all_in_ACTIVES();
  void get_ALL_Binary_ACTIVES_OPCODE();
  std::string opcode_to_name(long long opcode);

  // ---- initialisation data, open times and payouts ------------------------
  std::optional<Json> get_all_init(int max_retries = 3);
  std::optional<Json> get_all_init_v2();
  OpenTimeTable get_all_open_time() override;
  OptionDetailTable get_binary_option_detail();
  std::map<std::string, ProfitPair> get_all_profit() override;
  ProfitTable get_all_profit_table();
  std::optional<Json> get_digital_underlying_list_data_json();
  std::optional<std::vector<UnderlyingRecord>> get_digital_underlying_list_data() override;
  double get_digital_payout(const std::string& active, double seconds = 5) override;
  int get_blitz_payout(const std::string& active);

  // ---- market streams, leaderboard and other traders ----------------------
  std::optional<Json> get_leader_board(const std::string& country, long long from_position, long long to_position,
                                       long long near_traders_count, long long user_country_id = 0,
                                       long long near_traders_country_count = 0, long long top_country_count = 0,
                                       long long top_count = 0, long long top_type = 2);
  void subscribe_top_assets_updated(const std::string& instrument_type);
  void unsubscribe_top_assets_updated(const std::string& instrument_type);
  std::optional<Json> get_top_assets_updated(const std::string& instrument_type);
  void subscribe_commission_changed(const std::string& instrument_type);
  void unsubscribe_commission_changed(const std::string& instrument_type);
  Json get_commission_change(const std::string& instrument_type);
  void start_mood_stream(const std::string& ACTIVES, const std::string& instrument = "turbo-option");
  void stop_mood_stream(const std::string& ACTIVES, const std::string& instrument = "turbo-option");
  Json get_traders_mood(const std::string& ACTIVES);
  Json get_all_traders_mood();
  std::optional<Json> get_technical_indicators(const std::string& ACTIVES);
  void subscribe_live_deal(const std::string& name, const std::string& active, const std::string& type,
                           int buffersize);
  void unscribe_live_deal(const std::string& name, const std::string& active, const std::string& type);
  void set_digital_live_deal_cb(LiveDealCallback cb);
  void set_binary_live_deal_cb(LiveDealCallback cb);
  Json get_live_deal(const std::string& name, const std::string& active, const std::string& type);
  Json pop_live_deal(const std::string& name, const std::string& active, const std::string& type);
  void clear_live_deal(const std::string& name, const std::string& active, const std::string& type,
                       int buffersize);
  std::optional<Json> get_user_profile_client(long long user_id);
  std::optional<Json> request_leaderboard_userinfo_deals_client(long long user_id, long long country_id);
  std::optional<Json> get_users_availability(long long user_id);

  // ==== trading and results (implemented in facade_trading*.cpp) ============
  // Binary, turbo and blitz orders.
  std::optional<std::vector<Json>> buy_multi(const std::vector<double>& price, const std::vector<std::string>& ACTIVES,
                                             const std::vector<std::string>& ACTION,
                                             const std::vector<int>& expirations);
  Json get_remaning(int duration);
  JsonPair buy_by_raw_expirations(const Json& price, const std::string& active, const std::string& direction,
                                  const std::string& option, long long expired);
  OrderAnswer buy(double amount, const std::string& asset, const std::string& direction, int minutes) override;
  std::optional<Json> sell_option(const Json& options_ids);
  OrderAnswer buy_blitz(const Json& active, double price, const std::string& direction, int duration_seconds);
  // Binary option results.
  std::optional<Json> check_binary_order(long long order_id);
  std::optional<Json> check_win(long long id_number);
  std::optional<double> check_win_v2(long long id_number, double polling_time);
  ResultAnswer check_win_v4(long long option_id) override;
  ClosedOptionLook socket_option_closed(long long option_id) override;
  ResultAnswer result_within(OrderKind kind, long long id, double seconds) override;
  ResultAnswer check_win_v3(long long id_number);
  JsonPair get_betinfo(const Json& id);
  std::optional<Json> get_optioninfo(int limit);
  std::optional<Json> get_optioninfo_v2(int limit);
  // Digital orders and results.
  std::optional<Json> sell_digital_option(const Json& options_ids);
  OrderAnswer buy_digital_spot(const std::string& active, double amount, const std::string& action, int duration);
  OrderAnswer buy_digital(double amount, const std::string& instrument_id);
  std::optional<Json> close_digital_option(long long position_id);
  ResultAnswer check_win_digital_v2(long long order_id) override;
  std::map<std::string, nlohmann::json> get_async_order(long long order_id) override;
  OrderAnswer buy_digital_spot_v2(const std::string& asset, double amount, const std::string& direction,
                                  int minutes) override;
  // Digital strike lists, quotes and sale estimates.
  std::pair<Json, Json> get_strike_list(const std::string& ACTIVES, int duration);
  void subscribe_strike_list(const std::string& ACTIVE, int expiration_period);
  void unsubscribe_strike_list(const std::string& ACTIVE, int expiration_period);
  Json get_instrument_quites_generated_data(const std::string& ACTIVE, int duration);
  Json get_realtime_strike_list(const std::string& ACTIVES, int duration);
  Json get_digital_current_profit(const std::string& ACTIVE, int duration);
  std::optional<double> get_digital_spot_profit_after_sale(long long position_id);
  // Orders and positions of margin instruments.
  JsonPair buy_order(const Json& arguments);
  JsonPair change_auto_margin_call(const std::string& ID_Name, long long ID, bool auto_margin_call);
  JsonPair change_order(const std::string& ID_Name, long long order_id, const Json& stop_lose_kind,
                        const Json& stop_lose_value, const Json& take_profit_kind, const Json& take_profit_value,
                        bool use_trail_stop, bool auto_margin_call);
  JsonPair get_order(long long buy_order_id);
  JsonPair get_pending(const std::string& instrument_type);
  JsonPair get_positions(const std::string& instrument_type);
  JsonPair get_position(long long buy_order_id);
  std::optional<Json> get_digital_position_by_position_id(long long position_id);
  std::optional<Json> get_digital_position(long long order_id);
  std::optional<double> check_win_digital(long long buy_order_id, double polling_time);
  JsonPair get_position_history(const std::string& instrument_type);
  JsonPair get_position_history_v2(const std::string& instrument_type, int limit, int offset, long long start,
                                   long long end);
  JsonPair get_available_leverages(const std::string& instrument_type, const std::string& actives = "");
  bool cancel_order(long long buy_order_id);
  bool close_position(long long position_id);
  bool close_position_v2(long long position_id);
  JsonPair get_overnight_fee(const std::string& instrument_type, const std::string& active);
  Json get_option_open_by_other_pc();
  void del_option_open_by_other_pc(long long id);

  // Caches of the trading half (guarded by quotes_mutex_).
  Json get_digital_spot_profit_after_sale_data = Json::object();
  Json get_realtime_strike_list_temp_data = Json::object();
  long long get_realtime_strike_list_temp_expiration = 0;

  // Limits of the trading operations that name their own, in seconds.
  struct TradingTiming {
    double binary_order = 5.0;         // buy, buy_blitz, buy_by_raw_expirations
    double digital_order_v1 = 30.0;    // buy_digital
    double betinfo_retry_after = 10.0; // get_betinfo: reconnect and ask again after this
    double order_status_pause = 1.0;   // buy_order: between status lookups
    double options_poll = 1.0;         // check_win_v3: between list requests
    double late_order_memory = 60.0;   // how long a given-up order is watched for its id
    int history_page = 100;            // find_order: positions per history page
    int history_pages = 3;             // find_order: pages at most
    double absence_recheck = 3.0;      // find_order: whole lists without the order are read again after this
  };
  static TradingTiming trading_timing();
  static void set_trading_timing_for_tests(const TradingTiming& timing);

 // Orders whose answer was lost (facade_trading_orders.cpp).
  OrderLookup find_order(const OrderTicket& ticket) override;
  OrderSettlement order_result(const ResultQuery& query) override;
  std::vector<LateOrder> take_late_orders() override;
  void note_followed(OrderKind kind, long long id) override;
  // Test seam: the process's given-up and placed orders forgotten.
  static void forget_orders_for_tests();
  // Whether an order given up at its bound still holds this request id: its
  // late answer comes under it, so no new order of its kind takes it.
  static bool request_id_held(OrderKind kind, const std::string& request_id);
  // The id of an order acknowledgement: binary {"id": n} without "message";
  // digital n or its decimal text. Nothing for a refusal or anything else.
  static std::optional<long long> accepted_order_id(const Json& entry, OrderKind kind);

 private:
  // Orders given up at their bound are kept process-wide, so that a late id
  // is noticed (and logged when it arrives, by the watcher) whatever became
  // of the transport or the facade since; the repeat of the same order takes
  // it instead of placing a second one.
  struct OrderWatcher;
  OrderLookup look_for_order(const OrderTicket& ticket);
  // Before an order is sent again: the late id of the same order, or a
  // refusal (answered), or an earlier order of unknown fate (not sent).
  std::optional<OrderAnswer> settle_repeat(const OrderTicket& ticket, const std::string& key,
                                           std::string_view operation);
  void note_given_up(const OrderTicket& ticket, const std::string& key, const std::shared_ptr<BrokerAPI>& api,
                     std::string_view operation);
  void note_placed(const OrderTicket& ticket, long long id);
  // A digital order's settled result, waited for up to `bound`.
  ResultAnswer digital_result(long long order_id, double bound);
  OrderAnswer await_binary_order(const std::shared_ptr<BrokerAPI>& api, OrderTicket ticket, const std::string& key,
                                 std::string_view operation, bool log_refusal);
  OrderAnswer place_digital(const std::string& accessor, const std::vector<Json>& args, OrderTicket ticket,
                            const std::string& key, std::string_view operation, double bound);
  std::mutex quotes_mutex_;  // the caches above; held across a strike-list fetch
  std::shared_ptr<OrderWatcher> watcher_;  // joined when the facade goes
  std::mutex watcher_mutex_;

 public:
  // ==== end of trading and results ==========================================

  // ---- reply waits (shared by both halves) --------------------------------
  // The process-wide request lock of one reply kind (a slot name, or
  // "candles" for the history reply).
  static std::mutex& request_lock(std::string_view reply_kind);
  // Refuses to wait on a websocket thread.
  static void refuse_on_websocket_thread(std::string_view operation);
  // Polls `filled` every FacadeTiming::poll until it holds or `bound` seconds
  // have passed since the call; true when it held.
  static bool wait_until(double bound, const std::function<bool()>& filled);
  // Logs "**warning** {operation} late {seconds} sec" at error level on the root log.
  static void log_late(std::string_view operation, double seconds);
  // A request wait that gave up after `waited` seconds: late when its bound
  // ran out, else what ended it early (the connection, a failed write).
  static void log_gave_up(std::string_view operation, double bound, double waited);
  // Sends through the request channel `accessor` and answers the request id
  // that went out on the wire (null when none).
  static Json send_request(BrokerAPI& api, std::string_view accessor, const std::vector<Json>& args,
                           const Json& named = Json::object());
  // A single-reply slot's value when it holds the answer to `request_id`
  // (a reply that carries another request id is not ours); nothing otherwise.
  static std::optional<SlotValue> reply_for(BrokerAPI& api, Slot slot, const Json& request_id);

 private:
  struct Streams;

  ConnectResult connect_locked(const std::optional<std::string>& sms_code);
  std::shared_ptr<BrokerAPI> new_transport();
  void set_id(long long b_id);
  void remember(std::vector<std::string>& list, const std::string& value);
  void get_binary_open(OpenTime& table, std::mutex& table_mutex);
  void get_digital_open(OpenTime& table, std::mutex& table_mutex);
  void get_other_open(OpenTime& table, std::mutex& table_mutex);

  const BrokerProfile profile_;
  const std::string email_;
  const std::string password_;
  std::recursive_mutex connect_mutex_;
  std::atomic<bool> connect_abandoned_{false};
  mutable std::mutex api_mutex_;
  std::shared_ptr<BrokerAPI> api_;
  std::optional<HttpAnswer> resp_sms_;
  mutable std::mutex state_mutex_;  // remembered streams, OPEN_TIME, active_account_type
  std::vector<std::string> subscribe_candle_;
  std::vector<std::string> subscribe_candle_all_size_;
  std::vector<std::string> subscribe_mood_;
  OpenTime open_time_;
  std::shared_ptr<DealWorker> deals_;  // runs the live-deal callbacks; stopped before the facade goes
};

// The facade of a broker selector text ("avalon", "exnova", ...); nullptr for
// a text that names no BrokerClient broker ("iqoption" included).
std::unique_ptr<BrokerClient> make_broker_client(std::string_view broker_key, std::string email,
                                                 std::string password, std::string account_type = "PRACTICE");

}  // namespace tarvelo::broker
