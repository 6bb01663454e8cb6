#pragma once
// The program's version record ("version.json") and the operations that read
// and change it. The version text is major, minor (two digits at least) and
// patch (three digits at least): 2.04.022.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvelo {

// Any failure to read, understand or write the record.
class VersionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct VersionInfo {
  std::string version;
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;
  std::string last_updated;  // empty when the record has none
  std::string description;   // empty when the record has none
};

// The content of version.json: one JSON object held whole, in member order, so
// that members this program does not know are written back unchanged.
class VersionRecord {
 public:
  // Throws VersionError: not JSON (the reader's message), or "major", "minor"
  // or "patch" missing.
  static VersionRecord parse(std::string_view text);
  // Throws VersionError "version.json não encontrado em: {path}" when absent.
  static VersionRecord read(const std::filesystem::path& path);

  VersionRecord(const VersionRecord& other);
  VersionRecord& operator=(const VersionRecord& other);
  VersionRecord(VersionRecord&&) noexcept;
  VersionRecord& operator=(VersionRecord&&) noexcept;
  ~VersionRecord();

  // Throw VersionError when a number is not a whole number.
  std::string version_text() const;
  VersionInfo info() const;

  void set_numbers(std::int64_t major, std::int64_t minor, std::int64_t patch);
  void set_description(std::string_view description);
  void set_last_updated(std::string_view timestamp);

  // Two-blank indentation, UTF-8 unescaped, no line end after the closing brace.
  std::string dump() const;
  // Replaces `path` whole (temporary file, then rename).
  void write(const std::filesystem::path& path) const;

 private:
  struct Data;
  explicit VersionRecord(std::unique_ptr<Data> data);
  std::unique_ptr<Data> data_;
};

// The version text of three numbers.
std::string format_version(std::int64_t major, std::int64_t minor, std::int64_t patch);

// Local date and time of `epoch` as "2025-03-01T14:05:09.123456" (the fraction
// is left out when the microseconds are zero).
std::string iso_local_timestamp(double epoch);

// Where the record is read: "version.json" in the working folder when there is
// one, else beside the running executable.
std::filesystem::path default_version_read_path();
// Where it is written: always "version.json" in the working folder.
std::filesystem::path default_version_write_path();

class VersionManager {
 public:
  // Loads from the default places. Throws VersionError.
  VersionManager();
  VersionManager(std::filesystem::path read_from, std::filesystem::path write_to);

  std::string get_version_string() const;
  VersionInfo get_version_info() const;

  // Each changes the numbers, replaces the description when the given one is not
  // empty, stamps last_updated, writes the record and returns the new version
  // text. A failed write throws; the numbers in memory are already changed then.
  std::string increment_patch(std::string_view description = {});
  std::string increment_minor(std::string_view description = {});
  std::string increment_major(std::string_view description = {});
  std::string set_version(std::int64_t major, std::int64_t minor, std::int64_t patch,
                          std::string_view description = {});

  // "base (v1.02.003)", or "Version 1.02.003 - description" without a base.
  std::string get_commit_message(std::string_view base_message = {}) const;

  const std::filesystem::path& read_path() const { return read_path_; }
  const std::filesystem::path& write_path() const { return write_path_; }

 private:
  std::string commit(std::int64_t major, std::int64_t minor, std::int64_t patch,
                     std::string_view description);

  std::filesystem::path read_path_;
  std::filesystem::path write_path_;
  mutable std::mutex mutex_;
  VersionRecord record_;
};

// The process-wide manager, loaded on first use; a failed load throws and is
// tried again at the next call.
VersionManager& version_manager();

std::string get_version();
VersionInfo get_version_info();
std::string increment_patch(std::string_view description = {});
std::string increment_minor(std::string_view description = {});
std::string increment_major(std::string_view description = {});
std::string set_version(std::int64_t major, std::int64_t minor, std::int64_t patch,
                        std::string_view description = {});

}  // namespace tarvelo
