/*
 * Keeps session closes that the database did not take in a JSON file holding a "closes" array,
 * with at most one entry per robot and session. Each public call takes one process-wide mutex and
 * then reads the whole file, changes the list and writes it back, so two read-modify-write passes
 * in this process never interleave. Reading is forgiving: a missing or unparseable file gives an
 * empty list, and a damaged entry is skipped. Writing replaces the file atomically and removes it
 * once the list is empty.
 */
#include "records/pending_session_close.hpp"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "foundation/crypto_util.hpp"
#include "records/cloud_db.hpp"

namespace tarvelo {
namespace {

// The start and the end of a run may change the file from two threads.
std::mutex& file_mutex() {
  static auto* m = new std::mutex;  // never destroyed: a store's thread may reach it at exit
  return *m;
}

// An absent key and a JSON null both read as none. A present value of the wrong type throws, and
// that drops the whole entry in read_locked.
template <class T>
std::optional<T> optional_field(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

std::vector<PendingSessionClose> read_locked(const std::filesystem::path& file) {
  std::vector<PendingSessionClose> out;
  std::error_code ec;
  // The error-code overload makes an unreadable path count as no file instead of throwing.
  if (!std::filesystem::is_regular_file(file, ec)) return out;
  // A document that does not parse, or one without a "closes" array, leaves the list empty, the
  // same as a missing file.
  try {
    const auto doc = nlohmann::json::parse(fsutil::read_file(file));
    for (const auto& j : doc.at("closes")) {
      try {
        PendingSessionClose p;
        p.robot_id = j.at("robot_id").get<long long>();
        p.session_id = j.at("session_id").get<long long>();
        p.close.status = j.at("status").get<std::string>();
        p.close.exit_code = optional_field<int>(j, "exit_code");
        p.close.error_message = optional_field<std::string>(j, "error_message");
        p.close.management_type = optional_field<std::string>(j, "management_type");
        p.close.management_max_level = optional_field<int>(j, "management_max_level");
        p.close.management_configured_level = optional_field<int>(j, "management_configured_level");
        // An end time that does not parse skips the entry like a damaged one. Without it,
        // update_close could not check the row's started_at against the close.
        auto finished = parse_db_utc_datetime(j.at("finished_at").get<std::string>());
        if (!finished) continue;
        p.close.finished_at = *finished;
        out.push_back(std::move(p));
      } catch (const std::exception&) {
        // A damaged entry is skipped; the others still count.
      }
    }
  } catch (const std::exception&) {
  }
  return out;
}

void write_locked(const std::filesystem::path& file, const std::vector<PendingSessionClose>& closes) {
  // An empty list removes the file rather than writing an empty array, so the file exists only
  // while some close is waiting.
  if (closes.empty()) {
    fsutil::remove_file_durable(file);
    return;
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto& p : closes) {
    const SessionClose& c = p.close;
    // An empty optional is written as JSON null, which optional_field reads back as none, so every
    // field keeps its value through a write and a read.
    auto value = [](const auto& v) -> nlohmann::json { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
    list.push_back({{"robot_id", p.robot_id},
                    {"session_id", p.session_id},
                    {"status", c.status},
                    {"exit_code", value(c.exit_code)},
                    {"error_message", value(c.error_message)},
                    {"management_type", value(c.management_type)},
                    {"management_max_level", value(c.management_max_level)},
                    {"management_configured_level", value(c.management_configured_level)},
                    {"finished_at", db_utc_datetime(c.finished_at)}});
  }
  fsutil::write_file_atomic(file, nlohmann::json{{"closes", list}}.dump(2) + "\n");
}

bool same(const PendingSessionClose& p, long long robot_id, long long session_id) {
  return p.robot_id == robot_id && p.session_id == session_id;
}

}  // namespace

std::vector<PendingSessionClose> read_pending_closes(const std::filesystem::path& file) {
  std::lock_guard lock(file_mutex());
  return read_locked(file);
}

void keep_pending_close(const std::filesystem::path& file, const PendingSessionClose& close) {
  std::lock_guard lock(file_mutex());
  auto closes = read_locked(file);
  // Any earlier close of the same robot and session is erased first and the new one goes last, so
  // a pair is never listed twice.
  std::erase_if(closes, [&](const PendingSessionClose& p) { return same(p, close.robot_id, close.session_id); });
  closes.push_back(close);
  write_locked(file, closes);
}

void drop_pending_close(const std::filesystem::path& file, long long robot_id, long long session_id) {
  std::lock_guard lock(file_mutex());
  auto closes = read_locked(file);
  const auto before = closes.size();
  std::erase_if(closes, [&](const PendingSessionClose& p) { return same(p, robot_id, session_id); });
  // The file is rewritten only when something was removed. Dropping a pair that is not there, or
  // dropping from a file that does not parse (which reads as empty), leaves the file untouched.
  if (closes.size() != before) write_locked(file, closes);
}

}  // namespace tarvelo
