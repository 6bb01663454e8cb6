/*
 * Provides the process's crypto and file primitives. Base64, AES-CBC through OpenSSL's EVP
 * interface, random bytes, UTF-8 checking and constant-time comparison sit on one side. Durable
 * file writes, copies, reads and removals sit on the other. Every write goes through TempFile: the
 * data is written to a 0600 temporary file beside the target and synced, then renamed or linked
 * into place, and the folder is synced too. Buffers that may hold secrets are wiped with
 * OPENSSL_cleanse before they are dropped, and failures are thrown as runtime_error with errno's
 * text.
 */
#include "foundation/crypto_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "foundation/crypto_library.hpp"

namespace tarvelo::crypto {

// The function-local static makes the call happen once, even under concurrent callers. Later calls
// return at once.
void keep_library_through_exit() noexcept {
  // Only the first set-up of the library decides whether its exit handler is
  // installed; its memory goes with the process.
  static const bool set_up = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)set_up;
}

namespace {
// This namespace-scope initializer calls the set-up during static initialization, before main.
[[maybe_unused]] const bool kept_from_start = (keep_library_through_exit(), true);
}  // namespace

// A null pointer or a zero size is skipped, so an empty buffer is never passed to OPENSSL_cleanse.
void cleanse(void* data, std::size_t size) noexcept {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

// The characters are wiped before clear(), which leaves the capacity allocated but zeroed.
void cleanse(std::string& text) noexcept {
  cleanse(text.data(), text.size());
  text.clear();
}

namespace {

// Under another key the padding check is what fails.
constexpr const char* kWrongPadding = "preenchimento inválido (chave diferente da usada ao cifrar, ou dados danificados)";

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for any byte outside the alphabet, and base64_decode then skips that byte; this is
// how line breaks and spaces are ignored.
int decode_char(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The context may be null if allocation fails. Each user checks for that before use, and the
// destructor frees it on every path.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Only 16-, 24- and 32-byte keys are accepted. The message gives the size in bits, so a 20-byte
// key reports 160.
const EVP_CIPHER* cipher_for(std::size_t key_size) {
  switch (key_size) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: break;
  }
  throw std::runtime_error("Invalid key size (" + std::to_string(key_size * 8) + ") for AES");
}

void check_iv(const SecureBytes& iv) {
  if (iv.size() != 16) throw std::runtime_error("Incorrect IV length (it must be 16 bytes long)");
}

}  // namespace

// For example, "M" (0x4D) gives the 6-bit groups 19 and 16, that is "TQ", followed by "==". Two
// leftover bytes give three characters and one "=".
std::string base64_encode(const unsigned char* data, std::size_t size) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    unsigned v = (unsigned(data[i]) << 16) | (unsigned(data[i + 1]) << 8) | data[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (size - i == 1) {
    unsigned v = unsigned(data[i]) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (size - i == 2) {
    unsigned v = (unsigned(data[i]) << 16) | (unsigned(data[i + 1]) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

// Decoding keeps up to 6 bits in `left` and emits a byte at each quad position after the first.
// For "TQ==", T (19) and Q (16) give (19 << 2) | (16 >> 4) = 77, which is "M"; the second "=" then
// completes the quad and ends decoding.
SecureBytes base64_decode(std::string_view text) {
  SecureBytes out;
  out.reserve(text.size() / 4 * 3 + 3);
  int quad_pos = 0;
  int pads = 0;
  unsigned left = 0;
  for (unsigned char ch : text) {
    if (ch == '=') {
      // A pad after at least two data characters of a quad ends the input once
      // the quad is complete; pads elsewhere are ignored.
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
      continue;
    }
    int v = decode_char(ch);
    if (v < 0) continue;
    // A data character resets the pad count, so pads only end the input when they are consecutive.
    pads = 0;
    switch (quad_pos) {
      case 0:
        left = unsigned(v);
        quad_pos = 1;
        break;
      case 1:
        out.push_back(static_cast<unsigned char>((left << 2) | (unsigned(v) >> 4)));
        left = unsigned(v) & 0x0f;
        quad_pos = 2;
        break;
      case 2:
        out.push_back(static_cast<unsigned char>((left << 4) | (unsigned(v) >> 2)));
        left = unsigned(v) & 0x03;
        quad_pos = 3;
        break;
      default:
        out.push_back(static_cast<unsigned char>((left << 6) | unsigned(v)));
        left = 0;
        quad_pos = 0;
        break;
    }
  }
  // A single character holds 6 bits, which is too few for a byte.
  if (quad_pos == 1) {
    throw std::runtime_error(
        "texto Base64 inválido: o número de caracteres não pode ser 1 a mais que um múltiplo de 4");
  }
  // Data left at position 2 or 3 without enough pads is rejected, so "TQ" throws here.
  if (quad_pos != 0) throw std::runtime_error("texto Base64 com preenchimento incorreto");
  return out;
}

// RAND_bytes takes an int, so sizes above INT_MAX are refused before the cast.
SecureBytes random_bytes(std::size_t size) {
  SecureBytes out(size);
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      RAND_bytes(out.data(), static_cast<int>(size)) != 1) {
    throw std::runtime_error("Fonte aleatória segura indisponível");
  }
  return out;
}

SecureBytes aes_cbc_encrypt(const SecureBytes& key, const SecureBytes& iv, std::string_view plaintext) {
  const EVP_CIPHER* cipher = cipher_for(key.size());
  check_iv(iv);
  // Keeping a 32-byte margin under INT_MAX lets the int casts and n1 + n2 hold the padded length.
  if (plaintext.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) - 32) {
    throw std::runtime_error("Data too long");
  }
  CipherCtx c;
  if (c.ctx == nullptr) throw std::runtime_error("Cipher context unavailable");
  // PKCS padding adds 1 to 16 bytes, so 5 bytes encrypt to 16 and 16 bytes encrypt to 32; one
  // extra block of room is enough.
  SecureBytes out(plaintext.size() + 16);
  int n1 = 0, n2 = 0;
  if (EVP_EncryptInit_ex(c.ctx, cipher, nullptr, key.data(), iv.data()) != 1 ||
      EVP_EncryptUpdate(c.ctx, out.data(), &n1, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, out.data() + n1, &n2) != 1) {
    throw std::runtime_error("Encryption failed");
  }
  // The buffer is shrunk to the length EVP reports it actually wrote.
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

SecureBytes aes_cbc_decrypt(const SecureBytes& key, const SecureBytes& iv, const SecureBytes& ciphertext) {
  const EVP_CIPHER* cipher = cipher_for(key.size());
  check_iv(iv);
  if (ciphertext.size() % 16 != 0) {
    throw std::runtime_error("Data must be padded to 16 byte boundary in CBC mode");
  }
  // An empty ciphertext passes the multiple-of-16 test, but it cannot hold the padding block, so
  // it gets the padding message.
  if (ciphertext.empty()) throw std::runtime_error(kWrongPadding);
  if (ciphertext.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) - 32) {
    throw std::runtime_error("Data too long");
  }
  CipherCtx c;
  if (c.ctx == nullptr) throw std::runtime_error("Cipher context unavailable");
  SecureBytes out(ciphertext.size() + 16);
  int n1 = 0, n2 = 0;
  if (EVP_DecryptInit_ex(c.ctx, cipher, nullptr, key.data(), iv.data()) != 1 ||
      EVP_DecryptUpdate(c.ctx, out.data(), &n1, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1) {
    throw std::runtime_error("Decryption failed");
  }
  // EVP checks every padding byte; a wrong key shows up here.
  if (EVP_DecryptFinal_ex(c.ctx, out.data() + n1, &n2) != 1) throw std::runtime_error(kWrongPadding);
  // Shrinking to n1 + n2 drops the padding bytes that DecryptFinal stripped.
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

// Counts code points, not bytes, so "é" (two bytes) counts as 1. Returns nullopt at the first
// invalid sequence.
std::optional<std::size_t> utf8_length(std::string_view text) {
  std::size_t count = 0;
  std::size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  while (i < n) {
    unsigned char c = s[i];
    std::size_t len;
    unsigned cp;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return std::nullopt;
    }
    // A sequence cut off by the end of the text is invalid.
    if (i + len > n) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return std::nullopt;
    }
    i += len;
    ++count;
  }
  return count;
}

// Only the length check can return early. Equal-length inputs are compared in time that does not
// depend on where they differ.
bool equal_secret(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tarvelo::crypto

namespace tarvelo::fsutil {
namespace {

namespace fs = std::filesystem;

// Only the file name, not the full path, is put into the message.
[[noreturn]] void fail_errno(const std::string& what, const fs::path& path, int err) {
  throw std::runtime_error(what + " " + path.filename().string() + ": " + std::strerror(err));
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Syncing the folder makes a rename, link or unlink written to that folder durable. A path with no
// parent uses the working directory.
void sync_folder(const fs::path& file) {
  fs::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0) fail_errno("Falha ao abrir a pasta de", file, errno);
  if (::fsync(d.fd) != 0) fail_errno("Falha ao sincronizar a pasta de", file, errno);
}

// Makes a fully written and flushed temporary file beside `target`; the
// caller renames or links it. Removed again when the caller fails.
class TempFile {
 public:
  // The template is kept in a NUL-terminated vector<char> because mkostemp rewrites the X
  // characters in place.
  TempFile(const fs::path& target, std::string_view data, const std::optional<FileTimes>& times) {
    std::string tmpl = target.string() + ".tmp-XXXXXX";
    name_.assign(tmpl.begin(), tmpl.end());
    name_.push_back('\0');
    // mkostemp creates the file with mode 0600 and O_EXCL.
    Fd f{::mkostemp(name_.data(), O_CLOEXEC)};
    if (f.fd < 0) fail_errno("Falha ao criar arquivo temporário para", target, errno);
    // Set right after creation, so any later throw in this constructor makes the destructor unlink
    // the temporary file.
    created_ = true;
    // Sets 0600 explicitly, whatever mkostemp and the umask produced.
    if (::fchmod(f.fd, S_IRUSR | S_IWUSR) != 0) fail_errno("Falha ao ajustar permissões de", target, errno);
    std::size_t off = 0;
    // Short writes continue from `off`, and EINTR retries the write.
    while (off < data.size()) {
      ssize_t w = ::write(f.fd, data.data() + off, data.size() - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        fail_errno("Falha ao escrever", target, errno);
      }
      off += static_cast<std::size_t>(w);
    }
    // Used by copy_file_atomic so that a copy keeps the source's access and modification times.
    if (times) {
      struct timespec ts[2];
      ts[0].tv_sec = static_cast<time_t>(times->atime_sec);
      ts[0].tv_nsec = static_cast<long>(times->atime_nsec);
      ts[1].tv_sec = static_cast<time_t>(times->mtime_sec);
      ts[1].tv_nsec = static_cast<long>(times->mtime_nsec);
      if (::futimens(f.fd, ts) != 0) fail_errno("Falha ao ajustar datas de", target, errno);
    }
    // The data reaches disk before the name is switched, so a crash cannot leave the target name
    // pointing at a partly written file.
    if (::fsync(f.fd) != 0) fail_errno("Falha ao sincronizar", target, errno);
    // fd is cleared before close, so Fd's destructor does not close it a second time if close
    // fails.
    int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0) fail_errno("Falha ao fechar", target, errno);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (created_) ::unlink(name_.data());
  }
  const char* path() const { return name_.data(); }
  void release() { created_ = false; }

 private:
  std::vector<char> name_;
  bool created_ = false;
};

}  // namespace

// rename replaces the target atomically. release() keeps the destructor from unlinking the
// temporary name once it has been renamed.
void write_file_atomic(const fs::path& target, std::string_view data, const std::optional<FileTimes>& times) {
  TempFile tmp(target, data, times);
  if (::rename(tmp.path(), target.c_str()) != 0) fail_errno("Falha ao substituir", target, errno);
  tmp.release();
  sync_folder(target);
}

// release is not called here, so the temporary name is always unlinked and only the target link
// remains on success. A false return means the target already existed and was left unchanged.
bool create_file_atomic(const fs::path& target, std::string_view data) {
  TempFile tmp(target, data, std::nullopt);
  // link() never replaces an existing name, so a file made meanwhile wins.
  if (::link(tmp.path(), target.c_str()) != 0) {
    if (errno == EEXIST) return false;
    fail_errno("Falha ao criar", target, errno);
  }
  sync_folder(target);
  return true;
}

// The data is read into memory and wiped on both the success and the failure path.
void copy_file_atomic(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) fail_errno("Falha ao ler", from, errno);
  std::string data = read_file(from);
  FileTimes times{st.st_atim.tv_sec, st.st_atim.tv_nsec, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  try {
    write_file_atomic(to, data, times);
  } catch (...) {
    crypto::cleanse(data);
    throw;
  }
  crypto::cleanse(data);
}

// Memory is reserved only for files of 1 byte up to 16 MiB minus one (1 << 24 bytes); the extra
// byte gives room beyond the stat size.
std::string read_file(const fs::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) fail_errno("Falha ao abrir", path, errno);
  std::string out;
  struct stat st {};
  // One allocation for the usual case, so no stale copies of key text are freed unwiped.
  if (::fstat(f.fd, &st) == 0 && st.st_size > 0 && st.st_size < (1 << 24)) {
    out.reserve(static_cast<std::size_t>(st.st_size) + 1);
  }
  std::array<char, 4096> buf{};
  for (;;) {
    ssize_t r = ::read(f.fd, buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      // On a read error both the chunk buffer and the partial result are wiped before throwing.
      crypto::cleanse(buf.data(), buf.size());
      crypto::cleanse(out);
      fail_errno("Falha ao ler", path, errno);
    }
    if (r == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(r));
  }
  crypto::cleanse(buf.data(), buf.size());
  return out;
}

// Returns false only when the file does not exist; any other unlink error throws. A removal is
// followed by a folder sync.
bool remove_file_durable(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return false;
    fail_errno("Falha ao remover", path, errno);
  }
  sync_folder(path);
  return true;
}

}  // namespace tarvelo::fsutil
