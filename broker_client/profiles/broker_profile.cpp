/*
 * Holds the fixed table of broker profiles and the lookups over it. make expands each row into a
 * BrokerProfile, deriving websocket, auth and login-referer hosts from one trading domain; the
 * array is built on first use and lives for the whole process. Callers find a profile by selector
 * text, matched case-insensitively, or by its 1-based menu position, and get pointers into that
 * array. testing_override_hosts returns a changed copy and never touches the table.
 */
#include "broker_client/profiles/broker_profile.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace tarvelo::broker {

namespace {

// Every broker host lives here and nowhere else. Hosts are the labels "ws."
// and "auth." in front of the trading domain; the login page is
// "https://<domain>/en/login", except Avalon's, which lies under its sister
// domain with another top-level domain.
struct Hosts {
  std::string_view trading_domain;
  // An empty value makes make fall back to trading_domain for the login referer.
  std::string_view login_domain;  // the trading domain unless it differs
};

// The only entry with a login domain of its own; every other entry leaves it empty.
constexpr Hosts kAvalonHosts{"trade.avalonbroker.io", "trade.avalonbroker.com"};
constexpr Hosts kAtriunHosts{"trade.atriun.com", ""};
constexpr Hosts kBroker10Hosts{"trade.broker10.com", ""};
constexpr Hosts kBullexHosts{"trade.bullex.com", ""};
constexpr Hosts kCasaTradeHosts{"trade.casatrade.com", ""};
constexpr Hosts kCapitalBearHosts{"trade.capitalbear.com", ""};
constexpr Hosts kDayProfitHosts{"trade.dayprofit.com", ""};
constexpr Hosts kExnovaHosts{"trade.exnova.com", ""};
// The one trading domain without a "trade." label, so its hosts are "ws." and "auth." on the bare
// domain.
constexpr Hosts kIqOptionHosts{"iqoption.com", ""};
constexpr Hosts kMangoTradeHosts{"trade.mangotrade.com", ""};
constexpr Hosts kNyrionHosts{"trade.nyrionbroker.com", ""};
constexpr Hosts kOptGoHosts{"trade.optgobroker.com", ""};
constexpr Hosts kPolariumHosts{"trade.polariumbroker.com", ""};

using BP = BalancePreference;
using CV = CloseVariant;

// One table row; it mirrors BrokerProfile's fields except that make expands hosts into three
// addresses.
struct Row {
  std::string_view display_name;
  std::string_view notice_name;
  std::vector<std::string> selector_values;
  Hosts hosts;
  int seed_assets;
  bool candles_split_normalization;
  BP balance_preference;
  CV close_variant;
  bool quiet_facade_log;
  int instruments_tries;
  bool missing_asset_notice;
  bool credentials_retry;
  std::string_view library_version;
  bool broker_clock;
};

BrokerProfile make(const Row& r) {
  BrokerProfile p;
  p.display_name = r.display_name;
  p.notice_name = r.notice_name;
  p.selector_values = r.selector_values;
  std::string domain(r.hosts.trading_domain);
  std::string login = r.hosts.login_domain.empty() ? domain : std::string(r.hosts.login_domain);
  p.ws_host = "ws." + domain;
  p.auth_host = "auth." + domain;
  p.login_referer = "https://" + login + "/en/login";
  p.seed_assets = r.seed_assets;
  p.candles_split_normalization = r.candles_split_normalization;
  p.balance_preference = r.balance_preference;
  p.close_variant = r.close_variant;
  p.quiet_facade_log = r.quiet_facade_log;
  p.instruments_tries = r.instruments_tries;
  p.missing_asset_notice = r.missing_asset_notice;
  p.credentials_retry = r.credentials_retry;
  p.library_version = r.library_version;
  p.broker_clock = r.broker_clock;
  return p;
}

// The local static is initialised once, on the first call, with thread-safe initialisation, and
// the returned reference stays valid for the rest of the process.
const std::array<BrokerProfile, 13>& all_profiles() {
  // In broker-menu order. IQ Option takes Exnova's seed and otherwise the
  // values most first-practice brokers share, and never re-prompts credentials.
  static const std::array<BrokerProfile, 13> profiles = [] {
    // clang-format off
    const std::array<Row, 13> rows{{
      // display        notice          selectors                         hosts              seed split  balance               close                  quiet  tries notice retry  version  clock
      {"Avalon",      "Avalon",      {"avalon"},                       kAvalonHosts,      5, false, BP::by_account_type, CV::standard,         true,  1, false, true,  "7.1.1", false},
      {"Atriun",      "Atriun",      {"atriun", "atriuna"},            kAtriunHosts,      5, false, BP::first_practice,  CV::standard,         false, 3, true,  true,  "7.1.1", true},
      {"Broker10",    "Broker10",    {"broker10"},                     kBroker10Hosts,    4, false, BP::first_practice,  CV::close_as_error,   true,  1, false, true,  "7.1.1", true},
      {"Bullex",      "Bullex",      {"bullex"},                       kBullexHosts,      4, false, BP::first_practice,  CV::standard,         false, 1, false, true,  "7.1.1", true},
      {"CasaTrade",   "Casatrade",   {"casatrade"},                    kCasaTradeHosts,   2, false, BP::first_practice,  CV::standard,         false, 1, true,  true,  "7.1.1", true},
      {"CapitalBear", "CapitalBear", {"capitalbear"},                  kCapitalBearHosts, 3, false, BP::first_practice,  CV::standard,         true,  1, true,  true,  "7.1.1", true},
      {"DayProfit",   "DayProfit",   {"dayprofit"},                    kDayProfitHosts,   3, false, BP::first_practice,  CV::standard,         false, 1, true,  false, "7.1.1", true},
      {"Exnova",      "Exnova",      {"exnova"},                       kExnovaHosts,      1, true,  BP::first_practice,  CV::standard,         false, 1, false, true,  "0.1.0", true},
      {"IQOption",    "IQOption",    {"iqoption"},                     kIqOptionHosts,    1, false, BP::first_practice,  CV::standard,         false, 1, true,  false, "7.1.1", true},
      {"MangoTrade",  "MangoTrade",  {"mangotrade"},                   kMangoTradeHosts,  3, false, BP::first_practice,  CV::standard,         false, 1, true,  true,  "7.1.1", true},
      {"Nyrion",      "Nyrion",      {"nyrion", "nyrionbroker"},       kNyrionHosts,      5, false, BP::first_practice,  CV::standard,         false, 1, true,  false, "7.1.1", true},
      {"OptgoBroker", "OptgoBroker", {"optgobroker"},                  kOptGoHosts,       3, false, BP::first_practice,  CV::standard,         false, 1, true,  true,  "7.1.1", true},
      {"Polarium",    "Polarium",    {"polarium", "polariumbroker"},   kPolariumHosts,    3, false, BP::first_practice,  CV::close_as_warning, false, 1, false, true,  "7.1.1", true},
    }};
    // clang-format on
    std::array<BrokerProfile, 13> out;
    // Row order is kept, so index i holds menu number i + 1.
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = make(rows[i]);
    return out;
  }();
  return profiles;
}

// ASCII lowering; every selector value in the table is already lower case, so lowering the input
// makes the match case-insensitive.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::span<const BrokerProfile> profiles_in_menu_order() { return all_profiles(); }

// Returns the first profile in menu order listing the lowered value exactly, or nullptr. There is
// no trimming, so a value with surrounding spaces finds nothing.
const BrokerProfile* profile_for_selector(std::string_view value) {
  const std::string key = lower(value);
  for (const BrokerProfile& p : all_profiles()) {
    if (std::find(p.selector_values.begin(), p.selector_values.end(), key) !=
        p.selector_values.end()) {
      return &p;
    }
  }
  return nullptr;
}

// Menu numbers are 1-based: 1 gives the first profile and 13 the last, while 0, 14 or a negative
// number give nullptr.
const BrokerProfile* profile_for_menu_number(int number) {
  const auto& all = all_profiles();
  if (number < 1 || number > static_cast<int>(all.size())) return nullptr;
  return &all[static_cast<std::size_t>(number - 1)];
}

BrokerProfile testing_override_hosts(const BrokerProfile& profile, std::string_view host_port,
                                     std::string ca_file) {
  BrokerProfile copy = profile;
  copy.ws_host = std::string(host_port);
  copy.auth_host = std::string(host_port);
  copy.login_referer = "https://" + std::string(host_port) + "/en/login";
  copy.testing_ca_file = std::move(ca_file);
  return copy;
}

}  // namespace tarvelo::broker
