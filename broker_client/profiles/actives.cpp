#include "broker_client/profiles/actives.hpp"

#include <algorithm>
#include <array>

#include "broker_client/profiles/broker_profile.hpp"

namespace tarvelo::broker {

namespace {

constexpr int kSeedCount = 5;

constexpr unsigned bit(SeedList list) { return 1u << static_cast<unsigned>(list); }

// Lists taken by each seed version (index = version - 1).
constexpr std::array<unsigned, kSeedCount> kSeedLists{
    bit(SeedList::common) | bit(SeedList::A) | bit(SeedList::B) | bit(SeedList::D) | bit(SeedList::E),
    bit(SeedList::common) | bit(SeedList::A) | bit(SeedList::B) | bit(SeedList::C) | bit(SeedList::E),
    bit(SeedList::common) | bit(SeedList::B) | bit(SeedList::C) | bit(SeedList::E),
    bit(SeedList::common) | bit(SeedList::B) | bit(SeedList::C),
    bit(SeedList::common) | bit(SeedList::C),
};

// A name whose id differs in one seed from the id its list gives it.
struct SeedIdOverride {
  int version;
  std::string_view name;
  int id;
};
constexpr std::array<SeedIdOverride, 1> kSeedIdOverrides{{{1, "USDBRL-OTC", 1546}}};

void check_version(int version) {
  if (version < 1 || version > kSeedCount) {
    throw std::invalid_argument("unknown asset seed version " + std::to_string(version));
  }
}

}  // namespace

UnknownActiveId::UnknownActiveId(int id)
    : std::out_of_range("no asset name for active id " + std::to_string(id)), id_(id) {}

bool seed_takes_list(int version, SeedList list) {
  check_version(version);
  return (kSeedLists[static_cast<std::size_t>(version - 1)] & bit(list)) != 0;
}

ActivesMap actives_seed(int version) {
  check_version(version);
  ActivesMap out;
  // Rows are stored list by list, so a stable sort keeps equal ids in list order.
  for (const SeedRow& row : actives_seed_rows()) {
    if (!seed_takes_list(version, row.list)) continue;
    int id = row.id;
    for (const auto& o : kSeedIdOverrides) {
      if (o.version == version && o.name == row.name) id = o.id;
    }
    out.emplace_back(std::string(row.name), id);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  return out;
}

ActivesTable::Table ActivesTable::build(ActivesMap entries) {
  Table t;
  t.entries = std::move(entries);
  t.index.reserve(t.entries.size());
  for (std::size_t i = 0; i < t.entries.size(); ++i) t.index.emplace(t.entries[i].first, i);
  return t;
}

bool ActivesTable::seed(int version) {
  Table seeded = build(actives_seed(version));
  std::lock_guard lock(mutex_);
  if (seeded_ || !table_.entries.empty()) return false;
  table_ = std::move(seeded);
  seeded_ = true;
  return true;
}

std::optional<int> ActivesTable::id_of(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = table_.index.find(std::string(name));
  if (it == table_.index.end()) return std::nullopt;
  return table_.entries[it->second].second;
}

bool ActivesTable::contains(std::string_view name) const { return id_of(name).has_value(); }

std::string ActivesTable::name_of(int id) const {
  std::lock_guard lock(mutex_);
  for (const auto& [name, entry_id] : table_.entries) {
    if (entry_id == id) return name;
  }
  throw UnknownActiveId(id);
}

void ActivesTable::set(std::string_view name, int id) {
  std::lock_guard lock(mutex_);
  auto it = table_.index.find(std::string(name));
  if (it != table_.index.end()) {
    table_.entries[it->second].second = id;
    return;
  }
  table_.index.emplace(std::string(name), table_.entries.size());
  table_.entries.emplace_back(std::string(name), id);
}

void ActivesTable::order_by_id() {
  // Built aside and swapped in while holding the lock, so no reader sees a
  // half-built table and no concurrent set is lost.
  std::lock_guard lock(mutex_);
  ActivesMap ordered = table_.entries;
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  Table next = build(std::move(ordered));
  std::swap(table_, next);
}

ActivesMap ActivesTable::all() const {
  std::lock_guard lock(mutex_);
  return table_.entries;
}

std::size_t ActivesTable::size() const {
  std::lock_guard lock(mutex_);
  return table_.entries.size();
}

ActivesTable& ACTIVES() {
  // Never destroyed: websocket threads and calls given up on bounded workers
  // may still read it while static destructors run.
  static auto* table = new ActivesTable();
  return *table;
}

bool seed_actives_once(const BrokerProfile& profile) { return ACTIVES().seed(profile.seed_assets); }

}  // namespace tarvelo::broker
