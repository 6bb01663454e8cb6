#pragma once
// The HTTPS resources of a broker login. Each builds its request, sends it
// through the transport's HTTP session and hands the answer back unchanged;
// what an answer means is for the caller. The live five post to absolute
// addresses on the authentication host and return the answer whatever its
// status; the older ones use the transport's relative address under https_url.
#include <cstdint>
#include <string>
#include <string_view>

#include "broker_client/http/session.hpp"

namespace tarvelo::broker {

class BrokerAPI;

class Resource {
 public:
  explicit Resource(BrokerAPI& api_) : api(api_) {}
  virtual ~Resource() = default;
  BrokerAPI& api;
  // Path relative to the transport's https_url; empty for the live resources.
  virtual std::string url() const { return ""; }

  // The older resources' request: relative address, error for a status >= 400.
  HttpAnswer send_http_request(std::string_view method, const HttpBody& data = {}, const QueryParams& params = {},
                               const Headers& headers = {});
};

// The headers of the two two-factor requests.
Headers two_factor_headers(const std::string& login_referer);

class Login : public Resource {
 public:
  using Resource::Resource;
  HttpAnswer operator()(const std::string& username, const std::string& password);

 protected:
  HttpAnswer _post(const HttpBody& data, const Headers& headers = {});
};

class Loginv2 : public Login {
 public:
  using Login::Login;
  std::string url() const override { return "/v2"; }
};

class Login2FA : public Resource {
 public:
  using Resource::Resource;
  HttpAnswer operator()(const std::string& username, const std::string& password, const std::string& token_login);
};

class SMS_Sender : public Resource {
 public:
  using Resource::Resource;
  HttpAnswer operator()(const std::string& token_reason);
};

class Verify : public Resource {
 public:
  using Resource::Resource;
  // The code goes as a JSON text: a number as its decimal digits, a text unchanged.
  HttpAnswer operator()(const std::string& sms_received, const std::string& token_sms);
  HttpAnswer operator()(int64_t sms_received, const std::string& token_sms);
};

class Logout : public Resource {
 public:
  using Resource::Resource;
  HttpAnswer operator()();
};

// Older resources, kept for completeness; nothing calls them.
class Appinit : public Resource {
 public:
  using Resource::Resource;
  std::string url() const override { return "appinit"; }
  HttpAnswer operator()() { return send_http_request("GET"); }
};

class Getprofile : public Resource {
 public:
  using Resource::Resource;
  std::string url() const override { return "getprofile"; }
  HttpAnswer operator()() { return send_http_request("GET"); }
};

class Token : public Resource {
 public:
  using Resource::Resource;
  std::string url() const override { return "auth/token"; }
  HttpAnswer operator()() { return send_http_request("GET"); }
};

class Buyback : public Resource {
 public:
  using Resource::Resource;
  std::string url() const override { return "billing/buyback"; }
  HttpAnswer operator()(const std::string& option_id) {
    return send_http_request("POST", FormFields{{"option_id", option_id}});
  }
};

class Changebalance : public Resource {
 public:
  using Resource::Resource;
  std::string url() const override { return "profile/changebalance"; }
  HttpAnswer operator()(const std::string& balance_id) {
    return send_http_request("POST", FormFields{{"balance_id", balance_id}});
  }
};

class Events : public Resource {
 public:
  using Resource::Resource;
  HttpAnswer operator()(std::string_view method, const std::string& body);
};

}  // namespace tarvelo::broker
