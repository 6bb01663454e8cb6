#pragma once
// The trading program's main: version record, signals, command line, run
// mode, the bot object and the session or the credentials menu.
#include <string>
#include <vector>

#include "bot/run/tarvelo_bot.hpp"

namespace tarvelo {

struct ProgramOptions {
  bool install_signals = true;  // off in tests: they raise interrupts themselves
};

// The exit status of the run (see the exit table); a run that must end as
// ended by SIGINT does so here.
int run_trading_program(int argc, char** argv, BotEnvironment env, ProgramOptions options = {});
int run_trading_program(const std::vector<std::string>& args, BotEnvironment env, ProgramOptions options);

// The older version kept in the working folder that --original hands over to.
inline constexpr const char* kOriginalProgram = "tarvelo_original";

}  // namespace tarvelo
