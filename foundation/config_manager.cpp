/*
 * Loads, reloads and saves the INI configuration file so that a file caught half-saved is never
 * taken and a file that failed to load is never overwritten. load reads through read_stable, which
 * compares size and modification time before and after the read, parses the text with
 * ini::Document and records load_failed_ and load_error_. save_config checks that flag before
 * write_atomically replaces the file through a temporary file and a rename. On the first load a
 * missing file falls back to the sample, with login keys removed and inline comments cut. Files
 * holding secrets are narrowed to their owner both after loading and when written.
 */
#include "foundation/config_manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

#include "foundation/i18n.hpp"
#include "foundation/symbols.hpp"

namespace tarvelo {
namespace fs = std::filesystem;

namespace {

// std::endl flushes after every message, so status lines appear at once even when standard output
// is redirected.
void print(const std::string& line) { std::cout << line << std::endl; }

// Size plus nanosecond modification time; two stamps are equal only when all three fields match,
// which is how read_stable detects a write during the read.
struct FileStamp {
  off_t size = -1;
  struct timespec mtime {};
  bool operator==(const FileStamp& o) const {
    return size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

FileStamp stamp_of(const std::string& path) {
  struct stat st {};
  // Any stat failure throws with the errno text, so a file removed between the existence check and
  // the read becomes a load error rather than an empty configuration.
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error(std::string("stat: ") + std::strerror(errno));
  FileStamp s;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  return s;
}

std::string read_file(const std::string& path) {
  std::error_code ec;
  // A directory or other non-regular path is refused before opening; the error_code overload keeps
  // is_regular_file from throwing, so a failed query also ends here.
  if (!fs::is_regular_file(path, ec)) throw std::runtime_error(path + " não é um arquivo comum");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("não foi possível abrir " + path);
  std::ostringstream ss;
  // Streaming rdbuf copies the whole file in binary mode, keeping CR and BOM bytes for the parser;
  // bad() afterwards catches a read error that the copy itself does not report.
  ss << in.rdbuf();
  if (in.bad()) throw std::runtime_error("erro ao ler " + path);
  return ss.str();
}

// Reads a file and makes sure it did not change while being read, so that a
// file caught half-way through a save is not taken.
std::string read_stable(const std::string& path) {
  FileStamp before = stamp_of(path);
  std::string text = read_file(path);
  FileStamp after = stamp_of(path);
  // Besides equal stamps, the number of bytes read must equal the size stat reports afterwards: a
  // 120-byte file that grows to 200 bytes during the read fails one check or the other.
  if (!(before == after) || static_cast<off_t>(text.size()) != after.size)
    throw std::runtime_error("o arquivo mudou durante a leitura");
  return text;
}

// Replaces the file in one step (temporary file in the same folder, then
// rename): a crash or a full disk never leaves the configuration half written.
// An existing file keeps its permissions (less those of group and others when
// `owner_only`); a symbolic link keeps pointing at the file it named.
void write_atomically(const std::string& path, const std::string& text, bool owner_only) {
  fs::path target = path;
  std::error_code ec;
  // Resolving the link lets the rename replace the file it points at, instead of turning the link
  // itself into a plain file.
  if (fs::is_symlink(target, ec)) target = fs::canonical(target);
  // A new file starts at 0600; an existing file keeps its permission bits, so 0644 stays 0644, or
  // becomes 0600 when owner_only masks it with 0700.
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (owner_only) mode &= 0700;

  // The temporary file sits beside the target so the rename stays within one filesystem; mkstemp
  // replaces the six X with a unique suffix and creates the file exclusively. A bare file name has
  // an empty parent path, so the next line builds the name without a folder.
  std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  if (target.parent_path().empty()) tmpl = "." + target.filename().string() + ".XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) throw std::runtime_error(std::string("não foi possível criar arquivo temporário: ") + std::strerror(errno));
  // errno is saved before close and unlink can change it, and the partial temporary file is
  // removed so no hidden dot file is left behind.
  auto fail = [&](const char* what) {
    int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    throw std::runtime_error(std::string(what) + ": " + std::strerror(err));
  };
  size_t written = 0;
  // write may store fewer bytes than asked, so the loop resumes from the offset reached; EINTR
  // retries the same chunk.
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("erro ao gravar");
    }
    written += static_cast<size_t>(n);
  }
  // Permissions are set on the descriptor before the rename, so the content never appears under
  // the final name with wider access.
  if (::fchmod(fd, mode) != 0) fail("erro ao ajustar permissões");
  // fsync before rename ensures the new content is on disk by the time the new name becomes
  // visible.
  if (::fsync(fd) != 0) fail("erro ao gravar");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    throw std::runtime_error(std::string("erro ao gravar: ") + std::strerror(err));
  }
  // rename swaps the target in one step; when it fails, the temporary file is removed and the old
  // file stays as it was.
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    throw std::runtime_error(std::string("erro ao substituir o arquivo: ") + std::strerror(err));
  }
}

constexpr std::string_view kBlanks = " \t\r\n\f\v";

std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

// A key counts as filled when it is present with a non-empty list or with text beyond whitespace,
// so "senha =   " holds no secret.
bool filled(const ini::Document& config, std::string_view section, std::string_view key) {
  const ConfigValue* v = config.find(section, key);
  if (!v) return false;
  if (v->is_list()) return !v->items().empty();
  return !trim(v->text()).empty();
}

}  // namespace

// A database URL counts as secret when it contains '@', the form in which credentials sit before
// the host.
bool holds_secret_settings(const ini::Document& config) {
  const ConfigValue* url = config.find("CLOUD", "db_url");
  return filled(config, "LOGIN", "senha") || filled(config, "TELEGRAM", "token") ||
         filled(config, "CLOUD", "db_password") || (url && url->to_text().find('@') != std::string::npos);
}

void protect_secret_settings_file(const std::string& path, const ini::Document& config) {
  if (!holds_secret_settings(config)) return;
  struct stat st {};
  // Nothing is done when stat fails, the path is not a regular file, or group and others already
  // have no bits; otherwise only the owner bits are kept, so 0644 becomes 0600.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) return;
  if (::chmod(path.c_str(), st.st_mode & 0700) == 0) {
    print(format_warning(path + " guarda senha ou token e podia ser lido por outros usuários: "
                                "permissões restritas ao dono"));
  } else {
    const int err = errno;
    print(format_warning(path + " guarda senha ou token e pode ser lido por outros usuários; "
                                "não foi possível restringir as permissões: " + std::strerror(err)));
  }
}

// Loading runs in the constructor, so config_ and the load flags are set before the first get.
ConfigManager::ConfigManager(std::string config_file) : config_file_(std::move(config_file)) { load_config(); }

std::optional<ConfigValue> ConfigManager::get(std::string_view section, std::string_view key,
                                              std::optional<ConfigValue> default_value) const {
  // A present key wins over the default even when its text is empty; the stored value is returned
  // by copy.
  if (const ConfigValue* v = config_.find(section, key)) return *v;
  return default_value;
}

bool ConfigManager::is_config_missing() const {
  std::error_code ec;
  return !fs::exists(config_file_, ec);
}

void ConfigManager::load_config() { load(false); }

void ConfigManager::reload_config() { load(true); }

void ConfigManager::load(bool keep_previous) {
  std::error_code ec;
  bool exists = fs::exists(config_file_, ec);
  if (ec) exists = true;  // cannot even tell: let the read below report it
  if (exists) {
    try {
      std::string text = read_stable(config_file_);
      // An editor saving in place truncates the file first: an empty file seen
      // by a hot reload is taken as half written.
      std::string_view body = text;
      // The UTF-8 byte order mark is skipped only for the emptiness test; the parser still
      // receives the full text.
      if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
      if (keep_previous && trim(body).empty())
        throw std::runtime_error("o arquivo está vazio");
      // config_ is assigned only after a successful parse, so any throw above leaves the previous
      // document in place for a reload.
      config_ = ini::Document::parse(text);
      load_failed_ = false;
      load_error_.clear();
      protect_secret_settings_file(config_file_, config_);
    } catch (const std::exception& e) {
      print(t("error_loading_config", {{"e", e.what()}}));
      load_failed_ = true;
      load_error_ = e.what();
      // A reload keeps the old configuration; the first load falls back to an empty document, and
      // load_failed_ makes save_config refuse so the broken file is not overwritten.
      if (keep_previous) {
        print(format_warning("Configuração anterior mantida"));
      } else {
        config_ = ini::Document();
        print(format_warning(config_file_ + " não foi lido: valem os valores padrão nesta execução, e o arquivo "
                                            "não será alterado enquanto não for corrigido"));
      }
    }
    return;
  }

  // A missing file is not a load failure: saving stays allowed and creates the file.
  load_failed_ = false;
  load_error_.clear();
  print(t("config_file_not_found_display", {{"file", config_file_}}));
  if (keep_previous) {
    print(format_warning("Configuração anterior mantida"));
    return;
  }
  // Only the first load tries the sample; a reload of a missing file keeps what was loaded before.
  if (_load_from_sample()) {
    print(t("config_loaded_from_sample"));
  } else {
    print(t("sample_file_not_found"));
    config_ = ini::Document();
  }
}

bool ConfigManager::_load_from_sample() {
  std::error_code ec;
  if (!fs::exists(kSampleFile, ec)) return false;
  ini::Document sample;
  try {
    sample = ini::Document::parse(read_file(kSampleFile));
  } catch (const std::exception& e) {
    print(std::string("Erro ao carregar arquivo sample: ") + e.what());
    return false;
  }
  config_ = std::move(sample);
  // The template never supplies login data.
  for (const char* key : {"email", "senha", "corretora"}) config_.remove("LOGIN", key);
  // Values taken from the sample lose their inline comments, so "60 # seconds" reads as "60".
  _clean_config_comments();
  return true;
}

void ConfigManager::_clean_config_comments() {
  try {
    for (const auto& section : config_.section_names()) {
      for (const auto& key : config_.keys(section)) {
        const ConfigValue* v = config_.find(section, key);
        // List values are skipped; for text values, everything from the first '#' on is cut and
        // the remainder trimmed. An exception only warns, leaving the values processed so far
        // cleaned.
        if (!v || v->is_list()) continue;
        auto hash = v->text().find('#');
        if (hash == std::string::npos) continue;
        config_.set(section, key, ConfigValue(std::string(trim(std::string_view(v->text()).substr(0, hash)))));
      }
    }
  } catch (const std::exception& e) {
    print(format_warning(t("warning_error_clean_comments", {{"e", e.what()}})));
  }
}

bool ConfigManager::save_config(bool remove_comments) {
  if (load_failed_) {
    print(format_error("Arquivo " + config_file_ + " não foi salvo: ele não pôde ser carregado (" + load_error_ +
                       ") e seu conteúdo seria perdido"));
    return false;
  }
  try {
    // The secret check runs on the content being written, so a password added in a dialogue
    // narrows the file to its owner in the same write.
    write_atomically(config_file_, config_.write(), holds_secret_settings(config_));
    // Comment removal runs after the write and re-reads the file written, not config_.
    if (remove_comments) _remove_comments_from_config();
    std::error_code ec;
    // Success is reported only when the file exists after the write.
    if (fs::exists(config_file_, ec)) {
      if (remove_comments)
        print(format_success(t("config_file_saved_success", {{"file", config_file_}})));
      else
        print(format_success("Arquivo " + config_file_ + " salvo com sucesso"));
      return true;
    }
    print(format_error(t("config_file_not_created", {{"file", config_file_}})));
    return false;
  } catch (const std::exception& e) {
    print(format_error(t("error_saving_config", {{"e", e.what()}})));
    return false;
  }
}

void ConfigManager::_remove_comments_from_config() {
  std::error_code ec;
  if (!fs::exists(config_file_, ec)) return;
  try {
    ini::Document written = ini::Document::parse(read_file(config_file_));
    std::string stripped = written.write_without_comments();
    // The stripped text is written with the secret check of the document read back from disk.
    write_atomically(config_file_, stripped, holds_secret_settings(written));
    // Keep memory and file alike, so that a later save does not bring the
    // comments back.
    config_ = ini::Document::parse(stripped);
    print(format_success(t("comments_removed_from_config")));
  } catch (const std::exception& e) {
    print(format_warning(t("warning_could_not_remove_comments", {{"e", e.what()}})));
  }
}

// Splits the file into lines that keep their own line ends, then rebuilds it so that every section
// header after the first line has exactly one blank line before it and runs of blank lines
// collapse to one. Example: lines "a=1\n", "\n", "\n", "[B]\n": the first blank is kept, the
// second dropped, then at the header the trailing blank is popped and one separator pushed, giving
// "a=1\n\n[B]\n".
void ConfigManager::_ensure_consistent_spacing() {
  try {
    std::string text = read_file(config_file_);
    std::vector<std::string> lines;  // each with its own line end
    for (size_t pos = 0; pos < text.size();) {
      size_t nl = text.find('\n', pos);
      size_t end = nl == std::string::npos ? text.size() : nl + 1;
      lines.push_back(text.substr(pos, end - pos));
      pos = end;
    }
    // The separator is CRLF when the file's first newline is preceded by CR, otherwise LF.
    std::string eol = text.find("\r\n") != std::string::npos && text.find("\r\n") + 1 == text.find('\n') ? "\r\n" : "\n";
    auto blank = [](const std::string& l) { return trim(l).empty(); };
    std::vector<std::string> out;
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string_view tl = trim(lines[i]);
      bool header = tl.size() >= 2 && tl.front() == '[' && tl.back() == ']';
      if (header && i > 0) {
        while (!out.empty() && blank(out.back())) out.pop_back();
        out.push_back(eol);
        out.push_back(lines[i]);
      } else if (blank(lines[i])) {
        if (out.empty() || !blank(out.back())) out.push_back(lines[i]);
      } else {
        out.push_back(lines[i]);
      }
    }
    std::string result;
    for (const auto& l : out) result += l;
    write_atomically(config_file_, result, holds_secret_settings(config_));
  } catch (const std::exception& e) {
    print(format_warning(t("warning_could_not_ensure_spacing", {{"e", e.what()}})));
  }
}

}  // namespace tarvelo
