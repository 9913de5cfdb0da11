/*
 * Runs the client side of a PostgreSQL login. It receives messages until the server reports ready
 * and answers each authentication request with a plain password, a salted MD5 digest or a
 * SCRAM-SHA-256 exchange. A ScramClient exists only once the server has offered SCRAM-SHA-256.
 * scram_done is set when the server's final message verifies, and it stops a server from reporting
 * success before the exchange is finished. Every receive and write, as well as the SCRAM key
 * derivation, is bounded by the same IoLimit.
 */
#include "lib/pg/auth.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdint>

#include "lib/pg/saslprep.h"
#include "lib/pg/scram.h"
#include "lib/pg/server_error.h"

namespace veltrane::pg {
namespace {

constexpr std::string_view kScramMechanism = "SCRAM-SHA-256";

std::string Md5Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest sets len to the digest size, 16 bytes for MD5, which gives 32 hex characters.
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

}  // namespace

std::expected<char, StepFailure> Authenticate(LoginChannel& channel, const ConnConfig& config,
                                              const IoLimit& limit) {
  std::optional<ScramClient> scram;
  bool scram_done = false;
  // A missing password is sent as an empty one.
  const std::string password = config.password.value_or("");
  // Reused across requests and cleared before each one, so no earlier reply leaks into the next.
  wire::Writer answer;
  for (;;) {
    auto m = channel.Receive(limit);
    if (!m) return FailStep("failed to receive message", m.error());
    switch (m->type) {
      case 'E': {
        bool fatal = false;
        // Any error message from the server ends the login.
        return FailStep("server error", ServerError(m->body, fatal));
      }
      case 'Z':
        if (scram && !scram_done) {
          return FailStep("failed SASL auth", Error("server skipped the SCRAM exchange"));
        }
        // The caller gets the first byte of the ready message's body, or '?' when the body is
        // empty.
        return m->body.empty() ? '?' : m->body[0];
      case 'R':
        break;
      default:
        return FailStep("received unexpected message");
    }
    wire::BodyReader r(m->body);
    std::int32_t code = r.Int32();
    if (!r.Ok()) return FailStep("received unexpected message");
    answer.Clear();
    switch (code) {
      // Success is accepted only if any SCRAM exchange that was started has also been verified;
      // the loop then waits for ready.
      case 0:
        if (scram && !scram_done) {
          return FailStep("failed SASL auth", Error("server skipped the SCRAM exchange"));
        }
        continue;
      case 3:
        // Sends the password as it stands, without hashing.
        answer.Password(password);
        break;
      case 5: {
        auto salt = r.Bytes(4);
        if (!r.Ok()) return FailStep("received unexpected message");
        // For password p and user u, inner is the MD5 hex of "pu", and the answer is "md5"
        // followed by the MD5 hex of inner plus the four salt bytes.
        std::string inner = Md5Hex(password + config.user);
        answer.Password("md5" + Md5Hex(inner + std::string(salt)));
        break;
      }
      case 2:
      case 7:
      case 8:
      case 9:
        return FailStep("failed GSS auth", Error("GSS authentication is not supported"));
      case 10: {
        bool offered = false;
        // Reads null-terminated mechanism names until an empty one or the end of the body.
        for (auto mech = r.CString(); r.Ok() && !mech.empty(); mech = r.CString()) {
          if (mech == kScramMechanism) offered = true;
        }
        if (!offered) {
          return FailStep("failed SASL auth", Error("server offers no supported SASL mechanism"));
        }
        // The server keeps the secret of the prepared password.
        auto prepared = SaslPrep(password);
        if (!prepared) return FailStep("failed SASL auth", prepared.error());
        auto started = ScramClient::Start("", *prepared);
        // The prepared password is wiped over its full capacity once Start has used it, whether or
        // not Start succeeded.
        OPENSSL_cleanse(prepared->data(), prepared->capacity());
        if (!started) return FailStep("failed SASL auth", started.error());
        scram.emplace(std::move(*started));
        answer.SaslInitialResponse(kScramMechanism, scram->ClientFirst());
        break;
      }
      case 11: {
        // A continue or final request that arrives before any mechanism list is out of order.
        if (!scram) return FailStep("received unexpected message");
        // The server picks the iteration count; the attempt's limit bounds the work it asks.
        auto final_message = scram->ClientFinal(r.Rest(), [&limit] { return limit.Check(); });
        if (!final_message) return FailStep("failed SASL auth", final_message.error());
        answer.SaslResponse(*final_message);
        break;
      }
      case 12: {
        if (!scram) return FailStep("received unexpected message");
        if (auto v = scram->VerifyServerFinal(r.Rest()); !v) {
          return FailStep("failed SASL auth", v.error());
        }
        // No reply is sent to the server's final message; the loop goes on to receive the next
        // message.
        scram_done = true;
        continue;
      }
      default:
        return FailStep("received unexpected message");
    }
    // Only requests that built an answer reach this point; those that continue skip the write.
    if (auto w = channel.Write(answer.Data(), limit); !w) {
      return FailStep("failed to write password message", w.error());
    }
  }
}

}  // namespace veltrane::pg
