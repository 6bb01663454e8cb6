#pragma once
// Small crypto and file helpers for secrets kept on disk: Base64, AES-CBC with
// PKCS#7 through OpenSSL EVP, buffers that are wiped when freed, and files
// written atomically with owner-only permissions.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelo::crypto {

void cleanse(void* data, std::size_t size) noexcept;
void cleanse(std::string& text) noexcept;

// Allocator that wipes memory before giving it back, so key and password
// bytes do not linger in freed heap blocks.
template <typename T>
struct CleansingAllocator {
  using value_type = T;
  CleansingAllocator() noexcept = default;
  template <typename U>
  CleansingAllocator(const CleansingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    cleanse(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <typename U>
  bool operator==(const CleansingAllocator<U>&) const noexcept { return true; }
};

using SecureBytes = std::vector<unsigned char, CleansingAllocator<unsigned char>>;

// A std::string wiped when it goes out of scope (its own buffer; copies are the
// caller's business).
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string s) : s_(std::move(s)) {}
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString() { cleanse(s_); }
  std::string& str() { return s_; }
  const std::string& str() const { return s_; }

 private:
  std::string s_;
};

// Standard alphabet with "=" padding, no line breaks.
std::string base64_encode(const unsigned char* data, std::size_t size);
inline std::string base64_encode(const SecureBytes& b) { return base64_encode(b.data(), b.size()); }
// Lenient reading: characters outside the alphabet (line ends, blanks) are
// skipped; input stops at a complete padding; a wrong padding throws
// std::runtime_error.
SecureBytes base64_decode(std::string_view text);

// Bytes from the operating system's secure random source; throws on failure.
SecureBytes random_bytes(std::size_t size);

// AES in CBC mode with PKCS#7 padding; the cipher (128/192/256) follows the key
// length (16, 24 or 32 bytes); the vector must be 16 bytes. Throws
// std::runtime_error with a text that never holds key or data bytes.
SecureBytes aes_cbc_encrypt(const SecureBytes& key, const SecureBytes& iv, std::string_view plaintext);
SecureBytes aes_cbc_decrypt(const SecureBytes& key, const SecureBytes& iv, const SecureBytes& ciphertext);

// Number of characters of a UTF-8 text, or nothing when it is not valid UTF-8.
std::optional<std::size_t> utf8_length(std::string_view text);

// Constant-time comparison of two texts of possibly different lengths.
bool equal_secret(std::string_view a, std::string_view b) noexcept;

}  // namespace tarvelo::crypto

namespace tarvelo::fsutil {

struct FileTimes {
  long long atime_sec = 0, atime_nsec = 0, mtime_sec = 0, mtime_nsec = 0;
};

// Writes `data` to a new file beside `target` (mode 0600 from its creation),
// flushes it to disk, renames it over `target` and flushes the folder. The
// target holds either its old or its new content at every moment.
void write_file_atomic(const std::filesystem::path& target, std::string_view data,
                       const std::optional<FileTimes>& times = std::nullopt);

// As write_file_atomic, but only when `target` does not exist yet; false when it does.
bool create_file_atomic(const std::filesystem::path& target, std::string_view data);

// Copies contents and access/modification times; the copy gets mode 0600.
void copy_file_atomic(const std::filesystem::path& from, const std::filesystem::path& to);

// Whole file as bytes; throws std::runtime_error naming the file (never its content).
std::string read_file(const std::filesystem::path& path);

// Removes a file and flushes the folder so that the removal survives a crash.
// False when there was no such file.
bool remove_file_durable(const std::filesystem::path& path);

}  // namespace tarvelo::fsutil
