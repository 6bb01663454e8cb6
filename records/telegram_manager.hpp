#pragma once
// The run's notices to Telegram: the user's own chat and the signal channel
// that followers read. Sending is synchronous and best-effort: a failure
// prints a line and answers nothing; nothing is retried, queued or thrown.
// A stop (the user interrupt) ends a request in flight at once and holds
// back the next ones while it is pending, each with one line. Main thread only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/config_source.hpp"

namespace tarvelo {

// Answers the broker clock in epoch seconds, or nothing when there is no
// facade or the read failed (it may also throw; both fall back to the local clock).
using ServerTimeSource = std::function<std::optional<double>()>;

// Test-only: where the Bot API is reached and which certificate it is trusted
// with. Production never builds one of these; neither the configuration nor
// the environment can move the Bot API address.
struct TelegramEndpointForTesting {
  std::string api_base;  // "https://127.0.0.1:PORT" ("http://" allowed for plain doubles)
  std::string ca_pem;    // trust anchor of the test server; certificates are always verified
  long connect_timeout_ms = 5000;
  long timeout_ms = 25000;
};

class TelegramManager {
 public:
  explicit TelegramManager(const ConfigSource& config_manager, ServerTimeSource server_time = {});
  TelegramManager(const ConfigSource& config_manager, ServerTimeSource server_time,
                  TelegramEndpointForTesting endpoint);
  ~TelegramManager();
  TelegramManager(const TelegramManager&) = delete;
  TelegramManager& operator=(const TelegramManager&) = delete;

  // The one sending primitive: `message` is sent as given (the caller owns its
  // markup) with the footer appended. Answers the new message id.
  std::optional<std::int64_t> send_message(const std::string& message, const std::string& parse_mode = "Markdown",
                                           std::optional<std::int64_t> chat_id = std::nullopt,
                                           std::optional<std::int64_t> reply_to_message_id = std::nullopt);

  // `strategy` and `timeframe` are not shown.
  std::optional<std::int64_t> send_signal(const std::string& ativo, const std::string& direcao,
                                          const std::string& strategy, int timeframe, int exp,
                                          const std::string& tipo_op, int martingale = 0);

  // Answers the id of the channel notice only.
  std::optional<std::int64_t> send_result(const std::string& resultado, const std::string& ativo,
                                          double valor_entrada, std::optional<double> lucro_total, int win_count,
                                          int loss_count, std::optional<double> saldo_atual = std::nullopt,
                                          const std::string& gale_text = "", const std::string& broker = "",
                                          const std::string& conta = "", const std::string& estrategia = "",
                                          const std::string& confluencias = "",
                                          const std::string& gerenciamento = "",
                                          std::optional<double> saldo_inicial = std::nullopt,
                                          const std::string& direcao = "");

  void send_stop_loss(double valor_entrada, double stop_loss, double lucro_total, int win_count, int loss_count,
                      const std::string& broker = "", const std::string& conta = "",
                      const std::string& estrategia = "", const std::string& confluencias = "",
                      const std::string& gerenciamento = "");

  std::optional<std::int64_t> send_bot_start(double valor_entrada, double stop_win, double stop_loss,
                                             double saldo_conta, const std::string& estrategia,
                                             const std::string& broker = "", const std::string& conta = "",
                                             const std::string& confluencias = "",
                                             const std::string& gerenciamento = "");

  void send_asset_unavailable(const std::string& ativo, int exp, const std::string& direcao);

  // `conta` and `estrategia` are not shown.
  std::optional<std::int64_t> send_session_start(const std::string& broker, const std::string& conta,
                                                 const std::string& estrategia, double valor_entrada,
                                                 double stop_win, double stop_loss, double saldo_conta,
                                                 int martingale = 0, double fator_mg = 2.0,
                                                 bool somente_recuperacao = false, int limite_duracao = 0);

  // At most once per notifier.
  void send_session_final_overview(const std::string& broker, const std::string& conta,
                                   const std::string& estrategia, const std::string& confluencias,
                                   const std::string& gerenciamento, std::optional<double> valor_entrada,
                                   const std::string& stop_win_original, std::optional<double> lucro_total,
                                   std::optional<double> saldo_inicial, int win_count, int loss_count,
                                   int total_operacoes, int total_operacoes_win, int total_operacoes_loss,
                                   const std::string& tempo_formatado, int limite_duracao = 0);

  bool telegram_enabled() const;
  bool signal_enabled() const;

  // Every request from now on ends by `by` (none: by its own bounds alone);
  // one with no time left is not sent. The end of a run sets it: the stop
  // that began the end no longer holds requests back, a later one still
  // ends the request in flight.
  void end_requests_by(std::optional<std::chrono::steady_clock::time_point> by) { requests_by_ = by; }

  // Read once at construction. The token is deliberately not exposed.
  const ConfigSource& config_manager;
  const std::string notificar_telegram;
  const std::int64_t telegram_chat_id;
  const std::string signal_mode;
  const std::int64_t signal_channel;
  const std::string signal_broker_text;
  const std::string signal_broker_url;
  std::optional<std::int64_t> signal_message_id;
  bool final_message_sent = false;

 private:
  struct Settings;
  TelegramManager(const ConfigSource& config_manager, Settings settings, ServerTimeSource server_time,
                  TelegramEndpointForTesting endpoint);

  // Prints one console line with the token removed.
  void print(std::string_view line) const noexcept;
  std::string entry_time_text();
  // Runs a notice; an escaping error becomes a printed line and an empty answer.
  template <typename F>
  auto guarded(F&& body) noexcept -> decltype(body());

  std::string token_;
  ServerTimeSource server_time_;
  TelegramEndpointForTesting endpoint_;
  std::optional<std::chrono::steady_clock::time_point> requests_by_;
};

namespace telegram {
// Text made safe for Telegram's HTML mode (also inside single-quoted attributes).
std::string escape_html(std::string_view text);
// `exp` seconds as whole minutes: 60 -> 1, below 60 already minutes, above 60 exp div 60.
int expiry_minutes(int exp);
// Local HH:MM of the minute after `epoch` (seconds dropped).
std::string next_minute_hhmm(double epoch);
}  // namespace telegram

}  // namespace tarvelo
