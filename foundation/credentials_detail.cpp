/*
 * Holds the helpers both credentials stores share. Broker names map to and from
 * "credentials_<broker>.json" file names. StoreIo bundles a folder, an output stream, a
 * translator, a write hook and the "crypto_manager" logger, and resolves bare file names against
 * that folder through path(). read_info turns a file's JSON and stat data into CredentialsInfo,
 * and delete_credentials_file removes a broker's file. File and JSON failures are thrown here and
 * become console lines in the callers.
 */
#include "foundation/credentials_detail.hpp"

#include "foundation/file_names.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/crypto_util.hpp"
#include "foundation/i18n.hpp"

namespace tarvelo {

// Broker names are accepted exactly when is_plain_file_name accepts them; the callers below check
// this before building any path from a broker.
bool is_safe_broker_name(std::string_view broker) { return is_plain_file_name(broker); }

}  // namespace tarvelo

namespace tarvelo::credentials_detail {

namespace fs = std::filesystem;

// Only ASCII letters change; every other byte, including each byte of a UTF-8 sequence, is copied
// as is.
std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string to_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// For example, "Foo" becomes "credentials_foo.json". Because of the lower-casing, "FOO" and "foo"
// name one file.
std::string credentials_file_name(std::string_view broker) {
  std::string name(kFilePrefix);
  name += to_lower(broker);
  name += kFileSuffix;
  return name;
}

// The length test keeps the prefix and the suffix from sharing characters, so the shortest match
// is "credentials_.json", whose broker is empty. The match is case-sensitive.
bool is_credentials_file_name(std::string_view name) {
  return name.size() >= kFilePrefix.size() + kFileSuffix.size() && name.starts_with(kFilePrefix) &&
         name.ends_with(kFileSuffix);
}

// Each occurrence anywhere in the name is erased, not only the leading prefix and the trailing
// suffix. For example, "credentials_foo.json" gives "foo".
std::string broker_from_file_name(std::string name) {
  for (std::string_view part : {kFilePrefix, kFileSuffix}) {
    for (auto pos = name.find(part); pos != std::string::npos; pos = name.find(part)) name.erase(pos, part.size());
  }
  return name;
}

// An empty folder means the working directory, and a null stream means standard output.
StoreIo::StoreIo(CredentialsStoreOptions options)
    : folder_(options.folder.empty() ? fs::path(".") : std::move(options.folder)),
      out_(options.out != nullptr ? options.out : &std::cout),
      translate_(std::move(options.translate)),
      hook_(std::move(options.before_write)),
      logger_(&log::get_logger("crypto_manager")) {}

// The stream is flushed after each line so output appears at once.
void StoreIo::print(std::string_view line) {
  (*out_) << line << '\n';
  out_->flush();
}

// An empty name means the key has no placeholder and is looked up alone.
std::string StoreIo::t(std::string_view key, std::string_view name, std::string_view value) const {
  if (translate_) return translate_(key, name, value);
  // No translator given: the process translation table.
  if (name.empty()) return ::tarvelo::t(key);
  return ::tarvelo::t(key, {{name, TValue(value)}});
}

// The matching names are appended to `gathered`, and what was there before is kept.
// directory_iterator throws on a failure to open or read the folder.
void StoreIo::list_credentials_files(std::vector<std::string>& gathered) const {
  for (const auto& entry : fs::directory_iterator(folder_)) {
    std::string name = entry.path().filename().string();
    if (is_credentials_file_name(name)) gathered.push_back(std::move(name));
  }
}

// stat runs first so a missing or unreadable file is reported with errno's text. Invalid JSON
// makes nlohmann's parse throw.
CredentialsInfo StoreIo::read_info(const fs::path& file, bool with_version) const {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    throw std::runtime_error("Falha ao ler " + file.filename().string() + ": " + std::strerror(errno));
  }
  std::string text = fsutil::read_file(file);
  nlohmann::json j = nlohmann::json::parse(text);
  if (!j.is_object()) throw std::runtime_error("Credenciais não são um objeto JSON");
  CredentialsInfo info;
  // A missing member gives the fallback, and a non-string member gives its JSON text, so a number
  // 5 becomes "5".
  auto text_or = [&](const char* name, const char* fallback) {
    auto it = j.find(name);
    if (it == j.end()) return std::string(fallback);
    return it->is_string() ? it->get<std::string>() : it->dump();
  };
  info.email = text_or("email", "N/A");
  auto senha = j.find("senha");
  // A password counts as present unless it is missing, null or an empty string; a number or an
  // object counts.
  info.has_password = senha != j.end() && !senha->is_null() && !(senha->is_string() && senha->get_ref<const std::string&>().empty());
  info.file_size = static_cast<std::uintmax_t>(st.st_size);
  // Seconds and nanoseconds become one fractional value, so tv_sec 10 with tv_nsec 500000000 gives
  // 10.5.
  info.created = static_cast<double>(st.st_ctim.tv_sec) + static_cast<double>(st.st_ctim.tv_nsec) / 1e9;
  info.modified = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  if (with_version) info.version = text_or("version", "unknown");
  return info;
}

// The checks run in this order: object, then presence, then string type. The first failure is the
// message thrown.
std::string required_text(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) throw std::runtime_error("Credenciais não são um objeto JSON");
  auto it = object.find(name);
  if (it == object.end()) throw std::runtime_error(std::string("Campo ausente: ") + name);
  if (!it->is_string()) throw std::runtime_error(std::string("Campo não é texto: ") + name);
  return it->get<std::string>();
}

// An empty broker returns false with no line. A missing file prints a warning and returns false.
// Any thrown error is printed and also returns false, so callers only see the result.
bool delete_credentials_file(StoreIo& io, const std::string& broker) {
  if (broker.empty()) return false;
  if (!is_safe_broker_name(broker)) {
    io.print(kUnsafeBrokerLine);
    return false;
  }
  try {
    if (fsutil::remove_file_durable(io.path(credentials_file_name(broker)))) {
      io.print("✅ Credenciais removidas para " + to_upper(broker));
      return true;
    }
    io.print("⚠️  Nenhuma credencial encontrada para " + to_upper(broker));
    return false;
  } catch (const std::exception& e) {
    io.print(fmt::format("❌ Erro ao remover credenciais: {}", e.what()));
    return false;
  }
}

}  // namespace tarvelo::credentials_detail
