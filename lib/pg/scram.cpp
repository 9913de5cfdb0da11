/*
 * Implements the client half of a SCRAM-SHA-256 exchange. Start draws a random nonce and builds
 * the first message. ClientFinal parses the server's reply, derives the salted password by
 * iterated HMAC, returns the final message with its proof and stores the signature the server must
 * send back. VerifyServerFinal checks that signature, so it must run after ClientFinal, since
 * before that the expected signature is empty and verification always fails.
 */
#include "lib/pg/scram.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <vector>

namespace veltrane::pg {
namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

std::string Base64(std::string_view in) {
  // EVP_EncodeBlock writes four padded characters per three bytes plus a NUL: 18 bytes need 24
  // characters and a 25-byte buffer, and the resize drops the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::string> Unbase64(std::string_view in) {
  if (in.size() % 4 != 0) return Fail("invalid base64");
  // EVP_DecodeBlock counts padding as decoded bytes, three per four characters, so each trailing
  // '=' is taken off: "YQ==" gives 3 bytes, trimmed to 1. Empty input yields an empty string.
  std::string out(3 * (in.size() / 4) + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return Fail("invalid base64");
  std::size_t len = static_cast<std::size_t>(n);
  for (std::size_t i = in.size(); i > 0 && in[i - 1] == '=' && len > 0; --i) --len;
  out.resize(len);
  return out;
}

Digest Hmac(std::string_view key, std::string_view data) {
  Digest out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  return out;
}

std::string_view View(const Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// Iterations between two questions to the interrupt: a few milliseconds of work.
constexpr int kIterationSlice = 4096;

using MacPtr = std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;

struct Attribute {
  char name;  // 0 for a part that is no "x=value"
  std::string_view value;
};

// The attributes of a comma-separated SCRAM message, in their order.
std::vector<Attribute> Attributes(std::string_view message) {
  std::vector<Attribute> out;
  for (;;) {
    auto comma = message.find(',');
    auto part = message.substr(0, comma);
    if (part.size() >= 2 && part[1] == '=') {
      out.push_back({part[0], part.substr(2)});
    } else {
      out.push_back({0, part});
    }
    if (comma == std::string_view::npos) return out;
    message.remove_prefix(comma + 1);
  }
}

// Where attribute `name` first appears, or npos.
std::size_t Find(const std::vector<Attribute>& attrs, char name) {
  auto it = std::find_if(attrs.begin(), attrs.end(),
                         [name](const Attribute& a) { return a.name == name; });
  return it == attrs.end() ? std::string_view::npos : static_cast<std::size_t>(it - attrs.begin());
}

// A mandatory extension ("m=") is one this client cannot support, so the exchange must fail.
Status RefuseMandatoryExtension(const std::vector<Attribute>& attrs) {
  if (Find(attrs, 'm') != std::string_view::npos) {
    return Fail("unsupported mandatory SCRAM extension");
  }
  return {};
}

constexpr const char* kAttributeOrder = "invalid SCRAM attribute order";

}  // namespace

// PBKDF2 with HMAC-SHA256, limited to the one output block a 32-byte key needs. U1 is the MAC of
// the salt followed by block index 1, each later U is the MAC of the one before, and the result is
// the XOR of them all. The interrupt is asked every kIterationSlice rounds, for 10000 iterations
// at rounds 4096 and 8192.
Result<ScramKey> SaltedPassword(std::string_view password, std::string_view salt, int iterations,
                                const Interrupt& interrupt) {
  MacPtr mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), &EVP_MAC_free);
  MacCtxPtr ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr, &EVP_MAC_CTX_free);
  if (!ctx) return Fail("SCRAM key derivation failed");
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  // A null key would mean "keep the current key" to EVP_MAC_init, so an empty one points here.
  static const unsigned char kNoKey = 0;
  const auto* key =
      password.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(password.data());
  const unsigned char block_index[4] = {0, 0, 0, 1};
  ScramKey u{};
  ScramKey result{};
  std::size_t len = 0;
  // Each step runs only if the one before succeeded; a failure leaves ok false, skips the loop and
  // is reported after u is wiped.
  bool ok = EVP_MAC_init(ctx.get(), key, password.size(), params) == 1 &&
            EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(salt.data()),
                           salt.size()) == 1 &&
            EVP_MAC_update(ctx.get(), block_index, sizeof(block_index)) == 1 &&
            EVP_MAC_final(ctx.get(), u.data(), &len, u.size()) == 1;
  result = u;
  for (int i = 1; ok && i < iterations; ++i) {
    if (i % kIterationSlice == 0 && interrupt) {
      if (auto go_on = interrupt(); !go_on) {
        OPENSSL_cleanse(u.data(), u.size());
        OPENSSL_cleanse(result.data(), result.size());
        return Fail(go_on.error());
      }
    }
    // Re-initialising without a key restarts the MAC with the key already set.
    ok = EVP_MAC_init(ctx.get(), nullptr, 0, nullptr) == 1 &&
         EVP_MAC_update(ctx.get(), u.data(), u.size()) == 1 &&
         EVP_MAC_final(ctx.get(), u.data(), &len, u.size()) == 1;
    for (std::size_t j = 0; j < result.size(); ++j) result[j] ^= u[j];
  }
  OPENSSL_cleanse(u.data(), u.size());
  if (!ok || len != result.size()) {
    OPENSSL_cleanse(result.data(), result.size());
    return Fail("SCRAM key derivation failed");
  }
  return result;
}

Result<ScramClient> ScramClient::Start(std::string user, std::string password) {
  // 18 bytes encode to exactly 24 base64 characters, with no padding.
  std::array<unsigned char, 18> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    return Fail("cannot draw a random SCRAM nonce");
  }
  return ScramClient(std::move(user), std::move(password),
                     Base64({reinterpret_cast<const char*>(raw.data()), raw.size()}));
}

ScramClient::ScramClient(std::string user, std::string password, std::string nonce)
    : password_(std::move(password)), nonce_(std::move(nonce)) {
  // client_first_bare_ is kept for the auth message; the full first message adds the "n,," header,
  // which declines channel binding and names no authorisation identity.
  client_first_bare_ = fmt::format("n={},r={}", user, nonce_);
  client_first_ = "n,," + client_first_bare_;
}

// The whole buffer, since a moved-from short string keeps its old bytes there.
ScramClient::~ScramClient() { OPENSSL_cleanse(password_.data(), password_.capacity()); }

Result<std::string> ScramClient::ClientFinal(std::string_view server_first,
                                             const Interrupt& interrupt) {
  const auto attrs = Attributes(server_first);
  if (auto refused = RefuseMandatoryExtension(attrs); !refused) return Fail(refused.error());
  // Nonce, salt and iteration count come first and in this order; extensions may follow.
  std::string_view values[3];
  // Each of r, s and i must first appear at its own index: a reply starting "s=...,r=..." fails
  // because r sits at index 1. A missing one leaves its value empty, which the checks below
  // reject.
  for (std::size_t place = 0; place < 3; ++place) {
    std::size_t at = Find(attrs, "rsi"[place]);
    if (at == std::string_view::npos) continue;
    if (at != place) return Fail(kAttributeOrder);
    values[place] = attrs[at].value;
  }
  auto [nonce, salt_b64, iter_text] = values;
  // The server's nonce must extend the client's strictly, so equal nonces fail.
  if (nonce.size() <= nonce_.size() || nonce.substr(0, nonce_.size()) != nonce_) {
    return Fail("invalid SCRAM server nonce");
  }
  auto salt = Unbase64(salt_b64);
  if (!salt || salt->empty()) return Fail("invalid SCRAM salt");
  int iterations = 0;
  auto [end, ec] =
      std::from_chars(iter_text.data(), iter_text.data() + iter_text.size(), iterations);
  // from_chars must consume the whole text, so "4096x" or "" fails, as do zero and negative
  // counts; an out-of-range value sets ec.
  if (ec != std::errc() || end != iter_text.data() + iter_text.size() || iterations <= 0) {
    return Fail("invalid SCRAM iteration count");
  }

  auto derived = SaltedPassword(password_, *salt, iterations, interrupt);
  if (!derived) return Fail(derived.error());
  // The key is copied out and the Result's own bytes are wiped, so only salted holds it until it
  // is wiped below.
  Digest salted = *derived;
  OPENSSL_cleanse(derived->data(), derived->size());
  Digest client_key = Hmac(View(salted), "Client Key");
  Digest stored_key{};
  SHA256(client_key.data(), client_key.size(), stored_key.data());
  std::string without_proof = fmt::format("c=biws,r={}", nonce);
  // Joins the bare client-first message, the server's reply as received and the final message
  // without its proof; both signatures are MACs of this text.
  std::string auth_message =
      fmt::format("{},{},{}", client_first_bare_, server_first, without_proof);
  Digest client_signature = Hmac(View(stored_key), auth_message);
  Digest proof{};
  // The proof is ClientKey XOR ClientSignature, so a server that can recompute the signature
  // recovers ClientKey from it.
  for (std::size_t i = 0; i < proof.size(); ++i) proof[i] = client_key[i] ^ client_signature[i];
  Digest server_key = Hmac(View(salted), "Server Key");
  // Kept base64-encoded, so the server's v= text is compared as it arrives.
  expected_server_signature_ = Base64(View(Hmac(View(server_key), auth_message)));
  OPENSSL_cleanse(salted.data(), salted.size());
  return fmt::format("{},p={}", without_proof, Base64(View(proof)));
}

Status ScramClient::VerifyServerFinal(std::string_view server_final) const {
  const auto attrs = Attributes(server_final);
  if (auto refused = RefuseMandatoryExtension(attrs); !refused) return refused;
  // An error or the verifier comes first; what follows are extensions.
  const Attribute& first = attrs.front();
  // An e= with an empty value carries no message; it falls through to the signature check and
  // fails there.
  if (first.name == 'e' && !first.value.empty()) {
    return Fail(fmt::format("SCRAM server error: {}", first.value));
  }
  // An e or v that appears only behind some other attribute breaks the order. If neither appears
  // anywhere, signature stays empty and the check below fails.
  if (first.name != 'e' && first.name != 'v' &&
      (Find(attrs, 'e') != std::string_view::npos || Find(attrs, 'v') != std::string_view::npos)) {
    return Fail(kAttributeOrder);
  }
  auto signature = first.name == 'v' ? first.value : std::string_view();
  // Compared in constant time, so that timing tells a forger nothing about the signature.
  const std::string& expected = expected_server_signature_;
  // An empty expected signature, as before ClientFinal has run, fails even against an empty v=.
  if (expected.empty() || signature.size() != expected.size() ||
      CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) != 0) {
    return Fail("invalid SCRAM server signature");
  }
  return {};
}

}  // namespace veltrane::pg
