// A reconnection that re-creates the broker object while the loop is inside a
// Masaniello order. The trading state is the loop's: the cycle goes on at its
// step with its plan (the stakes of an undisturbed cycle), and what the
// re-creation learned (balance, currency, the parameters derived again)
// reaches the bot only at the loop's next safe point. The reconnection runs
// on the order path itself or on a worker, as the websocket watcher starts
// it; under ThreadSanitizer the second case also shows that the worker writes
// nothing the loop reads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "bot/connection/broker_clock.hpp"
#include "bot/fake_facade.hpp"
#include "bot/run/tarvelo_bot.hpp"
#include "bot/session_harness.hpp"
#include "broker_client/global_value.hpp"
#include "foundation/clock.hpp"
#include "foundation/interrupt.hpp"

namespace tarvelo::testing {
namespace {

enum class Road { order_path, watcher_worker };

struct RecreationCase {
  const char* name;
  Road road;
};

class RecreationDuringAnOrder : public ::testing::TestWithParam<RecreationCase> {
 protected:
  void SetUp() override {
    interrupt::set_main_thread();
    interrupt::clear();
    previous_clock_ = set_clock(clock_);
    broker::set_current_facade(nullptr);
    trading_parameters().reset();
    auto& gv = broker::global_value();
    gv.check_websocket_if_connect.reset();
    gv.check_websocket_if_error.store(false);
    gv.websocket_error_reason.reset();
    // The start's broker object, then the re-creation's: a new balance in
    // another currency, which the bot must learn only between orders.
    factory_.prepare = [this](FakeFacade& f) {
      const bool first = factory_.built().empty();
      f.set_balance(first ? 10000.0 : 10008.80);
      f.set_currency(first ? "USD" : "EUR");
    };
  }
  void TearDown() override {
    if (worker_.joinable()) worker_.join();
    bot_.reset();
    broker::set_current_facade(nullptr);
    reset_timestamp_manager();
    set_clock(previous_clock_);
  }

  TarveloBot& make() {
    const auto file = folder_.write(
        "config.txt",
        "[LOGIN]\ncorretora = bullex\n[AJUSTES]\ninterface = basica\nvalor_entrada = 10\nstop_win = 1000\n"
        "stop_loss = 1000\n[MASANIELLO]\nusar_masaniello = S\nnum_eventos = 4\nvitorias_esperadas = 2\n"
        "payout_medio = 1.88\n");
    BotEnvironment env;
    env.facade_factory = [this](const broker::BrokerProfile& p, const std::string& e, const std::string& s,
                                const std::string& a) { return factory_(p, e, s, a); };
    env.out = &out_;
    env.in = &in_;
    env.timings = fast_timings();
    // Bounds the fakes never reach, also on a loaded machine.
    env.timings.connect_timeout = 20;
    env.timings.recreate_timeout = 40;
    env.timings.balance_probe_timeout = 10;
    env.credentials_folder = folder_.path();
    env.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    bot_ = std::make_unique<TarveloBot>(file, std::nullopt, env);
    trading_parameters().update([](TradingParameters& p) {
      p.broker = "bullex";
      p.conta = "PRACTICE";
      p.email = "user@example.com";
      p.senha = "secret-pass";
      p.automatic_mode = true;
    });
    TarveloBot& b = *bot_;
    b.broker = "bullex";
    b.email = "user@example.com";
    b.senha = "secret-pass";
    b.conta = "PRACTICE";
    b.order_calls._aguardar_momento_ideal_entrada = [] { return true; };
    b.order_calls._executar_operacao_com_valor = [this](const std::string&, const std::string&, double stake,
                                                        int) -> std::optional<double> {
      stakes_.push_back(stake);
      if (stakes_.size() == 2) reconnect_during_the_order();
      return results_.at(stakes_.size() - 1);
    };
    return b;
  }

  // The broker object stops answering; its connect times out, so the bot
  // re-creates it.
  void reconnect_during_the_order() {
    const auto lost = factory_.built().back();
    lost->set_check_connect(false);
    lost->push_connect(false, "timeout after 20s");
    if (GetParam().road == Road::order_path) {
      reconnected_.store(bot_->engine_liveness_check(), std::memory_order_relaxed);
      return;
    }
    // The loop waits for its order's result and shares nothing with the
    // watcher's worker meanwhile: relaxed, so that no ordering hides from the
    // sanitizer what that worker writes.
    worker_ = std::thread([this] {
      reconnected_.store(bot_->verificar_e_reconectar_se_necessario(), std::memory_order_relaxed);
      worker_done_.store(true, std::memory_order_relaxed);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!worker_done_.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  TempFolder folder_;
  std::shared_ptr<RecordingClock> clock_ = std::make_shared<RecordingClock>();
  std::shared_ptr<Clock> previous_clock_;
  FakeFacadeFactory factory_;
  SharedText out_buffer_;
  std::ostream out_{&out_buffer_};
  std::istringstream in_;
  std::unique_ptr<TarveloBot> bot_;
  std::vector<double> stakes_;
  std::vector<double> results_;
  std::thread worker_;
  std::atomic<bool> worker_done_{false};
  std::atomic<bool> reconnected_{false};
};

TEST_P(RecreationDuringAnOrder, TheCycleGoesOnAtItsStepAndTheLoopAppliesWhatTheReconnectionLearned) {
  TarveloBot& bot = make();
  ASSERT_TRUE(bot.conectar_corretora()) << out_buffer_.text();
  bot._inicializar_masaniello_pos_conexao();
  ASSERT_TRUE(bot.masaniello_instance);
  const Masaniello* plan = bot.masaniello_instance.get();
  EXPECT_EQ(bot.saldo_atual, 10000.0);
  EXPECT_EQ(bot.cifrao, "$");

  results_ = {8.80, -5.12, 11.07};  // win, loss (the re-creation happens inside), win
  EXPECT_TRUE(bot.executar_operacao_com_masaniello("EURUSD", "call", 60));
  EXPECT_TRUE(bot.executar_operacao_com_masaniello("EURUSD", "call", 60));
  if (worker_.joinable()) worker_.join();
  EXPECT_TRUE(reconnected_.load());
  ASSERT_EQ(factory_.built().size(), 2u) << out_buffer_.text();
  EXPECT_EQ(broker::current_facade(), factory_.built().back());

  // Until the loop's safe point the trading state is as the loop left it.
  EXPECT_EQ(bot.masaniello_instance.get(), plan);
  EXPECT_EQ(bot.masaniello_instance->current_step, 2);
  EXPECT_EQ(bot.masaniello_instance->current_wins, 1);
  EXPECT_EQ(bot.saldo_atual, 10000.0);
  EXPECT_EQ(bot.cifrao, "$");

  // The loop's next pass applies the news; the plan stays, with its step.
  EXPECT_TRUE(bot.aplicar_novidades_da_reconexao());
  EXPECT_EQ(bot.masaniello_instance.get(), plan);
  EXPECT_EQ(bot.masaniello_instance->current_step, 2);
  EXPECT_EQ(bot.saldo_atual, 10008.80);
  EXPECT_EQ(bot.currency_code, "EUR");
  EXPECT_EQ(bot.cifrao, "€");
  EXPECT_NE(out_buffer_.text().find("Masaniello preservado (Step: 2/4, Wins: 1/2)"), std::string::npos);

  // The win that completes the cycle ends the session (no restart configured).
  EXPECT_FALSE(bot.executar_operacao_com_masaniello("EURUSD", "call", 60));
  EXPECT_EQ(bot.masaniello_instance->current_wins, 2);
  // As an undisturbed cycle of this plan stakes them (the whole-session money test has the same).
  EXPECT_EQ(stakes_, (std::vector<double>{10, 5.12, 12.58})) << out_buffer_.text();
}

INSTANTIATE_TEST_SUITE_P(Reconnections, RecreationDuringAnOrder,
                         ::testing::Values(RecreationCase{"on_the_order_path", Road::order_path},
                                           RecreationCase{"on_the_watchers_worker", Road::watcher_worker}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvelo::testing
