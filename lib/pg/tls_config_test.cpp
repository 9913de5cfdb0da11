/*
 * Tests TlsPlan::Prepare and AttemptsFor against real key and certificate files, which the suite
 * fixture makes once with the openssl command line. Each test prepares a plan from TlsSettings and
 * then checks one of three things: the attempt list, rendered as short strings by Describe; the
 * SSL_CTX behind the shared TlsContext; or the exact failure message. The temporary directory
 * lasts for the whole suite, so every test can name its files through Path, and TearDownTestSuite
 * deletes the directory at the end.
 */
#include "lib/pg/tls_config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdlib>

#include "lib/pg/config_test_util.h"

namespace veltrane::pg {
namespace {

// Certificates and keys made once for the suite by the openssl command.
class TlsPlanTest : public ::testing::Test {
 protected:
  // The script runs inside the temporary directory and chains its steps with &&, so the first
  // failing step ends it. All output is discarded, which leaves the exit status as the only sign
  // of trouble. It makes a CA, a client certificate and key, a chain file with the client
  // certificate before the CA, an unrelated key, an encrypted traditional RSA key with its
  // certificate, an encrypted EC key, an encrypted PKCS#8 key and a file with no PEM data.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    const std::string script =
        "cd '" + dir_->path() + "' && (" +
        "openssl ecparam -genkey -name prime256v1 -noout -out ca.key && "
        "openssl req -x509 -key ca.key -out ca.crt -subj /CN=ca -days 2 && "
        "openssl ecparam -genkey -name prime256v1 -noout -out client.key && "
        "openssl req -x509 -key client.key -out client.crt -subj /CN=c "
        "-days 2 && "
        "cat client.crt ca.crt > chain.crt && "
        "openssl ecparam -genkey -name prime256v1 -noout -out other.key && "
        "openssl genrsa -aes128 -passout pass:xyz -traditional -out "
        "rsa_enc.key 2048 && "
        "openssl req -x509 -key rsa_enc.key -passin pass:xyz -out rsa.crt "
        "-subj /CN=r -days 2 && "
        "openssl ec -in client.key -aes128 -passout pass:xyz -out ec_enc.key "
        "&& "
        "openssl pkcs8 -topk8 -in client.key -passout pass:xyz -out "
        "p8_enc.key && "
        "echo 'no pem here' > junk.txt"
        ") >/dev/null 2>&1";
    ASSERT_EQ(std::system(script.c_str()), 0) << "openssl could not make the test files";
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // dir_ is null until SetUpTestSuite has run, so Path may only be called from within tests.
  static std::string Path(std::string_view name) { return dir_->path() + "/" + std::string(name); }

  static testing::TempDir* dir_;
};

testing::TempDir* TlsPlanTest::dir_ = nullptr;

// "plain" for a plain attempt, else "tls/<verify>/<sni>/<verify host>".
std::vector<std::string> Describe(const std::vector<std::optional<TlsConfig>>& attempts) {
  // Empty fields leave adjacent slashes, so "tls/none//" means TLS with no verification, no SNI
  // name and no host to check.
  std::vector<std::string> out;
  for (const auto& attempt : attempts) {
    if (!attempt) {
      out.push_back("plain");
      continue;
    }
    // Any verify value other than kNone or kChain prints as "full".
    const char* verify = attempt->verify == TlsVerify::kNone    ? "none"
                         : attempt->verify == TlsVerify::kChain ? "chain"
                                                                : "full";
    out.push_back(fmt::format("tls/{}/{}/{}", verify, attempt->server_name, attempt->verify_host));
  }
  return out;
}

TEST_F(TlsPlanTest, ModesGiveTheirAttempts) {
  using V = std::vector<std::string>;
  struct Case {
    std::string mode;
    std::string root;
    V for_name;
    V for_address;
  };
  // The table shows that an empty mode acts as prefer. Allow tries plain first and then TLS;
  // prefer does the reverse. Naming a root file raises require to chain verification but leaves
  // prefer without verification. Literal addresses get no SNI name, and only verify-full records a
  // host to verify.
  const Case cases[] = {
      {"disable", "", {"plain"}, {"plain"}},
      {"allow", "", {"plain", "tls/none/db.local/"}, {"plain", "tls/none//"}},
      {"prefer", "", {"tls/none/db.local/", "plain"}, {"tls/none//", "plain"}},
      {"", "", {"tls/none/db.local/", "plain"}, {"tls/none//", "plain"}},
      {"require", "", {"tls/none/db.local/"}, {"tls/none//"}},
      {"require", Path("ca.crt"), {"tls/chain/db.local/"}, {"tls/chain//"}},
      {"prefer", Path("ca.crt"), {"tls/none/db.local/", "plain"}, {"tls/none//", "plain"}},
      {"verify-ca", "", {"tls/chain/db.local/"}, {"tls/chain//"}},
      {"verify-ca", Path("ca.crt"), {"tls/chain/db.local/"}, {"tls/chain//"}},
      {"verify-full", "", {"tls/full/db.local/db.local"}, {"tls/full//::1"}},
  };
  for (const Case& c : cases) {
    // Fields left out of the designated initializer stay empty, which means not set.
    Result<TlsPlan> plan = TlsPlan::Prepare({.mode = c.mode, .root_cert = c.root});
    ASSERT_TRUE(plan.has_value()) << c.mode << ": " << plan.error().Message();
    EXPECT_EQ(Describe(plan->AttemptsFor("db.local")), c.for_name) << c.mode << " " << c.root;
    EXPECT_EQ(Describe(plan->AttemptsFor(c.mode == "verify-full" ? "::1" : "10.0.0.1")),
              c.for_address)
        << c.mode << " " << c.root;
  }
}

TEST_F(TlsPlanTest, ContextCarriesVerificationAndProtocolFloor) {
  // prefer, verify-ca and verify-full all list their TLS attempt first, so front() holds a
  // TlsConfig in every case. The floor of TLS 1.2 must hold whether or not the context verifies
  // anything.
  for (const auto& [mode, verify_mode] :
       {std::pair{"prefer", SSL_VERIFY_NONE}, std::pair{"verify-ca", SSL_VERIFY_PEER},
        std::pair{"verify-full", SSL_VERIFY_PEER}}) {
    Result<TlsPlan> plan = TlsPlan::Prepare({.mode = mode});
    ASSERT_TRUE(plan.has_value());
    std::vector<std::optional<TlsConfig>> attempts = plan->AttemptsFor("a");
    SSL_CTX* ctx = *attempts.front()->ctx->Get();
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), verify_mode) << mode;
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION) << mode;
  }
}

// Setting up OpenSSL's TLS layer costs more than a whole run of help: it waits for the first
// TLS attempt unless files must be checked while parsing.
TEST_F(TlsPlanTest, ContextIsMadeAtFirstUseUnlessFilesAreNamed) {
  // Only file keywords make Prepare build the context, so that the files are checked while
  // parsing. Even verify-full without files leaves the context for the first Get.
  const std::pair<TlsSettings, bool> cases[] = {
      {{}, false},
      {{.mode = "verify-full"}, false},
      {{.mode = "require", .root_cert = Path("ca.crt")}, true},
      {{.cert = Path("client.crt"), .key = Path("client.key")}, true},
  };
  for (const auto& [settings, made] : cases) {
    Result<TlsPlan> plan = TlsPlan::Prepare(settings);
    ASSERT_TRUE(plan.has_value()) << plan.error().Message();
    // The fourth case sets no mode, so the default prefer puts TLS first and front() is a TLS
    // attempt.
    std::shared_ptr<TlsContext> ctx = plan->AttemptsFor("a").front()->ctx;
    EXPECT_EQ(ctx->Made(), made) << settings.mode;
    Result<SSL_CTX*> first = ctx->Get();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(ctx->Made());
    // A second Get must return the same pointer, not a newly made context.
    EXPECT_EQ(*ctx->Get(), *first);
  }
}

TEST_F(TlsPlanTest, OneContextServesEveryHost) {
  Result<TlsPlan> plan = TlsPlan::Prepare({.mode = "allow"});
  ASSERT_TRUE(plan.has_value());
  // Under allow, index 1 is the TLS attempt. Both hosts must share the same shared_ptr, not two
  // equal contexts.
  EXPECT_EQ(plan->AttemptsFor("a")[1]->ctx, plan->AttemptsFor("b")[1]->ctx);
}

TEST_F(TlsPlanTest, SniOnlyWhenAskedFor) {
  // In these cases, "1" or an unset sslsni sends the host name, while "0" and "yes" both leave it
  // empty. verify_host keeps "db.local" in all four, so host checking does not depend on SNI.
  for (const auto& [sni, name] : {std::pair{"1", "db.local"}, std::pair{"", "db.local"},
                                  std::pair{"0", ""}, std::pair{"yes", ""}}) {
    Result<TlsPlan> plan = TlsPlan::Prepare({.mode = "verify-full", .sni = sni});
    ASSERT_TRUE(plan.has_value());
    std::optional<TlsConfig> tls = plan->AttemptsFor("db.local").front();
    EXPECT_EQ(tls->server_name, name) << sni;
    EXPECT_EQ(tls->verify_host, "db.local") << sni;
  }
}

TEST_F(TlsPlanTest, LoadsRootsAndClientCertificate) {
  // chain.crt serves as both the roots and the client certificate. Its two certificates land in
  // the store, the client certificate becomes the context's own certificate, and the CA after it
  // becomes the single extra chain certificate.
  Result<TlsPlan> plan = TlsPlan::Prepare({.mode = "verify-ca",
                                           .root_cert = Path("chain.crt"),
                                           .cert = Path("chain.crt"),
                                           .key = Path("client.key")});
  ASSERT_TRUE(plan.has_value()) << plan.error().Message();
  SSL_CTX* ctx = *plan->AttemptsFor("a").front()->ctx->Get();
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx))), 2);
  ASSERT_NE(SSL_CTX_get0_certificate(ctx), nullptr);
  EXPECT_EQ(SSL_CTX_check_private_key(ctx), 1);
  STACK_OF(X509)* chain = nullptr;
  ASSERT_EQ(SSL_CTX_get0_chain_certs(ctx, &chain), 1);
  EXPECT_EQ(sk_X509_num(chain), 1);

  // The second plan checks that an encrypted traditional RSA key loads with the pass phrase the
  // script used, and that it matches its certificate.
  plan = TlsPlan::Prepare({.mode = "require",
                           .cert = Path("rsa.crt"),
                           .key = Path("rsa_enc.key"),
                           .key_password = "xyz"});
  ASSERT_TRUE(plan.has_value()) << plan.error().Message();
  EXPECT_EQ(SSL_CTX_check_private_key(*plan->AttemptsFor("a").front()->ctx->Get()), 1);
}

TEST_F(TlsPlanTest, DisableReadsNoFile) {
  // Under disable, neither missing file is opened, so Prepare succeeds.
  Result<TlsPlan> plan =
      TlsPlan::Prepare({.mode = "disable", .root_cert = Path("missing"), .cert = Path("missing")});
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(Describe(plan->AttemptsFor("a")), std::vector<std::string>{"plain"});
}

TEST_F(TlsPlanTest, ExplainsFailures) {
  const std::string missing = Path("missing");
  const std::string enoent = "open " + missing + ": No such file or directory";
  struct Case {
    TlsSettings settings;
    std::string message;
  };
  // Messages are compared whole. The cases show that the mode is matched case by case, that
  // /dev/zero is refused as not a regular file, and that a certificate or key alone is refused. A
  // missing pass phrase, a wrong one, and an encrypted EC key in the traditional form each get
  // their own message. A junk file, a mismatched key, or a certificate in the key slot fails while
  // loading the certificate.
  const Case cases[] = {
      {{.mode = "verify"}, "sslmode is invalid"},
      {{.mode = "Disable"}, "sslmode is invalid"},
      {{.root_cert = missing}, "unable to read CA file: " + enoent},
      {{.root_cert = std::string("/dev/zero")},
       "unable to read CA file: open /dev/zero: not a regular file"},
      {{.root_cert = Path("junk.txt")}, "unable to add CA to cert pool"},
      {{.root_cert = Path("client.key")}, "unable to add CA to cert pool"},
      {{.cert = Path("client.crt")}, R"(both "sslcert" and "sslkey" are required)"},
      {{.key = Path("client.key")}, R"(both "sslcert" and "sslkey" are required)"},
      {{.cert = Path("client.crt"), .key = missing}, "unable to read sslkey: " + enoent},
      {{.cert = Path("client.crt"), .key = Path("junk.txt")},
       "unable to read sslkey: no PEM data in " + Path("junk.txt")},
      {{.cert = Path("rsa.crt"), .key = Path("rsa_enc.key")}, "unable to find sslpassword"},
      {{.cert = Path("rsa.crt"), .key = Path("rsa_enc.key"), .key_password = "wrong"},
       "unable to decrypt key: bad decrypt"},
      {{.cert = Path("client.crt"), .key = Path("ec_enc.key"), .key_password = "xyz"},
       "unable to decrypt key: encrypted EC PRIVATE KEY is not an RSA key"},
      {{.cert = missing, .key = Path("client.key")}, "unable to read cert: " + enoent},
      {{.cert = std::string("/dev/zero"), .key = Path("client.key")},
       "unable to read cert: open /dev/zero: not a regular file"},
      {{.cert = Path("client.crt"), .key = std::string("/dev/zero")},
       "unable to read sslkey: open /dev/zero: not a regular file"},
      {{.cert = Path("junk.txt"), .key = Path("client.key")},
       "unable to load cert: no certificate in " + Path("junk.txt")},
      {{.cert = Path("client.crt"), .key = Path("other.key")},
       "unable to load cert: private key does not match certificate"},
      {{.cert = Path("client.crt"), .key = Path("ca.crt")},
       "unable to load cert: cannot read a private key from " + Path("ca.crt")},
  };
  for (const Case& c : cases) {
    Result<TlsPlan> plan = TlsPlan::Prepare(c.settings);
    ASSERT_FALSE(plan.has_value()) << c.message;
    EXPECT_EQ(plan.error().Message(), c.message);
  }
}

// Without a pass phrase callback OpenSSL would prompt on the terminal for this key.
TEST_F(TlsPlanTest, EncryptedPkcs8KeyFailsWithoutPrompting) {
  // The correct pass phrase is given, yet the encrypted PKCS#8 form is still refused, with the
  // same message as a file that holds no key at all.
  Result<TlsPlan> plan = TlsPlan::Prepare(
      {.cert = Path("client.crt"), .key = Path("p8_enc.key"), .key_password = "xyz"});
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().Message(),
            "unable to load cert: cannot read a private key from " + Path("p8_enc.key"));
}

}  // namespace
}  // namespace veltrane::pg
