// The asset universe: open digital assets, the open check with its cache,
// the two blacklists, the filtered random choice with the payout search and
// the bounded candle download.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "bot/core/bounded_call.hpp"
#include "bot/trading/asset_choice.hpp"
#include "bot/trading/trading_loop_lines.hpp"
#include "foundation/busy_gate.hpp"
#include "foundation/clock.hpp"
#include "foundation/i18n.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/symbols.hpp"
#include "records/catalog.hpp"

namespace tarvelo {

using interrupt::UserInterrupt;
namespace L = engine_lines;

namespace {

// Lowercases byte by byte; the cast to unsigned char keeps bytes above 127 valid for std::tolower.
// Used to match error texts without regard to case.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Python's list notation: ['a', 'b'].
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  // Only the first item goes without a leading comma, so {"a", "b"} gives "['a', 'b']" and an
  // empty list gives "[]".
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", '" : "'") + items[i] + "'";
  return out + "]";
}

// One generator for the whole program, seeded once from std::random_device on first use; both the
// random pick and the shuffle draw from it.
std::mt19937& rng() {
  static std::mt19937 g(std::random_device{}());
  return g;
}

// One facade read of a kind at a time: an abandoned read finishes before the
// next one of its kind starts, so that no read takes an answer that belongs to
// an earlier request. The waits stay bounded by the callers' own limits.
// Never destroyed: an abandoned read may still take or leave its lane while
// static destructors run.
BusyGate& payout_lane() {
  static auto* lane = new BusyGate();
  return *lane;
}
BusyGate& candle_lane() {
  static auto* lane = new BusyGate();
  return *lane;
}
// How long a worker waits for its lane before giving up.
constexpr auto kLaneWait = std::chrono::seconds(60);

}  // namespace

std::optional<Candles> engine_read_candles(const std::shared_ptr<broker::BrokerFacade>& api, const std::string& ativo,
                                           int timeframe, int count, double end_time) {
  // The pass is held until get_candles returns, so the lane stays busy for the whole read; failing
  // to get it becomes an exception for the caller.
  const BusyGatePass lane(candle_lane(), kLaneWait);
  if (!lane) throw std::runtime_error("timeout: leitura anterior de velas ainda em curso");
  return api->get_candles(ativo, timeframe, count, end_time);
}

std::vector<std::string> AssetChoice::obter_ativos_disponiveis() {
  try {
    // With no connection the throw lands in the outer handler, which reports the error and returns
    // an empty list.
    auto api = broker::current_facade();
    if (!api) throw std::runtime_error("sem conexão com a corretora");
    emit_line(ASCII_SYMBOLS::CONFIG + " 🔄 Atualizando lista de ativos da corretora...");
    try {
      // A failed refresh is only reported; the open/closed table below is still read. Each handler
      // rethrows UserInterrupt ahead of the generic one, so a stop reaches the caller instead of
      // being treated as an ordinary error.
      api->update_ACTIVES_OPCODE();
      emit_line(ASCII_SYMBOLS::SUCCESS + " ✅ Lista de ativos atualizada com sucesso");
    } catch (const UserInterrupt&) {
      throw;
    } catch (const std::exception& e) {
      emit_line(ASCII_SYMBOLS::WARNING + " ⚠️ Erro ao atualizar lista de ativos: " + e.what());
      emit_line(ASCII_SYMBOLS::INFO + " ℹ️ Continuando com lista atual...");
    }
    // Only the "digital" part of the table is used; without it the method returns empty and leaves
    // the open-asset cache as it was.
    const broker::OpenTimeTable table = api->get_all_open_time();
    auto digital = table.find("digital");
    if (digital == table.end()) {
      emit_line(ASCII_SYMBOLS::WARNING + " " + t("no_digital_assets_found"));
      return {};
    }
    emit_line(ASCII_SYMBOLS::ANALYSIS + " " + t("digital_assets_available", {{"count", digital->second.size()}}));
    std::vector<std::string> open, closed;
    // Each asset goes into exactly one of the two lists, according to its open flag.
    for (const auto& [name, is_open] : digital->second) (is_open ? open : closed).push_back(name);
    emit_line(ASCII_SYMBOLS::SUCCESS + " " + t("digital_assets_open", {{"count", open.size()}}));
    emit_line(ASCII_SYMBOLS::ERROR + " " + t("digital_assets_closed", {{"count", closed.size()}}));
    // Two distinct warnings: everything returned is closed (up to five closed names shown as
    // examples), or nothing was returned at all.
    if (open.empty() && !closed.empty()) {
      emit_line(ASCII_SYMBOLS::WARNING + " " + t("all_digital_assets_closed"));
      std::vector<std::string> first(closed.begin(), closed.begin() + std::min<std::size_t>(5, closed.size()));
      std::string joined;
      for (const auto& n : first) joined += (joined.empty() ? "" : ", ") + n;
      emit_line(t("examples_closed_assets") + ": " + joined);
    } else if (open.empty()) {
      emit_line(ASCII_SYMBOLS::WARNING + " " + t("no_digital_assets_returned_by_api"));
    }
    // The cache is refreshed even when no asset is open; _verificar_ativo_ainda_aberto answers
    // from it while it is younger than its TTL.
    _digital_open_set = open_set_with_twins(open);
    _digital_open_cache_time = clock().now();
    return open;
  } catch (const UserInterrupt&) {
    throw;
  } catch (const std::exception& e) {
    emit_line(t("error_getting_assets") + ": " + e.what());
    return {};
  }
}

bool AssetChoice::_ativo_em_set_abertos(const std::string& ativo, const std::set<std::string>& open_set) const {
  return ativo_em_set_abertos(ativo, open_set);
}

bool AssetChoice::_verificar_ativo_ainda_aberto(const std::string& ativo, double cache_ttl_sec) {
  try {
    const double now = clock().now();
    // The cache is used only when both the set and its time exist and its age is within the TTL.
    // With a cache at 100.0 and a TTL of 30, it is used at 125 and refetched at 131.
    if (_digital_open_cache_time && _digital_open_set && now - *_digital_open_cache_time <= cache_ttl_sec) {
      return ativo_em_set_abertos(ativo, *_digital_open_set);
    }
    auto api = broker::current_facade();
    // When the state cannot be read (no facade, no list, or an error below), the asset counts as
    // open.
    if (!api) return true;
    auto list = api->get_digital_underlying_list_data();
    if (!list) return true;
    std::vector<std::string> open;
    for (const auto& entry : *list) {
      if (entry.underlying.empty()) continue;
      for (const auto& w : entry.schedule) {
        // An underlying is open when now lies strictly inside any one of its schedule windows; one
        // such window is enough. Entries without a name are skipped.
        if (w.open < now && now < w.close) {
          open.push_back(entry.underlying);
          break;
        }
      }
    }
    // The refetched list replaces the cache, stamped with the same now that was used to judge the
    // windows.
    _digital_open_set = open_set_with_twins(open);
    _digital_open_cache_time = now;
    return ativo_em_set_abertos(ativo, *_digital_open_set);
  } catch (const UserInterrupt&) {
    throw;
  } catch (const std::exception& e) {
    L::dashboard_only(*this, std::string("⚠️ Erro ao verificar se ativo está aberto: ") + e.what());
    return true;
  }
}

void AssetChoice::_adicionar_ativo_blacklist(const std::string& ativo) {
  // Adding an asset again resets its timer. The message shows whole minutes: a timeout of 300
  // gives 5, and one of 90 gives 1.
  ativos_blacklist[ativo] = clock().now();
  L::dashboard_only(*this, t("asset_added_to_blacklist",
                             {{"ativo", ativo}, {"minutos", static_cast<int>(blacklist_timeout) / 60}}));
}

void AssetChoice::_limpar_blacklist_expirada() {
  const double now = clock().now();
  // erase returns the next iterator, so the loop can remove entries while walking the map.
  for (auto it = ativos_blacklist.begin(); it != ativos_blacklist.end();) {
    // Strictly greater: an entry added at 100 with a timeout of 300 is still kept at 400 and is
    // removed after that.
    if (now - it->second > blacklist_timeout) {
      L::dashboard_only(*this, "✅ Ativo " + it->first + " removido da blacklist");
      it = ativos_blacklist.erase(it);
    } else {
      ++it;
    }
  }
}

bool AssetChoice::_is_ativo_blacklisted(const std::string& ativo) {
  // The loss blacklist has no expiry. Only _limpar_blacklist_por_loss_catalogacao empties it.
  if (ativos_blacklist_loss.count(ativo)) return true;
  auto it = ativos_blacklist.find(ativo);
  if (it == ativos_blacklist.end()) return false;
  // An expired timed entry is removed here on lookup, so it does not depend on
  // _limpar_blacklist_expirada having run.
  if (clock().now() - it->second > blacklist_timeout) {
    ativos_blacklist.erase(it);
    return false;
  }
  return true;
}

void AssetChoice::_negativar_em_loss_se_ativado(const std::string& ativo) {
  // Acts only with a config manager whose AJUSTES/negativar_em_loss is true and a non-empty name.
  // Being a set, inserting the same asset twice changes nothing.
  if (ativo.empty() || !config_manager || !config_manager->get_bool("AJUSTES", "negativar_em_loss", false)) return;
  ativos_blacklist_loss.insert(ativo);
  emit_line(t("asset_blacklisted_loss_until_catalog", {{"ativo", ativo}}));
}

void AssetChoice::_limpar_blacklist_por_loss_catalogacao() { ativos_blacklist_loss.clear(); }

bool AssetChoice::_verificar_trader_timer_zone(const std::vector<std::string>& ttz_colors) {
  (void)ttz_colors;
  // The TTZ colours are never applied. The warning appears once per object, in the dashboard log
  // when the dashboard is active and printed otherwise, and the check always passes.
  if (!ttz_warning_shown) {
    ttz_warning_shown = true;
    const std::string text = "[TTZ] Filtro TTZ configurado, mas o bot vai ignorá-lo.";
    if (L::dashboard(*this)) {
      interface_moderna->add_log("⚠️ " + text);
    } else {
      print("⚠️  " + text);
    }
  }
  return true;
}

std::pair<bool, double> AssetChoice::_verificar_payout_ativo(const std::string& ativo) {
  // The minimum is 70 when there is no config manager or the key is absent.
  const int pay_minimo = config_manager ? config_manager->get_int("AJUSTES", "pay_minimo", 70) : 70;
  auto api = broker::current_facade();
  // With no minimum every asset passes. The payout is read here without a time bound only to
  // report it, and any failure still passes, with 0.
  if (pay_minimo <= 0) {
    try {
      if (!api) return {true, 0.0};
      return {true, api->get_digital_payout(ativo, 5)};
    } catch (const UserInterrupt&) {
      throw;
    } catch (...) {
      return {true, 0.0};
    }
  }
  try {
    if (!api) return {false, 0.0};
    // With a minimum, the read is bounded by payout_timeout; a timeout, an error or a missing
    // facade all count as failing.
    auto r = run_bounded<double>(
        [api, ativo] {
          const BusyGatePass lane(payout_lane(), kLaneWait);
          if (!lane) throw std::runtime_error("leitura anterior de payout ainda em curso");
          return api->get_digital_payout(ativo, 5);
        },
        engine_timings.payout_timeout);
    if (!r.ok()) return {false, 0.0};
    const double payout = r.value.value_or(0.0);
    // The payout must be positive and at least the minimum. With 70, a payout of 70 passes, 69.5
    // fails, and a missing value (0) fails.
    return {payout > 0 && payout >= pay_minimo, payout};
  } catch (const UserInterrupt&) {
    throw;
  } catch (...) {
    return {false, 0.0};
  }
}

std::optional<std::string> AssetChoice::_selecionar_melhor_ativo(const std::vector<std::string>& ativos) {
  if (ativos.empty()) return std::nullopt;
  const AssetFilterConfig filters = config_manager ? config_manager->get_asset_filter_config() : AssetFilterConfig{};
  std::vector<std::string> candidates = ativos;
  // The catalog filter receives the full list and only runs when the catalog is enabled; the other
  // filters then apply to its result.
  if (catalog_manager && catalog_manager->is_catalog_enabled()) candidates = catalog_manager->filter_ativos_by_catalog(ativos);
  if (!filters.filtrar_ttz.empty()) _verificar_trader_timer_zone(filters.filtrar_ttz);

  std::vector<std::string> remaining;
  for (const auto& a : candidates) {
    if (_is_ativo_blacklisted(a)) continue;
    bool ignored = false;
    // Any ignore fragment found anywhere in the name drops the asset; fragment "AB" drops "XABY".
    for (const auto& frag : filters.ignorar_ativos) ignored = ignored || a.find(frag) != std::string::npos;
    if (ignored) continue;
    // An empty keep list keeps everything. Otherwise an asset stays only if it contains at least
    // one of the fragments.
    if (!filters.filtrar_ativos.empty()) {
      bool kept = false;
      for (const auto& frag : filters.filtrar_ativos) kept = kept || a.find(frag) != std::string::npos;
      if (!kept) continue;
    }
    remaining.push_back(a);
  }
  if (remaining.empty()) {
    emit_line("⚠️  Nenhum ativo disponível após aplicar filtros");
    emit_line("   Ignorar: " + quoted_list(filters.ignorar_ativos));
    emit_line("   Filtrar: " + quoted_list(filters.filtrar_ativos));
    return std::nullopt;
  }
  const int pay_minimo = config_manager ? config_manager->get_int("AJUSTES", "pay_minimo", 70) : 70;
  // With no minimum the choice is a uniform random pick that makes no payout query.
  if (pay_minimo <= 0) {
    std::uniform_int_distribution<std::size_t> pick(0, remaining.size() - 1);
    return remaining[pick(rng())];
  }
  // Shuffling randomises the search order, so the first asset that passes in this order wins
  // rather than the best payout.
  std::shuffle(remaining.begin(), remaining.end(), rng());
  const std::size_t n = remaining.size();
  emit_line(fmt::format("🔍 Buscando ativo com payout >= {}% entre {} ativos disponíveis...", pay_minimo, n));
  // The monotonic clock keeps wall-clock changes out of the limit. The limit is checked before
  // each attempt, so one slow check can run past it by up to payout_timeout.
  const double start = clock().monotonic();
  const double limit = engine_timings.payout_search_limit;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t attempt = i + 1;
    if (clock().monotonic() - start > limit) {
      emit_line(fmt::format("⏱️ Tempo limite de busca atingido ({}s) — sem ativo com payout suficiente",
                            static_cast<int>(limit)));
      return std::nullopt;
    }
    auto [passed, payout] = _verificar_payout_ativo(remaining[i]);
    if (passed) {
      if (payout > 0) {
        emit_line(fmt::format("✅ Ativo selecionado: {} (payout: {:.0f}%) após {} tentativa(s)", remaining[i], payout,
                              attempt));
      } else {
        emit_line(fmt::format("✅ Ativo selecionado: {} após {} tentativa(s)", remaining[i], attempt));
      }
      return remaining[i];
    }
    // Progress is shown every tenth attempt and at the last one: with 23 assets, at 10, 20 and 23.
    if (attempt % 10 == 0 || attempt == n) {
      emit_line(fmt::format("⏳ Verificando payouts... ({}/{} ativos verificados)", attempt, n));
    }
  }
  emit_line(fmt::format("❌ Nenhum ativo com payout >= {}% encontrado após verificar TODOS os {} ativos", pay_minimo, n));
  return std::nullopt;
}

std::optional<Candles> AssetChoice::_obter_velas_ativo(const std::string& ativo) {
  // The parameters are read once, so the first read and any retry use the same timeframe and
  // candle count.
  const EngineParams p = engine_params();
  auto api = broker::current_facade();
  if (!api) return std::nullopt;
  // A retry asks for the facade again, which may differ after a reconnection, and ends its candles
  // at the current time. It emits the success line only when one is given, and treats empty
  // candles as none.
  auto retry = [&](const std::string& after) -> std::optional<Candles> {
    try {
      auto again = broker::current_facade();
      if (!again) return std::nullopt;
      auto velas = engine_read_candles(again, ativo, p.timeframe, p.qnt_velas, clock().now());
      if (velas && !velas->empty()) {
        if (!after.empty()) emit_line(after);
        return velas;
      }
    } catch (const UserInterrupt&) {
      throw;
    } catch (const std::exception& e) {
      emit_line(std::string("❌ Erro ao obter velas após reconexão: ") + e.what());
    }
    return std::nullopt;
  };
  // The read's lambda takes api, ativo, p and end_time by value, so a read left running after the
  // timeout needs nothing from this frame.
  const double end_time = clock().now();
  auto r = run_bounded<std::optional<Candles>>(
      [api, ativo, p, end_time] { return engine_read_candles(api, ativo, p.timeframe, p.qnt_velas, end_time); },
      engine_timings.candle_timeout);
  // On a timeout there is one retry, and only when the liveness check reports the connection
  // usable.
  if (r.state == BoundedState::timeout) {
    emit_line("⏱️ Timeout ao obter velas para " + ativo);
    emit_line("🔄 Verificando conexão WebSocket...");
    if (engine_liveness_check()) return retry("✅ Velas obtidas após reconexão");
    return std::nullopt;
  }
  if (r.state == BoundedState::error) {
    // Connection-like error texts, matched case-insensitively, get the same liveness check and a
    // silent retry; any other error is printed and gives no candles.
    const std::string e = lower(r.error);
    if (e.find("connection") != std::string::npos || e.find("remote host") != std::string::npos ||
        e.find("websocket") != std::string::npos) {
      emit_line("❌ Erro de conexão ao obter velas de " + ativo + ": " + r.error);
      emit_line("🔄 Tentando reconectar...");
      if (engine_liveness_check()) return retry("");
      return std::nullopt;
    }
    print("❌ Erro ao obter velas de " + ativo + ": " + r.error);
    return std::nullopt;
  }
  // Both the bounded result and the read's own optional must hold a value, and the candles must be
  // non-empty.
  if (r.value && *r.value && !(*r.value)->empty()) return **r.value;
  return std::nullopt;
}

}  // namespace tarvelo
