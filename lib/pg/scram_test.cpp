#include "lib/pg/scram.h"

#include <gtest/gtest.h>

namespace veltrane::pg {
namespace {

// The exchange of RFC 7677, section 3.
constexpr std::string_view kServerFirst =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";

TEST(ScramClient, ProducesTheRfcProofAndAcceptsTheRfcServerSignature) {
  ScramClient client("user", "pencil", "rOprNGfwEbeRWgbNEkqO");
  EXPECT_EQ(client.ClientFirst(), "n,,n=user,r=rOprNGfwEbeRWgbNEkqO");
  auto final_message = client.ClientFinal(kServerFirst);
  ASSERT_TRUE(final_message) << final_message.error().Message();
  EXPECT_EQ(*final_message,
            "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
            "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=");
  EXPECT_TRUE(client.VerifyServerFinal("v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="));
}

TEST(ScramClient, RejectsBadServerMessages) {
  struct Case {
    std::string_view server_first;
    std::string_view message;
  };
  const Case cases[] = {
      {"r=someoneelse,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096", "invalid SCRAM server nonce"},
      {"r=rOprNGfwEbeRWgbNEkqO,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096", "invalid SCRAM server nonce"},
      {"r=rOprNGfwEbeRWgbNEkqOx,s=!!!,i=4096", "invalid SCRAM salt"},
      {"r=rOprNGfwEbeRWgbNEkqOx,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=0", "invalid SCRAM iteration count"},
      {"r=rOprNGfwEbeRWgbNEkqOx,s=W22ZaJ0SNY7soEsUEjb6gQ==", "invalid SCRAM iteration count"},
  };
  for (const auto& c : cases) {
    ScramClient client("", "pencil", "rOprNGfwEbeRWgbNEkqO");
    auto result = client.ClientFinal(c.server_first);
    ASSERT_FALSE(result) << c.server_first;
    EXPECT_EQ(result.error().Message(), c.message);
  }
}

TEST(ScramClient, RejectsAWrongOrMissingServerSignature) {
  ScramClient client("user", "pencil", "rOprNGfwEbeRWgbNEkqO");
  ASSERT_TRUE(client.ClientFinal(kServerFirst));
  EXPECT_EQ(
      client.VerifyServerFinal("v=AAAATRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=").error().Message(),
      "invalid SCRAM server signature");
  EXPECT_EQ(client.VerifyServerFinal("").error().Message(), "invalid SCRAM server signature");
  EXPECT_EQ(client.VerifyServerFinal("e=invalid-proof").error().Message(),
            "SCRAM server error: invalid-proof");
  ScramClient unstarted("user", "pencil", "n");
  EXPECT_FALSE(unstarted.VerifyServerFinal("v="));
}

TEST(ScramClient, DrawsAFreshNonceForEachExchange) {
  auto first = ScramClient::Start("", "pencil");
  auto second = ScramClient::Start("", "pencil");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->ClientFirst().starts_with("n,,n=,r="));
  // 18 random bytes in base64.
  EXPECT_EQ(first->ClientFirst().size(), std::string_view("n,,n=,r=").size() + 24);
  EXPECT_NE(first->ClientFirst(), second->ClientFirst());
}

}  // namespace
}  // namespace veltrane::pg
