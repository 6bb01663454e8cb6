// The trading program.
#include "bot/run/startup_run.hpp"
#include "bot/run/tarvelo_bot.hpp"
#include "broker_client/broker_client.hpp"

// Builds a run environment whose facade factory makes a broker client from the profile's canonical
// name, the email, password and account type, then passes argv and that environment to
// run_trading_program and returns its status.
int main(int argc, char** argv) {
  tarvelo::BotEnvironment env;
  env.facade_factory = [](const tarvelo::broker::BrokerProfile& profile, const std::string& email,
                          const std::string& password,
                          const std::string& account_type) -> std::shared_ptr<tarvelo::broker::BrokerFacade> {
    return tarvelo::broker::make_broker_client(profile.canonical_name(), email, password, account_type);
  };
  return tarvelo::run_trading_program(argc, argv, std::move(env));
}
