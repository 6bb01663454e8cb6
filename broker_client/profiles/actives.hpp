#pragma once
// ACTIVES: asset name <-> active id of the broker protocol. Seeded once per
// process from the chosen profile, grown by refreshes from the server.
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarvelo::broker {

struct BrokerProfile;

// The table as one map, in table order (first insertion, or id after ordering).
using ActivesMap = std::vector<std::pair<std::string, int>>;

// Asked for the name of an id that no name carries.
class UnknownActiveId : public std::out_of_range {
 public:
  explicit UnknownActiveId(int id);
  int id() const { return id_; }

 private:
  int id_;
};

class ActivesTable {
 public:
  // Fills the empty table with seed `version` (1..5). Seeding happens once:
  // a table that was seeded or holds names is left alone (returns false).
  // Throws std::invalid_argument for an unknown version.
  bool seed(int version);

  std::optional<int> id_of(std::string_view name) const;
  bool contains(std::string_view name) const;
  // The first name in table order whose id is `id`; UnknownActiveId if none.
  std::string name_of(int id) const;
  // Insert, or replace the id of a present name where it stands.
  void set(std::string_view name, int id);
  // Stable re-order by id, installed in one step.
  void order_by_id();
  ActivesMap all() const;
  std::size_t size() const;

 private:
  struct Table {
    ActivesMap entries;
    std::unordered_map<std::string, std::size_t> index;  // name -> position
  };
  static Table build(ActivesMap entries);

  mutable std::mutex mutex_;
  Table table_;
  bool seeded_ = false;
};

// The process's one table.
ActivesTable& ACTIVES();

// Seeds ACTIVES from the chosen profile's seed version; only the first call
// of the process seeds. True when this call seeded.
bool seed_actives_once(const BrokerProfile& profile);

// The seed data: every seed is the common list plus some of the lists A to E.
enum class SeedList { common, A, B, C, D, E };

struct SeedRow {
  std::string_view name;
  int id;
  SeedList list;
};

// Every seed row, list by list in the order the lists are defined.
std::span<const SeedRow> actives_seed_rows();
// Whether seed `version` (1..5) takes `list`.
bool seed_takes_list(int version, SeedList list);
// The entries of seed `version` in seeding order: ascending id, equal ids in
// list order. Throws std::invalid_argument for an unknown version.
ActivesMap actives_seed(int version);

}  // namespace tarvelo::broker
