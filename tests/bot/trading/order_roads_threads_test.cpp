// The roads by which an order whose answer was lost is settled, through the
// real facade against the simulated market on its scaled clock: a late id, a
// repeat's answer, the broker's lists and the attempt that follows a proven
// absence.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "bot/engine_fake.hpp"
#include "broker_client/broker_client.hpp"
#include "broker_client/ws/chanels/base.hpp"
#include "support/sim_market.hpp"
#include "support/transport_harness.hpp"

namespace tarvelo::testing {
namespace {

class OrderRoads : public ::testing::Test {
 protected:
  void SetUp() override {
    interrupt::set_main_thread();
    interrupt::clear();
  }
  void TearDown() override {
    bot_.reset();
    broker::set_random_source(nullptr);
    broker::set_current_facade(nullptr);
    facade_.reset();
    market_.reset();
  }

  // A fresh market, a connected facade and a bot trading `digital` orders.
  void start(bool digital, int max_entry_second = 3) {
    bot_.reset();
    broker::set_current_facade(nullptr);
    facade_.reset();
    market_.reset();
    market_ = std::make_unique<SimMarket>();
    SimMarket::FaultHooks hooks;
    hooks.before_order = [this](const nlohmann::json&) -> std::optional<std::vector<WsAction>> {
      if (withhold_next_.exchange(false)) return std::vector<WsAction>{};  // never reaches the broker
      return std::nullopt;
    };
    hooks.answer = [this](const nlohmann::json&, const SimOrder&, std::vector<WsAction> answer) {
      if (!lose_next_answer_.exchange(false)) return answer;
      std::lock_guard lock(mutex_);
      lost_answer_ = std::move(answer);
      return std::vector<WsAction>{};
    };
    market_->set_fault_hooks(std::move(hooks));
    // Request ids as drawn, or one id drawn again and again.
    broker::set_random_source([this](int64_t low, int64_t high) -> int64_t {
      return same_request_id_ ? 7 : low + next_draw_++ % (high - low);
    });
    facade_ = std::make_shared<broker::BrokerClient>(market_->broker().profile(), "trader@example.com",
                                                     "sim-secret-pw", "PRACTICE");
    auto r = facade_->connect();
    ASSERT_TRUE(r.first) << r.second.value_or("");
    broker::set_current_facade(facade_);

    out_.str("");
    auto file = folder_.write("config.txt", "[LOGIN]\ncorretora = bullex\n[ESTRATEGIA]\nmax_segundo_entrada = " +
                                                std::to_string(max_entry_second) + "\n");
    BotEnvironment env;
    env.out = &out_;
    env.in = &in_;
    env.timings = fast_timings();
    env.credentials_folder = folder_.path();
    env.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    env.strategy_name = [](int n) { return "Estrategia " + std::to_string(n); };
    bot_ = std::make_unique<TarveloBot>(file, std::nullopt, env);
    bot_->modo_moderno = false;
    bot_->pasta_trabalho = folder_.path();
    bot_->engine_hooks.liveness_check = [] { return true; };
    EngineParams p;
    p.estrategia_num = 1;
    p.estrategia = "tendencia";
    p.timeframe = 60;
    p.exp = 60;
    p.tipo = digital ? "DIGITAL" : "BINARY";
    p.valor_entrada = 10.0;
    p.broker = "bullex";
    p.conta = "PRACTICE";
    update_engine_params(p);
    bot_->ligar_motor();
  }

  // The answer the market lost, sent now.
  void send_lost_answer() {
    std::lock_guard lock(mutex_);
    for (const WsAction& a : lost_answer_) market_->broker().push(a.text);
    lost_answer_.clear();
  }
  std::vector<OperationRecord> history() const { return bot_->operations_manager->operacoes_registradas(); }
  std::string output() const { return out_.str(); }

  TempFolder folder_;
  std::unique_ptr<SimMarket> market_;
  std::shared_ptr<broker::BrokerClient> facade_;
  std::unique_ptr<TarveloBot> bot_;
  std::ostringstream out_;
  std::istringstream in_;
  std::atomic<bool> withhold_next_{false};
  std::atomic<bool> lose_next_answer_{false};
  std::atomic<bool> same_request_id_{false};
  std::atomic<int64_t> next_draw_{100};
  std::mutex mutex_;
  std::vector<WsAction> lost_answer_;
};

// Request ids repeat within a run. An earlier order, answered and booked, and
// a later one of the same asset, direction and amount whose answer was lost
// carry the same request id; the later one's id then comes late, to the late
// road or to its repeat. Only the later entry, still waiting for it, takes
// the id; the booked one keeps its own, and both are booked once.
TEST_F(OrderRoads, ARequestIdDrawnTwiceResolvesOnlyTheEntryStillWaitingForIt) {
  enum class Road { late_id, repeat };
  struct Case {
    Road road;
    bool digital;
  };
  for (const Case c : {Case{Road::late_id, false}, Case{Road::late_id, true}, Case{Road::repeat, false},
                       Case{Road::repeat, true}}) {
    SCOPED_TRACE(std::string(c.road == Road::late_id ? "late id" : "repeat") + (c.digital ? ", digital" : ", binary"));
    start(c.digital);
    // The late answer comes after the order's own looks gave up.
    auto timing = broker::BrokerClient::trading_timing();
    timing.late_order_memory = 3600;
    broker::BrokerClient::set_trading_timing_for_tests(timing);
    same_request_id_ = true;
    LogCapture logs(log::Level::ERROR);

    const auto first = bot_->_executar_operacao_com_valor("EURUSD", "call", 10.0);
    ASSERT_TRUE(first) << output();
    // Booked by its own call's caller; what a road settles apart counts here.
    const int booked_apart = bot_->total_operacoes;
    market_->answer_lists(false);  // the order's looks cannot settle it
    lose_next_answer_ = true;
    EXPECT_FALSE(bot_->_executar_operacao_com_valor("EURUSD", "call", 10.0));
    same_request_id_ = false;
    auto orders = market_->orders();
    ASSERT_EQ(orders.size(), 2u);
    const long long booked = orders[0].id, waiting = orders[1].id;
    ASSERT_EQ(bot_->journal.count(OrderState::unknown), 1u) << output();

    send_lost_answer();
    ASSERT_TRUE(market_->broker().wait_until(
        [&] { return logs.text().find("late id " + std::to_string(waiting)) != std::string::npos; }, 5.0))
        << logs.text();
    if (c.road == Road::late_id) {
      bot_->_acompanhar_ordens_atrasadas();
    } else {
      // The same order again: the facade hands back the earlier one's answer.
      EXPECT_FALSE(bot_->_executar_operacao_com_valor("EURUSD", "call", 10.0));
      EXPECT_NE(output().find(fmt::format("Ordem anterior {} (EURUSD CALL) está na corretora", waiting)),
                std::string::npos)
          << output();
    }
    // The road itself gave the id to the entry waiting for it, and to no other.
    ASSERT_TRUE(bot_->journal.by_serial(1) && bot_->journal.by_serial(2));
    EXPECT_EQ(bot_->journal.by_serial(1)->order_id.value_or(0), booked);
    EXPECT_EQ(bot_->journal.by_serial(2)->order_id.value_or(0), waiting);
    market_->answer_lists(true);
    ASSERT_TRUE(market_->wait_for_orders(2, 10.0));
    for (int i = 0; i < 50 && bot_->total_operacoes == booked_apart; ++i) {
      bot_->_buscar_resultados_pendentes(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    orders = market_->orders();
    EXPECT_EQ(orders.size(), 2u);  // never placed again
    const OrderEntry* a = bot_->journal.by_serial(1);
    const OrderEntry* b = bot_->journal.by_serial(2);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->ticket.request_id, b->ticket.request_id);
    EXPECT_EQ(a->order_id.value_or(0), booked);
    EXPECT_EQ(b->order_id.value_or(0), waiting);
    EXPECT_EQ(b->state, OrderState::closed);
    EXPECT_DOUBLE_EQ(b->profit.value_or(-1e9), orders[1].profit);
    EXPECT_EQ(bot_->total_operacoes, booked_apart + 1);
    EXPECT_DOUBLE_EQ(bot_->lucro_total, orders[1].profit);
    EXPECT_EQ(history().size(), 2u);
    for (const auto& h : history()) EXPECT_NE(h.resultado, kUnknownResult);
    EXPECT_EQ(output().find("não foi aberta"), std::string::npos) << output();
  }
}

// A broker whose lists show an order only 10 s after it took it, the answer
// lost: lists read before the reply bound prove nothing absent, so the order
// is found there and followed, never placed a second time.
TEST_F(OrderRoads, ListsThatLagBehindTheAcceptanceNeverGetTheOrderTwice) {
  for (const bool digital : {false, true}) {
    SCOPED_TRACE(digital ? "digital" : "binary");
    start(digital);
    market_->list_lag(10);
    lose_next_answer_ = true;
    const auto result = bot_->_executar_operacao_com_valor("EURUSD", "call", 10.0);
    const auto orders = market_->orders();
    EXPECT_EQ(orders.size(), 1u) << output();  // never placed twice
    ASSERT_FALSE(orders.empty());
    EXPECT_TRUE(result) << output();
    EXPECT_DOUBLE_EQ(result.value_or(-1e9), orders[0].profit);
    EXPECT_NE(output().find(fmt::format("Ordem {} encontrada na corretora", orders[0].id)), std::string::npos)
        << output();
    EXPECT_EQ(history().size(), 1u);
    for (const auto& h : history()) EXPECT_NE(h.resultado, kUnknownResult);
  }
}

// An order that never reached the broker is proven absent only once the
// lists can show it; by then its entry second has passed, so it is not sent
// again, and a line says why.
TEST_F(OrderRoads, AnOrderProvenAbsentIsSentAgainOnlyInsideItsEntryWindow) {
  for (const bool digital : {false, true}) {
    SCOPED_TRACE(digital ? "digital" : "binary");
    start(digital, 3);
    withhold_next_ = true;
    EXPECT_FALSE(bot_->_executar_operacao_com_valor("EURUSD", "call", 10.0));
    EXPECT_TRUE(market_->orders().empty());
    EXPECT_NE(output().find("A corretora confirma que a ordem não foi aberta"), std::string::npos) << output();
    EXPECT_NE(output().find("Ordem não enviada de novo: fora da janela de entrada"), std::string::npos) << output();
    EXPECT_TRUE(history().empty());
    EXPECT_EQ(bot_->journal.count(OrderState::unknown), 0u);
  }
}

}  // namespace
}  // namespace tarvelo::testing
