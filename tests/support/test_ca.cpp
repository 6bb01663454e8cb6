/*
 * Makes a self-signed P-256 CA at construction and keeps its certificate and key only as PEM text.
 * issue() parses both back, makes a fresh key and a leaf certificate with subject alternative
 * names, and signs the leaf with the CA key. TempDir makes a unique folder with mkdtemp, writes
 * files into it, and removes it recursively when destroyed. Any OpenSSL step that fails throws
 * runtime_error with a message starting "test CA: ".
 */
#include "support/test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace tarvelo::testing {
namespace {

// One functor overloaded per type, so each unique_ptr alias frees its object with the matching
// OpenSSL free function.
struct Deleters {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleters>;
using Cert = std::unique_ptr<X509, Deleters>;
using Bio = std::unique_ptr<BIO, Deleters>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

PKey new_key() {
  PKey key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// The memory BIO's data is not null-terminated, so the returned length bounds the copy; the string
// is built before the BIO is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string cert_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "write certificate");
  return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // A null cipher writes the private key unencrypted, so it can be read back later without a
  // password.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  return bio_text(bio.get());
}

PKey read_key(const std::string& pem) {
  // The memory BIO reads the PEM string in place, so the string must stay alive while the BIO
  // does, which holds inside this function.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  check(key != nullptr, "read key");
  return key;
}

Cert read_cert(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  check(cert != nullptr, "read certificate");
  return cert;
}

// The context names the issuer and the subject so that values such as "hash" and "keyid:always"
// can be worked out from their keys; X509_add_ext stores a copy, which is why the extension is
// freed here.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert new_cert(const std::string& cn, EVP_PKEY* key) {
  Cert cert(X509_new());
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 16-byte random serial positive as a DER integer.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from one hour back, to absorb clock skew, until seven days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

}  // namespace

TestCA::TestCA(const std::string& common_name) {
  PKey key = new_key();
  Cert cert = new_cert(common_name, key.get());
  // Self-signed: the issuer name is the subject's own name.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  add_ext(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // The subject key identifier lets each leaf's "keyid:always" authority key identifier be filled
  // from the CA certificate.
  add_ext(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign CA");
  ca_.certificate_pem = cert_pem(cert.get());
  ca_.private_key_pem = key_pem(key.get());
}

// The CA key and certificate are parsed again from PEM on each call, since only the PEM text is
// stored.
KeyAndCertificate TestCA::issue(const std::vector<std::string>& dns_names, bool loopback_ip) const {
  PKey ca_key = read_key(ca_.private_key_pem);
  Cert ca_cert = read_cert(ca_.certificate_pem);
  PKey key = new_key();
  // The common name is the first DNS name, or "localhost" when none are given.
  Cert cert = new_cert(dns_names.empty() ? "localhost" : dns_names.front(), key.get());
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get()));
  std::string san;
  for (const auto& n : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + n;
  if (loopback_ip) san += (san.empty() ? "" : ",") + std::string("IP:127.0.0.1");
  add_ext(cert.get(), ca_cert.get(), NID_subject_alt_name, san);
  add_ext(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert.get(), ca_cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_ext(cert.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth");
  add_ext(cert.get(), ca_cert.get(), NID_authority_key_identifier, "keyid:always");
  check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "sign server certificate");
  return {cert_pem(cert.get()), key_pem(key.get())};
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarvelo-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, which is why it gets the string's writable buffer.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  std::string p = path_ + "/" + name;
  // An existing file of that name is truncated; a failed open or write shows up in the stream
  // state and is thrown.
  std::ofstream out(p, std::ios::binary);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + p);
  return p;
}

}  // namespace tarvelo::testing
