/*
 * Formats HTML notices about a trading session and posts them to the Telegram Bot API's
 * sendMessage through libcurl. Settings::read resolves the chat, channel and switches from the
 * LOGIN section, with AJUSTES as fallback for the private chat, and the constructors copy them
 * into the manager. Each public send_* method builds its text with the helpers below, checks
 * telegram_enabled or signal_enabled, and hands it to send_message. send_message applies its own
 * gates, the stop state and any end-of-run deadline before post_form runs the request. send_signal
 * stores the channel message id that later result and unavailable-asset notices reply to.
 */
#include "records/telegram_manager.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/clock.hpp"
#include "foundation/crypto_library.hpp"
#include "foundation/i18n.hpp"
#include "foundation/interrupt.hpp"
#include "foundation/logging.hpp"
#include "foundation/number_format.hpp"
#include "foundation/version_record.hpp"

namespace tarvelo {

namespace {

constexpr const char* kBotApiBase = "https://api.telegram.org";
// What print writes wherever the bot token would otherwise appear in a line.
constexpr const char* kRedacted = "<token>";
// Printed both when a pending stop keeps a notice from starting and when a stop ends its request
// in flight.
constexpr const char* kStopped = "⚠️ Telegram: envio interrompido pela parada. Mensagem não enviada.";

// Upper-cases a to z only; every other byte passes unchanged, so accented UTF-8 letters keep their
// case and "put" becomes "PUT".
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Resumes the search after the inserted text, so a replacement that itself contains `what` is not
// scanned again; an empty `what` would match at every position, hence the early return.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size()))
    text.replace(pos, what.size(), with);
}

// Two decimals, ties decided by the exact binary value (as printf rounds).
double round2(double value) {
  // NaN and infinities become 0 instead of reaching the format and strtod.
  if (!std::isfinite(value)) return 0.0;
  // Formats with two decimals and reads the text back, so 2.675, stored just below that value,
  // gives 2.67 just as printf shows it.
  return std::strtod(fmt::format("{:.2f}", value).c_str(), nullptr);
}

// "12.5", "0.0": rounded to two decimals, shortest form.
std::string percent_text(double value) { return shortest_double(round2(value) + 0.0); }

// Money always has two decimals, so 5 prints as "5.00"; unlike percent_text it keeps trailing
// zeros.
std::string amount_text(double value) { return fmt::format("{:.2f}", value); }

// value x 100 / base, 0 when the base is not above 0.
double percent_of(double value, double base) { return base > 0 ? value * 100.0 / base : 0.0; }

// Draws are left out: 3 wins and 1 loss give 75 percent, and no decided trades give 0 instead of a
// division by zero.
std::string win_rate_text(long long wins, long long losses) {
  long long total = wins + losses;
  return percent_text(total > 0 ? static_cast<double>(wins) * 100.0 / static_cast<double>(total) : 0.0);
}

// Caller and config text goes through esc and translated labels through tr, because every message
// here is sent with parse_mode HTML.
std::string esc(std::string_view text) { return telegram::escape_html(text); }
std::string tr(std::string_view key) { return telegram::escape_html(t(key)); }

// Only the exact upper-case words match; a draw, an unknown result or "win" in lower case counts
// as neither.
bool is_win(std::string_view r) { return r == "WIN"; }
bool is_loss(std::string_view r) { return r == "LOSS"; }

// Anything that is not a win or a loss, such as "DRAW" or "UNKNOWN", gets the balance emoji.
std::string result_emoji(std::string_view resultado) {
  return is_win(resultado) ? "✅" : is_loss(resultado) ? "❌" : "⚖️";
}

// Same three-way split as result_emoji, given as a translated and escaped word.
std::string status_word(std::string_view resultado) {
  return tr(is_win(resultado) ? "telegram_victory" : is_loss(resultado) ? "telegram_defeat" : "telegram_draw");
}

// The closing row of a message: the result emoji five times.
std::string five(const std::string& emoji) { return emoji + emoji + emoji + emoji + emoji; }

// Case-insensitive; any account type other than practice or tournament, unknown or misspelled text
// included, shows as REAL.
std::string account_display(std::string_view conta) {
  std::string upper = upper_ascii(conta);
  if (upper == "PRACTICE") return "DEMO";
  if (upper == "TOURNAMENT") return "TORNEIO";
  return "REAL";
}

// Only the exact lower-case "call" is a buy; any other text, "CALL" included, shows as a sell.
std::string channel_direction(std::string_view direcao) { return direcao == "call" ? "🟢 COMPRA" : "🔻 VENDA"; }

std::string user_direction(std::string_view direcao) {
  std::string upper = upper_ascii(direcao);
  return esc(upper);  // "CALL"/"PUT" for call/put in any case, else the text upper-cased
}

// Drops every "-op" from the asset name for the channel, so "EURUSD-op" shows as "EURUSD".
std::string channel_asset(std::string ativo) {
  replace_all(ativo, "-op", "");
  return ativo;
}

// Header lines shared by several notices: broker and account appear only when given, strategy when
// given or when always_strategy is set, while confluences and management always appear, with a
// fallback word when empty.
std::string context_block(std::string_view broker, std::string_view conta, std::string_view estrategia,
                          std::string_view confluencias, std::string_view gerenciamento, bool always_strategy) {
  std::string out;
  if (!broker.empty()) out += "🏢 Corretora: <b>" + esc(upper_ascii(broker)) + "</b>\n";
  if (!conta.empty()) out += "📋 Conta: <b>" + account_display(conta) + "</b>\n";
  if (!estrategia.empty() || always_strategy) out += "📊 Estratégia: <b>" + esc(estrategia) + "</b>\n";
  out += "🔗 Confluências: <b>" + (confluencias.empty() ? std::string("Nenhuma") : esc(confluencias)) + "</b>\n";
  out += "🛡️ Gerenciamento: <b>" + (gerenciamento.empty() ? std::string("Mão Fixa") : esc(gerenciamento)) + "</b>\n";
  return out;
}

// The href is single-quoted; esc turns a ' in the address into &#39;, so it cannot close the
// attribute early.
std::string broker_link(std::string_view url, std::string_view text) {
  return "<a href='" + esc(url) + "'>" + esc(text) + "</a>";
}

// Appended by send_message to every text it posts; the name depends on whether ROBOT_ID is set and
// non-empty.
std::string footer() {
  const char* robot_id = std::getenv("ROBOT_ID");
  std::string name = (robot_id && *robot_id) ? "Tarvelo Cloud" : "Tarvelo";
  std::string version;
  try {
    version = get_version();
  } catch (...) {
    // The program does not start without its version record; nothing better to show.
  }
  // When get_version throws, the footer ends in a bare " v".
  return "\n\n" + name + " v" + version;
}

// --- HTTP -------------------------------------------------------------------

struct HttpOutcome {
  // CURLE_OK only means the exchange finished; send_message still checks the body's ok field
  // whatever the HTTP status was.
  CURLcode code = CURLE_OK;
  std::string error;  // curl's own text; may name the address
  // HTTP status, read only when the transfer was not stopped; it stays 0 otherwise.
  long status = 0;
  // Response bytes, never more than the 1 MiB that collect accepts.
  std::string body;
  bool stopped = false;  // a stop ended it before its answer
};

// Runs crypto::keep_library_through_exit and then curl_global_init, both once per process under
// call_once, whichever thread sends first.
void curl_global() {
  static std::once_flag once;
  std::call_once(once, [] {
    crypto::keep_library_through_exit();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

// libcurl write callback. Returning fewer bytes than offered makes curl abort the transfer with a
// write error, so an answer past 1 MiB fails instead of growing the string.
size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  constexpr size_t kMaxBody = 1 << 20;  // a Bot API answer is small
  size_t n = size * count;
  // Checked before appending, so the body never exceeds kMaxBody.
  if (body->size() + n > kMaxBody) return 0;
  body->append(data, n);
  return n;
}

// Lets unique_ptr clean up the easy handle on every return path of post_form.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// The multi handle a stop wakes. A waker may still be called after its scope
// ended (the interrupt calls a copy), so it reaches the handle only under the
// lock and only while the transfer still owns it.
struct TransferWaker {
  std::mutex m;
  CURLM* multi = nullptr;
  // May be called from the interrupt on another thread; curl_multi_wakeup makes a pending
  // curl_multi_poll return at once.
  void wake() {
    std::lock_guard lock(m);
    if (multi) curl_multi_wakeup(multi);
  }
  // Runs before curl_multi_cleanup, so a wake that arrives later finds null instead of a freed
  // handle.
  void release() {
    std::lock_guard lock(m);
    multi = nullptr;
  }
};

// Runs the transfer of `c` until it ends or `stop` answers true, which an
// interrupt checks at once, on whatever thread the transfer runs.
void perform(CURL* c, const std::function<bool()>& stop, HttpOutcome& out) {
  // Each request gets its own multi handle so the wait can be woken and `stop` tested between
  // steps.
  CURLM* multi = curl_multi_init();
  if (!multi) {
    out.code = CURLE_FAILED_INIT;
    return;
  }
  // Shared so the callback copy the interrupt holds keeps the waker alive after this function
  // returns.
  auto waker = std::make_shared<TransferWaker>();
  waker->multi = multi;
  CURLMcode mc = curl_multi_add_handle(multi, c);
  if (mc == CURLM_OK) {
    // While this scope lives an interrupt calls the waker, cutting the poll of up to one second
    // short so `stop` is tested at once.
    interrupt::WakeScope wake([waker] { waker->wake(); });
    int running = 1;
    for (;;) {
      // Tested before every step, the first included, so a stop already counted when the loop
      // starts sends nothing at all.
      if (stop && stop()) {
        out.stopped = true;
        break;
      }
      mc = curl_multi_perform(multi, &running);
      // running falling to 0 means the single transfer has finished, with success or not; its
      // result is read from the message queue below.
      if (mc != CURLM_OK || running == 0) break;
      // The transfer's own time limits end it; the pause only bounds a wait
      // that nothing wakes.
      mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) break;
    }
    // A multi-level failure maps to CURLE_SEND_ERROR with the multi error text; after a stop the
    // code stays CURLE_OK and only `stopped` tells.
    if (mc != CURLM_OK && !out.stopped) {
      out.code = CURLE_SEND_ERROR;
      out.error = curl_multi_strerror(mc);
    } else if (!out.stopped) {
      int left = 0;
      // Drains every queued message; only the DONE message for this easy handle sets the code.
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) out.code = msg->data.result;
      }
    }
    // Detached before the multi handle is cleaned up and before the caller frees the easy handle.
    curl_multi_remove_handle(multi, c);
  } else {
    out.code = CURLE_FAILED_INIT;
    out.error = curl_multi_strerror(mc);
  }
  // Released before cleanup so a late wake does nothing.
  waker->release();
  curl_multi_cleanup(multi);
}

// Builds a url-encoded body, sets up a POST with no proxy, no redirects, verified TLS and the
// endpoint's time limits, and runs it through perform.
HttpOutcome post_form(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields,
                      const TelegramEndpointForTesting& endpoint, bool allow_plain_http,
                      const std::function<bool()>& stop) {
  curl_global();
  HttpOutcome out;
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) {
    out.code = CURLE_FAILED_INIT;
    out.error = curl_easy_strerror(out.code);
    return out;
  }
  CURL* c = handle.get();
  std::string form;
  for (const auto& [name, value] : fields) {
    // Only values are escaped; names are appended as given.
    char* escaped = curl_easy_escape(c, value.data(), static_cast<int>(value.size()));
    if (!escaped) {
      out.code = CURLE_OUT_OF_MEMORY;
      out.error = curl_easy_strerror(out.code);
      return out;
    }
    // Fields are joined as name=value&name=value in the order given.
    if (!form.empty()) form += '&';
    form += name + "=" + escaped;
    curl_free(escaped);
  }
  // curl fills this with a detailed message on failure; it is read after perform, while still in
  // scope.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, allow_plain_http ? "http,https" : "https");
  // A redirect is not followed, so a 3xx answer comes back as it is and fails the ok check.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // never a proxy from the environment
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_blob ca{};
  // An empty ca_pem leaves curl's default trust store; with CURL_BLOB_COPY curl copies the PEM, so
  // `ca` need not outlive the option call.
  if (!endpoint.ca_pem.empty()) {
    ca.data = const_cast<char*>(endpoint.ca_pem.data());
    ca.len = endpoint.ca_pem.size();
    ca.flags = CURL_BLOB_COPY;
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, endpoint.connect_timeout_ms);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, endpoint.timeout_ms);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // POSTFIELDS keeps the pointer, so `form` stays alive until perform returns.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
  perform(c, stop, out);
  curl_slist_free_all(headers);
  // A stopped request reports neither status nor error; send_message prints kStopped instead.
  if (out.stopped) return out;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  // curl's detailed buffer is preferred, then the generic text for the code; an error already set
  // by perform is kept.
  if (out.code != CURLE_OK && out.error.empty())
    out.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(out.code));
  return out;
}

// --- Settings ---------------------------------------------------------------

std::string text_of(const ConfigSource& cfg, std::string_view section, std::string_view key,
                    std::string_view default_value) {
  // When cfg.get yields nothing, default_value comes back as the text.
  auto value = cfg.get(section, key, ConfigValue(default_value));
  return value ? value->to_text() : std::string(default_value);
}

// True for empty text as well, since no non-space character is found.
bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// Empty or unparsable text gives 0, which telegram_enabled and signal_enabled treat as no chat.
std::int64_t chat_id_of(std::string_view text) { return parse_whole_number(text).value_or(0); }

// Shows an absent override as "None" in the invalid chat_id notice.
std::string id_text(std::optional<std::int64_t> id) { return id ? std::to_string(*id) : std::string("None"); }

// The real Bot API base, with the other endpoint settings at their defaults.
TelegramEndpointForTesting production_endpoint() {
  TelegramEndpointForTesting endpoint;
  endpoint.api_base = kBotApiBase;
  return endpoint;
}

}  // namespace

namespace telegram {

// Escapes the five characters that can break HTML text or a quoted attribute; other bytes, UTF-8
// included, are copied unchanged, so "a<b & 'c'" becomes "a&lt;b &amp; &#39;c&#39;".
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Values under 60 are taken as minutes already, 60 and above as seconds: 5 gives 5, 60 gives 1,
// 300 gives 5 and 90 gives 1 through integer division.
int expiry_minutes(int exp) {
  if (exp == 60) return 1;
  if (exp < 60) return exp;
  return exp / 60;
}

// Local time of the minute after the epoch's minute as HH:MM, seconds floored first: 14:59:30
// gives "15:00" and 23:59 wraps to "00:00".
std::string next_minute_hhmm(double epoch) {
  std::tm local = clock().local_time(static_cast<std::time_t>(std::floor(epoch)));
  int hour = local.tm_hour;
  int minute = local.tm_min + 1;
  if (minute == 60) {
    minute = 0;
    hour = (hour + 1) % 24;
  }
  return fmt::format("{:02d}:{:02d}", hour, minute);
}

}  // namespace telegram

// Config values resolved once before the manager is built; the last constructor moves them into
// its members.
struct TelegramManager::Settings {
  std::string token;
  std::string notificar_telegram;
  std::int64_t telegram_chat_id = 0;
  std::string signal_mode;
  std::int64_t signal_channel = 0;
  std::string signal_broker_text;
  std::string signal_broker_url;

  static Settings read(const ConfigSource& cfg) {
    Settings s;
    s.token = cfg.get_telegram_config().token;
    // LOGIN's flag wins unless it is empty or N in any case; then AJUSTES decides. The result is
    // upper-cased and empty becomes N, so "s" enables notices too.
    std::string notify = text_of(cfg, "LOGIN", "notificar_telegram", "N");
    if (notify.empty() || upper_ascii(notify) == "N") notify = text_of(cfg, "AJUSTES", "notificar_telegram", "N");
    s.notificar_telegram = notify.empty() ? "N" : upper_ascii(notify);
    std::string chat = text_of(cfg, "LOGIN", "telegram_chat_id", "0");
    // The chat id falls back to AJUSTES only when LOGIN's is blank or exactly the text "0".
    if (is_blank(chat) || chat == "0") chat = text_of(cfg, "AJUSTES", "telegram_chat_id", "0");
    s.telegram_chat_id = chat_id_of(chat);
    // Signal settings come from LOGIN only; signal_mode is upper-cased so "s" counts as S.
    s.signal_mode = upper_ascii(text_of(cfg, "LOGIN", "signal_mode", "N"));
    s.signal_channel = chat_id_of(text_of(cfg, "LOGIN", "signal_channel", "0"));
    s.signal_broker_text = text_of(cfg, "LOGIN", "signal_broker_text", "");
    s.signal_broker_url = text_of(cfg, "LOGIN", "signal_broker_url", "");
    return s;
  }
};

// Production path: settings from cfg and the real Bot API base.
TelegramManager::TelegramManager(const ConfigSource& cfg, ServerTimeSource server_time)
    : TelegramManager(cfg, Settings::read(cfg), std::move(server_time), production_endpoint()) {}

// Same settings, but with a caller-supplied endpoint for base, CA and time limits.
TelegramManager::TelegramManager(const ConfigSource& cfg, ServerTimeSource server_time,
                                 TelegramEndpointForTesting endpoint)
    : TelegramManager(cfg, Settings::read(cfg), std::move(server_time), std::move(endpoint)) {}

// Every other constructor delegates here, with Settings already read from the same cfg.
TelegramManager::TelegramManager(const ConfigSource& cfg, Settings s, ServerTimeSource server_time,
                                 TelegramEndpointForTesting endpoint)
    : config_manager(cfg),
      notificar_telegram(std::move(s.notificar_telegram)),
      telegram_chat_id(s.telegram_chat_id),
      signal_mode(std::move(s.signal_mode)),
      signal_channel(s.signal_channel),
      signal_broker_text(std::move(s.signal_broker_text)),
      signal_broker_url(std::move(s.signal_broker_url)),
      token_(std::move(s.token)),
      server_time_(std::move(server_time)),
      endpoint_(std::move(endpoint)) {
  auto& logger = log::get_logger("telegram_manager");
  // Nothing is logged for a path that is off.
  if (telegram_enabled())
    logger.info("📱 " + t("telegram_notifications_enabled") + " (chat_id: " + std::to_string(telegram_chat_id) + ")");
  if (signal_enabled())
    logger.info("📡 " + t("telegram_signal_mode_enabled") + " (channel: " + std::to_string(signal_channel) + ")");
}

TelegramManager::~TelegramManager() = default;

// Each path needs its switch set to S and a non-zero target; one can be on while the other is off.
bool TelegramManager::telegram_enabled() const { return notificar_telegram == "S" && telegram_chat_id != 0; }
bool TelegramManager::signal_enabled() const { return signal_mode == "S" && signal_channel != 0; }

// Writes a line to stdout with the bot token masked, both raw and with its ':' percent-encoded in
// either letter case. The function try block keeps a failed write from escaping into the senders.
void TelegramManager::print(std::string_view line) const noexcept try {
  std::string text(line);
  if (!token_.empty()) {
    replace_all(text, token_, kRedacted);
    // The token as it may appear inside an encoded address.
    std::string encoded = token_;
    replace_all(encoded, ":", "%3A");
    replace_all(text, encoded, kRedacted);
    encoded = token_;
    replace_all(encoded, ":", "%3a");
    replace_all(text, encoded, kRedacted);
  }
  std::cout << text << std::endl;
} catch (...) {
  // Nowhere left to report it.
}

// Returns the sent message_id, or nullopt after printing why not. Checks run in order: target,
// channel or private-chat switch, pending stop, token, end-of-run deadline; then the request and
// the body's ok, result and message_id.
std::optional<std::int64_t> TelegramManager::send_message(const std::string& message, const std::string& parse_mode,
                                                          std::optional<std::int64_t> chat_id,
                                                          std::optional<std::int64_t> reply_to_message_id) {
  try {
    // An explicit chat_id wins over the configured private chat; an explicit 0 is refused just
    // like a missing one.
    std::int64_t target = chat_id.value_or(telegram_chat_id);
    if (target == 0) {
      print(fmt::format("⚠️ Telegram: chat_id inválido (chat_id={}, padrão={}). Mensagem não enviada.", id_text(chat_id),
                        telegram_chat_id));
      return std::nullopt;
    }
    // A target equal to the signal channel needs signal mode on; any other target, even an
    // explicit id, needs the S switch and a configured private chat.
    if (target == signal_channel) {
      if (!signal_enabled()) {
        print(fmt::format(
            "⚠️ Telegram: modo de sinais desabilitado (signal_mode={}, signal_channel={}). Mensagem não enviada.",
            signal_mode, signal_channel));
        return std::nullopt;
      }
    } else if (notificar_telegram != "S") {
      print(fmt::format("⚠️ Telegram: notificar_telegram='{}' (esperado 'S'). Mensagem não enviada.",
                        notificar_telegram));
      return std::nullopt;
    } else if (telegram_chat_id == 0) {
      print(fmt::format("⚠️ Telegram: telegram_chat_id inválido ({}). Mensagem não enviada.", telegram_chat_id));
      return std::nullopt;
    }

    // A stop is not held up by a notice: none starts while one is pending,
    // and one in flight ends when a stop comes. The run's end has its own
    // bound; the stop that began it holds none of its requests back.
    const unsigned long stops = interrupt::request_count();
    if (!requests_by_ && interrupt::requested()) {
      print(kStopped);
      return std::nullopt;
    }

    if (token_.empty()) {
      // No request without a token: it could only be refused.
      print("❌ Erro ao enviar mensagem para o Telegram: token do bot não configurado");
      return std::nullopt;
    }

    // The footer is added here, so every text this method posts carries it.
    std::vector<std::pair<std::string, std::string>> fields = {
        {"chat_id", std::to_string(target)}, {"text", message + footer()}, {"parse_mode", parse_mode}};
    // An absent or zero reply id sends a plain message.
    if (reply_to_message_id && *reply_to_message_id != 0)
      fields.emplace_back("reply_to_message_id", std::to_string(*reply_to_message_id));
    // Link previews are turned off only for HTML messages, which every sender in this file uses.
    if (parse_mode == "HTML") fields.emplace_back("disable_web_page_preview", "True");

    // A request of the run's end lasts only what is left of its share.
    TelegramEndpointForTesting endpoint = endpoint_;
    // Example: 3000 ms left with a 10000 ms limit sets the timeout to 3000 and the connect timeout
    // to at most 3000; a deadline already passed drops the message unsent.
    if (requests_by_) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*requests_by_ - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        print("⚠️ Telegram: prazo do encerramento esgotado. Mensagem não enviada.");
        return std::nullopt;
      }
      endpoint.timeout_ms = std::min<long>(endpoint.timeout_ms, static_cast<long>(left));
      endpoint.connect_timeout_ms = std::min(endpoint.connect_timeout_ms, endpoint.timeout_ms);
    }
    // The token sits in the path, which is why print masks it and the address is replaced in curl
    // errors below.
    std::string url = endpoint.api_base + "/bot" + token_ + "/sendMessage";
    bool plain = endpoint.api_base.rfind("http://", 0) == 0;
    HttpOutcome answer =
        post_form(url, fields, endpoint, plain, [stops] { return interrupt::request_count() != stops; });
    if (answer.stopped) {
      print(kStopped);
      return std::nullopt;
    }

    if (answer.code != CURLE_OK) {
      std::string error = answer.error;
      // The whole address, token included, is replaced before printing; print masks any other form
      // of the token.
      replace_all(error, url, "<Bot API>");
      print("❌ Erro ao enviar mensagem para o Telegram: " + error);
      print("❌ Traceback completo:");
      print(fmt::format("curl {} ({}): {}", static_cast<int>(answer.code), curl_easy_strerror(answer.code), error));
      return std::nullopt;
    }

    // Kept raw when the body is not JSON; otherwise replaced below by a compact dump whose invalid
    // UTF-8 is replaced instead of throwing.
    std::string error_text = answer.body;
    // With exceptions off, bad JSON yields a discarded value instead of throwing.
    auto json = nlohmann::json::parse(answer.body, nullptr, false);
    if (!json.is_discarded()) {
      // A body that is not an object, such as an array, has no ok field and falls through to the
      // failure line.
      auto ok = json.is_object() ? json.find("ok") : json.end();
      if (ok != json.end() && ok->is_boolean() && ok->get<bool>()) {
        auto result = json.find("result");
        if (result != json.end() && result->is_object()) {
          auto id = result->find("message_id");
          // Success needs ok true and an integer result.message_id; anything else is printed with
          // the HTTP status.
          if (id != result->end() && id->is_number_integer()) return id->get<std::int64_t>();
        }
      }
      error_text = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    print(fmt::format("❌ Falha ao enviar mensagem para o Telegram (status {}): {}", answer.status, error_text));
    return std::nullopt;
  } catch (const std::exception& e) {
    print(std::string("❌ Erro ao enviar mensagem para o Telegram: ") + e.what());
    return std::nullopt;
  } catch (...) {
    print("❌ Erro ao enviar mensagem para o Telegram: erro desconhecido");
    return std::nullopt;
  }
}

// Runs a sender body and prints any exception the way send_message does; after a throw it returns
// a value-initialised result, nullopt for the optional senders, and void bodies simply return.
template <typename F>
auto TelegramManager::guarded(F&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    print(std::string("❌ Erro ao enviar mensagem para o Telegram: ") + e.what());
  } catch (...) {
    print("❌ Erro ao enviar mensagem para o Telegram: erro desconhecido");
  }
  if constexpr (!std::is_void_v<decltype(body())>) return {};
}

// Uses the server clock only when server_time_ is set, does not throw and gives a finite value;
// otherwise it prints a warning and uses the local clock.
std::string TelegramManager::entry_time_text() {
  std::optional<double> epoch;
  try {
    if (server_time_) epoch = server_time_();
  } catch (...) {
    epoch.reset();
  }
  if (!epoch || !std::isfinite(*epoch)) {
    print("⚠️ Erro ao obter timestamp da corretora. Usando timestamp local");
    epoch = clock().now();
  }
  return telegram::next_minute_hhmm(*epoch);
}

// Posts an entry signal to the channel and stores the answer in signal_message_id, replacing any
// earlier id, with nullopt when the send fails. strategy and timeframe are not used.
std::optional<std::int64_t> TelegramManager::send_signal(const std::string& ativo, const std::string& direcao,
                                                         const std::string& /*strategy*/, int /*timeframe*/,
                                                         int exp, const std::string& tipo_op, int martingale) {
  return guarded([&]() -> std::optional<std::int64_t> {
    if (!signal_enabled()) return std::nullopt;
    std::string text = "✅ <b>ENTRADA CONFIRMADA</b> ✅\n\n";
    text += "🌎 Ativo: <b>" + esc(channel_asset(ativo)) + "</b>\n";
    text += "🚥 Tipo: <b>" + esc(tipo_op) + "</b>\n";
    text += "⏳ Expiração: <b>M" + std::to_string(telegram::expiry_minutes(exp)) + "</b>\n";
    text += "📊 Direção: <b>" + channel_direction(direcao) + "</b>\n";
    text += "⏰ Entrada: <b>" + entry_time_text() + "</b>\n\n";
    // martingale 2 reads "no máximo, 2 GALE(s)"; 0 or less tells the channel not to use
    // martingale.
    if (martingale > 0)
      text += "👉 <b>Fazer, no máximo, " + std::to_string(martingale) + " GALE(s).</b>";
    else
      text += "👉 <b>Não fazer MARTINGALE.</b>";
    // The broker link is added only when both its text and its URL are set.
    if (!signal_broker_text.empty() && !signal_broker_url.empty())
      text += "\n\n" + broker_link(signal_broker_url, signal_broker_text);
    signal_message_id = send_message(text, "HTML", signal_channel);
    return signal_message_id;
  });
}

// Sends to the private chat when it is enabled and to the channel, as a reply to the last signal,
// when signal mode is on; only the channel send's id is returned. valor_entrada is not used.
std::optional<std::int64_t> TelegramManager::send_result(
    const std::string& resultado, const std::string& ativo, double /*valor_entrada*/,
    std::optional<double> lucro_total, int win_count, int loss_count, std::optional<double> saldo_atual,
    const std::string& gale_text, const std::string& broker, const std::string& conta,
    const std::string& estrategia, const std::string& confluencias, const std::string& gerenciamento,
    std::optional<double> saldo_inicial, const std::string& direcao) {
  return guarded([&]() -> std::optional<std::int64_t> {
    const std::string emoji = result_emoji(resultado);
    // An absent profit counts as 0 in the percentage and also keeps the private chat from deriving
    // its base from the balance.
    const double lucro = lucro_total.value_or(0.0);
    const std::string result_line = "📊 " + tr("telegram_result_label") + ": <b>" + status_word(resultado) +
                                    esc(gale_text) + "</b>\n";
    const std::string score_line = "📈 " + tr("telegram_score_current") + ": <b>" + std::to_string(win_count) + "x" +
                                   std::to_string(loss_count) + " (" + win_rate_text(win_count, loss_count) +
                                   "%)</b>\n\n";
    // Profit as a percentage of base: base 1000 and profit 25 give 2.5 percent.
    auto profit_line = [&](double base) {
      return "💰 " + tr("telegram_pnl_current") + ": <b>" + percent_text(percent_of(lucro, base)) + "%</b>\n";
    };

    if (telegram_enabled()) {
      // Base: the initial balance if positive; else balance minus profit if positive, or the
      // balance itself; else 1000. Balance 1050 with profit 50 gives base 1000 and 5 percent.
      double base = 1000.0;
      if (saldo_inicial && *saldo_inicial > 0) {
        base = *saldo_inicial;
      } else if (saldo_atual && *saldo_atual > 0 && lucro_total) {
        double before = *saldo_atual - *lucro_total;
        base = before > 0 ? before : *saldo_atual;
      }
      std::string text = emoji + " <b>" + tr("telegram_operation_result") + "</b> " + emoji + "\n\n";
      text += context_block(broker, conta, estrategia, confluencias, gerenciamento, false);
      text += "\n";
      text += "🌎 " + tr("telegram_asset") + ": <b>" + esc(ativo) + "</b>\n";
      if (!direcao.empty()) text += "📊 Direção: <b>" + user_direction(direcao) + "</b>\n";
      text += result_line + profit_line(base) + score_line + five(emoji) + "\n\n";
      send_message(text, "HTML");
    }

    if (!signal_enabled()) return std::nullopt;
    // The channel base skips the checks above: balance minus profit, 1000 without a positive
    // balance, and a base of 0 or below makes percent_of give 0.
    double base = (saldo_atual && *saldo_atual > 0) ? *saldo_atual - lucro : 1000.0;
    std::string text = emoji + " <b>" + tr("telegram_result") + "</b> " + emoji + "\n\n";
    text += "🌎 " + tr("telegram_asset") + ": <b>" + esc(ativo) + "</b>\n";
    text += result_line + profit_line(base) + score_line + five(emoji) + "\n\n";
    // Replies to signal_message_id; without one the message is sent without a reply.
    return send_message(text, "HTML", signal_channel, signal_message_id);
  });
}

// Nothing is sent unless the private chat is enabled; the same text then also goes to the channel
// when signal mode is on.
void TelegramManager::send_stop_loss(double valor_entrada, double stop_loss, double lucro_total, int win_count,
                                     int loss_count, const std::string& broker, const std::string& conta,
                                     const std::string& estrategia, const std::string& confluencias,
                                     const std::string& gerenciamento) {
  return guarded([&] {
    if (!telegram_enabled()) return;
    std::string text = "<b>STOP LOSS ATINGIDO</b>\n\n";
    text += context_block(broker, conta, estrategia, confluencias, gerenciamento, false);
    text += "\n";
    text += "💰 Entrada: <b>R$ " + amount_text(valor_entrada) + "</b>\n";
    text += "🛑 Stop Loss: <b>R$ " + amount_text(stop_loss) + "</b>\n";
    text += "💵 Lucro total: <b>R$ " + amount_text(lucro_total) + "</b>\n";
    text += "📈 Placar final: <b>" + std::to_string(win_count) + "x" + std::to_string(loss_count) + "</b>\n\n";
    text += "❌❌❌❌❌\n";
    send_message(text, "HTML");
    if (signal_enabled()) send_message(text, "HTML", signal_channel);
  });
}

// No enabled check here: send_message decides, and its refusal comes back as nullopt with a
// printed reason.
std::optional<std::int64_t> TelegramManager::send_bot_start(double valor_entrada, double stop_win, double stop_loss,
                                                            double saldo_conta, const std::string& estrategia,
                                                            const std::string& broker, const std::string& conta,
                                                            const std::string& confluencias,
                                                            const std::string& gerenciamento) {
  return guarded([&]() -> std::optional<std::int64_t> {
    std::string text = "<b>🤖 TARVELO TRADING BOT INICIADO</b>\n\n";
    text += context_block(broker, conta, estrategia, confluencias, gerenciamento, true);
    text += "\n💰 Entrada: <b>R$ " + amount_text(valor_entrada) + "</b>\n";
    text += "🎯 Meta: <b>R$ " + amount_text(stop_win) + "</b>\n";
    text += "🛑 Stop Loss: <b>R$ " + amount_text(stop_loss) + "</b>\n";
    text += "💳 Saldo: <b>R$ " + amount_text(saldo_conta) + "</b>\n\n";
    text += "🚀 Bot em funcionamento...\n";
    return send_message(text, "HTML");
  });
}

// Channel-only notice replying to the last signal; it is skipped while no signal id is stored.
void TelegramManager::send_asset_unavailable(const std::string& ativo, int exp, const std::string& direcao) {
  return guarded([&] {
    if (!signal_enabled() || !signal_message_id) return;
    std::string text = "⚠️ <b>ATIVO INDISPONÍVEL</b> ⚠️\n\n";
    text += "🌎 Ativo: <b>" + esc(channel_asset(ativo)) + "</b>\n";
    text += "⏳ Expiração: <b>M" + std::to_string(telegram::expiry_minutes(exp)) + "</b>\n";
    text += "📊 Direção: <b>" + channel_direction(direcao) + "</b>\n\n";
    text += "❌ <b>ENTRADA ABORTADA - ATIVO NÃO DISPONÍVEL NA CORRETORA</b>\n\n";
    text += "🔄 Aguardando nova oportunidade...";
    send_message(text, "HTML", signal_channel, signal_message_id);
  });
}

// Stake, goal and stop are shown as percentages of saldo_conta, so a stake of 20 on 1000 shows 2;
// a saldo_conta of 0 or below shows all three as 0. conta and estrategia are not used.
std::optional<std::int64_t> TelegramManager::send_session_start(const std::string& broker,
                                                                const std::string& /*conta*/,
                                                                const std::string& /*estrategia*/,
                                                                double valor_entrada, double stop_win,
                                                                double stop_loss, double saldo_conta, int martingale,
                                                                double fator_mg, bool somente_recuperacao,
                                                                int limite_duracao) {
  return guarded([&]() -> std::optional<std::int64_t> {
    if (!signal_enabled()) return std::nullopt;
    std::string text = "🚀 <b>INICIANDO SESSÃO DE SINAIS</b> 🚀\n\n";
    text += "🏢 Corretora: <b>" + esc(upper_ascii(broker)) + "</b>\n";
    text += "💰 Entrada: <b>" + percent_text(percent_of(valor_entrada, saldo_conta)) + "%</b>\n";
    text += "🎯 Meta: <b>" + percent_text(percent_of(stop_win, saldo_conta)) + "%</b>\n";
    text += "🛑 Stop: <b>" + percent_text(percent_of(stop_loss, saldo_conta)) + "%</b>\n";
    if (limite_duracao > 0) text += "⏰ Duração máxima: <b>" + std::to_string(limite_duracao) + " minutos</b>\n";
    text += "\n";
    if (martingale > 0)
      text += "📈 Martingale: <b>" + std::to_string(martingale) + " níveis com fator " + shortest_double(fator_mg) +
              (somente_recuperacao ? " (recuperação)" : "") + "</b>\n\n";
    else
      text += "📈 <b>Sinais sem Martingale</b>\n\n";
    if (!signal_broker_text.empty() && !signal_broker_url.empty())
      text += "🔗 " + broker_link(signal_broker_url, signal_broker_text) + "\n\n";
    text += "✅ <b>Sessão iniciada com sucesso!</b>";
    return send_message(text, "HTML", signal_channel);
  });
}

// When the channel and the private chat share one id and both are enabled, only the channel copy
// goes out.
void TelegramManager::send_session_final_overview(
    const std::string& broker, const std::string& conta, const std::string& estrategia,
    const std::string& confluencias, const std::string& gerenciamento, std::optional<double> valor_entrada,
    const std::string& stop_win_original, std::optional<double> lucro_total, std::optional<double> saldo_inicial,
    int win_count, int loss_count, int total_operacoes, int total_operacoes_win, int total_operacoes_loss,
    const std::string& tempo_formatado, int limite_duracao) {
  // Once the flag is set below, later calls return here; it is set after a send failed or a
  // standard exception was caught too.
  if (final_message_sent) return;
  try {
    // Without a positive initial balance the base is 0, so stake, profit and a goal given as an
    // amount all show 0.
    const double base = saldo_inicial && *saldo_inicial > 0 ? *saldo_inicial : 0.0;
    const double lucro = lucro_total.value_or(0.0);
    const double stake_pct = percent_of(valor_entrada.value_or(0.0), base);
    double goal_pct = 0.0;
    // A goal ending in % is the percentage itself, "5%" giving 5; other text is an amount turned
    // into a share of base, "50" on 1000 giving 5. Unparsable text gives 0.
    if (!stop_win_original.empty() && stop_win_original.back() == '%') {
      goal_pct = parse_decimal_number(std::string_view(stop_win_original).substr(0, stop_win_original.size() - 1))
                     .value_or(0.0);
    } else {
      goal_pct = percent_of(parse_decimal_number(stop_win_original).value_or(0.0), base);
    }
    const double profit_pct = percent_of(lucro, base);
    std::string rate;
    // Without operation totals the rate falls back to win_count over total_operacoes: 3 of 4 gives
    // 75.
    if (total_operacoes_win == 0 && total_operacoes_loss == 0)
      rate = percent_text(total_operacoes > 0 ? win_count * 100.0 / total_operacoes : 0.0);
    else
      rate = win_rate_text(total_operacoes_win, total_operacoes_loss);

    // The emoji follows the sign of the profit, not the score.
    const std::string emoji = lucro > 0 ? "✅" : lucro < 0 ? "❌" : "⚖️";
    // Unlike account_display, an unknown account shows its own upper-cased name instead of REAL,
    // and an empty one shows N/A.
    const std::string account = conta.empty() ? "N/A" : [&] {
      std::string upper = upper_ascii(conta);
      return upper == "PRACTICE" ? std::string("DEMO") : upper == "TOURNAMENT" ? std::string("TORNEIO") : esc(upper);
    }();
    auto line = [](std::string_view icon, const std::string& label, const std::string& value) {
      return std::string(icon) + " " + label + ": <b>" + value + "</b>\n";
    };

    std::string text = emoji + " <b>" + tr("telegram_final_result") + "</b> " + emoji + "\n\n";
    text += line("🏢", tr("broker"), broker.empty() ? "N/A" : esc(upper_ascii(broker)));
    text += line("📋", tr("account"), account);
    text += line("📊", tr("strategy"), esc(estrategia));
    text += line("🔗", tr("telegram_confluences"), confluencias.empty() ? tr("telegram_no_confluences") : esc(confluencias));
    text += line("🛡️", tr("telegram_management"),
                 gerenciamento.empty() ? tr("telegram_management_fixed") : esc(gerenciamento));
    text += "\n";
    text += line("💰", tr("telegram_entry"), percent_text(stake_pct) + "%");
    text += line("🎯", tr("telegram_goal"), percent_text(goal_pct) + "%");
    text += line("💵", tr("telegram_total_profit"), percent_text(profit_pct) + "%");
    text += line("📈", tr("telegram_trades_score"), std::to_string(win_count) + "x" + std::to_string(loss_count));
    text += line("🧮", tr("telegram_operations_score"),
                 std::to_string(total_operacoes_win) + "x" + std::to_string(total_operacoes_loss) + " (" + rate + "%)");
    text += line("⏱️", tr("telegram_elapsed_time"), esc(tempo_formatado));
    if (limite_duracao > 0)
      text += line("⏰", tr("telegram_time_limit_configured"), std::to_string(limite_duracao) + " min");
    text += "\n" + five(emoji);

    bool sent_to_channel = false;
    if (signal_enabled()) {
      send_message(text, "HTML", signal_channel);
      sent_to_channel = true;
    }
    if (telegram_enabled() && (!sent_to_channel || signal_channel != telegram_chat_id)) send_message(text, "HTML");
  } catch (const std::exception& e) {
    print(std::string("❌ Erro ao enviar mensagem para o Telegram: ") + e.what());
  }
  final_message_sent = true;
}

}  // namespace tarvelo
