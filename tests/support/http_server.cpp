// Asio completes handlers inside std::atomic_thread_fence, which GCC flags
// under ThreadSanitizer; the real synchronisation is Asio's own locking.
#if defined(__GNUC__) && !defined(__clang__) && defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include "support/http_server.hpp"

#include <cctype>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>  // before Asio: its awaitable header needs std::exchange

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tarvelo::test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// --- Forms --------------------------------------------------------------------

std::string form_decode(const std::string& text) {
  // Builds the result one character at a time: '+' becomes a blank and '%' with two hex digits
  // becomes that byte, e.g. "a%20b+c" gives "a b c". A '%' without two hex digits after it is
  // copied literally.
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      // Parses the two digits in base 16, then skips them with i += 2.
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Splits on '&' before decoding, so an encoded "%26" stays inside its field. The loop runs while
// start <= size so the last segment is handled. Empty segments such as in "a=1&&b=2" are skipped,
// a name without '=' maps to an empty string, and an empty body gives an empty map.
std::map<std::string, std::string> HttpRequest::form() const {
  std::map<std::string, std::string> fields;
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    std::string pair = body.substr(start, end - start);
    if (!pair.empty()) {
      // Only the first '=' splits, so "a=b=c" yields value "b=c".
      size_t eq = pair.find('=');
      if (eq == std::string::npos)
        fields[form_decode(pair)] = "";
      else
        fields[form_decode(pair.substr(0, eq))] = form_decode(pair.substr(eq + 1));
    }
    start = end + 1;
  }
  return fields;
}

unsigned short unused_port() {
  asio::io_context ioc;
  // Port 0 lets the system pick a free port; the acceptor closes when the function returns, so the
  // port is released again.
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// --- Certificates -------------------------------------------------------------

namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The context names issuer and subject because the "hash" and "keyid" values are computed from
// their keys. The extension is appended at the end (-1), and the local object is freed afterwards.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// With a null issuer the certificate is self-signed: its own subject becomes the issuer name. It
// is valid from an hour ago to seven days ahead, and is always signed with issuer_key using
// SHA-256.
CertPtr make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial,
                  bool is_ca) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // Version value 2 encodes an X.509 v3 certificate, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (is_ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // "keyid" reads the signer's subject key identifier, which the CA certificate received above.
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1");
  }
  // X509_sign returns the signature size, so 0 or less is failure.
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string pem_of_cert(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM certificate");
  return bio_text(bio.get());
}

std::string pem_of_key(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM key");
  return bio_text(bio.get());
}

}  // namespace

// Makes two P-256 keys: a self-signed CA with serial 1 and a server certificate with serial 2
// signed by the CA key. Only the CA certificate, server certificate and server key are returned;
// the CA key is freed when it leaves scope.
TestCertificates TestCertificates::generate() {
  KeyPtr ca_key(EVP_EC_gen("P-256"));
  KeyPtr server_key(EVP_EC_gen("P-256"));
  check(ca_key && server_key, "EVP_EC_gen");
  CertPtr ca = make_cert(ca_key.get(), "Tarvelo Test CA", nullptr, ca_key.get(), 1, true);
  CertPtr server = make_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2, false);
  return TestCertificates{pem_of_cert(ca.get()), pem_of_cert(server.get()), pem_of_key(server_key.get())};
}

// --- Server -------------------------------------------------------------------

struct HttpServer::Impl {
  Mode mode = Mode::Tls;
  unsigned short port = 0;
  std::optional<ssl::context> tls;  // outlives the sessions the io_context still holds
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::string ca_pem;
  std::thread thread;
  mutable std::mutex mutex;
  Handler handler;
  std::vector<HttpRequest> requests;

  // Records the request and copies the handler under the lock, then calls the handler unlocked, so
  // a handler may call set_handler or requests() without deadlocking on the non-recursive mutex.
  // Runs on the io_context thread.
  HttpResponse answer(const HttpRequest& request) {
    Handler h;
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      h = handler;
    }
    if (!h) return HttpResponse{200, "application/json", R"({"ok": true})", 0.0};
    return h(request);
  }

  void accept();
};

namespace {

// Each connection lives in a shared_ptr held only by pending completion handlers that capture
// self. When a callback chains no further operation (error, or no keep-alive), the last reference
// goes and the connection is closed.
template <typename Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <typename... Args>
  Session(HttpServer::Impl& server, Args&&... args)
      : server_(server), stream_(std::forward<Args>(args)...), timer_(server.ioc) {}

  // Plain streams read at once; TLS streams handshake first, and a failed handshake ends the
  // session.
  void start() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      read();
    } else {
      auto self = this->shared_from_this();
      stream_.async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
        if (!ec) self->read();
      });
    }
  }

 private:
  void read() {
    // The message is reset for each read, while buffer_ is kept because it may already hold bytes
    // of the next request.
    request_ = {};
    auto self = this->shared_from_this();
    http::async_read(stream_, buffer_, request_, [self](beast::error_code ec, std::size_t) {
      if (!ec) self->respond();
    });
  }

  void respond() {
    HttpRequest request;
    request.method = std::string(request_.method_string());
    request.target = std::string(request_.target());
    for (const auto& field : request_) {
      std::string name(field.name_string());
      // Lower-cases header names; a repeated header keeps only its last value.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      request.headers[name] = std::string(field.value());
    }
    request.body = request_.body();
    HttpResponse reply = server_.answer(request);
    response_ = {};
    response_.version(request_.version());
    response_.result(static_cast<unsigned>(reply.status));
    response_.set(http::field::content_type, reply.content_type);
    response_.keep_alive(request_.keep_alive());
    response_.body() = reply.body;
    // Sets Content-Length from the body.
    response_.prepare_payload();
    auto self = this->shared_from_this();
    if (reply.delay_seconds > 0) {
      // The double seconds are converted to the timer's duration, e.g. 0.25 becomes 250 ms.
      timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(reply.delay_seconds)));
      timer_.async_wait([self](beast::error_code ec) {
        if (!ec) self->write();
      });
    } else {
      write();
    }
  }

  void write() {
    auto self = this->shared_from_this();
    http::async_write(stream_, response_, [self](beast::error_code ec, std::size_t) {
      if (ec) return;
      // Keep-alive loops back to read the next request; otherwise returning drops the last
      // reference.
      if (self->response_.keep_alive()) self->read();
    });
  }

  HttpServer::Impl& server_;
  Stream stream_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
};

}  // namespace

void HttpServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    // An error, e.g. after stop(), ends the accept loop.
    if (ec) return;
    if (tls)
      std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(*this, std::move(socket), *tls)->start();
    else
      std::make_shared<Session<beast::tcp_stream>>(*this, std::move(socket))->start();
    // Re-arms the accept so every incoming connection is served.
    accept();
  });
}

HttpServer::HttpServer(Mode mode) : impl_(std::make_unique<Impl>()) {
  impl_->mode = mode;
  if (mode == Mode::Tls) {
    TestCertificates certs = TestCertificates::generate();
    impl_->ca_pem = certs.ca_pem;
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
    impl_->tls->use_certificate_chain(asio::buffer(certs.cert_pem));
    impl_->tls->use_private_key(asio::buffer(certs.key_pem), ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Queued before the thread starts so run() has pending work and does not return at once.
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

HttpServer::~HttpServer() {
  // Stopping makes run() return; sessions still held by the io_context are destroyed along with
  // Impl.
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

unsigned short HttpServer::port() const { return impl_->port; }

std::string HttpServer::base_url() const {
  return std::string(impl_->mode == Mode::Tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

const std::string& HttpServer::ca_pem() const { return impl_->ca_pem; }

void HttpServer::set_handler(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

void HttpServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

}  // namespace tarvelo::test_support
