/*
 * Builds a MoneyBot from a temporary configuration file and installs a recording clock and a
 * payout facade for the length of each test, restoring the previous ones in TearDown. Tests queue
 * results with script(). Each hooked order takes the next one with next(), and an empty queue
 * answers nullopt. The recorded orders are read back through stakes(), directions() and levels().
 * make() must run after SetUp, because its hooks capture this and read bot_->mp when they are
 * called.
 */
#pragma once
// A bot whose order placement is scripted: every order is recorded with its
// stake and level and answers the next scripted result. The martingale leg
// books itself as the order function does.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bot/fake_facade.hpp"
#include "bot/run/tarvelo_bot.hpp"
#include "broker_client/broker_facade.hpp"
#include "foundation/clock.hpp"
#include "foundation/i18n.hpp"
#include "foundation/interrupt.hpp"

namespace tarvelo::testing {

class MoneyBot : public TarveloBot {
 public:
  using TarveloBot::TarveloBot;
  TradingParameters mp;
  // Tests set mp directly, so the management parameters come from here and not from the
  // configuration file.
  TradingParameters _parametros_gerenciamento() override { return mp; }
};

// A facade with a scripted payout.
class PayoutFacade : public FakeFacade {
 public:
  double digital_payout = 0;
  std::map<std::string, broker::ProfitPair> profits;
  double get_digital_payout(const std::string&, double) override { return digital_payout; }
  std::map<std::string, broker::ProfitPair> get_all_profit() override { return profits; }
};

struct PlacedOrder {
  std::string ativo;
  std::string direcao;
  double stake;  // as the order function stakes it
  int nivel;
};

class MoneyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    interrupt::set_main_thread();
    interrupt::clear();
    // The clock that was installed before is kept so that TearDown can put it back.
    previous_ = set_clock(clock_);
    facade_ = std::make_shared<PayoutFacade>();
    facade_->set_balance(1000.0);
    facade_->set_currency("USD");
    broker::set_current_facade(facade_);
  }
  void TearDown() override {
    // The bot is destroyed first, while the facade and clock it was built with are still
    // installed.
    bot_.reset();
    broker::set_current_facade(nullptr);
    set_clock(previous_);
  }

  MoneyBot& make(const std::string& sections = "") {
    // Only the broker and the interface are fixed here. The caller appends whole "[SECTION]\nkey =
    // value" text, which is written to the file unchanged.
    auto file = folder_.write("config.txt", "[LOGIN]\ncorretora = bullex\n[AJUSTES]\ninterface = basica\n" + sections);
    BotEnvironment env;
    env.out = &out_;
    env.in = &in_;
    env.timings = fast_timings();
    env.credentials_folder = folder_.path();
    // Every lookup answers nullopt, so no environment variable reaches the bot.
    env.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    env.strategy_name = [](int n) { return "Estratégia " + std::to_string(n); };
    bot_ = std::make_unique<MoneyBot>(file, std::nullopt, env);
    auto& b = *bot_;
    // Each entry wait is counted and answered with the enter flag.
    b.order_calls._aguardar_momento_ideal_entrada = [this] {
      ++entry_waits;
      return enter;
    };
    b.order_calls._executar_operacao_com_valor = [this](const std::string& a, const std::string& d, double v,
                                                        int n) {
      orders.push_back({a, d, v, n});
      return next();
    };
    b.order_calls._executar_operacao_com_martingale = [this](const std::string& a, const std::string& d, int n,
                                                             std::optional<double> v) -> std::optional<double> {
      // Level 0 is the entry itself. It counts as a wait, and when enter is false it returns
      // nullopt without recording an order.
      if (n == 0) {
        ++entry_waits;
        if (!enter) return std::nullopt;
      }
      const auto& p = bot_->mp;
      // Without an explicit value the stake is valor_entrada times fator_mg to the power of the
      // level, for example 10 × 2² = 40 at level 2.
      orders.push_back({a, d, v ? *v : p.valor_entrada * std::pow(p.fator_mg, n), n});
      auto r = next();
      // Only a present result is booked. A nullopt result, including one from an exhausted script,
      // is returned without booking.
      if (r) bot_->_processar_resultado_operacao_com_martingale(a, d, r, n);
      return r;
    };
    b.order_calls._negativar_em_loss_se_ativado = [this](const std::string& a) { blacklisted.push_back(a); };
    return b;
  }

  void script(std::initializer_list<std::optional<double>> results) {
    for (auto r : results) results_.push_back(r);
  }
  std::optional<double> next() {
    if (results_.empty()) return std::nullopt;
    auto r = results_.front();
    results_.pop_front();
    return r;
  }
  std::vector<double> stakes() const {
    std::vector<double> s;
    for (const auto& o : orders) s.push_back(o.stake);
    return s;
  }
  std::vector<std::string> directions() const {
    std::vector<std::string> s;
    for (const auto& o : orders) s.push_back(o.direcao);
    return s;
  }
  std::vector<int> levels() const {
    std::vector<int> s;
    for (const auto& o : orders) s.push_back(o.nivel);
    return s;
  }
  // The captured output is emptied on each call, so every call returns only what was printed since
  // the previous one.
  std::string console() {
    std::string s = out_.str();
    out_.str("");
    return s;
  }

  TempFolder folder_;
  std::shared_ptr<RecordingClock> clock_ = std::make_shared<RecordingClock>();
  std::shared_ptr<Clock> previous_;
  std::shared_ptr<PayoutFacade> facade_;
  std::ostringstream out_;
  std::istringstream in_;
  std::unique_ptr<MoneyBot> bot_;
  std::deque<std::optional<double>> results_;
  std::vector<PlacedOrder> orders;
  std::vector<std::string> blacklisted;
  int entry_waits = 0;
  bool enter = true;
};

}  // namespace tarvelo::testing
