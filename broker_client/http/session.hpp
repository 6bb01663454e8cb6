#pragma once
// The transport's HTTP session: default headers and an in-memory cookie jar
// shared by every request, certificate and host name always verified, no
// redirects followed, nothing taken from the process environment (proxy
// variables, certificate or credential files), every request bounded in time.
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvelo::broker {

// Header or field lists keep their order.
using NameValues = std::vector<std::pair<std::string, std::string>>;
using Headers = NameValues;
using FormFields = NameValues;
using QueryParams = NameValues;
// Address scheme ("https") to proxy address.
using Proxies = std::map<std::string, std::string>;

// No body, a URL-encoded form, or a ready body text.
using HttpBody = std::variant<std::monostate, FormFields, std::string>;

struct HttpAnswer {
  long status_code = 0;
  std::string text;     // the body
  Headers headers;      // as received, in order
  NameValues cookies;   // the cookies this answer set (name, value)

  std::optional<std::string> cookie(std::string_view name) const;
  // The body read as JSON; fails with an error when it is not JSON.
  nlohmann::json json() const;
};

// An HTTP failure of the transport itself (no connection, TLS, time-out). Its
// text never carries headers, cookies or bodies.
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One cookie of a session's jar.
struct StoredCookie {
  std::string name;
  std::string value;
  std::string domain;  // empty: any host
  bool host_only = false;
  std::string path;    // empty: any path
  std::optional<std::time_t> expires;
  bool secure = false;
};
using CookieJar = std::vector<StoredCookie>;

class HttpSession {
 public:
  HttpSession();
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Default headers: a header of the same name (any case) is replaced.
  void merge_headers(const Headers& headers);
  Headers headers() const;

  // Cookie jar.
  void clear_session_cookies();  // drops every cookie without an expiry time
  void clear_cookies();
  // A cookie without a domain or path restriction, sent with every request.
  void set_cookie(const std::string& name, const std::string& value);
  std::optional<std::string> cookie(std::string_view name) const;
  size_t cookie_count() const;
  // A copy of the whole jar, and its replacement (another session's copy).
  CookieJar cookie_jar() const;
  void set_cookie_jar(CookieJar jar);

  // Trust only the certificate authorities of this PEM file (the profile's
  // test trust anchor); empty: the system's store.
  void set_trust_anchor(const std::string& ca_file);

  // Per-request time bounds (seconds).
  void set_timeouts(double connect_seconds, double total_seconds);

  // Sends one request; the answer comes back whatever its status.
  HttpAnswer request(std::string_view method, const std::string& url, const HttpBody& data = {},
                     const QueryParams& params = {}, const Headers& headers = {},
                     const std::optional<Proxies>& proxies = std::nullopt);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// application/x-www-form-urlencoded text of `fields` (spaces as '+').
std::string url_encode_form(const FormFields& fields);

}  // namespace tarvelo::broker
