#pragma once
// The one bot object of a run. Its topics are layers, lowest first: the core
// (services, shared state, console lines, workers), the dialogues, the trading
// parameters, the presentation, the broker connection, the asset choice, the
// bookkeeping, the order placement, the money managements and the trading
// loops. This top layer is the run's own: construction (with the cloud
// session), the start-up road and the shutdown.
#include <optional>
#include <string>
#include <utility>

#include "bot/trading/trading_loops.hpp"

namespace tarvelo {

class TarveloBot : public TradingLoops {
 public:
  explicit TarveloBot(const std::string& config_file = "config.txt", std::optional<long long> robot_id = std::nullopt,
                      BotEnvironment env = {});
  ~TarveloBot() override;

  bool executar_bot(bool modo_teste = false);
  void encerrar_bot();
  void _limpar_conexoes_apis();
  void mostrar_tela_abertura();

  bool limpeza_realizada = false;

  // The path the program was started by (the banner shows its time).
  void set_program_path(std::string path) { program_path_ = std::move(path); }

 private:
  void construct_cloud(long long robot_id);
  void resume_cloud_counters();
  void wait_for_live_threads();
  void close_cloud_session();
  std::string program_path_;
};

}  // namespace tarvelo
