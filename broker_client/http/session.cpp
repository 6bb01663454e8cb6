/*
 * Sends HTTPS requests through one reused libcurl easy handle and keeps an in-memory cookie jar
 * between them. HttpSession::request holds the session mutex for the whole exchange: it splits the
 * URL, merges default and per-request headers, adds a Cookie header built from the jar, configures
 * and runs the handle, then feeds each Set-Cookie line of the final header block back into the
 * jar. The free helpers parse URLs, match cookie domains and paths, and collect body and header
 * bytes from curl callbacks. Every public accessor takes the same mutex, so jar and header changes
 * never interleave with a request in flight.
 */
#include "broker_client/http/session.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include "foundation/crypto_library.hpp"

namespace tarvelo::broker {
namespace {

// ASCII case-insensitive equality; the unsigned char cast keeps std::tolower defined for bytes
// above 127, and strings of different length are unequal without comparing characters.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips spaces, tabs, CR and LF from both ends, e.g. "  Path=/a\r\n" becomes "Path=/a"; header
// lines from curl arrive with their CRLF still attached.
std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] {
    crypto::keep_library_through_exit();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

using Cookie = StoredCookie;

struct UrlParts {
  std::string scheme, host, path;
};

UrlParts split_url(const std::string& url) {
  UrlParts p;
  auto se = url.find("://");
  if (se == std::string::npos) throw HttpError("malformed address");
  p.scheme = lower(url.substr(0, se));
  auto rest = url.substr(se + 3);
  auto slash = rest.find_first_of("/?#");
  std::string authority = slash == std::string::npos ? rest : rest.substr(0, slash);
  p.path = slash == std::string::npos ? "/" : rest.substr(slash);
  auto q = p.path.find_first_of("?#");
  if (q != std::string::npos) p.path = p.path.substr(0, q);
  if (p.path.empty() || p.path[0] != '/') p.path = "/" + p.path;
  auto at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  auto colon = authority.rfind(':');
  // The port is stripped only when the authority has no ']', so a bracketed IPv6 literal keeps its
  // colons and any port after it.
  if (colon != std::string::npos && authority.find(']') == std::string::npos) authority = authority.substr(0, colon);
  p.host = lower(authority);
  return p;
}

// A cookie with no domain matches every host and a host-only cookie needs an exact match;
// otherwise a subdomain also matches, so domain "x.y" matches "w.x.y" but not "wx.y", because the
// character before the suffix must be a dot.
bool domain_matches(const Cookie& c, const std::string& host) {
  if (c.domain.empty()) return true;
  if (c.host_only) return host == c.domain;
  if (host == c.domain) return true;
  return host.size() > c.domain.size() && host.compare(host.size() - c.domain.size(), c.domain.size(), c.domain) == 0 &&
         host[host.size() - c.domain.size() - 1] == '.';
}

// Otherwise the request path must start with the cookie path and continue at a '/' boundary:
// "/api" matches "/api" and "/api/x" but not "/apix", while "/api/" matches "/api/x" through its
// own trailing slash.
bool path_matches(const Cookie& c, const std::string& path) {
  if (c.path.empty() || c.path == "/") return true;
  if (path == c.path) return true;
  if (path.rfind(c.path, 0) != 0) return false;
  return c.path.back() == '/' || path[c.path.size()] == '/';
}

// Directory part of the request path for a cookie without a Path attribute: "/a/b/login" gives
// "/a/b", while "/login" or "/" gives "/".
std::string default_path(const std::string& path) {
  auto last = path.rfind('/');
  if (last == std::string::npos || last == 0) return "/";
  return path.substr(0, last);
}

// Appends each body chunk to the std::string given as CURLOPT_WRITEDATA; returning the full byte
// count tells curl the chunk was taken, and any other count would abort the transfer.
size_t write_body(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* out = static_cast<std::string*>(userdata);
  out->append(ptr, size * nmemb);
  return size * nmemb;
}

// Collects name/value pairs into the Headers given as CURLOPT_HEADERDATA. Lines without a colon,
// such as the blank line ending a block, are skipped; repeated names such as several Set-Cookie
// lines are all kept in order.
size_t write_header(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* out = static_cast<Headers*>(userdata);
  std::string_view line(ptr, size * nmemb);
  if (line.rfind("HTTP/", 0) == 0) {
    out->clear();  // a new header block (after an interim answer)
    return size * nmemb;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) out->emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  return size * nmemb;
}

// Error text for a failed transfer: curl's message for the code, plus the handle's error buffer
// after ": " when the buffer holds anything.
std::string curl_text(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail != nullptr && detail[0] != '\0') {
    text += ": ";
    text += detail;
  }
  return text;
}

}  // namespace

// First pair with this exact, case-sensitive name among the cookies this answer set, including
// those that only deleted a stored cookie.
std::optional<std::string> HttpAnswer::cookie(std::string_view name) const {
  for (const auto& [n, v] : cookies) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// nlohmann::json::parse throws on text that is not JSON; nothing is cached, so each call parses
// again.
nlohmann::json HttpAnswer::json() const { return nlohmann::json::parse(text); }

// Encodes each byte: letters, digits and _ . - ~ pass through, a space becomes '+', any other byte
// becomes %XX in upper-case hex, e.g. "a b/c" gives "a+b%2Fc". Pairs are joined with '&' in list
// order; an empty list gives an empty string.
std::string url_encode_form(const FormFields& fields) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  auto enc = [&](const std::string& s) {
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
      }
    }
  };
  bool first = true;
  for (const auto& [k, v] : fields) {
    if (!first) out.push_back('&');
    first = false;
    enc(k);
    out.push_back('=');
    enc(v);
  }
  return out;
}

struct HttpSession::Impl {
  mutable std::mutex mutex;  // one request at a time; guards the jar and headers
  CURL* curl = nullptr;
  Headers default_headers;
  std::vector<Cookie> jar;
  // Defaults in milliseconds, 10 s to connect and 20 s for the whole transfer, until set_timeouts
  // changes them.
  long connect_timeout_ms = 10000;
  long total_timeout_ms = 20000;
  // PEM file set by set_trust_anchor; empty leaves libcurl's default certificate store in use.
  std::string ca_file;

  // Parses one Set-Cookie value against the URL it came from. The first ';'-separated part must be
  // name=value with a non-empty name, or the whole header is ignored; attribute names after it are
  // matched case-insensitively and unknown ones skipped.
  void store_cookie(const std::string& header, const UrlParts& url, NameValues& set_by_answer) {
    Cookie c;
    size_t pos = 0;
    bool first = true;
    std::optional<long long> max_age;
    std::optional<std::time_t> expires;
    while (pos <= header.size()) {
      auto semi = header.find(';', pos);
      std::string part = header.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
      // Moving pos past the end finishes the loop after the last part, including an empty part
      // after a trailing ';'.
      pos = semi == std::string::npos ? header.size() + 1 : semi + 1;
      auto eq = part.find('=');
      std::string key = trim(eq == std::string::npos ? part : part.substr(0, eq));
      std::string val = eq == std::string::npos ? "" : trim(part.substr(eq + 1));
      if (first) {
        if (eq == std::string::npos || key.empty()) return;
        c.name = key;
        c.value = val;
        first = false;
        continue;
      }
      std::string lk = lower(key);
      if (lk == "domain" && !val.empty()) {
        // A leading dot is dropped, so Domain=.x.y and Domain=x.y store the same value.
        c.domain = lower(val[0] == '.' ? val.substr(1) : val);
      } else if (lk == "path" && !val.empty() && val[0] == '/') {
        c.path = val;
      } else if (lk == "max-age") {
        try {
          max_age = std::stoll(val);
        } catch (...) {
        }
      } else if (lk == "expires") {
        std::time_t t = curl_getdate(val.c_str(), nullptr);
        if (t != -1) expires = t;
      } else if (lk == "secure") {
        c.secure = true;
      }
    }
    // Without Domain the cookie is host-only for the request host; with one, the request host must
    // equal that domain or be a subdomain of it, or the cookie is dropped.
    if (c.domain.empty()) {
      c.domain = url.host;
      c.host_only = true;
    } else if (!domain_matches(Cookie{"", "", c.domain, false, "", {}, false}, url.host)) {
      return;  // a cookie for another domain is refused
    }
    if (c.path.empty()) c.path = default_path(url.path);
    std::time_t now = std::time(nullptr);
    if (max_age) {
      // Max-Age is relative: Max-Age=60 at time T expires at T+60, while Max-Age=0 or a negative
      // value gives an expiry at or before now, so the cookie is only deleted.
      c.expires = now + *max_age;
    } else if (expires) {
      c.expires = *expires;
    }
    // Name, domain and path together identify a cookie, so a new one replaces its old copy; the
    // pair is reported in the answer even when it only deletes.
    std::erase_if(jar, [&](const Cookie& o) { return o.name == c.name && o.domain == c.domain && o.path == c.path; });
    set_by_answer.emplace_back(c.name, c.value);
    if (c.expires && *c.expires <= now) return;  // an expired cookie only deletes
    jar.push_back(std::move(c));
  }

  // Builds the Cookie header value. Expired cookies are purged from the jar first, secure ones go
  // only to https, the rest are filtered by domain and path. Longer paths come first and the
  // stable sort keeps jar order among equal lengths, e.g. "b=2; a=1" when b has path "/api" and a
  // has "/". An empty result adds no header.
  std::string cookie_header(const UrlParts& url) {
    std::time_t now = std::time(nullptr);
    std::erase_if(jar, [&](const Cookie& c) { return c.expires && *c.expires <= now; });
    std::vector<const Cookie*> send;
    for (const auto& c : jar) {
      if (c.secure && url.scheme != "https") continue;
      if (domain_matches(c, url.host) && path_matches(c, url.path)) send.push_back(&c);
    }
    std::stable_sort(send.begin(), send.end(),
                     [](const Cookie* a, const Cookie* b) { return a->path.size() > b->path.size(); });
    std::string out;
    for (const auto* c : send) {
      if (!out.empty()) out += "; ";
      out += c->name + "=" + c->value;
    }
    return out;
  }
};

// The process-wide curl setup runs before the first handle is created; a null handle throws
// HttpError.
HttpSession::HttpSession() : impl_(std::make_unique<Impl>()) {
  ensure_curl_global();
  impl_->curl = curl_easy_init();
  if (impl_->curl == nullptr) throw HttpError("cannot create an HTTP handle");
}

HttpSession::~HttpSession() {
  if (impl_ && impl_->curl) curl_easy_cleanup(impl_->curl);
}

// A name equal in any letter case to an existing default replaces its value in place, keeping the
// original spelling and position; new names are appended.
void HttpSession::merge_headers(const Headers& headers) {
  std::lock_guard lock(impl_->mutex);
  for (const auto& header : headers) {
    auto it = std::find_if(impl_->default_headers.begin(), impl_->default_headers.end(),
                           [&](const auto& h) { return iequals(h.first, header.first); });
    if (it != impl_->default_headers.end()) {
      it->second = header.second;
    } else {
      impl_->default_headers.push_back(header);
    }
  }
}

Headers HttpSession::headers() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->default_headers;
}

// Also drops every cookie added through set_cookie, since those carry no expiry.
void HttpSession::clear_session_cookies() {
  std::lock_guard lock(impl_->mutex);
  std::erase_if(impl_->jar, [](const Cookie& c) { return !c.expires.has_value(); });
}

void HttpSession::clear_cookies() {
  std::lock_guard lock(impl_->mutex);
  impl_->jar.clear();
}

void HttpSession::set_cookie(const std::string& name, const std::string& value) {
  std::lock_guard lock(impl_->mutex);
  // Only an earlier unrestricted cookie of the same name is replaced; a server-set cookie with
  // that name stays, and both are sent.
  std::erase_if(impl_->jar, [&](const Cookie& o) { return o.name == name && o.domain.empty() && o.path.empty(); });
  Cookie c;
  c.name = name;
  c.value = value;
  impl_->jar.push_back(std::move(c));
}

std::optional<std::string> HttpSession::cookie(std::string_view name) const {
  std::lock_guard lock(impl_->mutex);
  std::optional<std::string> found;
  for (const auto& c : impl_->jar) {
    if (c.name == name) found = c.value;  // the latest stored wins
  }
  return found;
}

CookieJar HttpSession::cookie_jar() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->jar;
}

void HttpSession::set_cookie_jar(CookieJar jar) {
  std::lock_guard lock(impl_->mutex);
  impl_->jar = std::move(jar);
}

size_t HttpSession::cookie_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->jar.size();
}

void HttpSession::set_trust_anchor(const std::string& ca_file) {
  std::lock_guard lock(impl_->mutex);
  impl_->ca_file = ca_file;
}

// Seconds become whole milliseconds by truncation, e.g. 2.5 gives 2500.
void HttpSession::set_timeouts(double connect_seconds, double total_seconds) {
  std::lock_guard lock(impl_->mutex);
  impl_->connect_timeout_ms = static_cast<long>(connect_seconds * 1000);
  impl_->total_timeout_ms = static_cast<long>(total_seconds * 1000);
}

// Holds the session mutex throughout, so concurrent calls on one session wait for each other. A
// non-https URL throws HttpError before anything is sent, and a transport failure throws HttpError
// with curl's text.
HttpAnswer HttpSession::request(std::string_view method, const std::string& url, const HttpBody& data,
                                const QueryParams& params, const Headers& headers,
                                const std::optional<Proxies>& proxies) {
  std::lock_guard lock(impl_->mutex);
  CURL* h = impl_->curl;
  curl_easy_reset(h);

  UrlParts parts = split_url(url);
  if (parts.scheme != "https") throw HttpError("only https addresses are allowed");
  std::string full_url = url;
  // Parameters are form-encoded and appended with '?', or with '&' when the URL already contains
  // one.
  if (!params.empty()) full_url += (url.find('?') == std::string::npos ? "?" : "&") + url_encode_form(params);

  std::string body;
  bool has_body = false;
  std::string content_type;
  // A form body gets a form Content-Type unless one is named; a text body gets none;
  // std::monostate means no body.
  if (const auto* form = std::get_if<FormFields>(&data)) {
    body = url_encode_form(*form);
    has_body = true;
    content_type = "application/x-www-form-urlencoded";
  } else if (const auto* text = std::get_if<std::string>(&data)) {
    body = *text;
    has_body = true;
  }

  // Session defaults, then this request's own headers over them.
  Headers merged = impl_->default_headers;
  for (const auto& header : headers) {
    auto it = std::find_if(merged.begin(), merged.end(), [&](const auto& x) { return iequals(x.first, header.first); });
    if (it != merged.end()) {
      it->second = header.second;
    } else {
      merged.push_back(header);
    }
  }
  auto content_type_given = [](const Headers& hs) {
    return std::any_of(hs.begin(), hs.end(), [](const auto& x) { return iequals(x.first, "Content-Type"); });
  };
  if (!content_type.empty() && !content_type_given(merged)) merged.emplace_back("Content-Type", content_type);

  // Owns the curl header list and frees it on every exit path, including the throws below.
  struct Slist {
    curl_slist* list = nullptr;
    ~Slist() { curl_slist_free_all(list); }
    void add(const std::string& s) {
      auto* n = curl_slist_append(list, s.c_str());
      if (n == nullptr) throw HttpError("out of memory");
      list = n;
    }
  } header_list;

  // An empty value is written as "Name;", which libcurl sends as a header with an empty value,
  // whereas "Name:" would remove it.
  for (const auto& [name, value] : merged) header_list.add(value.empty() ? name + ";" : name + ": " + value);
  std::string cookies = impl_->cookie_header(parts);
  if (!cookies.empty()) header_list.add("Cookie: " + cookies);
  header_list.add("Expect:");  // no 100-continue round trip
  if (!has_body && !content_type_given(merged)) header_list.add("Content-Type:");  // no form type on an empty POST

  std::string response_body;
  Headers response_headers;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, full_url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are not followed, so a 3xx comes back as the answer and its Set-Cookie lines still
  // reach the jar.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Both the peer certificate and the host name are checked; 2 is the value libcurl needs for host
  // name verification.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, impl_->connect_timeout_ms);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, impl_->total_timeout_ms);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  // An empty proxy switches off the proxy variables of the environment.
  std::string proxy;
  if (proxies) {
    auto it = proxies->find(parts.scheme);
    if (it != proxies->end()) proxy = it->second;
  }
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  // CAPATH is cleared so that only the authorities in this file are trusted.
  if (!impl_->ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, impl_->ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  // POSTFIELDS points into body, which outlives curl_easy_perform; other methods go through
  // CUSTOMREQUEST and carry a body only when one was given.
  if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (has_body) throw HttpError("a GET request carries no body");
  } else {
    std::string m(method);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
    if (has_body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response_body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, write_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response_headers);

  CURLcode rc = curl_easy_perform(h);
  // Drop the handle's references to buffers that are about to go.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) throw HttpError(curl_text(rc, errbuf));

  HttpAnswer answer;
  // Status of the last response, the same one whose header block write_header kept.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status_code);
  answer.text = std::move(response_body);
  answer.headers = std::move(response_headers);
  // Set-Cookie lines are stored in header order, so a later line for the same name, domain and
  // path overrides an earlier one.
  for (const auto& [name, value] : answer.headers) {
    if (iequals(name, "Set-Cookie")) impl_->store_cookie(value, parts, answer.cookies);
  }
  return answer;
}

}  // namespace tarvelo::broker
