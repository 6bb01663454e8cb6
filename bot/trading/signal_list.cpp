// Signal-list mode: reading the next signal, waiting for its minute and the
// end-of-list notice.
#include "bot/trading/signal_list_parse.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "bot/trading/trading_loop_lines.hpp"
#include "bot/trading/trading_loops.hpp"
#include "foundation/clock.hpp"
#include "foundation/currency.hpp"
#include "foundation/i18n.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/symbols.hpp"
#include "records/telegram_manager.hpp"

namespace tarvelo {

using interrupt::UserInterrupt;
namespace L = engine_lines;

namespace {

// Upper-cases a copy byte by byte; each char goes through unsigned char so bytes of accented UTF-8
// text never reach toupper as negative values.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Today's local time at hh:mm:00 as epoch seconds.
double today_at(int hour, int minute) {
  const double now = clock().now();
  std::tm tm = clock().local_time(static_cast<std::time_t>(now));
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = 0;
  // A tm_isdst of -1 leaves daylight saving undecided, as mktime takes it, so the hour is read
  // with whatever offset applies today.
  tm.tm_isdst = -1;
  return static_cast<double>(clock().make_local(tm));
}

}  // namespace

// Reads the list from its first line on every call and returns the first valid row whose time
// today is still ahead and whose key is not in sinais_processados. A bad delimiter, a path outside
// the working folder or a missing file prints an error and gives none, while a Ctrl+C is passed
// on.
std::optional<TradeSignal> TradingLoops::_obter_proximo_sinal(const std::string& arquivo_sinais,
                                                            const std::string& delimitador) {
  try {
    // Taken once before reading, so every row is compared against the same instant.
    const double began = clock().now();
    if (delimitador.size() != 1) throw std::runtime_error("o delimitador deve ter um caractere: '" + delimitador + "'");
    if (!is_path_inside_folder(arquivo_sinais))
      throw std::runtime_error("arquivo fora da pasta de trabalho recusado: " + arquivo_sinais);
    std::ifstream in(pasta_trabalho / arquivo_sinais, std::ios::binary);
    if (!in) throw std::runtime_error("arquivo não encontrado: " + arquivo_sinais);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      ++number;
      // Drops a UTF-8 byte order mark so the first row's first field parses like the others.
      if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
      const std::vector<std::string> fields = split_signal_fields(line, delimitador[0]);
      bool blank = true;
      // A row counts as blank when every field holds only spaces, tabs or CR; binary mode keeps
      // the CR of Windows line endings.
      for (const auto& f : fields) blank = blank && f.find_first_not_of(" \t\r") == std::string::npos;
      if (blank) continue;
      std::optional<TradeSignal> signal;
      try {
        signal = parse_signal_row(fields);
      } catch (const SignalRowError& e) {
        // One bad row does not hide the rest of the list.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        print(format_warning(fmt::format("Linha {} do arquivo de sinais ignorada ({}): {}", number, e.what(), line)));
        continue;
      }
      if (!signal) continue;
      // The minute must be strictly after the call began. With began at 10:30:20, a 10:30 row
      // gives 10:30:00 and is skipped, while a 10:31 row is kept.
      if (!(today_at(signal->hour, signal->minute) > began)) continue;
      if (sinais_processados.count(signal->chave_sinal)) continue;
      // Any direction other than "call" takes the put message.
      const char* key = signal->direcao == "call" ? "signal_call_found_detailed" : "signal_put_found_detailed";
      emit_line("📡 " + t(key, {{"expiracao", signal->expiracao}, {"ativo", signal->ativo}, {"hora", signal->hora}}));
      return signal;
    }
    return std::nullopt;
  } catch (const UserInterrupt&) {
    throw;
  } catch (const std::exception& e) {
    print(std::string("❌ Erro ao ler arquivo de sinais: ") + e.what());
    return std::nullopt;
  }
}

// Returns true when the signal's minute has arrived, sleeping until then if needed, and false up
// to 5 s late or on a bad time. With a 14:05 target, 14:05:03 returns true at once, while 14:05:05
// returns false.
bool TradingLoops::_aguardar_hora_sinal(const std::string& hora_sinal, const std::optional<TradeSignal>& sinal_info) {
  try {
    const auto colon = hora_sinal.find(':');
    if (colon == std::string::npos) throw std::runtime_error("horário inválido: " + hora_sinal);
    // A non-numeric part makes stoi throw, which ends in the catch below as false.
    const int h = std::stoi(hora_sinal.substr(0, colon));
    const int m = std::stoi(hora_sinal.substr(colon + 1));
    if (h < 0 || h > 23 || m < 0 || m > 59) throw std::runtime_error("horário inválido: " + hora_sinal);
    const double target = today_at(h, m);
    const double now = clock().now();
    if (now >= target + 5) return false;
    if (now >= target) return true;
    const double wait = target - now;
    const std::string line =
        "⏰ " + t("waiting_seconds_until", {{"seconds", static_cast<long long>(wait)}, {"hora", hora_sinal}});
    if (L::dashboard(*this)) {
      interface_moderna->add_log(line);
      if (sinal_info) {
        double waited = 0;
        // A countdown in steps of at most 5 s. For a wait of 12.3 s the steps are 5, 5 and 2.3,
        // showing 13, 8 and 3 seconds left.
        while (waited < wait) {
          const double step = std::min(5.0, wait - waited);
          const auto remaining = static_cast<long long>(std::ceil(wait - waited));
          L::set_operation(*this, fmt::format("Próximo sinal: {} {} às {} (aguardando {}s)", sinal_info->ativo,
                                              upper(sinal_info->direcao), sinal_info->hora, remaining));
          interrupt::sleep(step);
          waited += step;
        }
      } else {
        interrupt::sleep(wait);
      }
    } else {
      print(line);
      interrupt::sleep(wait);
    }
    return true;
  } catch (const UserInterrupt&) {
    throw;
  } catch (const std::exception& e) {
    print(std::string("❌ Erro ao aguardar hora do sinal: ") + e.what());
    return false;
  }
}

// Sends one HTML Telegram message, and nothing without a manager. The headline follows the sign of
// lucro_total, so a profit of exactly zero is reported as STOP WIN.
void TradingLoops::_enviar_notificacao_fim_sinais() {
  try {
    if (!telegram_manager) return;
    const EngineParams p = engine_params();
    // An exp of 60 or more is taken as seconds and shown in whole minutes, and a smaller one as
    // minutes already. So 300 gives M5, 5 gives M5 and 90 gives M1.
    const int m = p.exp >= 60 ? p.exp / 60 : p.exp;
    const std::string conta_up = upper(p.conta);
    // Any account other than PRACTICE or TOURNAMENT is labelled REAL.
    const std::string label = conta_up == "PRACTICE" ? "DEMO" : (conta_up == "TOURNAMENT" ? "TORNEIO" : "REAL");
    const bool loss = lucro_total < 0;
    const std::string emoji = loss ? "❌❌❌❌❌" : "✅✅✅✅✅";
    std::string text = loss ? "<b>STOP LOSS ATINGIDO</b>\n\n" : "<b>STOP WIN ATINGIDO</b>\n\n";
    text += "Corretora: <b>" + upper(p.broker) + "</b>\n";
    text += "Conta: <b>" + label + "</b>\n";
    text += fmt::format("Estratégia: <b>{}, M{}</b>\n", p.estrategia, m);
    text += fmt::format("{} atual: <b>{}x{}</b>\n", t("scoreboard"), win_count, loss_count);
    text += fmt::format("{}: <b>{} ({}x{})</b>\n", t("operations"), total_operacoes, total_operacoes_win,
                        total_operacoes_loss);
    // With ocultar_valores on, the PnL and balance lines are left out.
    const bool ocultar = config_manager && config_manager->get_bool("AJUSTES", "ocultar_valores", false);
    if (!ocultar) {
      auto api = broker::current_facade();
      const std::string symbol = currency_symbol_from(CurrencyTable::Short, [&]() -> std::optional<std::string> {
        if (!api) return std::nullopt;
        return api->get_currency();
      });
      text += fmt::format("PnL total: <b>{} {:.2f}</b>\n", symbol, lucro_total);
      // A failed balance query leaves only the balance line out and the message still goes.
      // Without a facade the balance shows as 0.00.
      try {
        const double balance = api ? api->get_balance().value_or(0.0) : 0.0;
        text += fmt::format("Saldo atual: <b>{} {:.2f}</b>\n\n", symbol, balance);
      } catch (const UserInterrupt&) {
        throw;
      } catch (...) {
      }
    }
    text += "<b>SINAIS ENCERRADOS</b>\n\n" + emoji + "\n";
    telegram_manager->send_message(text, "HTML");
  } catch (const UserInterrupt&) {
    throw;
  } catch (const std::exception& e) {
    print(std::string("❌ Erro ao enviar notificação de fim dos sinais: ") + e.what());
  }
}

}  // namespace tarvelo
