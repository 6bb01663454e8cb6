/*
 * Checks the built-in table of broker profiles and the country table. Profiles are found by
 * selector text or by 1-based menu number, and both return pointers into the same built-in list
 * that profiles_in_menu_order exposes. Other tests pin each profile's switches and host layout,
 * and check that testing_override_hosts returns an altered copy without touching the built-in
 * entry. The country tests pin the ID table's size, order and name format, and the exact-match
 * lookup of country_id.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>

#include "broker_client/profiles/broker_profile.hpp"
#include "broker_client/profiles/countries.hpp"

namespace tarvelo::broker {
namespace {

using BP = BalancePreference;
using CV = CloseVariant;

// Matching ignores letter case only: a leading or trailing space, an inner space or a truncated
// name selects nothing. Aliases such as ATRIUNA resolve to their profile's canonical name.
TEST(BrokerProfile, SelectorValuesAndAliasesInAnyCase) {
  struct Case {
    const char* value;
    const char* canonical;  // nullptr: selects nothing
  };
  const Case cases[] = {
      {"avalon", "avalon"},           {"AVALON", "avalon"},
      {"atriun", "atriun"},           {"ATRIUNA", "atriun"},
      {"broker10", "broker10"},       {"Bullex", "bullex"},
      {"CasaTrade", "casatrade"},     {"capitalbear", "capitalbear"},
      {"DayProfit", "dayprofit"},     {"exnova", "exnova"},
      {"IQOption", "iqoption"},       {"mangotrade", "mangotrade"},
      {"nyrion", "nyrion"},           {"NyrionBroker", "nyrion"},
      {"optgobroker", "optgobroker"}, {"OPTGOBROKER", "optgobroker"},
      {"polarium", "polarium"},       {"pOlArIuMbRoKeR", "polarium"},
      // Selects nothing.
      {"optgo", nullptr},             {"OptGo", nullptr},
      {"", nullptr},                  {" avalon", nullptr},
      {"avalon ", nullptr},           {"iq option", nullptr},
      {"casa trade", nullptr},        {"polariu", nullptr},
  };
  for (const auto& c : cases) {
    const BrokerProfile* p = profile_for_selector(c.value);
    if (c.canonical == nullptr) {
      EXPECT_EQ(p, nullptr) << c.value;
    } else {
      ASSERT_NE(p, nullptr) << c.value;
      EXPECT_EQ(p->canonical_name(), c.canonical) << c.value;
    }
  }
}

// Menu numbers run from 1 to 13, and number n is element n - 1 of the menu list.
TEST(BrokerProfile, MenuOrderOfThirteen) {
  const char* expected[] = {"Avalon",   "Atriun",     "Broker10", "Bullex",      "CasaTrade",
                            "CapitalBear", "DayProfit", "Exnova", "IQOption",   "MangoTrade",
                            "Nyrion",   "OptgoBroker", "Polarium"};
  auto menu = profiles_in_menu_order();
  ASSERT_EQ(menu.size(), 13u);
  for (int n = 1; n <= 13; ++n) {
    const BrokerProfile* p = profile_for_menu_number(n);
    ASSERT_NE(p, nullptr) << n;
    EXPECT_EQ(p->display_name, expected[n - 1]) << n;
    // The addresses must match, so the menu list refers to the built-in profiles themselves rather
    // than to copies.
    EXPECT_EQ(p, &menu[static_cast<std::size_t>(n - 1)]) << n;
  }
  EXPECT_EQ(profile_for_menu_number(9)->canonical_name(), "iqoption");
  EXPECT_EQ(profile_for_menu_number(2)->canonical_name(), "atriun");
  // 0, 14 and -1 fall outside 1..13 and return null instead of throwing.
  EXPECT_EQ(profile_for_menu_number(0), nullptr);
  EXPECT_EQ(profile_for_menu_number(14), nullptr);
  EXPECT_EQ(profile_for_menu_number(-1), nullptr);
}

// Every profile has at least one selector value, all values are lower-case, and none is shared
// between profiles. Each value must lead back to its own profile.
TEST(BrokerProfile, SelectorValuesAreLowerCaseAndUnique) {
  std::set<std::string> seen;
  for (const BrokerProfile& p : profiles_in_menu_order()) {
    ASSERT_FALSE(p.selector_values.empty()) << p.display_name;
    for (const std::string& v : p.selector_values) {
      EXPECT_TRUE(std::none_of(v.begin(), v.end(), [](unsigned char c) { return std::isupper(c); }))
          << v;
      EXPECT_TRUE(seen.insert(v).second) << v;
      EXPECT_EQ(profile_for_selector(v), &p) << v;
    }
  }
  // 16 is the 13 canonical names plus the three aliases accepted in the first test: atriuna,
  // nyrionbroker and polariumbroker.
  EXPECT_EQ(seen.size(), 16u);
}

// The table rows follow menu order, and every switch of a profile is compared against its row. No
// built-in profile carries a testing CA file.
TEST(BrokerProfile, EachProfileSwitch) {
  struct Expected {
    const char* selector;
    const char* notice_name;
    int seed;
    bool split;
    BP balance;
    CV close;
    bool quiet;
    int tries;
    bool missing_notice;
    bool retry;
    const char* version;
    bool broker_clock;
  };
  // clang-format off
  const Expected table[] = {
      {"avalon",      "Avalon",      5, false, BP::by_account_type, CV::standard,         true,  1, false, true,  "7.1.1", false},
      {"atriun",      "Atriun",      5, false, BP::first_practice,  CV::standard,         false, 3, true,  true,  "7.1.1", true},
      {"broker10",    "Broker10",    4, false, BP::first_practice,  CV::close_as_error,   true,  1, false, true,  "7.1.1", true},
      {"bullex",      "Bullex",      4, false, BP::first_practice,  CV::standard,         false, 1, false, true,  "7.1.1", true},
      {"casatrade",   "Casatrade",   2, false, BP::first_practice,  CV::standard,         false, 1, true,  true,  "7.1.1", true},
      {"capitalbear", "CapitalBear", 3, false, BP::first_practice,  CV::standard,         true,  1, true,  true,  "7.1.1", true},
      {"dayprofit",   "DayProfit",   3, false, BP::first_practice,  CV::standard,         false, 1, true,  false, "7.1.1", true},
      {"exnova",      "Exnova",      1, true,  BP::first_practice,  CV::standard,         false, 1, false, true,  "0.1.0", true},
      {"iqoption",    "IQOption",    1, false, BP::first_practice,  CV::standard,         false, 1, true,  false, "7.1.1", true},
      {"mangotrade",  "MangoTrade",  3, false, BP::first_practice,  CV::standard,         false, 1, true,  true,  "7.1.1", true},
      {"nyrion",      "Nyrion",      5, false, BP::first_practice,  CV::standard,         false, 1, true,  false, "7.1.1", true},
      {"optgobroker", "OptgoBroker", 3, false, BP::first_practice,  CV::standard,         false, 1, true,  true,  "7.1.1", true},
      {"polarium",    "Polarium",    3, false, BP::first_practice,  CV::close_as_warning, false, 1, false, true,  "7.1.1", true},
  };
  // clang-format on
  auto menu = profiles_in_menu_order();
  // The table must cover every profile, so a profile added to the menu fails here until its row is
  // added.
  ASSERT_EQ(std::size(table), menu.size());
  for (std::size_t i = 0; i < menu.size(); ++i) {
    const Expected& e = table[i];
    const BrokerProfile& p = menu[i];
    SCOPED_TRACE(e.selector);
    EXPECT_EQ(p.canonical_name(), e.selector);
    EXPECT_EQ(p.notice_name, e.notice_name);
    EXPECT_EQ(p.seed_assets, e.seed);
    EXPECT_EQ(p.candles_split_normalization, e.split);
    EXPECT_EQ(p.balance_preference, e.balance);
    EXPECT_EQ(p.close_variant, e.close);
    EXPECT_EQ(p.quiet_facade_log, e.quiet);
    EXPECT_EQ(p.instruments_tries, e.tries);
    EXPECT_EQ(p.missing_asset_notice, e.missing_notice);
    EXPECT_EQ(p.credentials_retry, e.retry);
    EXPECT_EQ(p.library_version, e.version);
    EXPECT_EQ(p.broker_clock, e.broker_clock);
    EXPECT_TRUE(p.testing_ca_file.empty());
  }
}

TEST(BrokerProfile, HostsFollowTheTradingDomain) {
  for (const BrokerProfile& p : profiles_in_menu_order()) {
    SCOPED_TRACE(p.display_name);
    // ws_host must start with "ws." and the rest is taken as the trading domain. For example,
    // "ws.iqoption.com" gives "iqoption.com".
    ASSERT_EQ(p.ws_host.rfind("ws.", 0), 0u);
    const std::string domain = p.ws_host.substr(3);
    EXPECT_FALSE(domain.empty());
    EXPECT_EQ(p.auth_host, "auth." + domain);
    const std::string prefix = "https://", suffix = "/en/login";
    ASSERT_EQ(p.login_referer.rfind(prefix, 0), 0u);
    ASSERT_GT(p.login_referer.size(), prefix.size() + suffix.size());
    ASSERT_EQ(p.login_referer.substr(p.login_referer.size() - suffix.size()), suffix);
    const std::string login_domain =
        p.login_referer.substr(prefix.size(), p.login_referer.size() - prefix.size() - suffix.size());
    if (p.canonical_name() == "avalon") {
      // Same broker domain, another top-level domain.
      const auto stem = [](const std::string& d) { return d.substr(0, d.rfind('.')); };
      EXPECT_NE(login_domain, domain);
      EXPECT_EQ(stem(login_domain), stem(domain));
    } else {
      EXPECT_EQ(login_domain, domain);
    }
  }
  const BrokerProfile* iq = profile_for_selector("iqoption");
  ASSERT_NE(iq, nullptr);
  EXPECT_EQ(iq->ws_host, "ws.iqoption.com");
  EXPECT_EQ(iq->auth_host, "auth.iqoption.com");
  EXPECT_EQ(iq->login_referer, "https://iqoption.com/en/login");
}

TEST(BrokerProfile, TestingOverrideReturnsACopyOnLoopback) {
  const BrokerProfile& exnova = *profile_for_selector("exnova");
  const std::string original_host = exnova.ws_host;
  BrokerProfile local = testing_override_hosts(exnova, "127.0.0.1:40123", "/tmp/ca.pem");
  EXPECT_EQ(local.ws_host, "127.0.0.1:40123");
  EXPECT_EQ(local.auth_host, "127.0.0.1:40123");
  EXPECT_EQ(local.login_referer, "https://127.0.0.1:40123/en/login");
  EXPECT_EQ(local.testing_ca_file, "/tmp/ca.pem");
  EXPECT_EQ(local.canonical_name(), "exnova");
  EXPECT_TRUE(local.candles_split_normalization);
  // The built-in profile is untouched.
  EXPECT_EQ(profile_for_selector("exnova")->ws_host, original_host);
  EXPECT_TRUE(profile_for_selector("exnova")->testing_ca_file.empty());
}

TEST(CountryTable, EntriesAndOrder) {
  // ID has 190 entries and begins with Worldwide at id 0. Every later entry has a strictly larger
  // id, no larger than 246, and a name of exactly two upper-case letters.
  ASSERT_EQ(ID.size(), 190u);
  EXPECT_EQ(ID.front().name, "Worldwide");
  EXPECT_EQ(ID.front().id, 0);
  for (std::size_t i = 1; i < ID.size(); ++i) {
    const auto& e = ID[i];
    EXPECT_LT(ID[i - 1].id, e.id) << e.name;
    EXPECT_TRUE(e.name.size() == 2 && std::isupper(static_cast<unsigned char>(e.name[0])) &&
                std::isupper(static_cast<unsigned char>(e.name[1])))
        << e.name;
    EXPECT_LE(e.id, 246);
  }
}

TEST(CountryTable, Lookup) {
  // Ids do not follow the alphabet: AF is 1 but AD is 5, and ZW is 219 but CW is 246.
  const std::pair<const char*, int> found[] = {{"Worldwide", 0}, {"BR", 30},  {"GB", 206},
                                               {"IN", 225},      {"CW", 246}, {"AN", 141},
                                               {"AF", 1},        {"ZW", 219}, {"AD", 5}};
  for (const auto& [name, id] : found) EXPECT_EQ(country_id(name), id) << name;
  // The lookup is exact and case-sensitive: "br" and "worldwide" fail, as do empty and
  // wrong-length names and two-letter codes the table lacks. Each failure throws UnknownCountry.
  const char* missing[] = {"US", "CA", "AU", "JP", "RU", "BE", "IL", "br", "worldwide", "", "BRA", "B"};
  for (const char* name : missing) EXPECT_THROW(country_id(name), UnknownCountry) << name;
}

}  // namespace
}  // namespace tarvelo::broker
