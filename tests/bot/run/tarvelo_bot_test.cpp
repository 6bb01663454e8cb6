/*
 * Unit tests of TarveloBot through ScriptedBot, which overrides the final report, the asset list,
 * the main loop and input clearing, so the start and shutdown paths run without a market and
 * record which of those steps they reach. BotTest installs a recording clock, clears the current
 * broker facade and the interrupt state, and builds each bot from a config.txt written to a
 * temporary folder. Its facade factory hands out FakeFacade objects holding a 500 balance, which
 * can be told to refuse or hang on connect. Tests that read balances install their own FakeFacade
 * as the current facade, and cloud tests pass factories for the config, session and operations
 * ports.
 */
#include "bot/run/tarvelo_bot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "bot/fake_facade.hpp"
#include "foundation/config_manager.hpp"
#include "foundation/dashboard.hpp"
#include "foundation/i18n.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/logging.hpp"

namespace tarvelo {
namespace {

using testing::FakeFacade;

// A bot whose neighbouring steps are scripted and recorded.
class ScriptedBot : public TarveloBot {
 public:
  using TarveloBot::TarveloBot;
  void gerar_relatorio_final() override { steps.push_back("report"); }
  std::vector<std::string> obter_ativos_disponiveis() override { return assets; }
  void executar_loop_principal(const std::vector<std::string>&) override { steps.push_back("loop"); }
  void clear_input_buffer() override { steps.push_back("clear_input"); }
  std::vector<std::string> steps;
  // Empty unless a test fills it, so a start with the default finds no open asset.
  std::vector<std::string> assets;
};

class BotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    interrupt::set_main_thread();
    interrupt::clear();
    previous_ = set_clock(clock_);
    broker::set_current_facade(nullptr);
  }
  // The bot is destroyed before the facade and clock are put back, so anything done while it is
  // torn down still runs against the test's fakes.
  void TearDown() override {
    bot_.reset();
    broker::set_current_facade(nullptr);
    set_clock(previous_);
  }
  // Every call rewrites config.txt and replaces bot_, so one test can build several bots in turn.
  // The login section is fixed and ajustes is appended under [AJUSTES]. getenv always answers
  // nothing, so the process environment never reaches the bot.
  ScriptedBot& make(const std::string& ajustes = "interface = basica\n", std::optional<long long> robot = std::nullopt,
                    CloudFactories cloud = {}) {
    auto file = folder_.write("config.txt", "[LOGIN]\ncorretora = bullex\nemail = user@example.com\nsenha = secret-pass\n"
                                            "[ESTRATEGIA]\nestrategia = 1\n[AJUSTES]\n" + ajustes);
    BotEnvironment env;
    env.out = &out_;
    env.in = &in_;
    env.timings = testing::fast_timings();
    env.credentials_folder = folder_.path();
    env.cloud = std::move(cloud);
    env.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    env.read_hidden = read_hidden_;
    // fail_connect_ and block_connect_ are read when a facade is created, so they must be set
    // before the bot connects. last_facade_ is atomic because another thread polls it while the
    // bot connects.
    env.facade_factory = [this](const broker::BrokerProfile&, const std::string& e, const std::string& s,
                                const std::string& a) {
      auto f = std::make_shared<FakeFacade>(e, s, a);
      f->set_balance(500.0);
      if (fail_connect_) f->push_connect(false, "connection refused");
      if (block_connect_) f->block_connect();
      last_facade_.store(f.get());
      facades_.push_back(f);
      return f;
    };
    bot_ = std::make_unique<ScriptedBot>(file, robot, env);
    return *bot_;
  }
  // Makes f the facade the bot reads balances from; a nullopt balance makes the read return
  // nothing.
  std::shared_ptr<FakeFacade> install_facade(std::optional<double> balance) {
    auto f = std::make_shared<FakeFacade>();
    f->set_balance(balance);
    broker::set_current_facade(f);
    return f;
  }

  testing::TempFolder folder_;
  std::shared_ptr<testing::RecordingClock> clock_ = std::make_shared<testing::RecordingClock>();
  std::shared_ptr<Clock> previous_;
  std::ostringstream out_;
  std::istringstream in_;
  std::vector<std::shared_ptr<FakeFacade>> facades_;
  std::unique_ptr<ScriptedBot> bot_;
  bool fail_connect_ = false;
  bool block_connect_ = false;
  std::atomic<FakeFacade*> last_facade_{nullptr};
  // Copied into the environment inside make, so a test must set it before calling make.
  std::function<std::optional<std::string>(const std::string&)> read_hidden_;
};

// "Classic" turns the modern style off; a misspelt value and no value at all both leave it on.
TEST_F(BotTest, ConsoleStyleFromTheInterfaceSetting) {
  EXPECT_FALSE(make("interface = Classic\n").modo_moderno);
  EXPECT_TRUE(make("interface = modrena\n").modo_moderno);
  EXPECT_TRUE(make("").modo_moderno);
}

// Trace: the first read hits the broker and, with no profit yet, also sets the initial balance.
// Thirty seconds later the cached value is used; marking the balance stale or passing true forces
// a read. The read forced at second 30 plus 61 more seconds exceeds one minute, so the fourth read
// follows.
TEST_F(BotTest, BalanceCacheReadsTheBrokerOncePerMinuteOrWhenStale) {
  auto& bot = make();
  auto f = install_facade(1030.0);
  bot._atualizar_saldo_atual();
  EXPECT_EQ(f->balance_reads(), 1);
  EXPECT_EQ(bot.saldo_atual, 1030.0);
  EXPECT_EQ(bot.saldo_inicial, 1030.0);  // no result yet: follows the account
  clock_->advance(30);
  bot._atualizar_saldo_atual();
  EXPECT_EQ(f->balance_reads(), 1);
  bot._marcar_saldo_para_atualizacao();
  bot._atualizar_saldo_atual();
  EXPECT_EQ(f->balance_reads(), 2);
  bot._atualizar_saldo_atual(true);
  EXPECT_EQ(f->balance_reads(), 3);
  clock_->advance(61);
  bot._atualizar_saldo_atual();
  EXPECT_EQ(f->balance_reads(), 4);
}

// While the broker read hangs, and again when it returns nothing, the balance is estimated as
// initial balance plus profit: 1000 + 12.5 = 1012.5. A real answer of 1030 replaces the estimate.
TEST_F(BotTest, SlowOrMissingBalanceLeavesTheEstimateAndAsksAgain) {
  auto& bot = make();
  bot.saldo_inicial = 1000;
  bot.lucro_total = 12.5;
  auto f = install_facade(900.0);
  f->block_balance();
  bot._atualizar_saldo_atual();
  EXPECT_EQ(bot.saldo_atual, 1012.5);
  f->release();
  f->set_balance(std::nullopt);
  bot._atualizar_saldo_atual();
  EXPECT_EQ(bot.saldo_atual, 1012.5);
  f->set_balance(1030.0);
  bot._atualizar_saldo_atual();
  EXPECT_EQ(bot.saldo_atual, 1030.0);
  EXPECT_EQ(bot.saldo_inicial, 1000.0);  // a result exists: the initial balance stays
}

// With a profit of 25, a balance of 1030 gives an initial balance of 1030 - 25 = 1005 and returns
// true; 2000 then returns false and changes nothing. With an initial balance of 0 and a profit of
// 50, a balance of 40 is taken as it is.
TEST_F(BotTest, InitialBalanceRule) {
  auto& bot = make();
  bot.lucro_total = 25;
  EXPECT_TRUE(bot._aplicar_regra_saldo_inicial(1030));
  EXPECT_EQ(bot.saldo_inicial, 1005);
  EXPECT_FALSE(bot._aplicar_regra_saldo_inicial(2000));
  EXPECT_EQ(bot.saldo_inicial, 1005);
  bot.saldo_inicial = 0;
  bot.lucro_total = 50;
  bot._aplicar_regra_saldo_inicial(40);
  EXPECT_EQ(bot.saldo_inicial, 40);  // 40 - 50 is not positive
}

// Records the strategy and expiry label the bot starts with, answers with session id 314, hands
// out the scripted resume stats, and logs the close arguments and the order of finalizar and
// close.
class ResumingSession : public CloudSessionPort {
 public:
  std::optional<long long> iniciar_sessao(std::optional<int> strategy, const std::string& label) override {
    strategy_id = strategy;
    expiry = label;
    return 314;
  }
  std::optional<ResumeCounters> get_session_resume_stats() override { return stats; }
  void atualizar_saldos(std::optional<double> i, std::optional<double> c) override { saldos.emplace_back(i, c); }
  bool finalizar_sessao(const SessionCloseArgs& a) override {
    closed = a;
    events.push_back("finalizar");
    return true;
  }
  void close() override { events.push_back("close"); }
  std::optional<ResumeCounters> stats;
  std::optional<int> strategy_id;
  std::string expiry;
  std::vector<std::pair<std::optional<double>, std::optional<double>>> saldos;
  std::optional<SessionCloseArgs> closed;
  std::vector<std::string> events;
};

// fechar_operacoes_abertas reports 2 operations, which the shutdown prints as the orphan line.
class CloudOps : public CloudOperationsPort {
 public:
  const std::vector<OperationRecord>& operacoes_registradas() const override { return ops_; }
  int fechar_operacoes_abertas() override { return 2; }
  void close() override {}

 protected:
  OperationRecord record_operation(std::string_view, std::string_view, std::string_view, int, std::optional<std::tm>,
                                   std::optional<double>) override {
    return {};
  }

 private:
  std::vector<OperationRecord> ops_;
};

// The robot's settings come from config_file, not from the config.txt written by make.
CloudFactories cloud_with(std::shared_ptr<ResumingSession> session, std::string config_file) {
  CloudFactories c;
  c.config = [config_file](long long) { return std::make_shared<ConfigManager>(config_file); };
  c.session = [session](long long) { return session; };
  c.operations = [](long long, std::optional<long long>) { return std::make_shared<CloudOps>(); };
  return c;
}

// Traced over the rows WIN LOSS WIN WIN DRAW LOSS LOSS UNKNOWN: the seven rows before UNKNOWN
// count as orders, three of them wins, and the trailing LOSS LOSS leaves a loss streak of 2 and a
// win streak of 0. The score 3x3 comes from the counters, not from the rows. estrategia = 0 is
// sent as no strategy, and timeframe 300 is sent as the label M5.
TEST_F(BotTest, CloudSessionResumesItsCounters) {
  auto session = std::make_shared<ResumingSession>();
  ResumeCounters rc;
  rc.wins = 3;
  rc.losses = 3;
  rc.pnl = -3.6;
  rc.initial_balance = 1000;
  // A draw is an order that moves no streak; a row still unknown is no order yet.
  long long id = 0;
  for (const char* r : {"WIN", "LOSS", "WIN", "WIN", "DRAW", "LOSS", "LOSS", "UNKNOWN"}) {
    const std::string result = r;
    rc.rows.push_back(SessionRow{++id, result, result == "WIN" ? 8.8 : (result == "LOSS" ? -10.0 : 0.0), 0, 10.0});
  }
  session->stats = rc;
  auto file = folder_.write("cloud.txt", "[ESTRATEGIA]\nestrategia = 0\ntimeframe = 300\n");
  auto& bot = make("", 7, cloud_with(session, file));
  EXPECT_EQ(bot.cloud_session_id, 314);
  EXPECT_EQ(session->strategy_id, std::nullopt);
  EXPECT_EQ(session->expiry, "M5");
  EXPECT_EQ(bot.win_count, 3);
  EXPECT_EQ(bot.loss_count, 3);
  EXPECT_EQ(bot.total_operacoes, 7);
  EXPECT_EQ(bot.total_operacoes_win, 3);
  EXPECT_EQ(bot.win_consecutivo, 0);
  EXPECT_EQ(bot.loss_consecutivo, 2);
  EXPECT_NE(out_.str().find("Sessão retomada: placar 3x3, PnL -3.60"), std::string::npos);
  // A stored initial balance survives the first read.
  install_facade(1030.0);
  bot._atualizar_saldo_atual();
  EXPECT_EQ(bot.saldo_inicial, 1000.0);
}

// The broker session is marked open so the shutdown has something to log out of; the
// execution-error reason makes the cloud close say "error" with exit code 1. A second clean-up
// call must not log out again.
TEST_F(BotTest, ShutdownOrderAndCloudClose) {
  auto session = std::make_shared<ResumingSession>();
  auto file = folder_.write("cloud.txt", "[AJUSTES]\ninterface = basica\n");
  auto& bot = make("", 7, cloud_with(session, file));
  auto f = install_facade(10.0);
  bot.sessao_corretora_aberta = true;
  bot.motivo_encerramento = t("closure_execution_error");
  in_.str("");  // end of input ends the key-press wait
  bot.encerrar_bot();
  EXPECT_EQ(bot.steps, (std::vector<std::string>{"report", "clear_input"}));
  EXPECT_EQ(f->logouts(), 1);
  const std::string s = out_.str();
  auto closing = s.find(t("bot_closing")), logout = s.find(t("logging_out")), closed = s.find(t("bot_closed")),
       key = s.find(t("press_key_to_exit")),
       orphans = s.find("2 operação(ões) órfã(s) registrada(s) com resultado desconhecido (encerramento)");
  // Every line is there: npos would pass an ordering check unseen.
  for (auto at : {closing, logout, closed, key, orphans}) ASSERT_NE(at, std::string::npos) << s;
  EXPECT_LT(closing, logout);
  EXPECT_LT(logout, closed);
  // The session's close comes before the key-press wait, which no deadline counts.
  EXPECT_LT(closed, orphans);
  EXPECT_LT(orphans, key);
  ASSERT_TRUE(session->closed);
  EXPECT_EQ(session->closed->status, "error");
  EXPECT_EQ(session->closed->exit_code, 1);
  EXPECT_EQ(session->events, (std::vector<std::string>{"finalizar", "close"}));
  // The clean-up runs once.
  bot._limpar_conexoes_apis();
  EXPECT_EQ(f->logouts(), 1);
}

// With an interrupt pending, encerrar_bot throws, but the cloud session is still finalised before
// the throw and the closed line is never printed.
TEST_F(BotTest, InterruptDuringShutdownStillClosesTheCloudSession) {
  auto session = std::make_shared<ResumingSession>();
  auto file = folder_.write("cloud.txt", "[AJUSTES]\ninterface = basica\n");
  auto& bot = make("", 7, cloud_with(session, file));
  install_facade(10.0);
  interrupt::request();
  EXPECT_THROW(bot.encerrar_bot(), interrupt::UserInterrupt);
  EXPECT_TRUE(session->closed.has_value());
  EXPECT_EQ(out_.str().find(t("bot_closed")), std::string::npos);
}

// Each block builds a fresh bot through make; fail_connect_ is reset so the next block connects
// normally. "auto = S" selects the automatic start, while the first block, with no such line, is
// manual and fails at its first prompt.
TEST_F(BotTest, StartFailuresSetTheirClosingReasons) {
  const std::string automatic = "interface = basica\nauto = S\n";
  {
    auto& bot = make("interface = basica\n");  // manual: the dialogue's first prompt meets the end of input
    EXPECT_FALSE(bot.executar_bot());
    EXPECT_EQ(bot.motivo_encerramento, t("closure_config_error"));
  }
  {
    fail_connect_ = true;
    auto& bot = make(automatic);
    EXPECT_FALSE(bot.executar_bot());
    EXPECT_EQ(bot.motivo_encerramento, t("closure_connection_error"));
    fail_connect_ = false;
  }
  {
    auto& bot = make(automatic);
    EXPECT_FALSE(bot.executar_bot());  // no open asset
    EXPECT_EQ(bot.motivo_encerramento, t("closure_no_assets"));
    // The broker name from the config is stored upper-cased.
    EXPECT_EQ(bot.broker, "BULLEX");
  }
  {
    auto& bot = make(automatic);
    bot.assets = {"EURUSD"};
    EXPECT_TRUE(bot.executar_bot());
    EXPECT_EQ(bot.steps, std::vector<std::string>{"loop"});
    EXPECT_EQ(bot.valor_entrada, 10.0);  // configured default, from the balance read before the notices
    EXPECT_NE(out_.str().find(t("bot_executed_successfully")), std::string::npos);
  }
}

// Ctrl+C while a connect hangs: the attempt is abandoned at once and says so,
// and the shutdown logs out of no session that never opened.
TEST_F(BotTest, InterruptDuringAHangingConnectAbandonsItAndLogsNothingOut) {
  block_connect_ = true;
  auto& bot = make("interface = basica\nauto = S\n");
  // Waits up to about two seconds for the first facade to exist and start its connect, then
  // requests the interrupt that executar_bot must turn into UserInterrupt.
  std::thread user([this] {
    for (int i = 0; i < 2000 && (!last_facade_.load() || last_facade_.load()->connects() == 0); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    interrupt::request();
  });
  EXPECT_THROW(bot.executar_bot(), interrupt::UserInterrupt);
  user.join();
  ASSERT_EQ(facades_.size(), 1u);
  EXPECT_EQ(facades_[0]->abandoned_connects(), 1);
  EXPECT_NE(out_.str().find("Tentativa de conexão com a corretora interrompida"), std::string::npos) << out_.str();
  bot.encerrar_bot();
  EXPECT_EQ(facades_[0]->logouts(), 0);
  EXPECT_EQ(out_.str().find(t("logging_out")), std::string::npos) << out_.str();
}

// A start whose connect failed has no session: no logout, no clean-up error.
TEST_F(BotTest, ShutdownAfterAFailedConnectHasNoSessionToEnd) {
  // The connect is refused, so the bot never marks a broker session open; the shutdown must then
  // neither log out nor report a clean-up error.
  fail_connect_ = true;
  auto& bot = make("interface = basica\nauto = S\n");
  EXPECT_FALSE(bot.executar_bot());
  bot.encerrar_bot();
  ASSERT_EQ(facades_.size(), 1u);
  EXPECT_EQ(facades_[0]->logouts(), 0);
  EXPECT_EQ(out_.str().find(t("logging_out")), std::string::npos) << out_.str();
  EXPECT_EQ(out_.str().find("Erro na limpeza"), std::string::npos) << out_.str();
}

// Ctrl+C at the password prompt after a refused login is the user's interrupt,
// not a failed connection.
TEST_F(BotTest, InterruptAtTheBadLoginPasswordPromptIsAUserInterrupt) {
  // The hidden-input hook raises the interrupt and returns nothing; the new e-mail address in in_
  // is read before the password prompt.
  read_hidden_ = [](const std::string&) -> std::optional<std::string> {
    interrupt::request();  // what Ctrl+C does while the prompt waits
    return std::nullopt;
  };
  auto& bot = make();
  in_.str("new@example.com\n");
  EXPECT_THROW(bot._handle_invalid_credentials_and_retry(R"({"code":"invalid_credentials"})", "bullex"),
               interrupt::UserInterrupt);
  EXPECT_FALSE(interrupt::requested());  // consumed by the throw
}

// Activation reads the balance from the installed facade (250) as the initial balance and fills
// the dashboard with the broker and the M1 expiry. The first dashboard log line announces the
// activation, and emit_line afterwards writes to the dashboard. Logging is reset at the end for
// later tests.
TEST_F(BotTest, DashboardActivationFillsTheDashboard) {
  auto& bot = make("interface = moderna\n");
  install_facade(250.0);
  bot.broker = "BULLEX";
  bot.account_type = "PRACTICE";
  bot.ativar_interface_moderna();
  ASSERT_TRUE(bot.interface_moderna);
  EXPECT_EQ(bot.saldo_inicial, 250.0);
  EXPECT_EQ(bot.interface_moderna->broker, "BULLEX");
  EXPECT_EQ(bot.interface_moderna->expiration_time, "M1");
  auto logs = bot.interface_moderna->logs();
  ASSERT_GE(logs.size(), 2u);
  EXPECT_NE(logs[0].find("Interface moderna ativada"), std::string::npos);
  // Lines now go to the dashboard.
  bot.emit_line("hello dashboard");
  EXPECT_NE(bot.interface_moderna->logs().back().find("hello dashboard"), std::string::npos);
  log::reset_for_tests();
}

}  // namespace
}  // namespace tarvelo
