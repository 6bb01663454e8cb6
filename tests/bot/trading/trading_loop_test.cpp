/*
 * Tests the main trading loop one pass at a time. analysis_window_open decides, from the
 * timeframe, the minute, the second and the strategy, when a pass may analyse. The TradingLoop
 * fixture counts passes through the stop-condition hook, and the test's function ends the loop
 * when it returns true. Separate cases cover the stop file, a failed connection check, a
 * Masaniello plan that has already ended, the asset-list refresh timer, one full trade with
 * inversion and booking, blacklisting of a closed asset, the notice printed once, the hand-off to
 * the signal list, interrupts, a config reload and a connection re-created on a worker thread. The
 * loop's return value and closing reason are checked case by case, because different endings
 * return true or an empty optional.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "bot/connection/broker_clock.hpp"
#include "bot/engine_fake.hpp"
#include "foundation/i18n.hpp"
#include "strategies/strategy_manager.hpp"

namespace tarvelo {
namespace {

using testing::accepted;
using testing::EngineTest;
using testing::local_epoch;

// With one-minute candles the window is open from second 50 through second 3 of the next minute,
// so it wraps around the minute. A 30-second timeframe gives the same window as 60.
TEST(AnalysisWindow, OneMinuteTimeframe) {
  for (int s = 0; s < 60; ++s) {
    const bool expected = s >= 50 || s <= 3;
    EXPECT_EQ(analysis_window_open(60, 7, s, 3, 1), expected) << s;
    EXPECT_EQ(analysis_window_open(30, 7, s, 3, 1), expected) << s;  // below a minute counts as one
  }
}

TEST(AnalysisWindow, FiveMinuteTimeframe) {
  for (int m = 0; m < 60; ++m) {
    for (int s : {0, 3, 4, 50}) {
      // On five-minute candles only minutes divisible by 5 open the window, for seconds 0 to 3.
      // Second 50 is never open, so the window before the minute applies only to one-minute
      // candles.
      EXPECT_EQ(analysis_window_open(300, m, s, 3, 1), m % 5 == 0 && s <= 3) << m << ":" << s;
    }
  }
}

// With strategy 26 on one-minute candles, the window also opens from second 10 onward in minutes
// divisible by 5. So 15:30 and 15:10 are open, while 16:30 and 15:09 are closed.
TEST(AnalysisWindow, Strategy26AlsoOpensMidMinuteEveryFiveMinutes) {
  EXPECT_TRUE(analysis_window_open(60, 15, 30, 3, 26));
  EXPECT_FALSE(analysis_window_open(60, 16, 30, 3, 26));
  EXPECT_TRUE(analysis_window_open(60, 15, 10, 3, 26));
  EXPECT_FALSE(analysis_window_open(60, 15, 9, 3, 26));
  EXPECT_FALSE(analysis_window_open(60, 15, 30, 3, 1));
  EXPECT_FALSE(analysis_window_open(300, 15, 30, 3, 26));  // only with one-minute candles
}

class TradingLoop : public EngineTest {
 protected:
  // A pass hook: runs at every stop-condition check at the end of a pass
  // (the loop's first check, before its first pass, finds nothing).
  void each_pass(std::function<bool(int)> fn) {
    // std::exchange returns the old flag and sets it, so the first call returns false without
    // counting a pass. Each later call counts one pass and hands its number to fn.
    bot_->money_hooks._verificar_condicoes_parada = [this, fn, started = false]() mutable {
      if (!std::exchange(started, true)) return false;
      return fn(++passes_);
    };
  }
  int passes_ = 0;
};

// A stop file left over from before is deleted before the first pass, which is why every pass
// finds it absent. A file written during pass 3 ends the session after that pass, is deleted too,
// and sets the stop-signal reason.
TEST_F(TradingLoop, StopFileEndsTheSessionButAnOldOneIsDeleted) {
  make();
  const auto stop = folder_.path() / "STOP_BOT.signal";
  std::ofstream(stop) << "old";
  each_pass([&](int n) {
    EXPECT_FALSE(std::filesystem::exists(stop));
    if (n == 3) std::ofstream(stop) << "stop";
    return false;
  });
  EXPECT_EQ(bot_->loop_principal({"EURUSD"}), true);
  EXPECT_EQ(passes_, 3);
  EXPECT_FALSE(std::filesystem::exists(stop));
  EXPECT_EQ(bot_->motivo_encerramento, t("closure_stop_signal"));
}

TEST_F(TradingLoop, AStopFileThatCannotBeDeletedWarnsAndTradingGoesOn) {
  make();
  // The stop file's name points to a directory that is not empty, so it cannot be removed. The
  // loop warns and keeps going until the stop conditions end it at pass 2.
  bot_->stop_signal_file = "STOP_DIR";
  std::filesystem::create_directories(folder_.path() / "STOP_DIR" / "inside");
  each_pass([](int n) { return n == 2; });
  EXPECT_EQ(bot_->loop_principal({"EURUSD"}), std::nullopt);
  EXPECT_NE(output().find("Erro ao verificar/remover arquivo de sinal"), std::string::npos);
}

TEST_F(TradingLoop, FailedConnectionCheckEndsTheLoop) {
  make();
  // A false liveness answer ends the loop after a single check.
  liveness_answer_ = false;
  EXPECT_EQ(bot_->loop_principal({"EURUSD"}), std::nullopt);
  EXPECT_EQ(liveness_calls_.load(), 1);
  EXPECT_NE(output().find("Falha crítica na conexão - encerrando operações"), std::string::npos);
}

// A Masaniello plan that ended the session off its events (here a resumed
// session's replay reached the complete cycle its first run ended with) ends
// the loop at its first pass, before any decision, with the plan's reason.
TEST_F(TradingLoop, APlanThatEndedTheSessionEndsTheLoopAtOnce) {
  // A Masaniello plan of three events that expects one win, with a stop loss of 100.
  make("[AJUSTES]\npay_minimo = 0\nstop_loss = 100\n[MASANIELLO]\nusar_masaniello = true\nnum_eventos = 3\n"
       "vitorias_esperadas = 1\npayout_medio = 1.87\n");
  facade_->set_balance(1000.0);
  facade_->set_currency("USD");
  // The replayed rows, a loss and then a win, reach the one expected win. Replaying them after
  // connecting marks the session as ended by the plan.
  bot_->_resumed_rows = std::vector<SessionRow>{{1, "LOSS", -10.0, 0, 10.0}, {2, "WIN", 8.7, 0, 10.0}};
  bot_->_resumed_masaniello_pending = true;
  bot_->_inicializar_masaniello_pos_conexao();
  ASSERT_TRUE(bot_->masaniello_encerrou_sessao()) << output();
  each_pass([](int n) { return n >= 3; });
  EXPECT_EQ(bot_->loop_principal({"EURUSD"}), true);
  // No pass reached its end-of-pass check, so the loop stopped before its first pass completed.
  EXPECT_EQ(passes_, 0);
  EXPECT_TRUE(facade_->calls().empty());
  EXPECT_EQ(bot_->motivo_encerramento, t("masaniello_cycle_completed", {{"vitorias", 1}, {"esperadas", 1}}));
  EXPECT_NE(output().find(t("stop_conditions_reached")), std::string::npos) << output();
}

// With a 15-minute interval, 899 s gives false and 900 s gives true. The next call is false again,
// because a true answer restarts the timer. An interval of 0 never asks for a refresh.
TEST_F(TradingLoop, AssetListRefreshEveryInterval) {
  make();
  bot_->atualizar_pares_intervalo = 15;
  bot_->last_assets_update = clock().now();
  EXPECT_FALSE(bot_->_verificar_atualizacao_ativos());
  clock_->advance(15 * 60 - 1);
  EXPECT_FALSE(bot_->_verificar_atualizacao_ativos());
  clock_->advance(1);
  EXPECT_TRUE(bot_->_verificar_atualizacao_ativos());
  EXPECT_FALSE(bot_->_verificar_atualizacao_ativos());
  bot_->atualizar_pares_intervalo = 0;
  clock_->advance(100000);
  EXPECT_FALSE(bot_->_verificar_atualizacao_ativos());
}

// The strategy handler is replaced so that it always answers call. The fake order closes with pnl
// 0.0, which is a draw.
TEST_F(TradingLoop, OneTradeFromChoiceToBooking) {
  EngineParams p = default_params();
  make("[AJUSTES]\npay_minimo = 0\nentrada_invertida = S\n", p);
  clock_->set(local_epoch(10, 0, 45));
  facade_->candles = [](const std::string&, int, int) { return testing::some_candles(40); };
  // get_strategy_code maps the configured number to the key under which the replacement handler
  // must be registered.
  const std::string code = StrategyManager().get_strategy_code(p.estrategia_num);
  bot_->strategies_manager = std::make_unique<StrategyManager>(
      std::map<std::string, StrategyHandler, std::less<>>{{code, [](CandleSpan, std::string_view, const NamedSettings&) {
                                                             return Direction::call;
                                                           }}});
  facade_->orders.push_back([this] {
    facade_->set_async(77, {{"status", "closed"}, {"close_reason", "default"}, {"pnl_realized", 0.0}});
    return accepted(77);
  });
  std::vector<std::string> booked;
  bot_->money_hooks._processar_resultado_final = [&](const std::string& a, const std::string& d,
                                                     const ManagementAnswer& r) {
    booked.push_back(a + " " + d + " " + std::to_string(std::get<double>(r)));
  };
  // Not reached right after the operation: the end of the pass reports it.
  int checks_after = 0;
  bot_->money_hooks._verificar_condicoes_parada = [&] { return !booked.empty() && ++checks_after >= 2; };
  EXPECT_EQ(bot_->loop_principal({"EURUSD"}), std::nullopt);
  ASSERT_EQ(facade_->calls().size(), 1u);
  // The strategy's call is inverted by entrada_invertida = S.
  EXPECT_EQ(facade_->calls()[0].direction, "put");  // inverted
  EXPECT_EQ(booked, std::vector<std::string>{"EURUSD put 0.000000"});
  // A draw is booked and reported as no success.
  EXPECT_NE(output().find("❌ Erro ao executar operação"), std::string::npos);
  ASSERT_EQ(history().size(), 1u);
  // The draw is stored in history as DRAW.
  EXPECT_EQ(history()[0].resultado, "DRAW");
}

TEST_F(TradingLoop, AClosedAssetGoesOnTheTimedBlacklist) {
  make("[AJUSTES]\npay_minimo = 0\n");
  clock_->set(local_epoch(10, 0, 45));
  // An empty underlying list means no asset is open. EURUSD goes on the blacklist with a notice,
  // and no order is placed.
  facade_->underlying = std::vector<broker::UnderlyingRecord>{};  // nothing open
  each_pass([this](int n) { return !bot_->ativos_blacklist.empty() || n >= 10; });
  EXPECT_EQ(bot_->loop_principal({"EURUSD"}), std::nullopt);
  EXPECT_TRUE(bot_->ativos_blacklist.count("EURUSD"));
  EXPECT_NE(output().find("EURUSD não está mais aberto na corretora"), std::string::npos);
  EXPECT_TRUE(facade_->calls().empty());
}

// The strategy returns no direction on every pass, yet the asset-not-good notice is printed only
// once over three passes.
TEST_F(TradingLoop, SameAssetWithoutDirectionIsReportedOnce) {
  make("[AJUSTES]\npay_minimo = 0\n");
  clock_->set(local_epoch(10, 0, 50));
  facade_->candles = [](const std::string&, int, int) { return testing::some_candles(40); };
  const std::string code = StrategyManager().get_strategy_code(1);
  bot_->strategies_manager = std::make_unique<StrategyManager>(std::map<std::string, StrategyHandler, std::less<>>{
      {code, [](CandleSpan, std::string_view, const NamedSettings&) { return Direction::none; }}});
  each_pass([](int n) { return n >= 3; });
  bot_->loop_principal({"EURUSD"});
  const std::string line = t("asset_not_good_for_trading", {{"asset", "EURUSD"}});
  const std::string out = output();
  const auto first = out.find(line);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(out.find(line, first + 1), std::string::npos);
}

TEST_F(TradingLoop, SignalStrategyHandsTheSessionToTheSignalList) {
  EngineParams p = default_params();
  p.estrategia_num = 28;
  make("", p);
  // Strategy 28 hands the session to the signal list. Without a signal file the session ends with
  // a notice and returns true.
  EXPECT_EQ(bot_->loop_principal({"EURUSD"}), true);  // no signal file
  EXPECT_NE(output().find("Encerrando sessão - arquivo de sinais obrigatório"), std::string::npos);
}

TEST_F(TradingLoop, InterruptSetsTheClosingReason) {
  make();
  each_pass([](int n) {
    // An interrupt requested during pass 2 sets the user-interrupt reason. interrupt::clear resets
    // the request afterwards so that it does not reach later tests.
    if (n == 2) interrupt::request();
    return false;
  });
  EXPECT_EQ(bot_->loop_principal({"EURUSD"}), std::nullopt);
  EXPECT_EQ(bot_->motivo_encerramento, t("closure_user_interrupt"));
  interrupt::clear();
}

TEST_F(TradingLoop, AReloadBelowTheMinimumStakeEndsTheLoop) {
  make("[AJUSTES]\nvalor_entrada = 10\n");
  // With recarregar_config set, the loop watches the config file's write time and reloads the file
  // when it changes.
  bot_->recarregar_config = true;
  const std::filesystem::path file = bot_->config_manager->config_file();
  each_pass([&](int n) {
    if (n == 6) {  // the 5th pass stored the file's time; the 10th sees the change
      // The new file sets a stake of 0.5, which is below the minimum.
      std::ofstream(file) << "[LOGIN]\ncorretora = bullex\n[AJUSTES]\nvalor_entrada = 0.5\n";
      // The write time is pushed 5 s ahead so that the change is seen even when the rewrite falls
      // within the old timestamp's resolution.
      std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + std::chrono::seconds(5));
    }
    return false;
  });
  EXPECT_EQ(bot_->loop_principal({"EURUSD"}), true);
  // The reload on the tenth pass ends the loop before that pass's end-of-pass check, so only nine
  // passes count.
  EXPECT_EQ(passes_, 9);
  EXPECT_EQ(bot_->motivo_encerramento, t("closure_config_invalid_entry_value"));
}

// A re-creation on a worker writes nothing of the trading state: the loop
// applies what it learned at its next pass, and a derivation there that
// refuses the stake ends the loop as a reload's does.
TEST_F(TradingLoop, ARecreationsNewsApplyAtTheNextPassAndCanEndTheLoop) {
  // Every facade the factory builds starts with a 500 USD balance.
  testing::FakeFacadeFactory factory;
  factory.prepare = [](testing::FakeFacade& f) {
    f.set_balance(500.0);
    f.set_currency("USD");
  };
  // The fixture's factory forwards to the local one, so the re-creation builds through it and
  // built() records it.
  facade_factory_ = [&factory](const broker::BrokerProfile& p, const std::string& e, const std::string& s,
                               const std::string& a) { return factory(p, e, s, a); };
  // A stake of 0.5 is refused when the re-created connection's data is applied.
  make("[AJUSTES]\nvalor_entrada = 0.5\n");
  bot_->broker = "bullex";
  bot_->email = "user@example.com";
  bot_->senha = "secret-pass";
  each_pass([&](int n) {
    if (n == 2) {
      bool recreated = false;
      // The re-creation runs on a separate thread and is joined before the checks, so the worker
      // has finished before the loop's next pass.
      std::thread worker([&] { recreated = bot_->_reiniciar_api_conexao(); });
      worker.join();
      EXPECT_TRUE(recreated);
      EXPECT_FALSE(bot_->motivo_encerramento);  // nothing written by the worker
    }
    return n >= 5;  // a loop that never applied the news ends here
  });
  EXPECT_EQ(bot_->loop_principal({"EURUSD"}), true);
  // The news was applied at pass 3, and the refused stake ended the loop before that pass's check.
  EXPECT_EQ(passes_, 2);
  // Exactly one facade was built, by the single re-creation.
  EXPECT_EQ(factory.built().size(), 1u);
  EXPECT_EQ(bot_->motivo_encerramento, t("closure_config_invalid_entry_value"));
  EXPECT_EQ(bot_->saldo_atual, 0.0);  // the refused derivation goes no further
  reset_timestamp_manager();
}

}  // namespace
}  // namespace tarvelo
