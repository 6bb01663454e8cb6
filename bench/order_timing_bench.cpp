// Order timing: how long after the entry instant (second 0 of the candle on
// the broker's clock) the order frame reaches the broker, through the bot's
// own order path (entry wait, stake, facade, websocket) against the simulated
// broker. The market runs on a real-time clock that is moved to just before a
// minute boundary ahead of each order, and past the expiry after it, so that
// 100 orders take seconds. Prints p50 and p99 and each as a ratio to the
// 2 ms goal (a ratio <= 1 meets it).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "bot/connection/broker_clock.hpp"
#include "bot/parameters/trading_parameters.hpp"
#include "bot/run/tarvelo_bot.hpp"
#include "broker_client/broker_facade.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/logging.hpp"
#include "support/sim_market.hpp"

namespace {

using tarvelo::testing::SimMarket;

constexpr int kOrders = 100;
constexpr double kGoalMs = 2.0;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const double rank = p / 100.0 * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<size_t>(std::floor(rank));
  const auto hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (rank - static_cast<double>(lo));
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  tarvelo::log::basic_config(tarvelo::log::Level::ERROR);
  tarvelo::interrupt::set_main_thread();
  SimMarket::Options options;
  options.scale = 1.0;  // real time: the delays measured are real ones
  SimMarket market(options);

  const fs::path dir = fs::temp_directory_path() / ("tarvelo-order-timing-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path config = dir / "config.txt";
  std::ofstream(config) << "[LOGIN]\ncorretora = exnova\nemail = bench@example.com\nsenha = bench-secret\n"
                           "[AJUSTES]\nauto = S\ninterface = classica\nvalor_entrada = 10\n"
                           "[ESTRATEGIA]\nestrategia = 1\ntimeframe = 60\ntipo = DIGITAL\nmax_segundo_entrada = 3\n";
  std::ostringstream out;
  std::istringstream in;
  tarvelo::BotEnvironment env;
  env.facade_factory = market.facade_factory();
  env.out = &out;
  env.in = &in;
  env.credentials_folder = dir;
  env.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  env.timings.pause_after_connect = 0;
  env.timings.banner_pause = 0;

  std::vector<double> delays_ms;
  {
    tarvelo::trading_parameters().reset();
    tarvelo::TarveloBot bot(config.string(), std::nullopt, env);
    bot.modo_moderno = false;
    if (!bot.verificar_e_solicitar_parametros(false)) {
      std::fprintf(stderr, "parameters not settled\n");
      return 1;
    }
    bot.inicializar_variaveis();
    if (!bot.conectar_corretora()) {
      std::fprintf(stderr, "no connection to the simulated broker:\n%s\n", out.str().c_str());
      return 1;
    }
    bot.ligar_motor();
    // The broker clock's offset from a fresh timeSync; the jumps below move
    // the broker and the local clock together, so it stays right.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    tarvelo::initialize_timestamp_manager(tarvelo::broker::current_facade(), 60)->force_refresh_cache();
    bot.engine_timings.poll_interval = 0.02;
    for (int i = 0; i < kOrders; ++i) {
      // 0.4 s before the next minute on the broker's (this) clock.
      const double now = market.clock().now();
      const double boundary = std::floor(now / 60.0) * 60.0 + 60.0;
      market.clock().jump(boundary - now - 0.4);
      std::thread settle([&market, i] {
        if (market.wait_for_orders(static_cast<size_t>(i) + 1, 10.0, false)) market.clock().jump(61.0);
      });
      (void)bot._executar_operacao_com_martingale("EURUSD", "call", 0);
      settle.join();
      const auto orders = market.orders();
      if (orders.size() != static_cast<size_t>(i) + 1) {
        std::fprintf(stderr, "order %d did not reach the broker\n", i + 1);
        return 1;
      }
      delays_ms.push_back((orders.back().placed_at - boundary) * 1000.0);
    }
  }
  fs::remove_all(dir);

  const double p50 = percentile(delays_ms, 50);
  const double p99 = percentile(delays_ms, 99);
  std::printf("order frame at the broker after the entry instant, %d orders through the bot's order path\n",
              kOrders);
  std::printf("  p50 %.3f ms  ratio to goal %.2f\n", p50, p50 / kGoalMs);
  std::printf("  p99 %.3f ms  ratio to goal %.2f  (goal <= %.1f ms)\n", p99, p99 / kGoalMs, kGoalMs);
  return 0;
}
