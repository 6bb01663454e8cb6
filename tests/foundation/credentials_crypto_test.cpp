// Base64, AES-CBC, UTF-8 and atomic file helpers under the credentials store.
#include "credentials_test_fixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace tarvelo::testing_credentials {
namespace {

// Reads two hex digits per byte, so "0a0b" gives {0x0a, 0x0b}; a lone trailing digit is dropped,
// and std::stoi throws on a non-hex pair.
crypto::SecureBytes from_hex(std::string_view hex) {
  crypto::SecureBytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Copies the bytes into a std::string, zero bytes included, so decoded or decrypted output can be
// compared with ordinary string literals.
std::string as_text(const crypto::SecureBytes& b) { return std::string(b.begin(), b.end()); }

// Each pair is checked both ways: encoding must give the exact text with its '=' padding, and
// decoding that text must give back the input.
TEST(CredentialsCrypto, Base64MatchesTheStandardAlphabetAndPadding) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(crypto::base64_encode(reinterpret_cast<const unsigned char*>(plain.data()), plain.size()), encoded);
    EXPECT_EQ(as_text(crypto::base64_decode(encoded)), plain);
  }
}

TEST(CredentialsCrypto, Base64ReadingSkipsForeignCharactersAndChecksPadding) {
  EXPECT_EQ(as_text(crypto::base64_decode(" Zm9v\r\nYmFy\n")), "foobar");
  // Decoding stops after a quad that ends in padding, so any text after it is dropped rather than
  // rejected.
  EXPECT_EQ(as_text(crypto::base64_decode("Zg==trailing")), "f");
  EXPECT_EQ(as_text(crypto::base64_decode("Zm=9v")), "foo");  // a pad inside a quad is ignored
  // Each of these leaves an unfinished quad or data after a final pad, and each must throw rather
  // than return partial bytes.
  for (const char* bad : {"Zg", "Zg=", "Zm9vY", "Zm9vYmFy=Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(crypto::base64_decode(bad), std::runtime_error);
  }
  // Pins the exact Portuguese message that callers show for bad padding.
  try {
    crypto::base64_decode("Zg=");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "texto Base64 com preenchimento incorreto");
  }
}

TEST(CredentialsCrypto, AesCbcMatchesKnownAnswersAndPadsPkcs7) {
  // SP 800-38A F.2.1 and F.2.5, first block; PKCS#7 adds a whole block of 0x10.
  const auto iv = from_hex("000102030405060708090a0b0c0d0e0f");
  const std::string plain = as_text(from_hex("6bc1bee22e409f96e93d7e117393172a"));
  struct Case {
    const char* key;
    const char* block;
  };
  // One 128-bit and one 256-bit key, each paired with the expected first ciphertext block.
  for (const Case& c : {Case{"2b7e151628aed2a6abf7158809cf4f3c", "7649abac8119b246cee98e9b12e9197d"},
                        Case{"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
                             "f58c4c04d6e5f1ba779eabfb5f7bfbd6"}}) {
    auto key = from_hex(c.key);
    auto ct = crypto::aes_cbc_encrypt(key, iv, plain);
    // A 16-byte plaintext gives 32 bytes because the padding always adds at least one byte, and
    // here a whole block.
    ASSERT_EQ(ct.size(), 32u);
    // Only the first block is compared, since the reference block covers the data and not the
    // padding block.
    EXPECT_EQ(crypto::SecureBytes(ct.begin(), ct.begin() + 16), from_hex(c.block));
    EXPECT_EQ(as_text(crypto::aes_cbc_decrypt(key, iv, ct)), plain);
  }
}

TEST(CredentialsCrypto, AesCbcFailuresHoldNoData) {
  auto key = crypto::random_bytes(32);
  auto iv = crypto::random_bytes(16);
  auto ct = crypto::aes_cbc_encrypt(key, iv, "segredo");
  auto other = crypto::random_bytes(32);
  // The last block decrypted under the wrong vector gives a bad pad.
  ct.back() ^= 0x01;
  try {
    auto plain = crypto::aes_cbc_decrypt(key, iv, ct);
    // A 1-in-256 chance that a valid pad came out: then the text is different.
    EXPECT_NE(as_text(plain), "segredo");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "preenchimento inválido (chave diferente da usada ao cifrar, ou dados danificados)");
  }
  // An 8-byte IV must be refused, because AES-CBC needs a 16-byte IV.
  EXPECT_THROW(crypto::aes_cbc_decrypt(key, crypto::random_bytes(8), ct), std::runtime_error);
  // Ciphertext that is not a whole number of 16-byte blocks is refused, and so is empty
  // ciphertext.
  EXPECT_THROW(crypto::aes_cbc_decrypt(key, iv, crypto::SecureBytes(15)), std::runtime_error);
  EXPECT_THROW(crypto::aes_cbc_decrypt(key, iv, crypto::SecureBytes()), std::runtime_error);
  // A 20-byte key is not an AES key size (16, 24 or 32 bytes), so encryption throws.
  EXPECT_THROW(crypto::aes_cbc_encrypt(crypto::random_bytes(20), iv, "x"), std::runtime_error);
}

TEST(CredentialsCrypto, Utf8LengthCountsCharactersAndRefusesMalformedText) {
  EXPECT_EQ(crypto::utf8_length(""), 0u);
  // "ação" is 6 bytes but 4 characters, since 'ç' and 'ã' each take two bytes.
  EXPECT_EQ(crypto::utf8_length("ação"), 4u);
  EXPECT_EQ(crypto::utf8_length("€😀"), 2u);
  // These are truncated, overlong, surrogate, out-of-range and stray-continuation sequences; each
  // must give an empty result instead of a partial count.
  for (const char* bad : {"\xc3", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80", "a\xe2\x82"}) {
    EXPECT_FALSE(crypto::utf8_length(bad)) << bad;
  }
  // equal_secret must return false both when the contents differ and when the lengths differ.
  EXPECT_TRUE(crypto::equal_secret("abc", "abc"));
  EXPECT_FALSE(crypto::equal_secret("abc", "abd"));
  EXPECT_FALSE(crypto::equal_secret("abc", "abcd"));
}

class AtomicFiles : public CredentialsTest {};

TEST_F(AtomicFiles, WritesAreOwnerOnlyWhateverTheUmaskAndLeaveNoTemporaryFile) {
  // With umask 0 a default-mode file would be open to everyone, so the 0600 result shows the mode
  // is set explicitly.
  mode_t old = ::umask(0);
  fsutil::write_file_atomic(dir / "a", "one");
  ::umask(old);
  EXPECT_EQ(mode_of(dir / "a"), 0600u);
  ::chmod((dir / "a").c_str(), 0644);
  fsutil::write_file_atomic(dir / "a", "two");
  EXPECT_EQ(read_text(dir / "a"), "two");
  EXPECT_EQ(mode_of(dir / "a"), 0600u);

  EXPECT_TRUE(fsutil::create_file_atomic(dir / "b", "first"));
  // create_file_atomic refuses an existing target, returns false and leaves the first content in
  // place.
  EXPECT_FALSE(fsutil::create_file_atomic(dir / "b", "second"));
  EXPECT_EQ(read_text(dir / "b"), "first");
  EXPECT_EQ(mode_of(dir / "b"), 0600u);

  // A missing parent directory makes the write throw.
  EXPECT_THROW(fsutil::write_file_atomic(dir / "missing-folder" / "c", "x"), std::runtime_error);
  // Only "a" and "b" remain, so no temporary file is left behind, not even after the failed write.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

TEST_F(AtomicFiles, CopyKeepsContentAndTimesAndMakesOwnerOnlyCopies) {
  write_text(dir / "src", "payload");
  ::chmod((dir / "src").c_str(), 0644);
  // ts[0] sets the access time and ts[1] the modification time; the odd nanosecond value shows
  // that sub-second precision survives the copy.
  struct timespec ts[2] = {{1600000000, 0}, {1600000001, 500}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "src").c_str(), ts, 0), 0);
  fsutil::copy_file_atomic(dir / "src", dir / "dst");
  EXPECT_EQ(read_text(dir / "dst"), "payload");
  EXPECT_EQ(mode_of(dir / "dst"), 0600u);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000001);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500);
  // remove_file_durable returns true when it deletes the file and false when the file is already
  // gone.
  EXPECT_TRUE(fsutil::remove_file_durable(dir / "dst"));
  EXPECT_FALSE(fsutil::remove_file_durable(dir / "dst"));
  try {
    fsutil::read_file(dir / "dst");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    // The message names only the file name, followed by the system error text.
    EXPECT_EQ(std::string(e.what()), "Falha ao abrir dst: No such file or directory");
  }
}

}  // namespace
}  // namespace tarvelo::testing_credentials
