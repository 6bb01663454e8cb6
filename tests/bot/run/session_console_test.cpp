// Sessions as a console user meets them: answers piped in ahead, Ctrl+C at a
// hidden prompt, settings the program cannot use as written, a broken file.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "bot/session_harness.hpp"
#include "broker_client/broker_client.hpp"
#include "broker_client/profiles/broker_profile.hpp"
#include "support/simulated_broker.hpp"
#include "foundation/i18n.hpp"
#include "foundation/symbols.hpp"

namespace tarvelo::testing {
namespace {

using O = Outcome;

// A pipe whose writing end stays open until the test closes it, as a shell
// pipeline from a program that is still running does.
class OpenPipe {
 public:
  OpenPipe() {
    int fds[2];
    if (::pipe(fds) == 0) {
      read_ = fds[0];
      write_ = fds[1];
    }
  }
  ~OpenPipe() {
    close_writer();
    if (read_ >= 0) ::close(read_);
  }
  bool ok() const { return read_ >= 0; }
  int reader() const { return read_; }
  void write(const std::string& text) { [[maybe_unused]] auto n = ::write(write_, text.data(), text.size()); }
  void close_writer() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

class ConsoleSession : public SessionTest {
 protected:
  // Answers come from the pipe, through the program's own reading of a descriptor.
  BotEnvironment piped(const OpenPipe& pipe) {
    BotEnvironment env = environment();
    env.in = nullptr;
    env.read_hidden = nullptr;
    env.input_fd = pipe.reader();
    return env;
  }
  bool wait_for_output(const std::string& text, double seconds = 20) {
    for (int i = 0; i < seconds * 200; ++i) {
      if (out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

// Every answer written at once into a pipe that stays open reaches its own
// prompt: the login (password prompt included), the account, the strategy,
// the risk menu, the stakes after connecting and the final key press.
TEST_F(ConsoleSession, AnswersPipedAtOnceReachEveryPrompt) {
  auto cfg = base_config();
  cfg["AJUSTES"]["auto"] = "N";
  cfg["ESTRATEGIA"]["estrategia"] = "0";
  cfg["LOGIN"].erase("email");
  cfg["LOGIN"].erase("senha");
  write_config(cfg);
  OpenPipe pipe;
  ASSERT_TRUE(pipe.ok());
  pipe.write("trader@example.com\nsim-secret-pw\n1\n1\n2\n1\n2.0\n5\n8\n100\n\n");
  market_.script({O::loss, O::win, O::win});

  EXPECT_EQ(run({}, piped(pipe)), 0);

  EXPECT_EQ(market_.stakes(), (std::vector<double>{5, 10, 5})) << plain();
  EXPECT_EQ(report_value(t("closed_by")), "STOP WIN");
  EXPECT_EQ(out().find("sim-secret-pw"), std::string::npos);  // the password is not echoed
}

// Ctrl+C at the hidden password prompt ends the start as the user's
// interrupt, not as a configuration error.
TEST_F(ConsoleSession, InterruptAtTheHiddenPasswordPromptIsTheUsersInterrupt) {
  auto cfg = base_config();
  cfg["AJUSTES"]["auto"] = "N";
  cfg["LOGIN"].erase("email");
  cfg["LOGIN"].erase("senha");
  write_config(cfg);
  OpenPipe pipe;
  ASSERT_TRUE(pipe.ok());
  pipe.write("trader@example.com\n");
  std::thread user([&] {
    if (!wait_for_output("E-mail: ") || !wait_for_output(t("password") + ": ")) return;
    interrupt::request();
    // Manual mode waits for a key at the very end.
    if (wait_for_output(t("press_key_to_exit"))) pipe.write("\n");
  });

  EXPECT_EQ(run({}, piped(pipe)), 0);
  user.join();

  EXPECT_NE(count(t("bot_interrupted")), 0u) << plain();
  EXPECT_EQ(report_value(t("closed_by")), t("closure_user_interrupt"));
  EXPECT_EQ(count(t("closure_config_error")), 0u) << plain();
  EXPECT_EQ(market_.broker().websockets_accepted(), 0u);
}

// Values the program cannot use as written are said once each, naming the
// section, the key and the value taken instead; the session trades on those.
TEST_F(ConsoleSession, UnusableSettingsAreSaidOnceWithTheValueUsed) {
  auto cfg = base_config();
  cfg["AJUSTES"]["valor_entrada"] = "abc";
  cfg["AJUSTES"]["stop_win"] = "-5";
  cfg["AJUSTES"]["limite_win"] = "2";
  cfg["MARTINGALE"]["usar_martingale"] = "S";
  cfg["MARTINGALE"]["niveis_martingale"] = "dois";
  write_config(cfg);
  market_.script({O::loss, O::win, O::win});

  EXPECT_EQ(run(), 0);

  for (const char* line : {"Configuração [AJUSTES] valor_entrada = abc: não é um número; usando 10.0",
                           "Configuração [AJUSTES] stop_win = -5: um stop win negativo nunca é atingido; usando 0 "
                           "(sem stop win)",
                           "Configuração [MARTINGALE] niveis_martingale = dois: não é um número inteiro; usando 0"}) {
    EXPECT_EQ(count(line), 1u) << line << "\n" << plain();
  }
  // Fixed stake of 10 without martingale; the win limit ends the session.
  EXPECT_EQ(market_.stakes(), (std::vector<double>{10, 10, 10})) << plain();
  EXPECT_EQ(report_value(t("closed_by")), "LIMITE DE WINS");
}

// A config.txt that does not parse: what is wrong with it is said after the
// banner too, the broker chosen in the menu is not written over the file, and
// nothing about credentials is claimed.
TEST_F(ConsoleSession, BrokenConfigurationFileIsNamedAndNotOverwritten) {
  const std::string broken = "[AJUSTES]\nauto = N\nisto não é uma linha válida\n";
  folder_.write("config.txt", broken);
  // Exnova from the broker menu; the e-mail prompt then meets the end of input.
  input("8\n");
  std::ostringstream direct;  // the configuration source prints on standard output
  auto* previous = std::cout.rdbuf(direct.rdbuf());
  const int status = run();
  std::cout.rdbuf(previous);
  EXPECT_EQ(status, 0);

  const std::string all = direct.str() + plain();
  EXPECT_NE(all.find("config.txt não foi lido"), std::string::npos) << all;
  EXPECT_NE(all.find("config.txt não foi salvo: ele não pôde ser carregado (linha 3: linha inválida (sem \"=\"))"),
            std::string::npos)
      << all;
  EXPECT_EQ(all.find(t("warning_could_not_save_credentials")), std::string::npos) << all;
  EXPECT_EQ(all.find(t("config_load_success")), std::string::npos) << all;
  EXPECT_EQ(read_file("config.txt"), broken);
}

// A broker that cannot be reached: the console line says why at every
// broker, whatever its profile makes of the close that follows the error.
TEST_F(ConsoleSession, AFailedConnectShowsItsCauseAtEveryBroker) {
  for (const char* broker : {"broker10", "polarium", "exnova"}) {
    SCOPED_TRACE(broker);
    auto cfg = base_config();
    cfg["LOGIN"]["corretora"] = broker;
    write_config(cfg);
    BotEnvironment env = environment();
    const std::string nowhere = "127.0.0.1:" + std::to_string(SimulatedBroker::refused_port());
    const std::string ca = market_.broker().ca_file();
    env.facade_factory = [nowhere, ca](const broker::BrokerProfile& profile, const std::string& email,
                                       const std::string& password,
                                       const std::string& account) -> std::shared_ptr<broker::BrokerFacade> {
      return std::make_shared<broker::BrokerClient>(broker::testing_override_hosts(profile, nowhere, ca), email,
                                                    password, account.empty() ? "PRACTICE" : account);
    };
    const size_t before = plain().size();

    EXPECT_EQ(run({}, std::move(env)), 0);

    const std::string text = plain().substr(before);
    const std::string failed = t("connection_failed", {{"reason", "@"}});
    const std::string head = failed.substr(0, failed.find('@'));
    const auto at = text.find(head);
    ASSERT_NE(at, std::string::npos) << text;
    const std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_NE(line.find("refused"), std::string::npos) << line;
    EXPECT_EQ(line.find("Connection closed"), std::string::npos) << line;
    EXPECT_EQ(line.find("Websocket connection closed."), std::string::npos) << line;
    EXPECT_EQ(report_value(t("closed_by")), t("closure_connection_error"));
  }
}

}  // namespace
}  // namespace tarvelo::testing
