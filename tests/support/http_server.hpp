#pragma once
// A small scriptable HTTP server on 127.0.0.1 with an ephemeral port, plain or
// TLS (a certificate authority made at run time; clients trust it by its PEM).
// It stands in for the Telegram Bot API and other HTTPS peers in tests.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarvelo::test_support {

struct HttpRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  // The body read as application/x-www-form-urlencoded (last value of a name wins).
  std::map<std::string, std::string> form() const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  double delay_seconds = 0.0;  // wait before answering
};

// A throw-away certificate authority and a server certificate for 127.0.0.1.
struct TestCertificates {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
  static TestCertificates generate();
};

// Percent-decoding with '+' as a blank.
std::string form_decode(const std::string& text);

// A port on 127.0.0.1 that nothing listens on (bound and released again).
unsigned short unused_port();

class HttpServer {
 public:
  enum class Mode { Plain, Tls };
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // Answers 200 with {"ok": true} until a handler is set.
  explicit HttpServer(Mode mode = Mode::Tls);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  unsigned short port() const;
  // "https://127.0.0.1:PORT" or "http://127.0.0.1:PORT".
  std::string base_url() const;
  // The trust anchor of a TLS server (empty for plain).
  const std::string& ca_pem() const;

  void set_handler(Handler handler);
  // Every request received so far, in order.
  std::vector<HttpRequest> requests() const;
  void clear_requests();

  struct Impl;  // opaque; public only so that the connection code can name it

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvelo::test_support
