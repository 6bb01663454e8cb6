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

#include "bot/trading/scoreboard.hpp"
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

  // A stop that came while the bot was being built, after its cloud session
  // row was opened: the row is closed (or its close kept) before the program
  // ends as interrupted.
  void close_session_of_interrupted_start();
  // What is left of a cloud run's end for a wait of at most `own` seconds
  // (`own` outside a cloud run's end).
  double end_time_left(double own) const;

  // The path the program was started by (the banner shows its time).
  void set_program_path(std::string path) { program_path_ = std::move(path); }

 private:
  void construct_cloud(long long robot_id);
  // The construction's steps after the cloud session row is opened.
  void build_after_session();
  void resume_cloud_counters();
  // How the session's money management moves one run's scoreboard, as the
  // configuration says at the resume.
  ScoreRules resumed_score_rules() const;
  void wait_for_live_threads();
  void close_cloud_session();
  // The cloud end begins (once): its deadline starts and the session's close
  // is kept on disk.
  void begin_cloud_end();
  SessionCloseArgs cloud_close_args() const;
  // Whether the program ends as interrupted (status 130): a stop during the
  // start once the session row is open, or one that came during the end
  // (except while it waits for Enter). The session's close says the same.
  bool ends_as_interrupted() const;
  std::string program_path_;
  bool cloud_end_begun_ = false;
  bool ends_interrupted_ = false;
  // The interrupts requested when the end began: one more came during it.
  std::optional<unsigned long> end_interrupts_;
  // A resumed session's cycles won at each martingale level, from its rows.
  std::vector<int> resumed_won_step_;
};

}  // namespace tarvelo
