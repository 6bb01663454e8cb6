#pragma once
// The bot's asset universe and choice: open assets, payouts, the trader timer
// zone, candle downloads and the two blacklists.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bot/connection/broker_connection.hpp"
#include "bot/trading/trading_engine.hpp"
#include "broker_client/candle_record.hpp"

namespace tarvelo {

class AssetChoice : public BrokerConnection {
 public:
  using BrokerConnection::BrokerConnection;

  virtual std::vector<std::string> obter_ativos_disponiveis();
  bool _verificar_ativo_ainda_aberto(const std::string& ativo, double cache_ttl_sec = 55);
  bool _ativo_em_set_abertos(const std::string& ativo, const std::set<std::string>& open_set) const;
  std::optional<std::string> _selecionar_melhor_ativo(const std::vector<std::string>& ativos);
  std::pair<bool, double> _verificar_payout_ativo(const std::string& ativo);
  bool _verificar_trader_timer_zone(const std::vector<std::string>& ttz_colors);
  std::optional<Candles> _obter_velas_ativo(const std::string& ativo);
  void _adicionar_ativo_blacklist(const std::string& ativo);
  void _limpar_blacklist_expirada();
  bool _is_ativo_blacklisted(const std::string& ativo);
  void _negativar_em_loss_se_ativado(const std::string& ativo);
  void _limpar_blacklist_por_loss_catalogacao();

  // The open digital assets, cached for a minute.
  std::optional<std::set<std::string>> _digital_open_set;
  std::optional<double> _digital_open_cache_time;
  bool ttz_warning_shown = false;

  // Assets set aside for a while (asset -> since), and those set aside by a loss.
  std::map<std::string, double> ativos_blacklist;
  double blacklist_timeout = 300;
  std::set<std::string> ativos_blacklist_loss;

  // Bounds of the trading engine's waits, from candles to results.
  EngineTimings engine_timings;
};

}  // namespace tarvelo
