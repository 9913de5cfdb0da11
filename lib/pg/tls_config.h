#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/pg/config.h"
#include "lib/pg/input_text.h"

namespace veltrane::pg {

// The TLS keywords as the sources left them; empty means not set.
struct TlsSettings {
  std::string mode{};  // sslmode
  // Paths, which messages show through InputText::Shown.
  InputText root_cert{};
  InputText cert{};
  InputText key{};
  std::string key_password{};  // sslpassword
  std::string sni{};           // sslsni
};

// The SSL_CTX that the TLS attempts of one configuration share. Making one sets up
// OpenSSL's TLS layer, which costs more than all the rest of a short run; so when there are
// no files to load and check while parsing, it is made when the first TLS attempt needs it.
class TlsContext {
 public:
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // The context, made on the first call from any thread; later calls share it.
  Result<SSL_CTX*> Get();
  // Whether the context has been made (or its making failed).
  bool Made() const { return made_.load(); }

 private:
  friend class TlsPlan;
  explicit TlsContext(TlsVerify verify) : verify_(verify) {}
  Status MakeOnce(const TlsSettings& settings);
  Status Make(const TlsSettings& settings);

  TlsVerify verify_;
  std::once_flag once_;
  std::atomic<bool> made_{false};
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx_{nullptr, SSL_CTX_free};
  std::optional<Error> error_;
};

// What every TCP host of one configuration shares: the checked mode and one TLS context
// with the trust roots and the client certificate and key.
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
  std::shared_ptr<TlsContext> ctx_;
};

}  // namespace veltrane::pg
