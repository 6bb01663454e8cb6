#pragma once
// The cloud panel's web API as the session store uses it: two JSON requests
// carrying the application key in a header. libcurl stays in the .cpp.
#include <memory>
#include <optional>
#include <string>

namespace tarvelo {

struct PanelReply {
  long status = 0;
  std::string body;
};

class PanelClient {
 public:
  virtual ~PanelClient() = default;
  // None when no answer came (no connection, time-out, TLS refused ...).
  virtual std::optional<PanelReply> get(const std::string& url, const std::string& app_key) = 0;
  virtual std::optional<PanelReply> post_json(const std::string& url, const std::string& json_body,
                                              const std::string& app_key) = 0;
};

// libcurl: 5 s per request, certificates verified, no redirects, no proxy from
// the environment, http and https only. `ca_file` (tests only) replaces the
// system trust store.
class CurlPanelClient final : public PanelClient {
 public:
  explicit CurlPanelClient(std::string ca_file = {});
  std::optional<PanelReply> get(const std::string& url, const std::string& app_key) override;
  std::optional<PanelReply> post_json(const std::string& url, const std::string& json_body,
                                      const std::string& app_key) override;

 private:
  std::optional<PanelReply> perform(const std::string& url, const std::string* json_body, const std::string& app_key);
  std::string ca_file_;
};

// Used when neither TARVELO_APP_URL nor TARVELO_BASE_URL is set.
inline constexpr const char* kDefaultPanelUrl = "http://127.0.0.1:8000";

// TARVELO_APP_URL, else TARVELO_BASE_URL (trimmed), else the default; without a
// trailing "/".
std::string panel_base_url();
// TARVELO_APP_KEY trimmed (empty when unset): no request is made without it.
std::string panel_app_key();

}  // namespace tarvelo
