#pragma once
// The per-broker values of the broker client library. One constant profile per
// broker, built into the program; a process picks one and keeps it.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelo::broker {

// How the balance of a run is picked at connection.
enum class BalancePreference {
  first_practice,   // first profile answer selects the first practice balance
  by_account_type,  // first profile answer selects the run's account type
};

// How a websocket error or close is reported.
enum class CloseVariant { standard, close_as_error, close_as_warning };

struct BrokerProfile {
  std::string display_name;  // broker menu
  std::string notice_name;   // the connection notice
  // Values of `corretora` that select this broker, lower case; the first one
  // is the canonical broker name the bot keeps.
  std::vector<std::string> selector_values;
  std::string ws_host;        // trading host: websocket and HTTPS base
  std::string auth_host;      // login, two-factor, logout
  std::string login_referer;  // the broker's login page ("Referer" of 2FA)
  int seed_assets = 0;        // seed version 1..5 of ACTIVES
  bool candles_split_normalization = false;
  BalancePreference balance_preference = BalancePreference::first_practice;
  CloseVariant close_variant = CloseVariant::standard;
  bool quiet_facade_log = false;
  int instruments_tries = 1;
  bool missing_asset_notice = false;
  bool credentials_retry = false;
  std::string library_version;
  // The bot starts its broker clock cache for this broker (all but Avalon).
  bool broker_clock = true;
  // Extra trust anchor (PEM file) for TLS. Empty in every built-in profile:
  // only `testing_override_hosts` sets it, for a test CA on loopback.
  std::string testing_ca_file;

  const std::string& canonical_name() const { return selector_values.front(); }
};

// The thirteen profiles in broker-menu order (menu number = index + 1).
std::span<const BrokerProfile> profiles_in_menu_order();

// The profile whose selector values hold `value` after lower-casing, or nullptr.
const BrokerProfile* profile_for_selector(std::string_view value);

// The profile of menu number `number` (1..13), or nullptr.
const BrokerProfile* profile_for_menu_number(int number);

// Test-only: a copy of `profile` whose trading and authentication hosts are
// `host_port` (e.g. "127.0.0.1:40123") and whose login page lies there too;
// `ca_file` is the test CA to trust. Nothing in the environment or the
// configuration can change a host; only tests call this.
BrokerProfile testing_override_hosts(const BrokerProfile& profile, std::string_view host_port,
                                     std::string ca_file = {});

}  // namespace tarvelo::broker
