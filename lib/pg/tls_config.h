#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/pg/config.h"

namespace veltrane::pg {

// The TLS keywords as the sources left them; empty means not set.
struct TlsSettings {
  std::string mode{};  // sslmode
  std::string root_cert{};
  std::string cert{};
  std::string key{};
  std::string key_password{};  // sslpassword
  std::string sni{};           // sslsni
};

// What every TCP host of one configuration shares: the checked mode and one SSL_CTX that
// already holds the trust roots and the client certificate and key.
class TlsPlan {
 public:
  // Checks the mode and loads the files; fails with the cause for "failed to configure TLS".
  static Result<TlsPlan> Prepare(const TlsSettings& settings);

  // The attempts for one TCP host, in order; nullopt is a plain attempt.
  std::vector<std::optional<TlsConfig>> AttemptsFor(const std::string& host) const;

 private:
  enum class Mode { kDisable, kAllow, kPrefer, kRequire, kVerifyCa, kVerifyFull };

  Mode mode_ = Mode::kPrefer;
  TlsVerify verify_ = TlsVerify::kNone;
  bool sni_ = true;
  std::shared_ptr<SSL_CTX> ctx_;
};

}  // namespace veltrane::pg
