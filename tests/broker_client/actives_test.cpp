/*
 * Tests the table that maps asset names to ids. The seed rows are split into a common list and
 * lists A to E, and each seed version from 1 to 5 takes the lists that seed_takes_list allows.
 * ActivesTable seeds only once and keeps insertion order until order_by_id sorts it stably by id.
 * name_of gives the first name for an id, and id_of does a case-sensitive lookup. The process-wide
 * ACTIVES() table is seeded once from a broker profile, and readers on other threads see whole
 * tables while it is being refreshed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "broker_client/profiles/actives.hpp"
#include "broker_client/profiles/broker_profile.hpp"

namespace tarvelo::broker {
namespace {

// Counts the seed rows that belong to one list.
std::size_t rows_in(SeedList list) {
  auto rows = actives_seed_rows();
  return static_cast<std::size_t>(
      std::count_if(rows.begin(), rows.end(), [&](const SeedRow& r) { return r.list == list; }));
}

// 2 to 17 of letters, digits, '-', ':', '/' and '_'.
bool valid_asset_name(std::string_view name) {
  // Checks the name's length first, then each character against the allowed set.
  return name.size() >= 2 && name.size() <= 17 &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == ':' || c == '/' || c == '_';
         });
}

// All six lists, so a seed's size can be summed over every list it takes.
constexpr SeedList kLists[] = {SeedList::common, SeedList::A, SeedList::B,
                               SeedList::C,      SeedList::D, SeedList::E};

TEST(ActivesSeedData, ListSizesAndNames) {
  // The common list has 577 entries, three of which get their names from the
  // server only.
  EXPECT_EQ(rows_in(SeedList::common), 574u);
  EXPECT_EQ(rows_in(SeedList::A), 42u);
  EXPECT_EQ(rows_in(SeedList::B), 19u);
  EXPECT_EQ(rows_in(SeedList::C), 14u);
  EXPECT_EQ(rows_in(SeedList::D), 3u);
  EXPECT_EQ(rows_in(SeedList::E), 1u);

  std::set<std::string> names;
  std::map<int, int> names_per_id;
  for (const SeedRow& r : actives_seed_rows()) {
    EXPECT_TRUE(valid_asset_name(r.name)) << r.name;
    // Names are unique across all lists, not only within one list.
    EXPECT_TRUE(names.insert(std::string(r.name)).second) << r.name;
    EXPECT_GE(r.id, 1);
    // Every id lies between 1 and 2452.
    EXPECT_LE(r.id, 2452);
    ++names_per_id[r.id];
  }
  EXPECT_EQ(names.size(), 653u);  // 656 names, three unnamed
  for (const auto& [id, count] : names_per_id) {
    if (id != 2091) {
      EXPECT_EQ(count, 1) << id;  // 2091 carries two names
    }
  }
  EXPECT_EQ(names_per_id[2091], 2);
  for (int unnamed : {2185, 2265, 2267}) EXPECT_EQ(names_per_id.count(unnamed), 0u) << unnamed;
}

// Each seed's size is the sum of the lists it takes; for example, seed 5 is the 574 common rows
// plus the 14 rows of list C, giving 588. Each seed is also sorted by id.
TEST(ActivesSeedData, SeedSizesFollowTheirLists) {
  const std::map<int, std::size_t> sizes{{1, 639}, {2, 650}, {3, 608}, {4, 607}, {5, 588}};
  for (const auto& [version, size] : sizes) {
    std::size_t from_lists = 0;
    for (SeedList l : kLists) {
      if (seed_takes_list(version, l)) from_lists += rows_in(l);
    }
    const ActivesMap seed = actives_seed(version);
    EXPECT_EQ(seed.size(), size) << version;
    EXPECT_EQ(from_lists, size) << version;
    EXPECT_TRUE(std::is_sorted(seed.begin(), seed.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; }))
        << version;
  }
  // Versions outside 1 to 5 throw invalid_argument.
  EXPECT_THROW(actives_seed(0), std::invalid_argument);
  EXPECT_THROW(actives_seed(6), std::invalid_argument);
}

TEST(ActivesSeedData, EdgeCasesPerSeed) {
  struct Lookup {
    const char* name;
    // Each lookup lists the expected id for seeds 1 to 5 in order.
    int ids[5];  // per seed 1..5; 0 = absent
  };
  // Lookups are case-sensitive: SpaceX-OTC is found but SPACEX-OTC never is. One name can carry a
  // different id in different seeds, as USDBRL-OTC does.
  const Lookup lookups[] = {
      {"SpaceX-OTC", {2443, 2443, 0, 0, 0}},
      {"SPACEX-OTC", {0, 0, 0, 0, 0}},
      {"TON/USD-OTC", {2091, 2091, 2091, 2091, 2091}},
      {"TONUSD-OTC", {2091, 2091, 2091, 0, 0}},
      {"USDBRL-OTC", {1546, 2298, 2298, 2298, 0}},
      {"USDBRL-OTC-L", {0, 1546, 1546, 1546, 1546}},
      {"ETHUSD-OTC", {1941, 1941, 1941, 1941, 0}},
      {"ETHUSD-OTC-L", {0, 1521, 1521, 1521, 1521}},
      {"MKRUSD-L", {1412, 0, 0, 0, 0}},
      {"OpenAI-OTC", {2452, 2452, 0, 0, 0}},
      {"USSPX500:N", {0, 1470, 1470, 1470, 1470}},
      {"SpaceX-op", {2444, 2444, 2444, 2444, 0}},
      {"EURUSD", {1, 1, 1, 1, 1}},
      {"NZDCHF-OTC", {2202, 2202, 2202, 2202, 2202}},
  };
  struct Name {
    int id;
    const char* names[5];  // per seed; nullptr = no name
  };
  const Name names[] = {
      {2091, {"TON/USD-OTC", "TON/USD-OTC", "TON/USD-OTC", "TON/USD-OTC", "TON/USD-OTC"}},
      {1546, {"USDBRL-OTC", "USDBRL-OTC-L", "USDBRL-OTC-L", "USDBRL-OTC-L", "USDBRL-OTC-L"}},
      {2298, {nullptr, "USDBRL-OTC", "USDBRL-OTC", "USDBRL-OTC", nullptr}},
      {9, {nullptr, nullptr, nullptr, nullptr, nullptr}},
      {2185, {nullptr, nullptr, nullptr, nullptr, nullptr}},
      {1, {"EURUSD", "EURUSD", "EURUSD", "EURUSD", "EURUSD"}},
  };
  for (int version = 1; version <= 5; ++version) {
    SCOPED_TRACE(version);
    ActivesTable t;
    // A new table seeds successfully for every version.
    ASSERT_TRUE(t.seed(version));
    for (const auto& l : lookups) {
      const int want = l.ids[version - 1];
      const auto got = t.id_of(l.name);
      if (want == 0) {
        EXPECT_FALSE(got.has_value()) << l.name;
        EXPECT_FALSE(t.contains(l.name)) << l.name;
      } else {
        EXPECT_EQ(got, want) << l.name;
        EXPECT_TRUE(t.contains(l.name)) << l.name;
      }
    }
    for (const auto& n : names) {
      const char* want = n.names[version - 1];
      if (want == nullptr) {
        // An id with no name in this seed throws UnknownActiveId.
        EXPECT_THROW(t.name_of(n.id), UnknownActiveId) << n.id;
      } else {
        EXPECT_EQ(t.name_of(n.id), want) << n.id;
      }
    }
  }
}

// Seeding with version 7 throws without seeding. Seed 2 then succeeds with 650 entries, ordered
// from EURUSD (id 1) to OpenAI-OTC (id 2452). The two names of id 2091 keep their list order.
TEST(ActivesTable, SeedsOnceInIdOrderWithTiesInListOrder) {
  ActivesTable t;
  EXPECT_THROW(t.seed(7), std::invalid_argument);
  ASSERT_TRUE(t.seed(2));
  const ActivesMap all = t.all();
  ASSERT_EQ(all.size(), 650u);
  EXPECT_EQ(all.front(), (std::pair<std::string, int>{"EURUSD", 1}));
  EXPECT_EQ(all.back(), (std::pair<std::string, int>{"OpenAI-OTC", 2452}));
  auto ton = std::find_if(all.begin(), all.end(), [](const auto& e) { return e.first == "TON/USD-OTC"; });
  ASSERT_NE(ton, all.end());
  ASSERT_NE(ton + 1, all.end());
  EXPECT_EQ((ton + 1)->first, "TONUSD-OTC");
  // Never seeded again, whatever the version.
  EXPECT_FALSE(t.seed(5));
  EXPECT_EQ(t.all(), all);
}

TEST(ActivesTable, SetKeepsPlaceUntilOrdering) {
  ActivesTable t;
  ASSERT_TRUE(t.seed(3));
  // Setting an existing name changes its id in place, so EURUSD stays first until the table is
  // ordered. Id 1 is left with no name.
  t.set("EURUSD", 3000);
  EXPECT_EQ(t.all().front().first, "EURUSD");
  EXPECT_EQ(t.id_of("EURUSD"), 3000);
  EXPECT_EQ(t.name_of(3000), "EURUSD");
  // No other name carries id 1.
  EXPECT_THROW(t.name_of(1), UnknownActiveId);

  t.set("NEWNAME-OTC", 2091);
  t.set("ID9-OTC", 9);
  // A new name goes to the back of the table.
  EXPECT_EQ(t.all().back().first, "ID9-OTC");
  EXPECT_EQ(t.name_of(9), "ID9-OTC");
  const std::size_t size = t.size();

  // Ordering sorts the table stably by id: EURUSD moves to the back with 3000, and EURGBP (id 2)
  // becomes first.
  t.order_by_id();
  const ActivesMap all = t.all();
  EXPECT_EQ(all.size(), size);
  EXPECT_EQ(all.back(), (std::pair<std::string, int>{"EURUSD", 3000}));
  EXPECT_EQ(all.front(), (std::pair<std::string, int>{"EURGBP", 2}));
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; }));
  // Names set later stay behind the seed's names of the same id.
  EXPECT_EQ(t.name_of(2091), "TON/USD-OTC");
  auto ton = std::find_if(all.begin(), all.end(), [](const auto& e) { return e.first == "TON/USD-OTC"; });
  EXPECT_EQ((ton + 1)->first, "TONUSD-OTC");
  EXPECT_EQ((ton + 2)->first, "NEWNAME-OTC");
  // Lookups work on the re-ordered table.
  EXPECT_EQ(t.id_of("NEWNAME-OTC"), 2091);
  EXPECT_EQ(t.id_of("ID9-OTC"), 9);
  EXPECT_EQ(t.id_of("GBPJPY"), 3);
}

// Exnova's profile seeds the table with 639 names. This test needs ACTIVES() to be unseeded when
// it starts, since the first seed must return true.
TEST(ActivesTable, ProcessTableSeededOnceFromTheProfile) {
  const BrokerProfile& exnova = *profile_for_selector("exnova");
  const BrokerProfile& avalon = *profile_for_selector("avalon");
  ASSERT_TRUE(seed_actives_once(exnova));
  EXPECT_EQ(ACTIVES().size(), 639u);
  ACTIVES().set("LATE-OTC", 9);
  // A later facade or profile never re-seeds; earlier names stay.
  EXPECT_FALSE(seed_actives_once(avalon));
  // The name set earlier stays, and the avalon profile adds nothing, so the size is 639 + 1 = 640.
  EXPECT_EQ(ACTIVES().size(), 640u);
  EXPECT_EQ(ACTIVES().id_of("USDBRL-OTC"), 1546);
  EXPECT_EQ(ACTIVES().name_of(9), "LATE-OTC");
}

// Three reader threads keep checking lookups and the table size while the main thread adds names
// and reorders.
TEST(ActivesTable, ReadersSeeWholeTablesWhileRefreshing) {
  ActivesTable t;
  ASSERT_TRUE(t.seed(1));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (t.name_of(2091) != "TON/USD-OTC") ++bad;
        if (t.id_of("EURUSD") != 1) ++bad;
        const ActivesMap all = t.all();
        if (all.size() < 639) ++bad;
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    // The ids cycle through 2091, 2090 and 2089, so each reorder moves the new names among
    // existing ids. 200 new names give 639 + 200 = 839 entries.
    t.set("REFRESH" + std::to_string(i), 2091 - (i % 3));
    t.order_by_id();
  }
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(t.size(), 839u);
}

}  // namespace
}  // namespace tarvelo::broker
