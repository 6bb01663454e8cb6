/*
 * Tests how the robot connects to its broker and keeps that connection alive. The first tests
 * check free rules: whether a refusal reason means bad credentials, the pause before each
 * reconnection attempt, and which reasons or log texts mean a lost connection. The rest run a
 * TarveloBot against FakeFacade objects built by FakeFacadeFactory, which records every facade it
 * builds and prepares each one. ObservedBot records balance derivations and clock installs instead
 * of doing them. A RecordingClock records each pause so the tests can check it. The fixture resets
 * the broker's process-wide flags and current facade, since they outlive any one bot.
 */
#include "bot/connection/connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "bot/fake_facade.hpp"
#include "bot/run/tarvelo_bot.hpp"
#include "broker_client/global_value.hpp"
#include "foundation/credentials.hpp"
#include "foundation/i18n.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/logging.hpp"

namespace tarvelo {
namespace {

using testing::FakeFacade;
using testing::FakeFacadeFactory;

// JSON objects count as bad login when their code has both words in either order and any case; the
// message is their "message" field, or else the whole reason. JSON arrays and strings never count.
// Plain text counts when "invalid" comes with password, email or credential, and the message is
// the whole text.
TEST(BadLoginDetection, JsonAndPlainReasons) {
  struct Case {
    std::string reason;
    bool bad;
    std::string message;
  } cases[] = {
      {R"({"code": "invalid_credentials", "message": "Wrong login"})", true, "Wrong login"},
      {R"({"code": "INVALID_CREDENTIALS"})", true, R"({"code": "INVALID_CREDENTIALS"})"},
      {R"({"code": "credential_invalid", "message": "x"})", true, "x"},
      {R"({"code": "verify", "token": "abc"})", false, ""},
      {R"(["invalid", "credential"])", false, ""},
      {R"("invalid credential")", false, ""},
      {"Invalid password for user", true, "Invalid password for user"},
      {"invalid EMAIL", true, "invalid EMAIL"},
      {"invalid request", false, ""},
      {"2FA", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto [bad, message] = is_invalid_credentials_error(c.reason);
    EXPECT_EQ(bad, c.bad) << c.reason;
    // The message is checked only for refusals classed as bad login.
    if (c.bad) {
      EXPECT_EQ(message.value_or(""), c.message) << c.reason;
    }
  }
}

TEST(ReconnectionRules, PausesRecreationAndWatcherTexts) {
  // The pause doubles from 5 s, then stays at 30 s from the fourth attempt on.
  EXPECT_EQ(reconnect_pause(1), 5);
  EXPECT_EQ(reconnect_pause(2), 10);
  EXPECT_EQ(reconnect_pause(3), 20);
  EXPECT_EQ(reconnect_pause(4), 30);
  EXPECT_EQ(reconnect_pause(9), 30);

  // Timeouts and an already closed socket call for a new facade; other reasons reconnect the same
  // one.
  EXPECT_TRUE(reason_needs_recreation("timeout after 30s"));
  EXPECT_TRUE(reason_needs_recreation("Balance id timeout"));
  EXPECT_TRUE(reason_needs_recreation("Socket is already closed."));
  EXPECT_FALSE(reason_needs_recreation("2FA"));

  // Lost means a lost remote host in any case, or a ping/pong timeout; a refused connection or a
  // lost frame is not.
  EXPECT_TRUE(watcher_text_means_lost("Connection to remote host was lost. - goodbye"));
  EXPECT_TRUE(watcher_text_means_lost("ping/pong timed out"));
  EXPECT_TRUE(watcher_text_means_lost("REMOTE HOST LOST"));
  EXPECT_FALSE(watcher_text_means_lost("connection refused"));
  EXPECT_FALSE(watcher_text_means_lost("frame lost"));

  // Balance errors from a closed socket or an unreachable network mean lost; a missing key does
  // not.
  EXPECT_TRUE(balance_error_means_lost("WebSocket is closed"));
  EXPECT_TRUE(balance_error_means_lost("Network unreachable"));
  EXPECT_FALSE(balance_error_means_lost("KeyError: 'amount'"));
}

// A bot whose derivation after connecting is observable.
class ObservedBot : public TarveloBot {
 public:
  using TarveloBot::TarveloBot;
  // Records the balance it was given and returns derive_ok in place of the real derivation.
  bool _reconfigurar_variaveis_dinamicas(double balance) override {
    derived_with.push_back(balance);
    return derive_ok;
  }
  // Records the minutes in place of installing the process-wide timestamp manager.
  void initialize_timestamp_manager(std::shared_ptr<broker::BrokerFacade>, int minutes) override {
    clock_installs.push_back(minutes);
  }
  std::vector<double> derived_with;
  std::vector<int> clock_installs;
  bool derive_ok = true;
};

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears any stop request left by an earlier test, which would end a connection early.
    interrupt::set_main_thread();
    interrupt::clear();
    previous_clock_ = set_clock(clock_);
    // So a facade from an earlier test is never the current one.
    broker::set_current_facade(nullptr);
    reset_state();
    config_ = folder_.write("config.txt", "[LOGIN]\ncorretora = optgobroker\n[AJUSTES]\ninterface = basica\n");
  }
  void TearDown() override {
    bot_.reset();
    broker::set_current_facade(nullptr);
    set_clock(previous_clock_);
  }
  // Error flags, error reason and connect state live in the process-wide global_value; without
  // this reset one test's flags would decide the next test's liveness verdicts.
  static void reset_state() {
    auto& gv = broker::global_value();
    gv.check_websocket_if_connect.reset();
    gv.check_websocket_if_error.store(false);
    gv.websocket_error_reason.reset();
  }

  ObservedBot& make_bot(const std::string& broker_name, const std::string& conta = "PRACTICE") {
    BotEnvironment env;
    // Builds through factory_, so each facade is recorded and passed through factory_.prepare.
    env.facade_factory = [this](const broker::BrokerProfile& p, const std::string& e, const std::string& s,
                                const std::string& a) { return factory_(p, e, s, a); };
    env.timings = testing::fast_timings();
    env.out = &out_;
    env.in = &in_;
    // Hands out the queued hidden answers in order; an empty queue reads as end of input.
    env.read_hidden = [this](const std::string&) -> std::optional<std::string> {
      if (hidden_.empty()) return std::nullopt;
      auto v = hidden_.front();
      hidden_.erase(hidden_.begin());
      return v;
    };
    env.credentials_folder = folder_.path();
    // Replaces, and so destroys, any earlier bot; the returned reference lasts until the next
    // make_bot.
    bot_ = std::make_unique<ObservedBot>(config_, std::nullopt, env);
    // Credentials are set both in the shared trading parameters and on the bot itself.
    trading_parameters().update([&](TradingParameters& p) {
      p.broker = broker_name;
      p.conta = conta;
      p.email = "user@example.com";
      p.senha = "secret-pass";
    });
    bot_->broker = broker_name;
    bot_->email = "user@example.com";
    bot_->senha = "secret-pass";
    bot_->conta = conta;
    return *bot_;
  }
  std::string output() const { return out_.str(); }

  testing::TempFolder folder_;
  std::string config_;
  std::shared_ptr<testing::RecordingClock> clock_ = std::make_shared<testing::RecordingClock>();
  std::shared_ptr<Clock> previous_clock_;
  FakeFacadeFactory factory_;
  std::ostringstream out_;
  std::istringstream in_;
  std::vector<std::string> hidden_;
  std::unique_ptr<ObservedBot> bot_;
};

// One facade for the REAL balance: derivation and the clock both use the balance that was read,
// and the clock gets 10 minutes.
TEST_F(ConnectionTest, ConnectSelectsTheRunsBalanceAndDerivesFromIt) {
  auto& bot = make_bot("optgobroker", "REAL");
  factory_.prepare = [](FakeFacade& f) { f.set_balance(250.0); };
  ASSERT_TRUE(bot.conectar_corretora());
  ASSERT_EQ(factory_.built().size(), 1u);
  EXPECT_EQ(factory_.profiles(), std::vector<std::string>{"optgobroker"});
  EXPECT_EQ(factory_.built()[0]->balances_selected(), std::vector<std::string>{"REAL"});
  EXPECT_EQ(bot.derived_with, std::vector<double>{250.0});
  EXPECT_EQ(bot.clock_installs, std::vector<int>{10});
  EXPECT_EQ(bot.saldo_inicial, 250.0);
  EXPECT_EQ(bot.saldo_atual, 250.0);
  EXPECT_EQ(broker::current_facade(), factory_.built()[0]);
  EXPECT_EQ(clock_->sleeps(), std::vector<double>{2.0});  // pause before the first balance read
  // The password is shown masked only, without its length.
  EXPECT_EQ(output().find("secret-pass"), std::string::npos);
  EXPECT_NE(output().find(": ********"), std::string::npos);
  // "secret-pass" has 11 characters; eight stars and never nine show the mask has a fixed width.
  EXPECT_EQ(output().find("*********"), std::string::npos);
  EXPECT_NE(output().find("Bot configurado: OPTGOBROKER/"), std::string::npos);
}

// "optgo" is not a supported broker name, so no facade is built.
TEST_F(ConnectionTest, UnsupportedBrokerEndsWithItsClosingReason) {
  auto& bot = make_bot("optgo");
  EXPECT_FALSE(bot.conectar_corretora());
  EXPECT_EQ(bot.motivo_encerramento, t("closure_broker_not_supported"));
  EXPECT_TRUE(factory_.built().empty());
}

// Avalon gets the account type, upper-cased, before it connects; no balance is selected, no clock
// is installed, and the stored balance id (77 here) is cleared.
TEST_F(ConnectionTest, AvalonGetsTheAccountTypeBeforeConnectAndNoBalanceChangeOrClock) {
  auto& bot = make_bot("avalon", "tournament");
  broker::global_value().balance_id.set(77);
  ASSERT_TRUE(bot.conectar_corretora());
  auto f = factory_.built().at(0);
  EXPECT_EQ(f->active_account_type(), "TOURNAMENT");
  EXPECT_TRUE(f->balances_selected().empty());
  EXPECT_TRUE(bot.clock_installs.empty());
  EXPECT_FALSE(broker::global_value().balance_id.has_value());
}

// If the balance cannot be read, derivation uses 100.
TEST_F(ConnectionTest, FailedBalanceReadDerivesWithOneHundred) {
  auto& bot = make_bot("bullex");
  factory_.prepare = [](FakeFacade& f) { f.fail_balance("balances missing"); };
  ASSERT_TRUE(bot.conectar_corretora());
  EXPECT_EQ(bot.derived_with, std::vector<double>{100.0});
}

// The currency code read from the account sets the currency symbol.
TEST_F(ConnectionTest, AtriunReadsTheAccountCurrency) {
  auto& bot = make_bot("atriuna");
  factory_.prepare = [](FakeFacade& f) { f.set_currency("GBP"); };
  ASSERT_TRUE(bot.conectar_corretora());
  EXPECT_EQ(bot.currency_code, "GBP");
  EXPECT_EQ(bot.cifrao, "£");
}

// For dayprofit even a bad-login refusal ends the start with no prompt; for optgobroker only "2FA"
// is checked here.
TEST_F(ConnectionTest, RefusalsThatAreNoBadLoginEndTheStart) {
  for (std::string broker_name : {"optgobroker", "dayprofit"}) {
    for (std::string reason : {"2FA", R"({"code": "invalid_credentials", "message": "bad"})"}) {
      if (broker_name == "optgobroker" && reason != "2FA") continue;  // a re-prompt: next test
      factory_.prepare = [reason](FakeFacade& f) { f.push_connect(false, reason); };
      auto& bot = make_bot(broker_name);
      EXPECT_FALSE(bot.conectar_corretora()) << broker_name << " " << reason;
      EXPECT_EQ(bot.motivo_encerramento, t("closure_connection_error"));
    }
  }
}

TEST_F(ConnectionTest, BadLoginIsPromptedOnceAndRetriedWithANewFacade) {
  factory_.prepare = [this](FakeFacade& f) {
    // Only the first facade refuses: built() is still empty while it is being prepared.
    if (factory_.built().empty()) f.push_connect(false, R"({"code": "invalid_credentials", "message": "Senha errada"})");
  };
  auto& bot = make_bot("optgobroker");
  // Both answers have spaces around them, and they are trimmed before use.
  in_.str("  new@example.com \n");
  hidden_ = {" new-pass "};
  ASSERT_TRUE(bot.conectar_corretora());
  auto built = factory_.built();
  ASSERT_EQ(built.size(), 2u);
  EXPECT_EQ(built[1]->email, "new@example.com");
  EXPECT_EQ(built[1]->password, "new-pass");
  EXPECT_EQ(factory_.profiles()[1], "optgobroker");
  EXPECT_EQ(trading_parameters().snapshot().email, "new@example.com");
  EXPECT_EQ(bot.senha, "new-pass");
  EXPECT_NE(output().find(t("invalid_credentials_detected", {{"message", "Senha errada"}})), std::string::npos);
  // The new email is also saved to the credentials folder.
  CredentialsManagerAutoMigrate store(folder_.path());
  EXPECT_EQ(store.load_credentials("optgobroker")->at("email"), "new@example.com");
}

// An empty email at the prompt ends the start: no second facade, and the "credentials not
// configured" message.
TEST_F(ConnectionTest, EmptyAnswerAtTheRePromptEndsWithoutRetry) {
  factory_.prepare = [](FakeFacade& f) { f.push_connect(false, "invalid password"); };
  auto& bot = make_bot("bullex");
  in_.str("\n");
  hidden_ = {"x"};
  EXPECT_FALSE(bot.conectar_corretora());
  EXPECT_EQ(factory_.built().size(), 1u);
  EXPECT_EQ(bot.motivo_encerramento, t("closure_connection_error"));
  EXPECT_NE(output().find(t("credentials_not_configured")), std::string::npos);
}

// End of input at the prompt is reported as a connection error, again with no retry.
TEST_F(ConnectionTest, EndOfInputAtTheRePromptIsAnErrorOfTheSequence) {
  factory_.prepare = [](FakeFacade& f) { f.push_connect(false, "invalid password"); };
  auto& bot = make_bot("bullex");
  in_.str("");
  EXPECT_FALSE(bot.conectar_corretora());
  EXPECT_EQ(factory_.built().size(), 1u);
  EXPECT_NE(output().find(t("error_connecting_broker")), std::string::npos);
}

// Before any connection there is no facade, so the check answers false and prints nothing.
TEST_F(ConnectionTest, LivenessWithoutFacadeAnswersFalseSilently) {
  auto& bot = make_bot("bullex");
  out_.str("");
  EXPECT_FALSE(bot.verificar_e_reconectar_se_necessario());
  EXPECT_EQ(output(), "");
}

TEST_F(ConnectionTest, LivenessVerdicts) {
  auto& bot = make_bot("bullex");
  ASSERT_TRUE(bot.conectar_corretora());
  auto f = factory_.built().at(0);
  auto& gv = broker::global_value();

  // Right after connecting, the verdict is alive.
  EXPECT_FALSE(bot._avaliar_conexao().lost);

  f->set_check_connect(false);
  EXPECT_EQ(bot._avaliar_conexao().reason, "check_connect = False");
  f->set_check_connect(true);

  gv.check_websocket_if_error.store(true);
  gv.websocket_error_reason.set("boom");
  EXPECT_EQ(bot._avaliar_conexao().reason, "WebSocket Error: boom");
  gv.check_websocket_if_error.store(false);

  gv.check_websocket_if_connect.set(0);
  EXPECT_EQ(bot._avaliar_conexao().reason, "WebSocket desconectado");
  gv.check_websocket_if_connect.reset();
  EXPECT_EQ(bot._avaliar_conexao().reason, "WebSocket nunca conectou ou foi resetado");
  gv.check_websocket_if_connect.set(1);

  f->fail_balance("socket closed by peer");
  EXPECT_EQ(bot._avaliar_conexao().reason, "Falha ao obter saldo: socket closed by peer");
  // A balance error that does not mean lost (see balance_error_means_lost) leaves the connection
  // alive.
  f->fail_balance("KeyError amount");
  EXPECT_FALSE(bot._avaliar_conexao().lost);
  f->set_balance(10.0);

  // A balance read that does not return becomes a timeout verdict; release lets the blocked read
  // finish.
  f->block_balance();
  EXPECT_EQ(bot._avaliar_conexao().reason, "Timeout ao obter saldo (possível perda de conexão)");
  f->release();
}

// A verdict that merely came late (a slow balance read) starts no
// reconnection behind the caller's back; a lost connection is reconnected
// on the caller's own thread.
TEST_F(ConnectionTest, ALateLivenessVerdictStartsNoReconnection) {
  auto& bot = make_bot("bullex");
  ASSERT_TRUE(bot.conectar_corretora());
  auto f = factory_.built().at(0);
  const int connects = f->connects();
  f->block_balance();
  // With 0.05 s to answer and the balance read blocked, the verdict comes late and is reported as
  // not alive.
  auto [alive, late] = bot._verificar_conexao_com_timeout(0.05);
  EXPECT_TRUE(late);
  EXPECT_FALSE(alive);
  f->release();
  bot_.reset();  // waits for the verdict's worker
  EXPECT_EQ(f->connects(), connects);
  EXPECT_EQ(factory_.built().size(), 1u);
}

// Five queued refusals fill all five attempts; four pauses fall between them, after attempts one
// to four.
TEST_F(ConnectionTest, FiveFailedAttemptsPauseFiveTenTwentyThirty) {
  auto& bot = make_bot("bullex");
  ASSERT_TRUE(bot.conectar_corretora());
  auto f = factory_.built().at(0);
  for (int i = 0; i < 5; ++i) f->push_connect(false, "server said no");
  // Sets the disconnected state so the check starts a reconnection.
  bot._marcar_websocket_desconectado();
  // Only pauses after this point count; connecting already recorded its 2 s pause.
  const auto before = clock_->sleeps().size();
  EXPECT_FALSE(bot.verificar_e_reconectar_se_necessario());
  auto sleeps = clock_->sleeps();
  EXPECT_EQ(std::vector<double>(sleeps.begin() + static_cast<long>(before), sleeps.end()),
            (std::vector<double>{5, 10, 20, 30}));
  // The first connection plus five reconnection attempts.
  EXPECT_EQ(f->connects(), 1 + 5);
  EXPECT_EQ(factory_.built().size(), 1u);  // no re-creation for this reason
  EXPECT_NE(output().find("⚠️ Conexão WebSocket perdida: WebSocket desconectado"),
            std::string::npos);
  EXPECT_NE(output().find("🔄 Tentativa 5/5..."), std::string::npos);
  EXPECT_EQ(output().find("🔄 Tentativa 6/5..."), std::string::npos);
  EXPECT_NE(output().find("❌ " + t("reconnection_failed")), std::string::npos);
}

// Connects counted: the first connection, the refused attempt and the attempt that connects; the
// REAL balance is selected again after it connects.
TEST_F(ConnectionTest, AttemptThatConnectsSelectsTheBalanceAgain) {
  auto& bot = make_bot("bullex", "REAL");
  ASSERT_TRUE(bot.conectar_corretora());
  auto f = factory_.built().at(0);
  f->push_connect(false, "nope");
  f->set_check_connect(false);
  EXPECT_TRUE(bot.verificar_e_reconectar_se_necessario());
  EXPECT_EQ(f->connects(), 3);
  EXPECT_EQ(f->balances_selected(), (std::vector<std::string>{"REAL", "REAL"}));
  EXPECT_NE(output().find("⏳ Aguardando 5s antes da próxima tentativa..."), std::string::npos);
}

// Both reasons call for a new facade; make_bot gives a fresh bot each time, but the factory keeps
// its list, so the count is taken anew each round.
TEST_F(ConnectionTest, AlreadyClosedAndTimeoutRecreateTheFacade) {
  for (std::string reason : {"Socket is already closed.", "Balance id timeout"}) {
    auto& bot = make_bot("bullex");
    ASSERT_TRUE(bot.conectar_corretora());
    const auto before = factory_.built().size();
    auto f = factory_.built().back();
    f->push_connect(false, reason);
    f->set_check_connect(false);
    EXPECT_TRUE(bot.verificar_e_reconectar_se_necessario()) << reason;
    auto built = factory_.built();
    ASSERT_EQ(built.size(), before + 1) << reason;
    EXPECT_EQ(broker::current_facade(), built.back());
    // The new facade was connected by the re-creation and once more after it.
    EXPECT_EQ(built.back()->connects(), 2);
    EXPECT_NE(output().find("🔧 Reiniciando API após falha de reconexão..."), std::string::npos);
    EXPECT_NE(output().find("✅ Reconexão bem-sucedida após reinicialização da API"), std::string::npos);
    // A re-creation derives nothing on its worker: the loop derives again,
    // without prompts, at its next safe point.
    EXPECT_EQ(bot.derived_with.size(), 1u);
    EXPECT_TRUE(bot.aplicar_novidades_da_reconexao());
    EXPECT_EQ(bot.derived_with.size(), 2u);
    EXPECT_TRUE(bot.aplicar_novidades_da_reconexao());  // applied once
    EXPECT_EQ(bot.derived_with.size(), 2u);
    // Empties the output so the next round's searches see only its own text.
    out_.str("");
  }
}

// A blocked connect that passes the 0.1 s limit fails with a timeout reason, which leads to a
// second facade.
TEST_F(ConnectionTest, ConnectThatHangsTimesOutAndLeadsToRecreation) {
  auto& bot = make_bot("bullex");
  bot.timings().connect_timeout = 0.1;
  ASSERT_TRUE(bot.conectar_corretora());
  auto f = factory_.built().at(0);
  f->block_connect();
  f->set_check_connect(false);
  EXPECT_TRUE(bot.verificar_e_reconectar_se_necessario());
  EXPECT_NE(output().find("❌ Falha: timeout after 0.1s"), std::string::npos);
  EXPECT_EQ(factory_.built().size(), 2u);
  // Lets the blocked connect thread finish before teardown.
  f->release();
}

// Without a password a new facade cannot be built, so recreation fails with its message.
TEST_F(ConnectionTest, RecreationWithoutCredentialsFails) {
  auto& bot = make_bot("bullex");
  ASSERT_TRUE(bot.conectar_corretora());
  bot.senha.clear();
  EXPECT_FALSE(bot._reiniciar_api_conexao());
  EXPECT_NE(output().find("❌ Credenciais não disponíveis para reiniciar API"), std::string::npos);
}

// Runs the recreation on another thread; its bad-login refusal gets no prompt for new credentials.
TEST_F(ConnectionTest, BadLoginInsideARecreationIsAnOrdinaryFailure) {
  auto& bot = make_bot("bullex");
  ASSERT_TRUE(bot.conectar_corretora());
  factory_.prepare = [](FakeFacade& f) { f.push_connect(false, "invalid password"); };
  bool answer = true;
  std::thread worker([&] { answer = bot._reiniciar_api_conexao(); });
  worker.join();
  EXPECT_TRUE(answer);  // a facade is in the slot; the reconnection connects it once more
  EXPECT_EQ(output().find(t("please_enter_new_credentials")), std::string::npos);
  EXPECT_EQ(factory_.built().size(), 2u);
}

// Polling the error flag clears it, prints the reason and reconnects, because check_connect now
// answers false.
TEST_F(ConnectionTest, ErrorPollClearsTheFlagAndChecks) {
  auto& bot = make_bot("bullex");
  ASSERT_TRUE(bot.conectar_corretora());
  auto& gv = broker::global_value();
  gv.check_websocket_if_error.store(true);
  gv.websocket_error_reason.set("reset by peer");
  factory_.built().at(0)->set_check_connect(false);
  bot.verificar_erros_websocket_especificos();
  EXPECT_FALSE(gv.check_websocket_if_error.load());
  EXPECT_NE(output().find("🔍 Erro WebSocket detectado: reset by peer"), std::string::npos);
  EXPECT_NE(output().find("✅ " + t("reconnection_successful")), std::string::npos);
}

// Two checks race while connect is blocked; both report success but only one reconnection happens.
TEST_F(ConnectionTest, ConcurrentChecksNeverOverlapReconnections) {
  auto& bot = make_bot("bullex");
  // Long enough that the blocked connect does not time out during the 200 ms wait.
  bot.timings().connect_timeout = 3;
  ASSERT_TRUE(bot.conectar_corretora());
  auto f = factory_.built().at(0);
  f->set_check_connect(false);
  f->block_connect();
  bool a = false, b = false;
  std::thread t1([&] { a = bot.verificar_e_reconectar_se_necessario(); });
  std::thread t2([&] { b = bot.verificar_e_reconectar_se_necessario(); });
  // Gives both threads time to reach the check before connect is released.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  f->release();
  t1.join();
  t2.join();
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_EQ(f->connects(), 2);  // the start and one reconnection
}

TEST_F(ConnectionTest, WatcherStartsACheckOffTheLoggingThread) {
  auto& bot = make_bot("bullex");
  ASSERT_TRUE(bot.conectar_corretora());
  auto f = factory_.built().at(0);
  // Adds a watcher on the broker client's websocket log.
  bot._configurar_handler_websocket();
  f->set_check_connect(false);
  log::get_logger("broker_client.ws.client").error("Connection to remote host was lost.");
  // The reconnection runs off the logging thread, so the test polls for up to about 2 s.
  for (int i = 0; i < 200 && f->connects() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(f->connects(), 2);
  // A refused connection at ERROR, and the lost text at WARNING, start no check; the count stays
  // at 2.
  log::get_logger("broker_client.ws.client").error("connection refused");
  log::get_logger("broker_client.ws.client").warning("Connection to remote host was lost.");  // below ERROR
  bot_.reset();  // waits for the watcher's worker
  EXPECT_EQ(f->connects(), 2);
  // Removes the watcher so later tests' logs start no reconnection.
  log::reset_for_tests();
}

}  // namespace
}  // namespace tarvelo
