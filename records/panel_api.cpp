/*
 * Builds the panel's base address and application key from the environment and sends single HTTP
 * requests through libcurl. get and post_json both hand over to perform, which creates a fresh
 * easy handle for each call, collects the answer into a PanelReply through the write callback, and
 * frees the handle and the header list before returning. The one-time library setup runs before
 * the first handle is made. A transport failure gives no reply at all, while any HTTP status, an
 * error status included, gives a reply that carries it.
 */
#include "records/panel_api.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include "foundation/crypto_library.hpp"
#include "foundation/crypto_util.hpp"

namespace tarvelo {

namespace {

// Upper bound on a reply body (1 MiB): collect refuses to grow past it, libcurl then ends the
// transfer with a write error, and perform answers none.
constexpr std::size_t kMaxBody = 1024 * 1024;

std::string trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  auto b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(blanks);
  return std::string(s.substr(b, e - b + 1));
}

// libcurl write callback: returning fewer bytes than were handed over (here 0) aborts the
// transfer. For example, 1,048,000 bytes already held plus a 1,000-byte chunk exceeds 1,048,576,
// so the chunk is refused and nothing of it is kept.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  std::size_t n = size * count;
  if (body->size() + n > kMaxBody) return 0;  // aborts the transfer
  body->append(data, n);
  return n;
}

// call_once makes the setup run once even when several threads send their first request at the
// same moment. The crypto library is pinned before libcurl's global init runs.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    crypto::keep_library_through_exit();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

}  // namespace

std::string panel_base_url() {
  std::string url;
  if (const char* v = std::getenv("TARVELO_APP_URL")) url = trim(v);
  if (url.empty())
    if (const char* v = std::getenv("TARVELO_BASE_URL")) url = trim(v);
  // The slash loop also runs on the default, so "host/" and "host//" both lose every trailing
  // slash, and "/api/..." paths then join with exactly one.
  if (url.empty()) url = kDefaultPanelUrl;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string panel_app_key() {
  const char* v = std::getenv("TARVELO_APP_KEY");
  return v ? trim(v) : std::string();
}

CurlPanelClient::CurlPanelClient(std::string ca_file) : ca_file_(std::move(ca_file)) {}

std::optional<PanelReply> CurlPanelClient::get(const std::string& url, const std::string& app_key) {
  return perform(url, nullptr, app_key);
}

std::optional<PanelReply> CurlPanelClient::post_json(const std::string& url, const std::string& json_body,
                                                     const std::string& app_key) {
  return perform(url, &json_body, app_key);
}

std::optional<PanelReply> CurlPanelClient::perform(const std::string& url, const std::string* json_body,
                                                   const std::string& app_key) {
  global_init();
  CURL* curl = curl_easy_init();
  if (!curl) return std::nullopt;
  PanelReply reply;
  crypto::SecretString key_header("X-Tarvelo-App-Key: " + app_key);
  curl_slist* headers = curl_slist_append(nullptr, key_header.str().c_str());
  if (json_body) headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json");

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy string turns proxies off, including those named in environment variables.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file_.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file_.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  if (json_body) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json_body->c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(json_body->size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  CURLcode rc = curl_easy_perform(curl);
  // The status is read only after a completed transfer; on failure it stays 0, and the reply is
  // dropped anyway.
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  // The header list is freed only after the transfer has run, because libcurl reads it during
  // perform; it is freed on both the success and the failure path.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return std::nullopt;
  return reply;
}

}  // namespace tarvelo
