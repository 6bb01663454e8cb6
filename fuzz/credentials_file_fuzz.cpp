// A credentials_<broker>.json file as the stores find it. The first byte picks
// the case, the rest is the file:
//   0: the current store with its 32-byte key loads, checks and lists it;
//   1: the first store with its 16-byte key loads it;
//   2: the current store starts in a folder still under the 16-byte key and
//      migrates the file.
// Every case may refuse the file; none may crash, print or log the key, print
// or log a password it decrypted, or (case 2) lose a password the first store
// could read: after the migration the current store reads the same password,
// or the file is as it was and the old key is still kept beside it.
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "foundation/credentials.hpp"
#include "foundation/credentials_legacy.hpp"
#include "foundation/crypto_util.hpp"
#include "foundation/logging.hpp"

namespace {

namespace fs = std::filesystem;
using tarvelo::CredentialsManagerAutoMigrate;
using tarvelo::CredentialsStoreOptions;
using tarvelo::LegacyCredentialsManager;

// The keys the corpus files are encrypted under.
constexpr std::string_view kKey = "fuzz-key-0123456789abcdef0123456";  // 32 bytes
constexpr std::string_view kOldKey = "fuzz-legacy-key!";               // 16 bytes
constexpr const char* kBroker = "fuzz";
constexpr const char* kFile = "credentials_fuzz.json";

void check(bool ok) {
  if (!ok) std::abort();
}

std::string base64(std::string_view raw) {
  return tarvelo::crypto::base64_encode(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

bool contains(std::string_view hay, std::string_view needle) {
  return !needle.empty() && hay.find(needle) != std::string_view::npos;
}

// Everything the stores logged, gathered per input.
std::string& log_text() {
  static std::string text;
  return text;
}

// A folder per process, named by its id. libFuzzer often ends with _Exit, so
// a run cannot remove its own: each start removes those of ended processes.
const fs::path& folder() {
  static const fs::path dir = [] {
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    const std::string prefix = "tarvelo-credentials-fuzz-";
    for (const auto& entry : fs::directory_iterator(base, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(prefix, 0) != 0) continue;
      const pid_t pid = static_cast<pid_t>(std::atol(name.c_str() + prefix.size()));
      if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) fs::remove_all(entry.path(), ec);
    }
    fs::path own = base / (prefix + std::to_string(::getpid()));
    fs::remove_all(own, ec);
    check(fs::create_directory(own, ec));
    fs::permissions(own, fs::perms::owner_all, ec);
    return own;
  }();
  return dir;
}

void set_up_once() {
  static const bool done = [] {
    // The store sets up the process output on first use: do it first, then
    // take every record here instead of on stderr.
    tarvelo::log::basic_config();
    tarvelo::log::root().clear_handlers();
    tarvelo::log::root().set_level(tarvelo::log::Level::DEBUG);
    tarvelo::log::root().add_handler(std::make_shared<tarvelo::log::CallbackHandler>(
        [](const tarvelo::log::Record& r) { log_text() += r.message + '\n'; }));
    return true;
  }();
  (void)done;
}

void write(const std::string& name, std::string_view data) {
  const fs::path p = folder() / name;
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    check(static_cast<bool>(out));
  }
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
}

std::optional<std::string> read(const std::string& name) {
  std::ifstream in(folder() / name, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void empty_folder() {
  for (const auto& entry : fs::directory_iterator(folder())) fs::remove(entry.path());
}

CredentialsStoreOptions options(std::ostream& out) {
  CredentialsStoreOptions o;
  o.folder = folder();
  o.out = &out;
  return o;
}

// Neither key nor a decrypted password reaches the console or the log. A
// secret that also stands in the file (say, inside the e-mail) may be quoted
// from there, so only those that do not are looked for, and only passwords
// long enough not to turn up by chance.
void check_nothing_leaked(std::string_view console, std::string_view file,
                          const std::optional<std::string>& password) {
  const std::string all = std::string(console) + log_text();
  auto absent = [&](std::string_view secret) { check(contains(file, secret) || !contains(all, secret)); };
  for (std::string_view key : {kKey, kOldKey}) {
    absent(key);
    absent(base64(key));
  }
  if (password && password->size() >= 6) absent(*password);
}

std::optional<std::string> password_of(const std::optional<tarvelo::StoredLogin>& login) {
  if (!login) return std::nullopt;
  auto it = login->find("senha");
  check(it != login->end() && login->count("email") == 1);
  return it->second;
}

void current_store(std::string_view file) {
  write("encrypt.key", base64(kKey));
  write(kFile, file);
  std::ostringstream out;
  std::optional<std::string> password;
  {
    CredentialsManagerAutoMigrate store(options(out));
    password = password_of(store.load_credentials(kBroker));
    const bool intact = store.validate_credentials_integrity(kBroker);
    check(!intact || password);
    check(store.has_credentials(kBroker) == !file.empty());
    const auto info = store.get_credentials_info(kBroker);
    if (info) check(info->file_size == file.size());
    (void)store.list_credentials();
  }
  check(read("encrypt.key") == base64(kKey));  // a load never changes the key
  check(read(kFile) == std::string(file));     // nor the file
  check_nothing_leaked(out.str(), file, password);
}

std::optional<std::string> legacy_load(std::ostream& out) {
  LegacyCredentialsManager store(options(out));
  auto password = password_of(store.load_credentials(kBroker));
  (void)store.get_credentials_info(kBroker);
  (void)store.list_credentials();
  return password;
}

void legacy_store(std::string_view file) {
  write("encrypt.key", base64(kOldKey));
  write(kFile, file);
  std::ostringstream out;
  const auto password = legacy_load(out);
  check(read("encrypt.key") == base64(kOldKey));
  check_nothing_leaked(out.str(), file, password);
}

void migration(std::string_view file) {
  write("encrypt.key", base64(kOldKey));
  write(kFile, file);
  std::ostringstream out;
  const auto before = legacy_load(out);
  std::optional<std::string> after;
  {
    CredentialsManagerAutoMigrate store(options(out));
    after = password_of(store.load_credentials(kBroker));
  }
  // The store always ends with a key of its own size.
  const auto key_text = read("encrypt.key");
  check(key_text && tarvelo::crypto::base64_decode(*key_text).size() == CredentialsManagerAutoMigrate::KEY_SIZE);
  if (before && after != before) {
    check(read(kFile) == std::string(file));
    const auto kept = read(std::string(CredentialsManagerAutoMigrate::LEGACY_KEY_FILE));
    check(kept && *kept == base64(kOldKey));
  }
  check_nothing_leaked(out.str(), file, before ? before : after);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  set_up_once();
  empty_folder();
  log_text().clear();
  std::string_view file(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: current_store(file); break;
    case 1: legacy_store(file); break;
    default: migration(file); break;
  }
  return 0;
}
