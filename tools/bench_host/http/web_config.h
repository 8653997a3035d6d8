// The metrics endpoint's web config (--metrics-web-config), in the YAML form Prometheus
// exporters read:
//   tls_server_config: {cert_file: FILE, key_file: FILE}
//   basic_auth_users: {NAME: BCRYPT_HASH, ...}
// Relative file names are taken from the config file's folder. A key it does not know (a client
// CA, cipher suites) is refused, not ignored, so nothing is believed enforced that is not.
// Loaded once before the server starts; Allowed is thread-safe.
#ifndef TOOLS_BENCH_HOST_HTTP_WEB_CONFIG_H_
#define TOOLS_BENCH_HOST_HTTP_WEB_CONFIG_H_

#include <json/value.h>

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace morla_tools {

class WebConfig {
 public:
  // Reads the file at `path` and the certificate and key it names. False with one line.
  bool Load(const std::string& path, std::string* error);
  // The same from `text`, its files taken from `folder`.
  bool Parse(const std::string& text, const std::string& path, const std::string& folder,
             std::string* error);

  const std::string& cert_pem() const { return cert_pem_; }
  const std::string& key_pem() const { return key_pem_; }
  bool has_users() const { return !users_.empty(); }

  // Whether `authorization` (the request's Authorization header) names a user of the file with
  // the right password. A bcrypt check takes tens of milliseconds, so a pair once found good is
  // remembered by its hash and not checked again.
  bool Allowed(const std::string& authorization) const;

 private:
  // Each part of the file: "" when it is good (a file it names that cannot be read is said in
  // `error`), else why not.
  std::string ParseTls(const Json::Value& tls, const std::string& folder, std::string* error);
  std::string ParseUsers(const Json::Value& users);

  std::string cert_pem_, key_pem_;
  std::map<std::string, std::string> users_;  // name to bcrypt hash
  mutable std::mutex mutex_;
  mutable std::set<std::array<uint8_t, 32>> accepted_;
};

}  // namespace morla_tools

#endif  // TOOLS_BENCH_HOST_HTTP_WEB_CONFIG_H_
