/*
 * Feeds JSON frames to the received-message handlers and checks what they store or send.
 * handle_profile_frame copies the profile fields, then picks a balance into the shared GlobalValue
 * according to the balance preference and optional account type, and writes any warning to the
 * given stream. The other handlers cover balance changes, the server clock and heartbeat replies,
 * the last writing to a CapturingSender. Each handler acts only on its exact frame name.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "broker_client/ws/received/session_messages.hpp"
#include "foundation/clock.hpp"
#include "support/capturing_sender.hpp"

namespace tarvelo::broker {
namespace {

using nlohmann::json;

// In these tests type 4 is practice, 1 is real and 2 is tournament.
json balance(int64_t id, int type) { return json{{"id", id}, {"type", type}, {"amount", 10.5}, {"currency", "USD"}}; }

// The profile's own balance_id (5) and balance_type (1) differ from any listed balance, so the
// tests can tell them apart from the selected id.
json profile_frame(json balances) {
  return json{{"name", "profile"},
              {"msg", {{"balance", 99.5}, {"balance_id", 5}, {"balance_type", 1}, {"balances", balances}}}};
}

struct Selection : ::testing::Test {
  Profile profile;
  GlobalValue state;
  std::ostringstream out;

  // The defaults are first_practice with no account type, which the fixture tests rely on.
  void apply(const json& frame, BalancePreference pref = BalancePreference::first_practice,
             std::optional<std::string> type = std::nullopt) {
    handle_profile_frame(frame, profile, state, pref, type, out);
  }
};

TEST_F(Selection, FirstPracticeBalanceInListOrderAndKeptAfterwards) {
  // The first type-4 balance in list order wins: 7, not 8. The profile's own fields come straight
  // from msg.
  apply(profile_frame(json::array({balance(1, 1), balance(7, 4), balance(8, 4)})));
  EXPECT_EQ(state.balance_id.get(), 7);
  EXPECT_EQ(profile.balance(), 99.5);
  EXPECT_EQ(profile.balance_id(), 5);
  EXPECT_EQ(profile.balance_type(), 1);
  EXPECT_EQ(profile.balances().size(), 3u);
  EXPECT_EQ(profile.msg()["balance_id"], 5);
  // A later answer (after a reconnection) keeps the selection.
  apply(profile_frame(json::array({balance(9, 4), balance(7, 4)})));
  EXPECT_EQ(state.balance_id.get(), 7);
  EXPECT_TRUE(out.str().empty());
}

TEST_F(Selection, TablePerPreferenceAndAccountType) {
  struct Case {
    BalancePreference pref;
    std::optional<std::string> type;
    json balances;
    std::optional<int64_t> selected;
    bool warns;
  };
  using BP = BalancePreference;
  const json real_and_tournament = json::array({balance(1, 1), balance(2, 2)});
  const json practice_and_tournament = json::array({balance(4, 4), balance(2, 2)});
  const json all = json::array({balance(2, 2), balance(4, 4), balance(1, 1), balance(11, 1)});
  // by_account_type without a type, or with PRACTICE, picks the first type-4 balance. REAL picks
  // the first type-1 balance (1, not 11) and TOURNAMENT the first type-2. An unrecognised type
  // such as OTHER selects the first type-1 balance, without a warning. REAL with no real balance
  // warns even when nothing else can be selected.
  const Case cases[] = {
      {BP::first_practice, std::nullopt, real_and_tournament, std::nullopt, false},
      {BP::first_practice, "REAL", all, 4, false},  // the account type plays no part here
      {BP::by_account_type, std::nullopt, all, 4, false},
      {BP::by_account_type, "PRACTICE", all, 4, false},
      {BP::by_account_type, "REAL", all, 1, false},
      {BP::by_account_type, "TOURNAMENT", all, 2, false},
      // Never real money unasked: no practice or tournament balance selects nothing.
      {BP::by_account_type, "PRACTICE", real_and_tournament, std::nullopt, false},
      {BP::by_account_type, "TOURNAMENT", json::array({balance(1, 1), balance(4, 4)}), std::nullopt, false},
      // A missing real balance falls back to practice, with the warning.
      {BP::by_account_type, "REAL", practice_and_tournament, 4, true},
      {BP::by_account_type, "REAL", json::array({balance(2, 2)}), std::nullopt, true},
      {BP::by_account_type, "OTHER", all, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.balances.dump() + " " + c.type.value_or("-"));
    Profile p;
    GlobalValue g;
    std::ostringstream o;
    handle_profile_frame(profile_frame(c.balances), p, g, c.pref, c.type, o);
    EXPECT_EQ(g.balance_id.get(), c.selected);
    // The warning text is matched exactly, newline included.
    EXPECT_EQ(o.str(), c.warns ? "⚠️ AVISO: Conta REAL não encontrada, usando DEMO como fallback!\n" : "");
  }
}

TEST_F(Selection, RefusedSessionIdStoresFalseOnly) {
  apply(profile_frame(json::array({balance(7, 4)})));
  // A false msg replaces only msg. The balances, ids and the earlier selection all stay.
  apply(json{{"name", "profile"}, {"msg", false}});
  EXPECT_EQ(profile.msg(), false);
  EXPECT_EQ(profile.balance(), 99.5);
  EXPECT_EQ(profile.balance_id(), 5);
  EXPECT_EQ(profile.balances().size(), 1u);
  EXPECT_EQ(state.balance_id.get(), 7);
}

TEST_F(Selection, MissingFieldsKeepTheirValuesAndABadListFails) {
  apply(profile_frame(json::array({balance(7, 4)})));
  // Clearing the selection forces the handler to read the balances list.
  state.balance_id.reset();
  json frame{{"name", "profile"}, {"msg", {{"balance", 1.0}, {"balance_id", 6}, {"balances", "nope"}}}};
  // The fields are stored one by one, so a bad list throws after msg and balance are written but
  // before balance_id, and no selection is made.
  EXPECT_THROW(apply(frame), std::exception);
  EXPECT_EQ(profile.msg()["balance_id"], 6);  // step 1 done
  EXPECT_EQ(profile.balance(), 1.0);           // step 3 done
  EXPECT_EQ(profile.balance_id(), 5);          // step 5 not reached
  EXPECT_FALSE(state.balance_id.has_value());
  // With a balance selected the list is not needed.
  state.balance_id.set(7);
  // With a selection already held, a frame holding only balance_type succeeds and changes just
  // that field.
  apply(json{{"name", "profile"}, {"msg", {{"balance_type", 4}}}});
  EXPECT_EQ(profile.balance_type(), 4);
  EXPECT_EQ(profile.balance(), 1.0);
  // Other names change nothing.
  apply(json{{"name", "profiles"}, {"msg", false}});
  EXPECT_TRUE(profile.msg().is_object());
}

TEST(BalanceChanged, StoresWhatIsPresentAndNeverTheSelection) {
  Profile p;
  p.balance_type(4);
  // current_balance's amount and id go to balance and balance_id; balance_type is left alone.
  handle_balance_changed_frame(json{{"name", "balance-changed"}, {"msg", {{"current_balance", {{"amount", 12.5}, {"id", 33}}}}}}, p);
  EXPECT_EQ(p.balance(), 12.5);
  EXPECT_EQ(p.balance_id(), 33);
  EXPECT_EQ(p.balance_type(), 4);
  // A msg without current_balance throws and leaves the stored balance as it was.
  EXPECT_THROW(handle_balance_changed_frame(json{{"name", "balance-changed"}, {"msg", json::object()}}, p),
               std::exception);
  EXPECT_EQ(p.balance(), 12.5);
}

TEST(TimeSyncMessage, StoresTheServerClock) {
  TimeSync ts;
  handle_time_sync_frame(json{{"name", "timeSync"}, {"msg", 1700000000123LL}}, ts);
  EXPECT_EQ(ts.stored_milliseconds(), Json(1700000000123LL));
  // Names match case-sensitively, so "timesync" is ignored and the earlier value stays.
  handle_time_sync_frame(json{{"name", "timesync"}, {"msg", 5}}, ts);
  EXPECT_EQ(ts.stored_milliseconds(), Json(1700000000123LL));
}

TEST(HeartbeatMessage, AnswersAtOnceAndNeverFails) {
  auto previous = set_clock(std::make_shared<ManualClock>(1700000000.5));
  testing::CapturingSender sender;
  // The handler reads the process-wide TimeSync, so the test stores its value there.
  auto& ts = websocket_objects().timesync;
  ts.server_timestamp(Json(1700000000777LL));
  handle_heartbeat_frame(json{{"name", "heartbeat"}, {"msg", 1700000000900.9}}, sender);
  ASSERT_EQ(sender.sent().size(), 1u);
  // heartbeatTime is the received msg cut to whole milliseconds (1700000000900.9 gives
  // 1700000000900). userTime is the stored server milliseconds, not the manual clock's
  // 1700000000.5 seconds.
  EXPECT_EQ(sender.sent()[0].text,
            R"({"name": "heartbeat", "msg": {"msg": {"heartbeatTime": 1700000000900, "userTime": 1700000000777}}, "request_id": 5})");
  EXPECT_FALSE(sender.sent()[0].no_force_send);
  // No clock yet, a bad msg, or another name: nothing written, nothing raised.
  ts.unset_server_timestamp();
  handle_heartbeat_frame(json{{"name", "heartbeat"}, {"msg", 1}}, sender);
  ts.server_timestamp(Json(1));
  handle_heartbeat_frame(json{{"name", "heartbeat"}, {"msg", "x"}}, sender);
  handle_heartbeat_frame(json{{"name", "heartbeats"}, {"msg", 1}}, sender);
  EXPECT_EQ(sender.sent().size(), 1u);
  set_clock(previous);
}

}  // namespace
}  // namespace tarvelo::broker
