/*
 * Turns libpq-style TLS settings into an ordered list of connection attempts sharing one OpenSSL
 * client context. TlsPlan::Prepare maps sslmode to a verification level and an attempt order, and
 * builds the context at once when files are named, so their failures surface while the settings
 * are parsed; otherwise TlsContext::Get builds it on first use. TlsContext builds under
 * std::call_once and keeps any failure for every later caller. Files are read directly and handed
 * to OpenSSL as memory buffers: CA roots block by block, the client key checked for encryption
 * first, then the certificate and its chain.
 */
#include "lib/pg/tls_config.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>

#include "lib/pg/file.h"
#include "lib/pg/url.h"

namespace veltrane::pg {

namespace {

// Adapts an OpenSSL free function to unique_ptr so each handle is freed on every early return.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;

// OPENSSL_free is a macro, so these wrappers give real functions that a Deleter can take the
// address of.
void FreeOpenSslString(char* p) { OPENSSL_free(p); }
void FreeOpenSslBytes(unsigned char* p) { OPENSSL_free(p); }

// The reason of the most recent OpenSSL failure, leaving the error queue empty.
std::string OpenSslReason(std::string_view fallback) {
  // The last queued error is the closest to the failing call; the queue is cleared so later
  // reasons are not stale, and `fallback` covers an empty queue or a code without reason text.
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

BioPtr MemoryBio(const std::string& data) {
  // The BIO reads `data` in place, so the string must outlive it.
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// Hands OpenSSL the pass phrase, or refuses: without a callback OpenSSL would prompt on
// the terminal.
int PassPhrase(char* buf, int size, int /*rwflag*/, void* user) {
  // Without a phrase the callback refuses, so an encrypted block fails instead of OpenSSL
  // prompting.
  if (user == nullptr) return -1;
  const auto* phrase = static_cast<const std::string*>(user);
  // A phrase longer than OpenSSL's buffer is refused rather than cut; the returned length, not a
  // terminator, ends it.
  if (phrase->size() > static_cast<std::size_t>(size)) return -1;
  std::memcpy(buf, phrase->data(), phrase->size());
  return static_cast<int>(phrase->size());
}

struct PemBlock {
  std::string name;
  std::string header;
  std::string data;
};

// The next PEM block of `bio`, nullopt at the end or on a malformed block.
std::optional<PemBlock> ReadPemBlock(BIO* bio) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  // Failure includes the normal end of data, and the queue is cleared so that error does not reach
  // a later OpenSslReason.
  if (PEM_read_bio(bio, &name, &header, &data, &length) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  // The owners free OpenSSL's buffers once their contents are copied into the PemBlock.
  std::unique_ptr<char, Deleter<char, FreeOpenSslString>> name_owner(name);
  std::unique_ptr<char, Deleter<char, FreeOpenSslString>> header_owner(header);
  std::unique_ptr<unsigned char, Deleter<unsigned char, FreeOpenSslBytes>> data_owner(data);
  // The data is copied by length because the decoded DER can contain zero bytes.
  return PemBlock{name, header, std::string(reinterpret_cast<char*>(data), length)};
}

// An encrypted traditional PEM key has a "DEK-Info:" header line; each line start of the header is
// checked.
bool IsEncrypted(const PemBlock& block) {
  std::string_view header = block.header;
  while (!header.empty()) {
    if (header.starts_with("DEK-Info:")) return true;
    std::size_t newline = header.find('\n');
    if (newline == std::string_view::npos) break;
    header.remove_prefix(newline + 1);
  }
  return false;
}

// Reads the key of `block`, decrypting it with `pass_phrase` when given.
Result<PkeyPtr> ReadKey(const PemBlock& block, const std::string* pass_phrase,
                        std::string_view fallback) {
  // Writes the block back as PEM so that PEM_read_bio_PrivateKey sees its headers and does any
  // decryption itself.
  BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio(out.get(), block.name.c_str(), block.header.c_str(),
                reinterpret_cast<const unsigned char*>(block.data.data()),
                static_cast<long>(block.data.size()));
  // A null `pass_phrase` makes PassPhrase refuse, so an encrypted key then fails instead of
  // prompting.
  PkeyPtr key(PEM_read_bio_PrivateKey(out.get(), nullptr, PassPhrase,
                                      const_cast<std::string*>(pass_phrase)));
  if (!key) return Fail(OpenSslReason(fallback));
  return key;
}

Status LoadRoots(SSL_CTX* ctx, const InputText& path) {
  Result<std::string> pem = ReadFile(path);
  if (!pem) {
    return Fail(
        Error(fmt::format("unable to read CA file: {}", pem.error().Message()), pem.error()));
  }
  // Certificates go into the context's own store, alongside anything already loaded there.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  BioPtr bio = MemoryBio(*pem);
  int added = 0;
  // Blocks that are no certificate, or that do not parse, are passed over.
  while (std::optional<PemBlock> block = ReadPemBlock(bio.get())) {
    if (block->name != "CERTIFICATE") continue;
    const auto* p = reinterpret_cast<const unsigned char*>(block->data.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block->data.size())));
    // Only certificates the store accepts are counted.
    if (cert && X509_STORE_add_cert(store, cert.get()) == 1) ++added;
  }
  // Clears errors from blocks that failed to parse so they do not surface later.
  ERR_clear_error();
  // A file with no usable certificate fails even though it was read.
  if (added == 0) return Fail("unable to add CA to cert pool");
  return {};
}

Status LoadClientCertificate(SSL_CTX* ctx, const TlsSettings& settings) {
  Result<std::string> key_pem = ReadFile(settings.key);
  if (!key_pem) {
    return Fail(Error(fmt::format("unable to read sslkey: {}", key_pem.error().Message()),
                      key_pem.error()));
  }
  // Only the first PEM block of the key file is used.
  std::optional<PemBlock> block = ReadPemBlock(MemoryBio(*key_pem).get());
  if (!block)
    return Fail(fmt::format("unable to read sslkey: no PEM data in {}", settings.key.Shown()));

  PkeyPtr key;
  if (IsEncrypted(*block)) {
    // An encrypted key without a password fails before any decryption is tried.
    if (settings.key_password.empty()) return Fail("unable to find sslpassword");
    auto decrypt_failed = [](std::string reason) {
      return Fail(Error(fmt::format("unable to decrypt key: {}", reason), Error(reason)));
    };
    // Only an encrypted "RSA PRIVATE KEY" block is decrypted; for example, an encrypted "EC
    // PRIVATE KEY" gives "unable to decrypt key: encrypted EC PRIVATE KEY is not an RSA key".
    if (block->name != "RSA PRIVATE KEY") {
      return decrypt_failed(fmt::format("encrypted {} is not an RSA key", block->name));
    }
    Result<PkeyPtr> decrypted = ReadKey(*block, &settings.key_password, "decryption failed");
    if (!decrypted) return decrypt_failed(decrypted.error().Message());
    key = std::move(*decrypted);
  }

  Result<std::string> cert_pem = ReadFile(settings.cert);
  if (!cert_pem) {
    return Fail(Error(fmt::format("unable to read cert: {}", cert_pem.error().Message()),
                      cert_pem.error()));
  }
  auto load_failed = [](std::string reason) {
    return Fail(Error(fmt::format("unable to load cert: {}", reason), Error(reason)));
  };
  BioPtr bio = MemoryBio(*cert_pem);
  // The first certificate in the file is the leaf; PassPhrase without a phrase keeps OpenSSL from
  // prompting.
  X509Ptr leaf(PEM_read_bio_X509(bio.get(), nullptr, PassPhrase, nullptr));
  if (!leaf) {
    ERR_clear_error();
    return load_failed(fmt::format("no certificate in {}", settings.cert.Shown()));
  }
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1)
    return load_failed(OpenSslReason("bad certificate"));
  // Every further certificate joins the chain; the loop ends when a read fails, which includes the
  // normal end of the file.
  while (X509Ptr chain{PEM_read_bio_X509(bio.get(), nullptr, PassPhrase, nullptr)}) {
    if (SSL_CTX_add1_chain_cert(ctx, chain.get()) != 1) {
      return load_failed(OpenSslReason("bad certificate chain"));
    }
  }
  // Clears the end-of-file error left by the loop above.
  ERR_clear_error();

  // An unencrypted key is parsed only after the certificate has loaded, so certificate errors are
  // reported before its errors, unlike an encrypted key's.
  if (!key) {
    Result<PkeyPtr> plain = ReadKey(*block, nullptr, "");
    // OpenSSL's reasons for an unusable key ("unsupported") say too little.
    if (!plain)
      return load_failed(fmt::format("cannot read a private key from {}", settings.key.Shown()));
    key = std::move(*plain);
  }
  // Both a key OpenSSL refuses and a key that does not belong to the certificate give the same
  // message.
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return load_failed("private key does not match certificate");
  }
  return {};
}

}  // namespace

Result<SSL_CTX*> TlsContext::Get() {
  // Empty settings: if Prepare already built the context, call_once does nothing and the stored
  // result is returned; otherwise the context is built without any files.
  if (Status made = MakeOnce({}); !made) return Fail(made.error());
  return ctx_.get();
}

Status TlsContext::MakeOnce(const TlsSettings& settings) {
  // call_once runs Make once even with concurrent callers; the others wait and then read `error_`.
  std::call_once(once_, [&] {
    // `error_` stays set, so every later call fails with the same error.
    if (Status s = Make(settings); !s) error_ = s.error();
    made_ = true;
  });
  if (error_) return Fail(*error_);
  return {};
}

Status TlsContext::Make(const TlsSettings& settings) {
  ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (!ctx_) return Fail(OpenSslReason("cannot create TLS context"));
  // TLS versions below 1.2 are refused.
  SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
  // kChain and kFull both verify the peer's chain; the host check of kFull travels in
  // TlsConfig::verify_host.
  SSL_CTX_set_verify(ctx_.get(), verify_ == TlsVerify::kNone ? SSL_VERIFY_NONE : SSL_VERIFY_PEER,
                     nullptr);

  // Given roots are loaded into the store; the system defaults are loaded only when no roots are
  // given and verification is on.
  if (!settings.root_cert.Empty()) {
    if (Status roots = LoadRoots(ctx_.get(), settings.root_cert); !roots) return roots;
  } else if (verify_ != TlsVerify::kNone) {
    SSL_CTX_set_default_verify_paths(ctx_.get());
  }

  // A certificate and a key must be given together or not at all.
  if (settings.cert.Empty() != settings.key.Empty()) {
    return Fail(R"(both "sslcert" and "sslkey" are required)");
  }
  if (!settings.cert.Empty()) return LoadClientCertificate(ctx_.get(), settings);
  return {};
}

Result<TlsPlan> TlsPlan::Prepare(const TlsSettings& settings) {
  TlsPlan plan;
  const std::string& mode = settings.mode;
  // An empty sslmode behaves as "prefer".
  if (mode.empty() || mode == "prefer") {
    plan.mode_ = Mode::kPrefer;
  } else if (mode == "disable") {
    plan.mode_ = Mode::kDisable;
    // "disable" returns before any context is made, since AttemptsFor will offer only a plain
    // connection.
    return plan;
  } else if (mode == "allow") {
    plan.mode_ = Mode::kAllow;
  } else if (mode == "require") {
    // "require" verifies the chain only when roots are given.
    plan.mode_ = Mode::kRequire;
    // Trust roots given on purpose are checked even when only encryption was asked for.
    if (!settings.root_cert.Empty()) plan.verify_ = TlsVerify::kChain;
  } else if (mode == "verify-ca") {
    plan.mode_ = Mode::kVerifyCa;
    plan.verify_ = TlsVerify::kChain;
  } else if (mode == "verify-full") {
    plan.mode_ = Mode::kVerifyFull;
    plan.verify_ = TlsVerify::kFull;
  } else {
    return Fail("sslmode is invalid");
  }
  // SNI is on when unset or "1"; any other value turns it off.
  plan.sni_ = settings.sni.empty() || settings.sni == "1";

  // Shared, so every TlsConfig from AttemptsFor uses the one context.
  plan.ctx_ = std::shared_ptr<TlsContext>(new TlsContext(plan.verify_));
  // Files named by the settings are read and checked now, so that their failures are
  // failures of the parse.
  if (!settings.root_cert.Empty() || !settings.cert.Empty() || !settings.key.Empty()) {
    // Only named files force the build here; otherwise it waits for Get.
    if (Status made = plan.ctx_->MakeOnce(settings); !made) return std::unexpected(made.error());
  }
  return plan;
}

std::vector<std::optional<TlsConfig>> TlsPlan::AttemptsFor(const std::string& host) const {
  // "disable" yields a single plain attempt.
  if (mode_ == Mode::kDisable) return {std::nullopt};
  TlsConfig tls;
  tls.ctx = ctx_;
  tls.verify = verify_;
  // No SNI is sent for an IP address; verify-full checks the host as given.
  if (sni_ && !IsIpAddress(host)) tls.server_name = host;
  if (verify_ == TlsVerify::kFull) tls.verify_host = host;
  // "allow" tries plain first and then TLS, "prefer" the reverse, and "require" and both verify
  // modes offer TLS only.
  switch (mode_) {
    case Mode::kAllow:
      return {std::nullopt, tls};
    case Mode::kPrefer:
      return {tls, std::nullopt};
    default:
      return {tls};
  }
}

}  // namespace veltrane::pg
