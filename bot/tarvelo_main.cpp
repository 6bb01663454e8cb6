// The trading program.
#include "bot/startup_run.hpp"

int main(int argc, char** argv) { return tarvelo::run_trading_program(argc, argv, {}); }
