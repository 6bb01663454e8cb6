/*
 * Gives each credentials test a new private folder under the system temp directory, plus a store
 * set up to write there, print into the `console` string stream and translate through
 * `fake_translate`. It also captures the records of the "crypto_manager" logger as formatted
 * lines. SetUp must run before `options`, `store` or `legacy_store`, since they read `dir` and
 * `console`; TearDown resets logging and deletes the folder. The free helpers read and write files
 * byte for byte, report permission bits, find the checked-in fixture folders through
 * TARVELO_SOURCE_DIR, and decrypt a stored file so a test can check the password without going
 * through the store.
 */
#pragma once
// Shared pieces of the credentials store tests: a private temporary folder per
// test, a recording translator, console and log capture.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/credentials.hpp"
#include "foundation/credentials_legacy.hpp"
#include "foundation/crypto_util.hpp"
#include "foundation/logging.hpp"

namespace tarvelo::testing_credentials {

namespace fs = std::filesystem;

// mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable NUL-terminated copy of the
// template rather than the std::string. The folder it creates has owner-only permissions, and a
// null return is turned into an exception so SetUp fails loudly.
inline fs::path make_temp_folder() {
  std::string tmpl = (fs::temp_directory_path() / "tarvelo-cred-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return fs::path(buf.data());
}

// Streaming rdbuf() copies the whole file unchanged; if the file cannot be opened nothing is
// copied and the result is an empty string.
inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Binary mode with trunc leaves exactly `text` in the file, with no newline translation and
// nothing left over from a longer earlier content.
inline void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits, so a test can compare
// with a value such as 0600. A failed stat gives 0, the same as a file with no bits set.
inline unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The fixtures made by data/credentials/make_fixtures.sh.
inline fs::path fixture_folder(const char* name) {
  // Fails with a clear message rather than guessing a source path when the variable is missing.
  const char* root = std::getenv("TARVELO_SOURCE_DIR");
  if (root == nullptr) throw std::runtime_error("TARVELO_SOURCE_DIR is not set (run through ctest)");
  return fs::path(root) / "tests/foundation/data/credentials" / name;
}

// The key file holds base64 text, and this returns the decoded raw key bytes.
inline crypto::SecureBytes key_in(const fs::path& p) { return crypto::base64_decode(read_text(p)); }

// The clear password of a credentials file under `key`, or nothing.
inline std::optional<std::string> decrypt_file(const fs::path& file, const crypto::SecureBytes& key) {
  // Every std::exception is caught here: unparsable JSON, a missing "senha" or "iv" member, a
  // non-string value, bad base64, or anything aes_cbc_decrypt throws. Each of these gives nullopt
  // instead of ending the test.
  try {
    auto j = nlohmann::json::parse(read_text(file));
    auto ct = crypto::base64_decode(j.at("senha").get<std::string>());
    auto iv = crypto::base64_decode(j.at("iv").get<std::string>());
    auto plain = crypto::aes_cbc_decrypt(key, iv, ct);
    return std::string(plain.begin(), plain.end());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Translations show as "[key|name=value]" so tests see key and named value exactly.
inline std::string fake_translate(std::string_view key, std::string_view name, std::string_view value) {
  // Example: ("k", "n", "1") gives "[k|n=1]"; with an empty name the value is dropped and the
  // result is "[k]".
  std::string out = "[" + std::string(key);
  if (!name.empty()) out += "|" + std::string(name) + "=" + std::string(value);
  return out + "]";
}

class CredentialsTest : public ::testing::Test {
 protected:
  // Logging is reset first so handlers added by earlier tests are gone before this test's handler
  // is attached.
  void SetUp() override {
    log::reset_for_tests();
    dir = make_temp_folder();
    // The callback captures `this` and appends each record to log_lines; reset_for_tests in
    // TearDown runs before the fixture is destroyed.
    handler = std::make_shared<log::CallbackHandler>(
        [this](const log::Record& r) { log_lines.push_back(log::format_record(r)); });
    log::get_logger("crypto_manager").add_handler(handler);
    // Keep the stderr output of the process handler out of the test log.
    log::get_logger("crypto_manager").set_propagate(false);
  }
  void TearDown() override {
    log::reset_for_tests();
    // The error_code overload stops a failed removal from throwing inside TearDown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Every store made by a test shares this folder, console and translator; an empty hook means no
  // callback before writes.
  CredentialsStoreOptions options(CredentialsWriteHook hook = {}) {
    CredentialsStoreOptions o;
    o.folder = dir;
    o.out = &console;
    o.translate = fake_translate;
    o.before_write = std::move(hook);
    return o;
  }
  std::unique_ptr<CredentialsManagerAutoMigrate> store(CredentialsWriteHook hook = {}) {
    return std::make_unique<CredentialsManagerAutoMigrate>(options(std::move(hook)));
  }
  std::unique_ptr<LegacyCredentialsManager> legacy_store() {
    return std::make_unique<LegacyCredentialsManager>(options());
  }

  // Splits the captured console on '\n' and drops the newline characters; a trailing newline does
  // not produce an extra empty line.
  std::vector<std::string> console_lines() {
    std::vector<std::string> lines;
    std::istringstream in(console.str());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // Resets both captures so later checks only see output from the steps that follow.
  void clear_output() {
    console.str("");
    log_lines.clear();
  }
  // Matches a whole formatted log line exactly, not a substring of one.
  bool logged(const std::string& line) const {
    return std::find(log_lines.begin(), log_lines.end(), line) != log_lines.end();
  }
  // Matches a whole console line exactly.
  bool printed(const std::string& line) {
    auto lines = console_lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // No secret text anywhere in what the user or the log saw.
  void expect_never_shown(const std::string& secret) {
    // An empty secret would always be found (find("") returns 0), so every check below would fail;
    // the guard stops the test early instead.
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(console.str().find(secret), std::string::npos) << "console shows a secret";
    for (const auto& l : log_lines) EXPECT_EQ(l.find(secret), std::string::npos) << "log shows a secret: " << l;
  }

  // Each test's private folder, created in SetUp and removed in TearDown.
  fs::path dir;
  std::ostringstream console;
  std::vector<std::string> log_lines;
  // Kept alive here because the logger is handed a shared pointer to the same handler.
  std::shared_ptr<log::CallbackHandler> handler;
};

}  // namespace tarvelo::testing_credentials
