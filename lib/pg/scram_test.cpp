/*
 * Checks the SCRAM-SHA-256 client and the salted-password derivation against known answers. A
 * fixed client nonce makes the RFC 7677 exchange reproducible, so the client-first, client-final
 * and server-final messages can be compared byte for byte. Tables feed malformed or misordered
 * server messages through ClientFinal and VerifyServerFinal and compare the exact error text.
 * SaltedPassword is compared with OpenSSL's PBKDF2 and stopped through its interrupt on a huge
 * iteration count. Start is checked for a fresh random nonce in each client.
 */
#include "lib/pg/scram.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <climits>

namespace veltrane::pg {
namespace {

// The exchange of RFC 7677, section 3.
constexpr std::string_view kServerFirst =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";

TEST(ScramClient, ProducesTheRfcProofAndAcceptsTheRfcServerSignature) {
  // The nonce is the client nonce of the RFC example, so the server nonce in kServerFirst, which
  // starts with it and adds more, is accepted and the proof comes out as the RFC's.
  ScramClient client("user", "pencil", "rOprNGfwEbeRWgbNEkqO");
  // The client-first message is the "n,," header, then "n=" with the user, then "r=" with the
  // nonce.
  EXPECT_EQ(client.ClientFirst(), "n,,n=user,r=rOprNGfwEbeRWgbNEkqO");
  auto final_message = client.ClientFinal(kServerFirst);
  ASSERT_TRUE(final_message) << final_message.error().Message();
  // The final message repeats the channel-binding attribute, carries the whole combined server
  // nonce, and ends with the proof.
  EXPECT_EQ(*final_message,
            "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
            "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=");
  // The RFC's verifier is accepted only because ClientFinal above ran on the RFC's own
  // server-first message.
  EXPECT_TRUE(client.VerifyServerFinal("v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="));
}

TEST(ScramClient, RejectsBadServerMessages) {
  struct Case {
    std::string_view server_first;
    std::string_view message;
  };
  // Each case fails at a different check of ClientFinal: a foreign nonce, a nonce equal to the
  // client's with nothing added, a salt that is not base64, an iteration count of zero, and no
  // iteration count at all.
  const Case cases[] = {
      {"r=someoneelse,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096", "invalid SCRAM server nonce"},
      {"r=rOprNGfwEbeRWgbNEkqO,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096", "invalid SCRAM server nonce"},
      {"r=rOprNGfwEbeRWgbNEkqOx,s=!!!,i=4096", "invalid SCRAM salt"},
      {"r=rOprNGfwEbeRWgbNEkqOx,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=0", "invalid SCRAM iteration count"},
      {"r=rOprNGfwEbeRWgbNEkqOx,s=W22ZaJ0SNY7soEsUEjb6gQ==", "invalid SCRAM iteration count"},
  };
  for (const auto& c : cases) {
    // An empty user is allowed here, as Start allows it for PostgreSQL.
    ScramClient client("", "pencil", "rOprNGfwEbeRWgbNEkqO");
    auto result = client.ClientFinal(c.server_first);
    ASSERT_FALSE(result) << c.server_first;
    EXPECT_EQ(result.error().Message(), c.message);
  }
}

TEST(ScramClient, RejectsAWrongOrMissingServerSignature) {
  ScramClient client("user", "pencil", "rOprNGfwEbeRWgbNEkqO");
  // ClientFinal must succeed first so that the client has a server signature to compare against.
  ASSERT_TRUE(client.ClientFinal(kServerFirst));
  // The signature differs from the RFC's only in its first characters and is still refused.
  EXPECT_EQ(
      client.VerifyServerFinal("v=AAAATRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=").error().Message(),
      "invalid SCRAM server signature");
  // An empty message has no verifier and fails the same way as a wrong one.
  EXPECT_EQ(client.VerifyServerFinal("").error().Message(), "invalid SCRAM server signature");
  // An "e=" attribute is reported as the server's own error text, not as a signature mismatch.
  EXPECT_EQ(client.VerifyServerFinal("e=invalid-proof").error().Message(),
            "SCRAM server error: invalid-proof");
  // A client that never ran ClientFinal must refuse even an empty verifier.
  ScramClient unstarted("user", "pencil", "n");
  EXPECT_FALSE(unstarted.VerifyServerFinal("v="));
}

// Nonce, salt and iteration count lead the server-first message in this order, an error or
// the verifier leads the server-final one; extensions may follow and are ignored, except a
// mandatory one, which no client of this version supports.
TEST(ScramClient, HoldsServerMessagesToTheAttributeOrder) {
  constexpr std::string_view kNonce = "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";
  constexpr std::string_view kSalt = "s=W22ZaJ0SNY7soEsUEjb6gQ==";
  constexpr std::string_view kVerifier = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";
  struct Case {
    std::string server_first;
    std::string server_final;
    std::string_view message;  // empty: the exchange succeeds
  };
  // Puts a comma between parts but none before the first.
  auto join = [](std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out += (out.empty() ? "" : ",") + std::string(p);
    return out;
  };
  const std::string first = std::string(kServerFirst);
  // The first three cases pass a trailing "x=" extension; the "m=" cases are refused wherever the
  // "m=" stands; the rest move the nonce, salt or an extension out of its place.
  const Case cases[] = {
      {join({first, "x=ext"}), "", ""},
      {first, join({kVerifier, "x=ext"}), ""},
      {first, "e=invalid-proof,x=ext", "SCRAM server error: invalid-proof"},
      {join({"m=ext", first}), "", "unsupported mandatory SCRAM extension"},
      {join({first, "m=ext"}), "", "unsupported mandatory SCRAM extension"},
      {first, join({"m=ext", kVerifier}), "unsupported mandatory SCRAM extension"},
      {join({kSalt, kNonce, "i=4096"}), "", "invalid SCRAM attribute order"},
      {join({kNonce, "i=4096", kSalt}), "", "invalid SCRAM attribute order"},
      {join({"x=ext", first}), "", "invalid SCRAM attribute order"},
      {first, join({"x=ext", kVerifier}), "invalid SCRAM attribute order"},
      {first, "x=ext,e=invalid-proof", "invalid SCRAM attribute order"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_first + " / " + c.server_final);
    ScramClient client("user", "pencil", "rOprNGfwEbeRWgbNEkqO");
    auto final_message = client.ClientFinal(c.server_first);
    // A failure of ClientFinal becomes the status, so cases rejected at the server-first stage are
    // checked the same way as those rejected at verification.
    Status verified = final_message ? Status() : Fail(final_message.error());
    // Only the RFC's own server-first message earns the RFC's verifier.
    if (final_message && c.server_first == first && !c.server_final.empty()) {
      verified = client.VerifyServerFinal(c.server_final);
    }
    // An empty message means the whole exchange must succeed.
    if (c.message.empty()) {
      EXPECT_TRUE(verified) << verified.error().Message();
    } else {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error().Message(), c.message);
    }
  }
}

TEST(SaltedPassword, EqualsOpenSslPbkdf2) {
  struct Case {
    std::string_view password;
    std::string_view salt;
    int iterations;
  };
  // Counts 4095 to 4097 straddle the RFC's 4096. The last case mixes non-UTF-8 bytes and a salt
  // holding a NUL byte, so lengths must come from the views and not from terminators.
  const Case cases[] = {
      {"pencil", "salt", 1},    {"pencil", "salt", 4095},
      {"pencil", "salt", 4096}, {"pencil", "salt", 4097},
      {"", "NaCl", 10000},      {"caf\xc3\xa9 \xff", std::string_view("\0s\xfe", 3), 8193},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iterations);
    ScramKey want{};
    // PKCS5_PBKDF2_HMAC returns 1 on success and fills all 32 bytes of `want`.
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(c.password.data(), static_cast<int>(c.password.size()),
                                reinterpret_cast<const unsigned char*>(c.salt.data()),
                                static_cast<int>(c.salt.size()), c.iterations, EVP_sha256(),
                                static_cast<int>(want.size()), want.data()),
              1);
    // An empty Interrupt is passed, as ClientFinal's default does.
    auto got = SaltedPassword(c.password, c.salt, c.iterations, {});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want);
  }
}

TEST(SaltedPassword, HugeIterationCountEndsAtTheInterrupt) {
  // The interrupt fails on its third call; counting the calls shows the derivation stops asking
  // after the first failure.
  int asked = 0;
  auto interrupt = [&asked]() -> Status {
    if (++asked == 3) return Fail("timeout: connection attempt took longer than 1s");
    return {};
  };
  auto derived = SaltedPassword("pencil", "salt", INT_MAX, interrupt);
  ASSERT_FALSE(derived);
  EXPECT_EQ(derived.error().Message(), "timeout: connection attempt took longer than 1s");
  // Exactly three calls: nothing was asked after the failing answer.
  EXPECT_EQ(asked, 3);

  // Through ClientFinal the same way: the nonce is valid, the count is INT_MAX, and the interrupt
  // fails on its first call with its message passed on unchanged.
  ScramClient client("", "pencil", "rOprNGfwEbeRWgbNEkqO");
  auto final_message =
      client.ClientFinal("r=rOprNGfwEbeRWgbNEkqOsrv,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=2147483647",
                         []() -> Status { return Fail("context canceled"); });
  ASSERT_FALSE(final_message);
  EXPECT_EQ(final_message.error().Message(), "context canceled");
}

TEST(ScramClient, DrawsAFreshNonceForEachExchange) {
  // Start draws each nonce from the system CSPRNG, so two clients must produce different first
  // messages.
  auto first = ScramClient::Start("", "pencil");
  auto second = ScramClient::Start("", "pencil");
  ASSERT_TRUE(first && second);
  // An empty user leaves "n=" with nothing after it; 18 random bytes are a multiple of 3, so their
  // base64 takes 24 characters with no padding.
  EXPECT_TRUE(first->ClientFirst().starts_with("n,,n=,r="));
  // 18 random bytes in base64.
  EXPECT_EQ(first->ClientFirst().size(), std::string_view("n,,n=,r=").size() + 24);
  EXPECT_NE(first->ClientFirst(), second->ClientFirst());
}

}  // namespace
}  // namespace veltrane::pg
