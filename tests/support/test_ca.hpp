#pragma once
// A certificate authority made at test time (OpenSSL), and server
// certificates it issues for given host names (and 127.0.0.1 unless asked not to).
#include <string>
#include <vector>

namespace tarvelo::testing {

struct KeyAndCertificate {
  std::string certificate_pem;
  std::string private_key_pem;
};

class TestCA {
 public:
  explicit TestCA(const std::string& common_name = "Tarvelo Test CA");
  const std::string& certificate_pem() const { return ca_.certificate_pem; }
  KeyAndCertificate issue(const std::vector<std::string>& dns_names, bool loopback_ip = true) const;

 private:
  KeyAndCertificate ca_;
};

// A fresh private folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace tarvelo::testing
