/*
 * Holds version.json as one ordered JSON object, reads the three numbers from it on demand and
 * writes changes back through a temporary file and a rename. parse checks only that "major",
 * "minor" and "patch" are present; their types are checked by whole_number each time text or info
 * is read. VersionManager pairs a record with a read path and a write path and guards every access
 * with its mutex. All changes go through commit, which sets the numbers, description and
 * timestamp, writes the file and returns the new text. The free functions forward to one lazily
 * built manager.
 */
#include "foundation/version_record.hpp"

#include "foundation/i18n.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <iterator>
#include <system_error>

#include "foundation/clock.hpp"

namespace tarvelo {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// An ordered_json keeps the members in file order, so a rewrite does not reorder them.
struct VersionRecord::Data {
  json object;
};

namespace {

constexpr const char* kFileName = "version.json";

// Only JSON integers pass: 2.0 or "2" throws. An unsigned value above INT64_MAX throws instead of
// wrapping to a negative number.
std::int64_t whole_number(const json& object, const char* name) {
  const json& v = object.at(name);
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() &&
        v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw VersionError(fmt::format("version.json inválido - {} fora do intervalo", name));
    }
    return v.get<std::int64_t>();
  }
  throw VersionError(fmt::format("version.json inválido - {} não é um número inteiro", name));
}

// A missing or null member gives empty text. A non-string is returned as its JSON text, so a
// number 5 gives "5".
std::string optional_text(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// Throws at INT64_MAX instead of overflowing, so a bump never wraps to a negative number.
std::int64_t plus_one(std::int64_t n, const char* name) {
  if (n == std::numeric_limits<std::int64_t>::max()) {
    throw VersionError(fmt::format("{} não pode passar de {}", name, n));
  }
  return n + 1;
}

}  // namespace

VersionRecord::VersionRecord(std::unique_ptr<Data> data) : data_(std::move(data)) {}
// The copy takes its own Data, so changing a copy leaves the original's JSON as it was.
VersionRecord::VersionRecord(const VersionRecord& other)
    : data_(std::make_unique<Data>(*other.data_)) {}
VersionRecord& VersionRecord::operator=(const VersionRecord& other) {
  if (this != &other) data_ = std::make_unique<Data>(*other.data_);
  return *this;
}
VersionRecord::VersionRecord(VersionRecord&&) noexcept = default;
VersionRecord& VersionRecord::operator=(VersionRecord&&) noexcept = default;
VersionRecord::~VersionRecord() = default;

VersionRecord VersionRecord::parse(std::string_view text) {
  auto data = std::make_unique<Data>();
  // JSON reader errors are rethrown as VersionError, so callers catch one type for every record
  // failure.
  try {
    data->object = json::parse(text);
  } catch (const json::exception& e) {
    throw VersionError(e.what());
  }
  const json& o = data->object;
  // Only presence is checked here. A record whose "major" is text still parses and fails later in
  // version_text or info.
  if (!o.is_object() || !o.contains("major") || !o.contains("minor") || !o.contains("patch")) {
    throw VersionError("version.json inválido - campos obrigatórios ausentes");
  }
  return VersionRecord(std::move(data));
}

VersionRecord VersionRecord::read(const fs::path& path) {
  std::error_code ec;
  // The error_code form does not throw: a path that cannot be checked counts as absent and gets
  // the not-found message.
  if (!fs::exists(path, ec)) {
    throw VersionError(fmt::format("version.json não encontrado em: {}", path.string()));
  }
  std::ifstream in(path, std::ios::binary);
  std::string text;
  if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // A stream that could not be opened or read has failed without reaching end of file, so it
  // throws with the errno text.
  if (!in && !in.eof()) {
    throw VersionError(fmt::format("não foi possível ler {}: {}", path.string(), std::strerror(errno)));
  }
  return parse(text);
}

std::string VersionRecord::version_text() const {
  const json& o = data_->object;
  return format_version(whole_number(o, "major"), whole_number(o, "minor"), whole_number(o, "patch"));
}

VersionInfo VersionRecord::info() const {
  const json& o = data_->object;
  VersionInfo info;
  info.major = whole_number(o, "major");
  info.minor = whole_number(o, "minor");
  info.patch = whole_number(o, "patch");
  info.version = format_version(info.major, info.minor, info.patch);
  info.last_updated = optional_text(o, "last_updated");
  info.description = optional_text(o, "description");
  return info;
}

// Assigning to an existing key keeps its place in the object; a key that was absent is appended at
// the end.
void VersionRecord::set_numbers(std::int64_t major, std::int64_t minor, std::int64_t patch) {
  json& o = data_->object;
  o["major"] = major;
  o["minor"] = minor;
  o["patch"] = patch;
}

void VersionRecord::set_description(std::string_view description) {
  data_->object["description"] = std::string(description);
}

void VersionRecord::set_last_updated(std::string_view timestamp) {
  data_->object["last_updated"] = std::string(timestamp);
}

std::string VersionRecord::dump() const {
  try {
    // With the strict handler, a string that is not valid UTF-8 throws, and that error is rethrown
    // as VersionError.
    return data_->object.dump(2, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception& e) {
    throw VersionError(e.what());
  }
}

void VersionRecord::write(const fs::path& path) const {
  const std::string text = dump();
  // A crash half-way must not leave a truncated record: the trading program
  // cannot start without it.
  fs::path tmp = path;
  // The temporary file sits beside the target, and the process id in its name keeps two processes
  // from writing the same temporary file.
  tmp += fmt::format(".tmp.{}", static_cast<long>(::getpid()));
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // The flush comes before the state check so that a failure while writing out buffered text is
    // also caught.
    out.flush();
    if (!out) {
      const int err = errno;
      std::error_code ignored;
      fs::remove(tmp, ignored);
      throw VersionError(fmt::format("não foi possível gravar {}: {}", path.string(), std::strerror(err)));
    }
  }
  std::error_code ec;
  // The rename replaces an existing record in one step, so readers see either the old file or the
  // new one. On failure the temporary file is removed and the old record stays.
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw VersionError(fmt::format("não foi possível gravar {}: {}", path.string(), ec.message()));
  }
}

std::string format_version(std::int64_t major, std::int64_t minor, std::int64_t patch) {
  // 2, 4, 22 gives "2.04.022". Wider numbers are not cut, so minor 123 gives "2.123.022".
  return fmt::format("{}.{:02d}.{:03d}", major, minor, patch);
}

std::string iso_local_timestamp(double epoch) {
  double whole = std::floor(epoch);
  // Rounding can reach a full second: 1.9999996 gives 1000000 microseconds, which carries to whole
  // 2 and micros 0, so no fraction is written.
  long micros = std::lround((epoch - whole) * 1e6);
  if (micros >= 1000000) {
    whole += 1;
    micros -= 1000000;
  }
  const std::tm tm = clock().local_time(static_cast<std::time_t>(whole));
  std::string text = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (micros != 0) text += fmt::format(".{:06d}", micros);
  return text;
}

fs::path default_version_read_path() {
  // The working folder's record is the one every program shows and
  // version_control rewrites, so bumps add up; the installed one is the
  // fallback for a folder that has none.
  std::error_code ec;
  const fs::path working = default_version_write_path();
  // The working-folder file must be a regular file, so a directory with that name is skipped. If
  // neither file exists, the working path is returned, and the read then fails naming the working
  // folder.
  if (fs::is_regular_file(working, ec)) return working;
  fs::path beside = fs::path(I18nManager::install_dir()) / kFileName;
  if (fs::exists(beside, ec)) return beside;
  return working;
}

fs::path default_version_write_path() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // If the current folder cannot be found, the bare relative name is used.
  return ec ? fs::path(kFileName) : cwd / kFileName;
}

VersionManager::VersionManager()
    : VersionManager(default_version_read_path(), default_version_write_path()) {}

// read_path_ is declared before record_, so it is already set when the initializer reads from it.
VersionManager::VersionManager(fs::path read_from, fs::path write_to)
    : read_path_(std::move(read_from)),
      write_path_(std::move(write_to)),
      record_(VersionRecord::read(read_path_)) {}

std::string VersionManager::get_version_string() const {
  std::lock_guard lock(mutex_);
  return record_.version_text();
}

VersionInfo VersionManager::get_version_info() const {
  std::lock_guard lock(mutex_);
  return record_.info();
}

// Callers hold mutex_; commit does not lock, since locking the same std::mutex again would
// deadlock. An empty description keeps the stored one.
std::string VersionManager::commit(std::int64_t major, std::int64_t minor, std::int64_t patch,
                                   std::string_view description) {
  record_.set_numbers(major, minor, patch);
  if (!description.empty()) record_.set_description(description);
  record_.set_last_updated(iso_local_timestamp(clock().now()));
  record_.write(write_path_);
  return record_.version_text();
}

std::string VersionManager::increment_patch(std::string_view description) {
  std::lock_guard lock(mutex_);
  const VersionInfo v = record_.info();
  return commit(v.major, v.minor, plus_one(v.patch, "patch"), description);
}

std::string VersionManager::increment_minor(std::string_view description) {
  std::lock_guard lock(mutex_);
  const VersionInfo v = record_.info();
  // A minor bump resets patch and a major bump resets both lower numbers: from 2.04.022, minor
  // gives 2.05.000 and major gives 3.00.000.
  return commit(v.major, plus_one(v.minor, "minor"), 0, description);
}

std::string VersionManager::increment_major(std::string_view description) {
  std::lock_guard lock(mutex_);
  const VersionInfo v = record_.info();
  return commit(plus_one(v.major, "major"), 0, 0, description);
}

std::string VersionManager::set_version(std::int64_t major, std::int64_t minor, std::int64_t patch,
                                        std::string_view description) {
  std::lock_guard lock(mutex_);
  return commit(major, minor, patch, description);
}

std::string VersionManager::get_commit_message(std::string_view base_message) const {
  std::lock_guard lock(mutex_);
  const VersionInfo v = record_.info();
  if (!base_message.empty()) return fmt::format("{} (v{})", base_message, v.version);
  // Without a base message the stored description is used, even when it is empty, giving "Version
  // 1.02.003 - ".
  return fmt::format("Version {} - {}", v.version, v.description);
}

VersionManager& version_manager() {
  // The language makes this first initialization run once, even with concurrent callers.
  static VersionManager instance;
  return instance;
}

std::string get_version() { return version_manager().get_version_string(); }
VersionInfo get_version_info() { return version_manager().get_version_info(); }
std::string increment_patch(std::string_view d) { return version_manager().increment_patch(d); }
std::string increment_minor(std::string_view d) { return version_manager().increment_minor(d); }
std::string increment_major(std::string_view d) { return version_manager().increment_major(d); }
std::string set_version(std::int64_t major, std::int64_t minor, std::int64_t patch,
                        std::string_view d) {
  return version_manager().set_version(major, minor, patch, d);
}

}  // namespace tarvelo
