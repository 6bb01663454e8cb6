/*
 * Bridges log records into a dashboard log and builds the console configuration table.
 * DashboardForwarder creates handlers that reach it through weak pointers; setup_dashboard_logging
 * attaches them to the root, broker and websocket loggers at WARNING and to the Telegram logger at
 * INFO. Because one handler can sit on several loggers of a propagating chain, a thread-local
 * record marker lets each record reach the sink once. configuration_rows turns configuration
 * values into label/value rows, and render_table draws them in a box whose column widths are
 * counted in code points with ANSI colour sequences skipped.
 */
#include "bot/console/presentation.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "foundation/config_source.hpp"
#include "foundation/i18n.hpp"
#include "foundation/terminal.hpp"

namespace tarvelo {

// Thresholds are checked from the highest down, so any level at or above ERROR gets the cross and
// anything below INFO gets the magnifier.
std::string_view level_icon(log::Level level) {
  if (level >= log::Level::ERROR) return "❌";
  if (level >= log::Level::WARNING) return "⚠️";
  if (level >= log::Level::INFO) return "ℹ️";
  return "🔍";
}

class DashboardForwarder::ModernInterfaceHandler final : public log::Handler {
 public:
  explicit ModernInterfaceHandler(std::weak_ptr<DashboardForwarder> owner) : owner_(std::move(owner)) {}

 protected:
  void emit(const log::Record& record) noexcept override {
    // The weak pointer keeps a registered handler from holding the forwarder alive; once the
    // forwarder is gone, records are silently dropped.
    if (auto owner = owner_.lock()) owner->forward(record);
  }

 private:
  std::weak_ptr<DashboardForwarder> owner_;
};

DashboardForwarder::DashboardForwarder(DashboardLog sink) : sink_(std::move(sink)) {}

const std::vector<std::string>& DashboardForwarder::suppressed_texts() {
  // Records containing any of these texts are never forwarded; the match is a substring test on
  // the message.
  static const std::vector<std::string> texts{"Connection to remote host was lost"};
  return texts;
}

std::shared_ptr<log::Handler> DashboardForwarder::make_handler(log::Level level) {
  // weak_from_this is empty unless the forwarder is owned by a shared_ptr, in which case the
  // handler forwards nothing.
  auto h = std::make_shared<ModernInterfaceHandler>(weak_from_this());
  h->set_level(level);
  handlers_.push_back(h);
  return h;
}

// Counts how many of this forwarder's live handlers will see the record, walking from its logger
// up through the parents while propagation is on and counting only handlers whose level admits it.
int DashboardForwarder::deliveries_for(const log::Record& record) const {
  int n = 0;
  for (log::Logger* l = &log::get_logger(record.logger); l != nullptr; l = l->parent()) {
    for (const auto& h : l->handlers()) {
      for (const auto& mine : handlers_) {
        auto p = mine.lock();
        if (p && p.get() == h.get() && record.level >= h->level()) ++n;
      }
    }
    // A logger with propagation off ends the walk, so handlers above it are not counted, just as
    // they are not called.
    if (!l->propagate()) break;
  }
  return n;
}

bool DashboardForwarder::first_delivery(const log::Record& record) noexcept {
  // Handlers of one record are called one after the other on the logging
  // thread, with the same record object.
  struct Seen {
    const log::Record* record = nullptr;
    std::string message;
    int remaining = 0;
  };
  // Thread-local because each record's handlers run one after another on the logging thread; the
  // pointer and message together identify the record being delivered.
  thread_local Seen seen;
  try {
    if (seen.record == &record && seen.remaining > 0 && seen.message == record.message) {
      --seen.remaining;
      return false;
    }
    seen.record = &record;
    seen.message = record.message;
    // e.g. a record reaching the warning handler on both its own logger and the root counts 2, so
    // this call delivers and the next one is skipped.
    seen.remaining = std::max(0, deliveries_for(record) - 1);
    return true;
  } catch (...) {
    // On any failure the record is delivered, preferring a duplicate line to a lost one.
    return true;
  }
}

void DashboardForwarder::forward(const log::Record& record) noexcept {
  try {
    if (!first_delivery(record)) return;
    for (const auto& text : suppressed_texts()) {
      if (record.message.find(text) != std::string::npos) return;
    }
    // The sink line is the level icon, a space and the bare message.
    if (sink_) sink_(std::string(level_icon(record.level)) + " " + record.message);
  } catch (...) {
  }
}

std::vector<std::shared_ptr<log::Handler>> setup_dashboard_logging(const std::shared_ptr<DashboardForwarder>& forwarder) {
  std::vector<std::shared_ptr<log::Handler>> attached;
  auto warn = forwarder->make_handler(log::Level::WARNING);
  // The same warning handler is attached to the root and to each named logger, which is why
  // forward deduplicates.
  log::root().add_handler(warn);
  for (const char* name : {kBrokerClientLogger, kWebsocketClientLogger, kWebsocketLibraryLogger}) {
    auto& l = log::get_logger(name);
    // Setting these loggers to WARNING keeps their lower-level records away from every handler,
    // not only the dashboard's.
    l.set_level(log::Level::WARNING);
    l.add_handler(warn);
  }
  // The websocket clients' records reach the dashboard and nothing else.
  for (const char* name : {kWebsocketClientLogger, kWebsocketLibraryLogger}) log::get_logger(name).set_propagate(false);
  attached.push_back(warn);

  // The Telegram logger alone gets a handler at INFO, so its informational records also reach the
  // dashboard.
  auto info = forwarder->make_handler(log::Level::INFO);
  auto& tg = log::get_logger(kTelegramLogger);
  tg.set_level(log::Level::INFO);
  tg.add_handler(info);
  attached.push_back(info);
  return attached;
}

namespace {

std::string join(const std::vector<std::string>& items) {
  std::string s;
  for (const auto& i : items) s += (s.empty() ? "" : ", ") + i;
  return s;
}

std::string or_none(const std::vector<std::string>& items) { return items.empty() ? t("none") : join(items); }

std::string limit_text(int value, const std::string& suffix = "") {
  // Zero means no limit; e.g. 30 with " min" gives "30 min".
  return value == 0 ? t("unlimited") : std::to_string(value) + suffix;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Columns a text takes: code points, escape sequences not counted.
std::size_t display_width(std::string_view s) {
  std::size_t w = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x1b) {
      while (i < s.size() && s[i] != 'm') ++i;
      continue;
    }
    // Bytes of the form 10xxxxxx continue a UTF-8 sequence, so only lead bytes are counted; "é" is
    // two bytes and one column here.
    if ((c & 0xC0) != 0x80) ++w;
  }
  return w;
}

std::string pad(const std::string& s, std::size_t width) {
  std::size_t w = display_width(s);
  // Only pads, never truncates: a text already at or beyond the width is returned unchanged.
  return s + std::string(w < width ? width - w : 0, ' ');
}

}  // namespace

std::vector<TableRow> configuration_rows(const ConfigSource& config, const ConfigurationTableInput& in) {
  auto text_of = [&](std::string_view section, std::string_view key, std::string def) {
    auto v = config.get(section, key);
    // The default is used only when the key is absent; a present value is taken through its text
    // form.
    return v ? v->to_text() : def;
  };
  const std::string broker = upper(text_of("LOGIN", "corretora", "N/A"));
  const std::string tipo = upper(text_of("ESTRATEGIA", "tipo", "DIGITAL"));
  const int numero = config.get_int("ESTRATEGIA", "estrategia", 0);
  std::string name;
  try {
    // A missing or throwing name lookup leaves the name empty, so the row reads e.g. "0 - ".
    if (in.strategy_name) name = in.strategy_name(numero);
  } catch (...) {
  }
  std::vector<std::string> confl = config.get_list("ESTRATEGIA", "confluencias");
  // Sorted so the confluences appear in a fixed order whatever their order in the configuration.
  std::sort(confl.begin(), confl.end());
  const AjustesConfig ajustes = config.get_ajustes_config(in.balance);
  const LimiteConfig lim = config.get_limite_config();
  const FiltrosConfig filtros = config.get_filtros_config();
  const int pay_minimo = config.get_int("AJUSTES", "pay_minimo", 70);
  // Without a formatter amounts are shown with two decimals.
  auto money = [&](double v) { return in.format_currency ? in.format_currency(v) : fmt::format("{:.2f}", v); };

  std::vector<TableRow> rows;
  rows.emplace_back(t("broker"), broker);
  rows.emplace_back(t("account"), in.conta);
  rows.emplace_back(t("operation_type"), tipo);
  rows.emplace_back(t("strategy"), fmt::format("{} - {}", numero, name));
  rows.emplace_back(t("confluences"), or_none(confl));
  rows.emplace_back(t("entry_value"), money(ajustes.valor_entrada));
  // Hiding amounts drops stop win, stop loss and balance, but the entry value row is still shown.
  if (!in.hide_amounts) {
    rows.emplace_back(t("stop_win"), money(ajustes.stop_win));
    rows.emplace_back(t("stop_loss"), money(ajustes.stop_loss));
    rows.emplace_back(t("initial_balance"), money(in.balance));
  }
  rows.emplace_back(t("win_limit"), limit_text(lim.limite_win));
  rows.emplace_back(t("loss_limit"), limit_text(lim.limite_loss));
  rows.emplace_back(t("duration_limit"), limit_text(lim.limite_duracao, " min"));
  rows.emplace_back(t("limit_max_win_consecutivo"), limit_text(lim.max_win_consecutivo));
  rows.emplace_back(t("limit_max_loss_consecutivo"), limit_text(lim.max_loss_consecutivo));
  rows.emplace_back(t("minimum_payout"), fmt::format("{}%", pay_minimo));
  rows.emplace_back(t("filter_assets"), or_none(filtros.filtrar_ativos));
  rows.emplace_back(t("ignore_assets"), or_none(filtros.ignorar_ativos));
  rows.emplace_back(t("filter_ttz"), or_none(filtros.filtrar_ttz));
  rows.emplace_back(t("management"), in.management_summary);
  return rows;
}

std::string render_table(const std::string& title, const std::string& label_header, const std::string& value_header,
                         const std::vector<TableRow>& rows) {
  // Each column is as wide as its widest cell, header included, measured in display columns rather
  // than bytes.
  std::size_t lw = display_width(label_header), vw = display_width(value_header);
  for (const auto& [l, v] : rows) {
    lw = std::max(lw, display_width(l));
    vw = std::max(vw, display_width(v));
  }
  const std::string bold_white = "\x1b[1;37m";
  const std::string cyan(ansi::CYAN), yellow(ansi::YELLOW), reset(ansi::RESET);
  auto rule = [&](const char* left, const char* mid, const char* right) {
    std::string s = left;
    // Two extra dashes match the single space on each side of the cell text.
    for (std::size_t i = 0; i < lw + 2; ++i) s += "─";
    s += mid;
    for (std::size_t i = 0; i < vw + 2; ++i) s += "─";
    return s + right + "\n";
  };
  std::string out;
  // Between the outer bars a row holds one space, the label, " │ ", the value and one space: lw +
  // vw + 5.
  const std::size_t inner = lw + vw + 5;
  std::size_t tw = display_width(title);
  // e.g. lw 10 and vw 8 give inner 23, so an 11-column title is indented by 6; a title wider than
  // the table is not indented.
  std::size_t left = inner > tw ? (inner - tw) / 2 : 0;
  out += std::string(left, ' ') + bold_white + title + reset + "\n";
  out += rule("┌", "┬", "┐");
  out += "│ " + bold_white + pad(label_header, lw) + reset + " │ " + bold_white + pad(value_header, vw) + reset + " │\n";
  out += rule("├", "┼", "┤");
  for (const auto& [l, v] : rows) {
    out += "│ " + cyan + pad(l, lw) + reset + " │ " + yellow + pad(v, vw) + reset + " │\n";
  }
  out += rule("└", "┴", "┘");
  return out;
}

}  // namespace tarvelo
