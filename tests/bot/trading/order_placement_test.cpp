#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "bot/engine_fake.hpp"
#include "foundation/i18n.hpp"

namespace tarvelo {
namespace {

using testing::accepted;
using testing::EngineTest;
using testing::local_epoch;
using testing::refused;

TEST(OrderRules, ExpiryInMinutesPerKind) {
  struct Case {
    int exp;
    bool digital;
    int minutes;
  };
  for (const Case& c : {Case{60, true, 1}, Case{60, false, 1}, Case{300, true, 5}, Case{300, false, 5},
                        Case{90, true, 1}, Case{90, false, 1}, Case{30, true, 1}, Case{30, false, 1}, Case{1, false, 1}}) {
    EXPECT_EQ(order_minutes(c.exp, c.digital), c.minutes) << c.exp << " " << c.digital;
  }
  EXPECT_TRUE(is_digital("digital"));
  EXPECT_FALSE(is_digital("BINARY"));
}

TEST(OrderRules, ResultWaitFollowsTheLongerOfTimeframeAndExpiry) {
  EXPECT_EQ(result_wait_bound(60, 60).polls, 900);
  EXPECT_EQ(result_wait_bound(0, 0).total, 90);
  const ResultBound signal = result_wait_bound(60, 300);
  EXPECT_EQ(signal.base, 300);
  EXPECT_EQ(signal.polls, 3300);
}

TEST(OrderRules, RefusalReasonsAndInvalidInstrument) {
  EXPECT_EQ(refusal_reason({{"message", "no money"}, {"code", "x"}}, false), "no money");
  EXPECT_EQ(refusal_reason({{"msg", "later"}}, false), "later");
  EXPECT_EQ(refusal_reason({{"code", "c1"}}, false), "c1");
  EXPECT_EQ(refusal_reason("texto", false), "texto");
  EXPECT_EQ(refusal_reason(nullptr, false), "False");
  EXPECT_TRUE(is_invalid_instrument({{"code", "error_place_digital_order"}, {"message", "Invalid Instrument"}}));
  EXPECT_FALSE(is_invalid_instrument({{"code", "other"}, {"message", "invalid instrument"}}));
  EXPECT_FALSE(is_invalid_instrument({{"code", "error_place_digital_order"}, {"message", "expired"}}));
}

TEST(OrderRules, DigitalRecordLook) {
  using Rec = std::map<std::string, nlohmann::json>;
  EXPECT_TRUE(look_digital_record(Rec{}).readable);
  EXPECT_FALSE(look_digital_record(Rec{}).known);
  EXPECT_FALSE(look_digital_record(Rec{{"position-changed", {{"msg", {{"status", "open"}}}}}}).known);
  auto expired = look_digital_record(
      Rec{{"position-changed", {{"msg", {{"status", "closed"}, {"close_reason", "expired"}, {"close_profit", 18.7}, {"invest", 10}}}}}});
  ASSERT_TRUE(expired.known);
  EXPECT_NEAR(*expired.result, 8.7, 1e-9);
  auto sold = look_digital_record(
      Rec{{"position-changed", {{"msg", {{"status", "closed"}, {"close_reason", "default"}, {"pnl_realized", -3.5}}}}}});
  EXPECT_DOUBLE_EQ(*sold.result, -3.5);
  auto missing = look_digital_record(Rec{{"position-changed", {{"msg", {{"status", "closed"}}}}}});
  EXPECT_TRUE(missing.known);
  EXPECT_FALSE(missing.result);
}

TEST(OrderRules, BinaryClosingRecordLook) {
  using nlohmann::json;
  auto look = [](std::optional<json> frame, bool readable = true) {
    return look_binary_record(broker::ClosedOptionLook{readable, std::move(frame)});
  };
  EXPECT_FALSE(look(std::nullopt, false).readable);  // a facade without the records
  EXPECT_FALSE(look(std::nullopt).known);            // not closed yet
  EXPECT_FALSE(look(json{{"msg", {{"sum", 10}}}}).known);
  struct Case {
    json msg;
    double profit;
  };
  for (const Case& c : {Case{{{"win", "equal"}, {"sum", 10}}, 0.0}, Case{{{"win", "loose"}, {"sum", "10"}}, -10.0},
                        Case{{{"win", "win"}, {"sum", 10}, {"win_amount", 18.5}}, 8.5},
                        Case{{{"win", "win"}, {"win_amount", 18.5}}, 18.5}}) {
    const ResultLook r = look(json{{"msg", c.msg}});
    ASSERT_TRUE(r.known) << c.msg;
    EXPECT_DOUBLE_EQ(*r.result, c.profit) << c.msg;
  }
}

// --- entry window ---------------------------------------------------------

class EntryWindow : public EngineTest {
 protected:
  // Starts at hh:mm:ss and answers (entered, the local minute and second of the entry).
  std::tuple<bool, int, int> enter_from(int mm, int ss, int timeframe, const std::string& max = "3") {
    EngineParams p = default_params();
    p.timeframe = timeframe;
    make("[ESTRATEGIA]\nmax_segundo_entrada = " + max + "\n", p);
    clock_->set(local_epoch(10, mm, ss));
    const bool entered = bot_->_aguardar_momento_ideal_entrada();
    const std::tm tm = clock().local_time(static_cast<std::time_t>(clock().now()));
    return {entered, tm.tm_min, tm.tm_sec};
  }
};

TEST_F(EntryWindow, OneMinuteTimeframe) {
  EXPECT_EQ(enter_from(0, 2, 60), std::make_tuple(true, 0, 2));   // inside: at once
  EXPECT_EQ(enter_from(0, 10, 60), std::make_tuple(true, 1, 0));  // next candle
  EXPECT_EQ(enter_from(4, 58, 60, "75"), std::make_tuple(true, 4, 58));  // 75 clamped to 59
  EXPECT_EQ(enter_from(7, 1, 60, "-1"), std::make_tuple(true, 8, 0));    // -1 clamped to 0
}

TEST_F(EntryWindow, TheWaitEndsAtTheExactInstantNotAtTheNextWholeSecond) {
  for (double fraction : {0.0, 0.4, 0.97}) {
    make();
    clock_->set(local_epoch(10, 0, 10) + fraction);
    EXPECT_TRUE(bot_->_aguardar_momento_ideal_entrada());
    EXPECT_NEAR(clock().now(), local_epoch(10, 1, 0), 1e-6) << fraction;
  }
}

TEST_F(EntryWindow, FiveMinuteTimeframe) {
  EXPECT_EQ(enter_from(12, 30, 300), std::make_tuple(true, 15, 0));
  EXPECT_EQ(enter_from(15, 2, 300), std::make_tuple(true, 15, 2));
  EXPECT_EQ(enter_from(15, 30, 300), std::make_tuple(true, 20, 0));
}

// --- placement --------------------------------------------------------------

class Placement : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    make();
    bot_->engine_timings.poll_interval = 0.1;
  }
  void settle(long long id, double profit) {
    facade_->set_async(id, {{"status", "closed"}, {"close_reason", "default"}, {"pnl_realized", profit}});
  }
};

TEST_F(Placement, InvalidInstrumentEndsTheAttempts) {
  facade_->orders.push_back([] {
    return refused({{"code", "error_place_digital_order"}, {"message", "Invalid instrument"}});
  });
  EXPECT_FALSE(bot_->_executar_operacao_com_valor("EURUSD", "call", 10.0));
  EXPECT_EQ(facade_->calls().size(), 1u);
  EXPECT_TRUE(history().empty());
}

TEST_F(Placement, OtherRefusalsAreTriedThreeTimesOneSecondApart) {
  for (int i = 0; i < 3; ++i) facade_->orders.push_back([] { return refused({{"message", "saldo insuficiente"}}); });
  const double before = clock().now();
  EXPECT_FALSE(bot_->_executar_operacao_com_valor("EURUSD", "CALL", 10.0));
  ASSERT_EQ(facade_->calls().size(), 3u);
  EXPECT_EQ(facade_->calls()[0].direction, "call");
  EXPECT_TRUE(facade_->calls()[0].digital);
  EXPECT_EQ(facade_->calls()[0].minutes, 1);
  EXPECT_DOUBLE_EQ(clock().now() - before, 2.0);
  EXPECT_NE(output().find("Corretora recusou: saldo insuficiente"), std::string::npos);
}

// An order that went out without an answer may stand at the broker: it is
// followed when the broker has it, placed again only when the broker proves
// it absent, and never placed again while in doubt.
TEST_F(Placement, AnOrderWithoutAnswerIsNeverPlacedAgainBlindly) {
  using broker::OrderLookup;
  using broker::OrderPresence;
  struct Case {
    const char* name;
    OrderLookup lookup;
    std::size_t calls;
    std::optional<double> result;
    const char* line;
  };
  const Case cases[] = {
      {"unknown", {OrderPresence::unknown, std::nullopt, "lists unreadable"}, 1, std::nullopt,
       "não será enviada de novo (lists unreadable)"},
      {"exists", {OrderPresence::exists, 77, ""}, 1, 8.5, "Ordem 77 encontrada na corretora"},
      {"absent", {OrderPresence::absent, std::nullopt, ""}, 2, 4.0, "A corretora confirma que a ordem não foi aberta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    facade_ = std::make_shared<testing::EngineFacade>();
    broker::set_current_facade(facade_);
    out_.str("");
    make();
    bot_->engine_timings.poll_interval = 0.1;
    clock_->set(local_epoch(10, 0, 0));  // a retry still enters on the candle
    std::vector<broker::OrderTicket> asked;
    facade_->on_find_order = [&](const broker::OrderTicket& t) {
      asked.push_back(t);
      return c.lookup;
    };
    facade_->orders.push_back([] { return testing::unanswered("41"); });
    facade_->orders.push_back([this] {
      settle(9, 4.0);
      return accepted(9);
    });
    settle(77, 8.5);
    const auto r = bot_->_executar_operacao_com_valor("EURUSD", "call", 10.0);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(facade_->calls().size(), c.calls);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0].request_id, "41");
    EXPECT_NE(output().find(c.line), std::string::npos) << output();
    EXPECT_EQ(output().find("Corretora recusou"), std::string::npos) << output();
    // Always one entry: the result, or the order listed as unknown.
    ASSERT_EQ(history().size(), 1u);
    EXPECT_EQ(history()[0].resultado, c.result ? (*c.result > 0 ? "WIN" : "LOSS") : "UNKNOWN");
  }
}

// An order the broker shows but that still stands open when the run ends is
// waited for before the final figures: booked when it closes in time or when
// the broker tells its result a few minutes late, left unknown when nothing
// comes within its close, the margin and the bounded wait for late results.
TEST_F(Placement, AnOrderStillOpenWhenTheRunEndsIsWaitedForWithinItsClose) {
  using broker::OrderLookup;
  using broker::OrderPresence;
  bot_->ligar_motor();
  const double doubt = bot_->engine_timings.final_doubt_wait;
  struct Case {
    const char* name;
    std::optional<double> settles_after;  // past the order's close
  };
  for (const Case& c : {Case{"closes", 0.0}, Case{"told late", doubt - 60}, Case{"never told", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> shows{false};
    facade_->on_find_order = [&](const broker::OrderTicket&) {
      return shows ? OrderLookup{OrderPresence::exists, 9005, ""}
                   : OrderLookup{OrderPresence::unknown, std::nullopt, "no list of open positions"};
    };
    const double placed_at = clock().now();
    facade_->on_order_result = [&](broker::OrderKind, long long id) {
      EXPECT_EQ(id, 9005);
      return c.settles_after && clock().now() >= placed_at + 60 + *c.settles_after
                 ? broker::OrderSettlement{broker::SettlementState::settled, -10.0, ""}
                 : broker::OrderSettlement{broker::SettlementState::open, 0, ""};
    };
    const std::size_t booked_before = history().size();
    const std::size_t said_before = output().size();
    const int total_before = bot_->total_operacoes;
    facade_->orders.push_back([] { return testing::unanswered("45"); });
    EXPECT_FALSE(bot_->_executar_operacao_com_valor("EURUSD", "call", 10.0));
    ASSERT_EQ(history().size(), booked_before + 1);
    shows = true;
    bot_->_buscar_resultados_pendentes(true);  // found, still open: kept
    EXPECT_EQ(bot_->total_operacoes, total_before);
    const double start = clock().now();
    bot_->_aguardar_pendentes_em_aberto();
    EXPECT_NE(output().find("⏳ Aguardando o resultado de 1 ordem(ns) em aberto na corretora"), std::string::npos);
    if (c.settles_after) {
      EXPECT_GE(clock().now(), placed_at + 60 + *c.settles_after);
      EXPECT_EQ(bot_->total_operacoes, total_before + 1);
      EXPECT_EQ(history().back().resultado, "LOSS");
    } else {
      // Bounded: the order's close, the result margin and the wait for a
      // late result, then it stays unknown.
      EXPECT_GE(clock().now() - start, 60 + doubt);
      EXPECT_LE(clock().now() - start,
                60 + bot_->engine_timings.result_margin + doubt + bot_->engine_timings.final_doubt_interval + 2.5);
      EXPECT_EQ(bot_->total_operacoes, total_before);
      EXPECT_EQ(history().back().resultado, "UNKNOWN");
    }
    EXPECT_EQ(output().find("consultando por até 5 min", said_before) != std::string::npos,
              c.name != std::string("closes"))
        << output();
  }
}

// The final wait with orders in doubt and the broker out of reach or its
// lists silent: every round would run a whole reconnection or a lookup per
// order. Its deadlines bound all of it (the close, the margin and the wait
// for late results; only a question already asked runs past), and a
// reconnection that fits still runs. A Ctrl+C during a lookup ends the wait
// before the next order is asked.
TEST_F(Placement, TheFinalWaitEndsByItsDeadlineWhateverTheBroker) {
  using broker::OrderLookup;
  using broker::OrderPresence;
  struct Case {
    const char* name;
    bool down;             // the connection is lost when the wait starts
    int refused_connects;  // then the connect goes through; -1: never
    bool user_stops;       // Ctrl+C during the first lookup
    bool booked;
  };
  const Case cases[] = {{"unreachable", true, -1, false, false},
                        {"back after two attempts", true, 2, false, true},
                        {"silent lists", false, 0, false, false},
                        {"ctrl_c during a lookup", false, 0, true, false}};
  const double lookup = 30;  // lists left unanswered: each lookup waits its bounds
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    facade_ = std::make_shared<testing::EngineFacade>();
    broker::set_current_facade(facade_);
    broker::global_value().check_websocket_if_connect.set(1);
    out_.str("");
    make();
    bot_->ligar_motor();
    for (const char* asset : {"EURUSD", "GBPUSD"}) {
      facade_->orders.push_back([asset] {
        broker::OrderAnswer a = testing::unanswered(asset[0] == 'E' ? "61" : "62");
        a.ticket.asset = asset;
        return a;
      });
      EXPECT_FALSE(bot_->_executar_operacao_com_valor(asset, "call", 10.0));
    }
    ASSERT_EQ(bot_->journal.pending().size(), 2u);
    int lookups = 0;
    facade_->on_find_order = [&](const broker::OrderTicket&) {
      ++lookups;
      if (c.user_stops) interrupt::request();
      clock_->advance(lookup);
      return c.booked ? OrderLookup{OrderPresence::exists, 9100 + lookups, ""}
                      : OrderLookup{OrderPresence::unknown, std::nullopt, "no list of open positions"};
    };
    facade_->on_order_result = [](broker::OrderKind, long long) {
      return broker::OrderSettlement{broker::SettlementState::settled, 8.0, ""};
    };
    if (c.down) {
      // The bot's own liveness check and reconnection, against a broker down.
      bot_->engine_hooks.liveness_check = nullptr;
      facade_->set_check_connect(false);
      broker::global_value().check_websocket_if_connect.set(0);
      const int refused = c.refused_connects < 0 ? 1000 : c.refused_connects;
      for (int i = 0; i < refused; ++i) facade_->push_connect(false, "Connection refused");
    }
    const int connects_before = facade_->connects();
    const double start = clock().monotonic();
    EXPECT_NO_THROW(bot_->_aguardar_pendentes_em_aberto());
    const double took = clock().monotonic() - start;
    EXPECT_FALSE(interrupt::requested());
    const auto& tm = bot_->engine_timings;
    // The latest close is at most one order's length away.
    EXPECT_LE(took, 60 + tm.result_margin + tm.final_doubt_wait + lookup + 1) << output();
    EXPECT_EQ(bot_->journal.pending().size(), c.booked ? 0u : 2u);
    EXPECT_EQ(bot_->total_operacoes, c.booked ? 2 : 0);
    if (c.user_stops) {
      EXPECT_EQ(lookups, 1);
      EXPECT_LE(took, lookup + 1);
    }
    if (c.down) {
      EXPECT_GT(facade_->connects(), connects_before);  // the wait reconnects while it has time
    }
    if (c.refused_connects < 0 || (!c.down && !c.user_stops)) {
      EXPECT_GE(took, tm.final_doubt_wait);
    }
    interrupt::clear();
  }
}

// An order sent without answer that the broker neither showed nor denied may
// have been taken and settled: it stays listed as unknown, is looked for
// during the run by what was sent, and is booked once when found.
TEST_F(Placement, AnUnconfirmedOrderIsLookedForAndBookedOnceWhenFound) {
  using broker::OrderLookup;
  using broker::OrderPresence;
  bot_->ligar_motor();
  bot_->gerenciamento_ativo = "soros";
  std::atomic<int> looks{0};
  std::atomic<bool> shows{false};
  facade_->on_find_order = [&](const broker::OrderTicket& t) {
    EXPECT_EQ(t.request_id, "43");
    ++looks;
    return shows ? OrderLookup{OrderPresence::exists, 9004, ""}
                 : OrderLookup{OrderPresence::unknown, std::nullopt, "no list of open positions"};
  };
  facade_->on_order_result = [](broker::OrderKind, long long id) {
    EXPECT_EQ(id, 9004);
    return broker::OrderSettlement{broker::SettlementState::settled, 8.8, ""};
  };
  facade_->orders.push_back([] { return testing::unanswered("43"); });
  EXPECT_FALSE(bot_->_executar_operacao_com_valor("EURUSD", "call", 10.0));
  EXPECT_EQ(facade_->calls().size(), 1u);
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(history()[0].resultado, "UNKNOWN");
  EXPECT_EQ(bot_->total_operacoes, 0);

  const int before = looks;
  bot_->_buscar_resultados_pendentes(true);  // still not shown: kept
  EXPECT_GT(looks, before);
  EXPECT_EQ(bot_->total_operacoes, 0);
  shows = true;
  bot_->_buscar_resultados_pendentes(true);
  bot_->_buscar_resultados_pendentes(true);  // booked once
  EXPECT_EQ(facade_->calls().size(), 1u);  // never placed again
  EXPECT_EQ(bot_->total_operacoes, 1);
  EXPECT_EQ(bot_->win_count, 1);
  EXPECT_DOUBLE_EQ(bot_->lucro_total, 8.8);
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(history()[0].resultado, "WIN");
  EXPECT_EQ(history()[0].pnl, 8.8);
  EXPECT_NE(output().find("Ordem 9004 (EURUSD CALL) encontrada na corretora"), std::string::npos) << output();
}

// --- one journal entry per order ---------------------------------------------

// An entry the broker gave its id, as the result wait takes it.
OrderEntry accepted_entry(long long id, broker::OrderKind kind = broker::OrderKind::digital) {
  OrderEntry e;
  e.order_id = id;
  e.ticket.kind = kind;
  e.state = OrderState::accepted;
  e.ativo = "EURUSD";
  return e;
}

// A digital order sent without answer, whose request the broker's lists
// cannot settle yet: its entry stays unknown.
broker::OrderAnswer unanswered_digital(const std::string& request_id, long long expiry = 0) {
  broker::OrderAnswer a = testing::unanswered(request_id);
  a.ticket.kind = broker::OrderKind::digital;
  a.ticket.expiry = expiry;
  return a;
}

// Its id arrives after the looks gave up, the lists find it later, the next
// identical order gets its ticket back: every road resolves the one entry,
// booked once.
TEST_F(Placement, EveryRoadToAnUnconfirmedOrderResolvesItsOneEntry) {
  using broker::OrderLookup;
  using broker::OrderPresence;
  bot_->ligar_motor();
  std::atomic<bool> shows{false};
  facade_->on_find_order = [&](const broker::OrderTicket& t) {
    EXPECT_EQ(t.request_id, "43");
    return shows ? OrderLookup{OrderPresence::exists, 9004, ""}
                 : OrderLookup{OrderPresence::unknown, std::nullopt, "no list of open positions"};
  };
  facade_->orders.push_back([] { return unanswered_digital("43"); });
  EXPECT_FALSE(bot_->_executar_operacao_com_valor("EURUSD", "call", 10.0));
  ASSERT_EQ(history().size(), 1u);

  // The next identical order: the facade hands back the earlier ticket, nothing went out.
  facade_->orders.push_back([] { return unanswered_digital("43"); });
  EXPECT_FALSE(bot_->_executar_operacao_com_valor("EURUSD", "call", 10.0));
  EXPECT_EQ(history().size(), 1u);
  EXPECT_EQ(bot_->journal.count(OrderState::unknown), 1u);

  // Its id comes late, then the lists show it too.
  broker::LateOrder late;
  late.id = 9004;
  late.ticket = unanswered_digital("43").ticket;
  facade_->late_orders.push_back(late);
  settle(9004, 8.8);
  bot_->_acompanhar_ordens_atrasadas();
  shows = true;
  bot_->_buscar_resultados_pendentes(true);
  bot_->_acompanhar_ordens_atrasadas();
  // And the repeat's answer names it as found at the broker.
  facade_->orders.push_back([] {
    broker::OrderAnswer a = testing::accepted(9004);
    a.ticket = unanswered_digital("43").ticket;
    return a;
  });
  EXPECT_FALSE(bot_->_executar_operacao_com_valor("EURUSD", "call", 10.0));

  EXPECT_EQ(bot_->total_operacoes, 1);
  EXPECT_DOUBLE_EQ(bot_->lucro_total, 8.8);
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(history()[0].resultado, "WIN");
  EXPECT_EQ(bot_->journal.count(OrderState::closed), 1u);
  EXPECT_EQ(bot_->journal.count(OrderState::unknown), 0u);
}

// An order found long after it was sent (an outage of twenty minutes) is
// asked for around its own close, in its own kind; a lookup that finds it
// closed hands back its settlement.
TEST_F(Placement, AnOrderFoundLongAfterIsFollowedWithItsOwnTimesAndKind) {
  using broker::OrderLookup;
  using broker::OrderPresence;
  for (const bool closed_in_list : {false, true}) {
    SCOPED_TRACE(closed_in_list ? "found closed" : "found, asked for");
    make();
    bot_->ligar_motor();
    const long long expiry = static_cast<long long>(clock().now()) + 60;
    std::atomic<bool> shows{false};
    facade_->on_find_order = [&](const broker::OrderTicket&) {
      if (!shows) return OrderLookup{OrderPresence::unknown, std::nullopt, "no list of open positions"};
      OrderLookup found{OrderPresence::exists, 9006, ""};
      if (closed_in_list) found.settlement = broker::OrderSettlement{broker::SettlementState::settled, -10.0, ""};
      return found;
    };
    facade_->on_order_result = [](broker::OrderKind, long long) {
      return broker::OrderSettlement{broker::SettlementState::settled, -10.0, ""};
    };
    facade_->orders.push_back([&] { return unanswered_digital("44", expiry); });
    EXPECT_FALSE(bot_->_executar_operacao_com_valor("EURUSD", "call", 10.0));
    // The settings change meanwhile: the order keeps its own kind.
    EngineParams binary = default_params();
    binary.tipo = "BINARY";
    update_engine_params(binary);
    clock_->advance(20 * 60);
    shows = true;
    const std::size_t asked_before = facade_->result_queries().size();
    bot_->_buscar_resultados_pendentes(true);
    EXPECT_EQ(bot_->total_operacoes, 1);
    EXPECT_DOUBLE_EQ(bot_->lucro_total, -10.0);
    EXPECT_EQ(history().back().resultado, "LOSS");
    const auto queries = facade_->result_queries();
    if (closed_in_list) {
      EXPECT_EQ(queries.size(), asked_before);
    } else {
      ASSERT_GT(queries.size(), asked_before);
      EXPECT_EQ(queries.back().id, 9006);
      EXPECT_EQ(queries.back().kind, broker::OrderKind::digital);
      EXPECT_DOUBLE_EQ(queries.back().close_time, static_cast<double>(expiry));
    }
    update_engine_params(default_params());
  }
}

// Ctrl+C while the result is awaited or while the broker is asked whether
// an unanswered order exists: the order stays in the bookings as unknown.
TEST_F(Placement, AStopDuringAnOrderLeavesItsEntryUnknownInTheHistory) {
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "result wait" : "lookup");
    make();
    bot_->ligar_motor();
    if (answered) {
      facade_->orders.push_back([] { return testing::accepted(25); });
      facade_->set_async(25, {{"status", "open"}});
    } else {
      facade_->orders.push_back([] { return unanswered_digital("46"); });
    }
    int sleeps = 0;
    const int stop_at = answered ? 5 : 1;  // a poll of the wait; the pause after the first look
    clock_->on_sleep = [&](double) {
      if (++sleeps == stop_at) interrupt::request();
    };
    EXPECT_THROW(bot_->_executar_operacao_com_valor("EURUSD", "call", 10.0), interrupt::UserInterrupt);
    clock_->on_sleep = nullptr;
    interrupt::clear();
    ASSERT_EQ(history().size(), 1u);
    EXPECT_EQ(history()[0].resultado, "UNKNOWN");
    EXPECT_EQ(bot_->journal.count(OrderState::unknown), 1u);
  }
}

// The broker proves an order in doubt never opened: it leaves the history
// and the unknown count, and the report says it apart.
TEST_F(Placement, AnOrderProvenAbsentIsNotPlacedNotUnknown) {
  using broker::OrderLookup;
  using broker::OrderPresence;
  bot_->ligar_motor();
  std::atomic<bool> absent{false};
  facade_->on_find_order = [&](const broker::OrderTicket&) {
    return absent ? OrderLookup{OrderPresence::absent, std::nullopt, ""}
                  : OrderLookup{OrderPresence::unknown, std::nullopt, "no list of open positions"};
  };
  facade_->orders.push_back([] { return unanswered_digital("47"); });
  facade_->orders.push_back([this] {
    settle(9, 4.0);
    return testing::accepted(9);
  });
  EXPECT_FALSE(bot_->_executar_operacao_com_valor("EURUSD", "call", 10.0));
  EXPECT_EQ(bot_->_executar_operacao_com_valor("EURUSD", "put", 10.0), 4.0);
  ASSERT_EQ(history().size(), 2u);
  absent = true;
  bot_->_buscar_resultados_pendentes(true);
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(history()[0].resultado, "WIN");
  EXPECT_EQ(bot_->journal.count(OrderState::unknown), 0u);
  EXPECT_EQ(bot_->journal.doubted_not_placed(), 1u);
  out_.str("");
  bot_->gerar_relatorio_final();
  EXPECT_NE(output().find(t("orders_not_placed")), std::string::npos) << output();
  EXPECT_EQ(output().find(t("unknown_result_orders")), std::string::npos) << output();
}

TEST_F(Placement, AStakeTheBrokerCannotTakeNeverGoesOut) {
  for (double stake : {-10.0, 0.0, std::nan("")}) {
    EXPECT_FALSE(bot_->_executar_operacao_com_valor("EURUSD", "call", stake)) << stake;
  }
  EXPECT_TRUE(facade_->calls().empty());
  EXPECT_NE(output().find("ordem não enviada"), std::string::npos);
}

// An order the facade never sent is a plain failed attempt: tried again.
TEST_F(Placement, AnOrderNeverSentIsTriedAgain) {
  facade_->orders.push_back([] { return broker::OrderAnswer{false, std::nullopt, nullptr, broker::OrderFate::not_sent, {}}; });
  facade_->orders.push_back([this] {
    settle(5, 2.0);
    return accepted(5);
  });
  EXPECT_EQ(bot_->_executar_operacao_com_valor("EURUSD", "call", 10.0), 2.0);
  EXPECT_EQ(facade_->calls().size(), 2u);
  EXPECT_NE(output().find("Corretora recusou: -1"), std::string::npos) << output();
}

// A close pushed while the connection was down: the broker's records settle it.
TEST_F(Placement, AResultNotSeenIsAskedOfTheBrokerAfterTheWait) {
  facade_->orders.push_back([] { return accepted(21); });
  facade_->set_async(21, {{"status", "open"}});
  facade_->on_order_result = [](broker::OrderKind kind, long long id) {
    EXPECT_EQ(kind, broker::OrderKind::digital);
    EXPECT_EQ(id, 21);
    return broker::OrderSettlement{broker::SettlementState::settled, -10.0, ""};
  };
  EXPECT_EQ(bot_->_executar_operacao_com_valor("EURUSD", "call", 10.0), -10.0);
  EXPECT_EQ(facade_->calls().size(), 1u);
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(history()[0].resultado, "LOSS");
}

// An id that came after its order call gave up is reported, followed and booked once.
TEST_F(Placement, ALateOrderIsFollowedAndBookedOnce) {
  broker::LateOrder late;
  late.id = 31;
  late.ticket.kind = broker::OrderKind::digital;
  late.ticket.asset = "EURUSD";
  late.ticket.direction = "put";
  late.ticket.amount = 10.0;
  facade_->late_orders.push_back(late);
  settle(31, 7.5);
  bot_->ligar_motor();
  bot_->_acompanhar_ordens_atrasadas();
  bot_->_acompanhar_ordens_atrasadas();  // handed out once
  EXPECT_EQ(facade_->calls().size(), 0u);
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(history()[0].resultado, "WIN");
  EXPECT_EQ(bot_->win_count, 1);
  EXPECT_DOUBLE_EQ(bot_->lucro_total, 7.5);
  EXPECT_NE(output().find("Ordem 31 (EURUSD PUT"), std::string::npos) << output();
}

// An order outside any cycle counts once in the score, the totals and the
// stop checks, whatever money management runs.
TEST_F(Placement, ALateOrderIsBookedOnceWhateverTheManagement) {
  for (const char* management : {"mao_fixa", "martingale", "soros", "soros_protecao", "masaniello"}) {
    make();
    broker::LateOrder late;
    late.id = 32;
    late.ticket.kind = broker::OrderKind::digital;
    late.ticket.asset = "EURUSD";
    late.ticket.direction = "call";
    late.ticket.amount = 10.0;
    facade_->late_orders.push_back(late);
    settle(32, -10.0);
    bot_->ligar_motor();
    bot_->gerenciamento_ativo = management;
    EXPECT_TRUE(bot_->_acompanhar_ordens_atrasadas()) << management;
    EXPECT_FALSE(bot_->_acompanhar_ordens_atrasadas()) << management;
    EXPECT_EQ(bot_->total_operacoes, 1) << management;
    EXPECT_EQ(bot_->total_operacoes_loss, 1) << management;
    EXPECT_EQ(bot_->loss_count, 1) << management;
    EXPECT_DOUBLE_EQ(bot_->lucro_total, -10.0) << management;
    ASSERT_EQ(history().size(), 1u) << management;
    EXPECT_EQ(history()[0].resultado, "LOSS");
  }
}

// Unknown after the wait and the broker's records: listed as unknown, asked
// for again during the run, and booked once when the broker gives it.
TEST_F(Placement, AnUnknownResultIsChasedAndBookedOnceWhenFound) {
  facade_->orders.push_back([] { return accepted(22); });
  facade_->set_async(22, {{"status", "open"}});
  std::atomic<int> asked{0};
  std::atomic<bool> known{false};
  facade_->on_order_result = [&](broker::OrderKind, long long id) {
    EXPECT_EQ(id, 22);
    ++asked;
    return known ? broker::OrderSettlement{broker::SettlementState::settled, 8.8, ""} : broker::OrderSettlement{};
  };
  bot_->ligar_motor();
  bot_->gerenciamento_ativo = "martingale";
  EXPECT_FALSE(bot_->_executar_operacao_com_valor("EURUSD", "call", 10.0));
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(history()[0].resultado, "UNKNOWN");

  const int before = asked;
  bot_->_buscar_resultados_pendentes(true);  // still unknown: kept
  EXPECT_GT(asked, before);
  EXPECT_EQ(bot_->total_operacoes, 0);
  known = true;
  bot_->_buscar_resultados_pendentes();  // paced: not yet due
  EXPECT_EQ(bot_->total_operacoes, 0);
  bot_->_buscar_resultados_pendentes(true);
  bot_->_buscar_resultados_pendentes(true);  // booked once
  EXPECT_EQ(bot_->total_operacoes, 1);
  EXPECT_EQ(bot_->win_count, 1);
  EXPECT_DOUBLE_EQ(bot_->lucro_total, 8.8);
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(history()[0].resultado, "WIN");
  EXPECT_EQ(history()[0].pnl, 8.8);
}

TEST_F(Placement, AnAcceptedOrderIsFollowedAndRecorded) {
  facade_->orders.push_back([this] {
    settle(501, 8.7);
    return accepted(501);
  });
  auto r = bot_->_executar_operacao_com_valor("EURUSD", "call", 10.0, 2);
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(*r, 8.7);
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(history()[0].resultado, "WIN");
  EXPECT_EQ(history()[0].direcao, "CALL");
  EXPECT_EQ(history()[0].nivel_martingale, 2);
}

TEST_F(Placement, LossIsRecordedAtLevelZeroAndDrawIsAResult) {
  facade_->orders.push_back([this] {
    settle(7, -10.0);
    return accepted(7);
  });
  facade_->orders.push_back([this] {
    settle(8, 0.0);
    return accepted(8);
  });
  EXPECT_DOUBLE_EQ(*bot_->_executar_operacao_com_valor("EURUSD", "put", 10.0, 2), -10.0);
  auto draw = bot_->_executar_operacao_com_valor("EURUSD", "put", 10.0, 2);
  ASSERT_TRUE(draw);
  EXPECT_DOUBLE_EQ(*draw, 0.0);
  ASSERT_EQ(history().size(), 2u);
  EXPECT_EQ(history()[0].resultado, "LOSS");
  EXPECT_EQ(history()[0].nivel_martingale, 0);
  EXPECT_EQ(history()[1].resultado, "DRAW");
  EXPECT_EQ(history()[1].nivel_martingale, 2);
}

TEST_F(Placement, ALateIdIsFollowedNotPlacedAgain) {
  facade_->orders.push_back([this] {
    settle(9, 5.0);
    return broker::OrderAnswer{false, 9, nullptr};
  });
  auto r = bot_->_executar_operacao_com_valor("EURUSD", "call", 10.0);
  ASSERT_TRUE(r);
  EXPECT_EQ(facade_->calls().size(), 1u);
  EXPECT_EQ(history().size(), 1u);
}

TEST_F(Placement, AnErrorAfterAcceptanceNeverPlacesTheOrderAgain) {
  // A martingale leg whose booking fails.
  bot_->money_hooks._processar_resultado_operacao_com_martingale = [](auto&&...) {
    throw std::runtime_error("booking failed");
  };
  facade_->orders.push_back([this] {
    settle(11, 8.0);
    return accepted(11);
  });
  facade_->orders.push_back([] { return accepted(12); });
  EXPECT_FALSE(bot_->_executar_operacao_com_martingale("EURUSD", "call", 1, 20.0));
  EXPECT_EQ(facade_->calls().size(), 1u);
  EXPECT_DOUBLE_EQ(facade_->calls()[0].amount, 20.0);
  EXPECT_NE(output().find("booking failed"), std::string::npos);
}

// The gate before a decision's first order: a result booked since the last
// stop check, by whatever road, is checked before it goes out; nothing new
// booked asks nothing, and a leg going on a decision under way (a martingale
// level, a Soros protection) follows its decision's rule.
TEST_F(Placement, AResultBookedSinceTheLastStopCheckIsCheckedBeforeTheNextDecision) {
  int checks = 0;
  bool limit = false;
  bot_->money_hooks._verificar_condicoes_parada = [&] {
    ++checks;
    return limit;
  };
  for (long long id : {21, 22, 23}) {
    facade_->orders.push_back([this, id] {
      settle(id, 8.0);
      return accepted(id);
    });
  }
  EXPECT_TRUE(bot_->_executar_operacao_com_valor("EURUSD", "call", 10.0, 0));
  EXPECT_EQ(checks, 1);  // nothing checked yet this run
  EXPECT_TRUE(bot_->_executar_operacao_com_valor("EURUSD", "call", 10.0, 0));
  EXPECT_EQ(checks, 1);  // nothing booked since

  bot_->_contabilizar_ordem_avulsa("EURUSD", "put", 8.0);  // a late result
  limit = true;
  EXPECT_TRUE(bot_->_executar_operacao_com_valor("EURUSD", "call", 20.0, 1));
  EXPECT_EQ(checks, 1);
  EXPECT_FALSE(bot_->_executar_operacao_com_valor("EURUSD", "call", 10.0, -1));
  EXPECT_EQ(checks, 2);
  EXPECT_TRUE(bot_->parada_antes_da_entrada);
  EXPECT_FALSE(bot_->_executar_operacao_com_valor("EURUSD", "call", 10.0, 0));
  EXPECT_EQ(facade_->calls().size(), 3u);
}

TEST_F(Placement, MartingaleStakeGrowsWithTheLevel) {
  std::optional<double> booked;
  bot_->money_hooks._processar_resultado_operacao_com_martingale = [&](const std::string&, const std::string&,
                                                                      std::optional<double> r, int nivel) {
    booked = r;
    EXPECT_EQ(nivel, 2);
  };
  facade_->orders.push_back([this] {
    settle(13, -40.0);
    return accepted(13);
  });
  EXPECT_DOUBLE_EQ(*bot_->_executar_operacao_com_martingale("EURUSD", "put", 2), -40.0);
  EXPECT_DOUBLE_EQ(facade_->calls()[0].amount, 40.0);  // 10 * 2^2
  EXPECT_EQ(booked, -40.0);
  EXPECT_TRUE(history().empty());  // the booking writes the history
}

TEST_F(Placement, NoResultWithinTheBoundIsNoResult) {
  facade_->orders.push_back([] { return accepted(21); });
  facade_->set_async(21, {{"status", "open"}});
  EXPECT_FALSE(bot_->_executar_operacao_com_valor("EURUSD", "call", 10.0));
  EXPECT_EQ(facade_->calls().size(), 1u);
  // Listed as unknown, never as a draw; nothing booked.
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(history()[0].resultado, "UNKNOWN");
  EXPECT_FALSE(history()[0].pnl);
  EXPECT_EQ(bot_->total_operacoes, 0);
  EXPECT_NE(output().find("Timeout ao aguardar resultado da operação 21"), std::string::npos);
  EXPECT_NE(output().find("Ordem enviada mas resultado não recebido"), std::string::npos);
}

TEST_F(Placement, BinaryResultsComeFromTheBackgroundCheck) {
  EngineParams p = default_params();
  p.tipo = "BINARY";
  p.exp = 30;
  update_engine_params(p);
  facade_->check_win = [](long long) { return broker::ResultAnswer{true, -10.0, "loose"}; };
  facade_->orders.push_back([] { return accepted(31); });
  auto r = bot_->_executar_operacao_com_valor("EURUSD", "put", 10.0);
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(*r, -10.0);
  EXPECT_FALSE(facade_->calls()[0].digital);
  EXPECT_EQ(facade_->calls()[0].minutes, 1);  // a 30 s expiry goes out as the shortest, 1 minute
}

TEST_F(Placement, LostConnectionEndsTheWait) {
  liveness_answer_ = false;
  facade_->orders.push_back([] { return accepted(41); });
  EXPECT_FALSE(bot_->_aguardar_resultado_operacao(accepted_entry(41)));
  EXPECT_NE(output().find("❌ " + t("connection_lost_aborting_operation")), std::string::npos);
}

TEST_F(Placement, ConnectionErrorOfTheBackgroundCheckRunsTheLivenessCheck) {
  EngineParams p = default_params();
  p.tipo = "BINARY";
  update_engine_params(p);
  facade_->check_win = [this](long long) -> broker::ResultAnswer {
    liveness_answer_ = false;  // the first check passes, the one after the error fails
    throw std::runtime_error("Connection to remote host was lost");
  };
  EXPECT_FALSE(bot_->_aguardar_resultado_operacao(accepted_entry(51, broker::OrderKind::binary)));
  EXPECT_NE(output().find("Erro de conexão detectado"), std::string::npos);
  EXPECT_NE(output().find("Não foi possível reconectar - Abortando operação"), std::string::npos);
}

TEST_F(Placement, OtherBackgroundErrorsAreReportedAndTheNextCheckStartsLater) {
  EngineParams p = default_params();
  p.tipo = "BINARY";
  update_engine_params(p);
  std::atomic<int> n{0};
  facade_->check_win = [&](long long) -> broker::ResultAnswer {
    if (++n == 1) throw std::runtime_error("bad frame");
    return {true, 7.0, "win"};
  };
  auto r = bot_->_aguardar_resultado_operacao(accepted_entry(61, broker::OrderKind::binary));
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(*r, 7.0);
  EXPECT_NE(output().find("Erro ao verificar resultado da ordem 61 - Ignorando: bad frame"), std::string::npos);
}

TEST_F(Placement, FixedStakeWaitsForTheEntryAndMarksTheManagement) {
  clock_->set(local_epoch(10, 0, 30));
  facade_->orders.push_back([this] {
    settle(71, 8.0);
    return accepted(71);
  });
  EXPECT_DOUBLE_EQ(*bot_->_executar_operacao("EURUSD", "call"), 8.0);
  EXPECT_EQ(bot_->gerenciamento_ativo, "mao_fixa");
  EXPECT_DOUBLE_EQ(facade_->calls()[0].amount, 10.0);
}

}  // namespace
}  // namespace tarvelo
