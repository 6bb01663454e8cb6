/*
 * Builds the login, two-factor, logout and event requests and sends them through the transport,
 * returning each answer as received. Addresses on the authentication host are formed by
 * auth_address and JSON bodies by json_body. Both two-factor requests use two_factor_headers with
 * the transport's login_referer.
 */
#include "broker_client/http/resources.hpp"

#include "broker_client/api.hpp"
#include "broker_client/ws/frame_json.hpp"

namespace tarvelo::broker {
namespace {

// Host and path are joined with no separator, so every path passed here begins with a slash.
std::string auth_address(const BrokerAPI& api, std::string_view path) {
  return "https://" + api.auth_host + std::string(path);
}

// ordered_json keeps members in the order given, so "method" precedes "token" in the body. Every
// value is sent as a JSON string.
std::string json_body(std::initializer_list<std::pair<const char*, std::string>> members) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  for (const auto& [k, v] : members) body[k] = v;
  return dump_frame(body);
}

}  // namespace

// Only this path uses the relative url() and the transport's non-v2 sender.
HttpAnswer Resource::send_http_request(std::string_view method, const HttpBody& data, const QueryParams& params,
                                       const Headers& headers) {
  return api.send_http_request(url(), method, data, params, headers);
}

Headers two_factor_headers(const std::string& login_referer) {
  return {
      {"Accept", "application/json"},
      {"Content-Type", "application/json"},
      {"Referer", login_referer},
      {"Sec-Fetch-Mode", "cors"},
      {"User-Agent",
       "Mozilla/5.0 (Windows NT 6.3; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/77.0.3865.90 Safari/537.36"},
  };
}

HttpAnswer Login::_post(const HttpBody& data, const Headers& headers) {
  return api.send_http_request_v2(auth_address(api, "/api/v2/login"), "POST", data, {}, headers);
}

HttpAnswer Login::operator()(const std::string& username, const std::string& password) {
  // Credentials go as form fields rather than JSON, with no extra headers.
  return _post(FormFields{{"identifier", username}, {"password", password}});
}

HttpAnswer Login2FA::operator()(const std::string& username, const std::string& password,
                                const std::string& token_login) {
  return api.send_http_request_v2(auth_address(api, "/api/v2/login"), "POST",
                                  FormFields{{"identifier", username}, {"password", password}, {"token", token_login}});
}

HttpAnswer SMS_Sender::operator()(const std::string& token_reason) {
  return api.send_http_request_v2(auth_address(api, "/api/v2/verify/2fa"), "POST",
                                  json_body({{"method", "sms"}, {"token", token_reason}}), {},
                                  two_factor_headers(api.login_referer));
}

HttpAnswer Verify::operator()(const std::string& sms_received, const std::string& token_sms) {
  return api.send_http_request_v2(auth_address(api, "/api/v2/verify/2fa"), "POST",
                                  json_body({{"code", sms_received}, {"token", token_sms}}), {},
                                  two_factor_headers(api.login_referer));
}

HttpAnswer Verify::operator()(int64_t sms_received, const std::string& token_sms) {
  // The number is sent as its decimal text, so 123456 and "123456" produce the same body.
  return (*this)(std::to_string(sms_received), token_sms);
}

HttpAnswer Logout::operator()() {
  return api.send_http_request_v2(auth_address(api, "/api/v1.0/logout"), "POST");
}

HttpAnswer Events::operator()(std::string_view method, const std::string& body) {
  // A leading "ws." is stripped from the websocket host to form the event host; a host without
  // that prefix is used unchanged.
  std::string host = api.host.rfind("ws.", 0) == 0 ? api.host.substr(3) : api.host;
  return api.send_http_request_v2("https://event." + host + "/api/v1/events", method, body);
}

}  // namespace tarvelo::broker
