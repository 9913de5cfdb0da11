/*
 * Protocol and TLS edge cases played out by FakeServer scripts, each a lambda that runs once per
 * accepted connection through a FakePeer on the server's thread. Most cases read the startup
 * message, send a crafted reply, and compare the client's error from FirstStatementError against
 * exact text built with LoginFailure. Other cases open a pool and read rows back through
 * RowsOrError or QueryAll. Many checks also confirm that fake-secret, the password in FakeDsn,
 * never appears in an error.
 */
#include "tests/pg/fake_server.h"

#include <sys/resource.h>

#include <mutex>

#include "tests/pg/pg_test_util.h"

namespace veltrane::pg::testing {
namespace {

using namespace std::string_literals;

// No dbname is given, which is why LoginFailure expects an empty database= in every message.
std::string FakeDsn(const FakeServer& server, std::string_view extra = "") {
  return fmt::format(
      "host=127.0.0.1 port={} user=fake_user sslmode=disable password=fake-secret {}",
      server.port(), extra);
}

std::string LoginFailure(std::string_view rest) {
  return fmt::format("failed to connect to `host=127.0.0.1 user=fake_user database=`: {}", rest);
}

// The SCRAM server-first message for the client's first message, with its nonce extended.
std::string ServerFirst(const std::string& initial_response) {
  auto r = initial_response.find("r=");
  // Everything after the first "r=" is taken as the client nonce. "srv" is appended because the
  // server's nonce must begin with the client's, and the salt and iteration count are fixed.
  std::string nonce = initial_response.substr(r + 2);
  return "r=" + nonce + "srv,s=c2FsdHNhbHQ=,i=4096";
}

TEST(FakeServer, LoginProtocolFaults) {
  struct Case {
    std::string name;
    FakeServer::Script script;
    std::string message;
  };
  const Case cases[] = {
      {"data row during login",
       [](FakePeer& p) {
         // A data row arrives before any authentication request, where the client does not accept
         // it.
         p.ReadStartup();
         p.Send('D', "\0\0"s);
       },
       LoginFailure("received unexpected message")},
      {"unknown authentication request",
       [](FakePeer& p) {
         p.ReadStartup();
         // Per the case name, this is an authentication request the client does not know, so it
         // counts only as an unexpected message.
         p.SendAuth(6);
       },
       LoginFailure("received unexpected message")},
      {"GSS request",
       [](FakePeer& p) {
         p.ReadStartup();
         p.SendAuth(7);
       },
       LoginFailure("failed GSS auth (GSS authentication is not supported)")},
      {"SSPI request",
       [](FakePeer& p) {
         p.ReadStartup();
         p.SendAuth(9);
       },
       LoginFailure("failed GSS auth (GSS authentication is not supported)")},
      {"connection closed during login", [](FakePeer& p) { p.ReadStartup(); },
       LoginFailure("failed to receive message (unexpected EOF)")},
      {"only channel-bound SCRAM offered",
       [](FakePeer& p) {
         p.ReadStartup();
         // Only the channel-binding variant is listed. The mechanism list ends with an empty name,
         // hence the double NUL.
         p.SendAuth(10, "SCRAM-SHA-256-PLUS\0\0"s);
       },
       LoginFailure("failed SASL auth (server offers no supported SASL mechanism)")},
      {"wrong server signature",
       [](FakePeer& p) {
         p.ReadStartup();
         // Both variants are offered and the exchange runs through to the final step. That step's
         // signature is a fixed string, not computed from this exchange, so the client's check
         // must fail.
         p.SendAuth(10, "SCRAM-SHA-256-PLUS\0SCRAM-SHA-256\0\0"s);
         auto [type, initial] = p.Read();
         p.SendAuth(11, ServerFirst(initial));
         p.Read();
         p.SendAuth(12, "v=AAAATRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=");
       },
       LoginFailure("failed SASL auth (invalid SCRAM server signature)")},
      {"foreign nonce",
       [](FakePeer& p) {
         p.ReadStartup();
         p.SendAuth(10, "SCRAM-SHA-256\0\0"s);
         p.Read();
         // This nonce does not begin with the client's own nonce.
         p.SendAuth(11, "r=notyours,s=c2FsdHNhbHQ=,i=4096");
       },
       LoginFailure("failed SASL auth (invalid SCRAM server nonce)")},
      {"length below its own size",
       [](FakePeer& p) {
         p.ReadStartup();
         // A length of 3 is smaller than the four bytes that the length field itself occupies.
         p.Write("R"s + FakePeer::Encode(3));
       },
       LoginFailure("failed to receive message (invalid message length 3)")},
      {"authentication request claiming 2 GB",
       [](FakePeer& p) {
         p.ReadStartup();
         // 0x7ffffff0 is 2147483632, and the client must reject that claim from the header alone.
         p.Write("R"s + FakePeer::Encode(0x7ffffff0) + FakePeer::Encode(0));
       },
       LoginFailure("failed to receive message (invalid message length 2147483632)")},
      {"length with the sign bit set",
       [](FakePeer& p) {
         p.ReadStartup();
         // 0x80000010 has its top bit set, and the expected error shows it read as unsigned,
         // 2147483664, and rejected.
         p.Write("E"s + FakePeer::Encode(0x80000010) + "SFATAL\0"s);
       },
       LoginFailure("failed to receive message (invalid message length 2147483664)")},
      {"exchange skipped",
       [](FakePeer& p) {
         p.ReadStartup();
         p.SendAuth(10, "SCRAM-SHA-256\0\0"s);
         p.Read();
         // Authentication-ok comes right after the client's first SASL message, with no
         // server-first or final step in between.
         p.SendAuth(0);
         p.SendReady();
       },
       LoginFailure("failed SASL auth (server skipped the SCRAM exchange)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(c.script);
    std::string error = FirstStatementError(FakeDsn(server));
    EXPECT_EQ(error, c.message);
    EXPECT_EQ(error.find("fake-secret"), std::string::npos);
  }
}

// A TLS 1.2 server that answers the client's hello with a certificate that is no DER at all.
void SendUnreadableCertificate(FakePeer& p) {
  if (!p.AcceptSslRequest()) return;
  // The first five bytes are the TLS record header of the client hello. Bytes 3 and 4 give the
  // body length, and the body is read and discarded.
  std::string header = p.ReadExactly(5);
  if (header.size() != 5) return;
  p.ReadExactly((static_cast<unsigned char>(header[3]) << 8) |
                static_cast<unsigned char>(header[4]));
  // u24 and u16 keep the low three and two bytes of the big-endian encoding, which are the length
  // widths that TLS handshake fields use.
  auto u24 = [](std::size_t n) {
    return FakePeer::Encode(static_cast<std::uint32_t>(n)).substr(1);
  };
  auto u16 = [](std::size_t n) {
    return FakePeer::Encode(static_cast<std::uint32_t>(n)).substr(2);
  };
  // Version, random, no session id, ECDHE-RSA-AES128-GCM-SHA256, no compression, and the
  // renegotiation_info extension that clients insist on.
  std::string hello = "\x03\x03"s + std::string(32, '\x11') + "\x00"s + "\xc0\x2f"s + "\x00"s;
  std::string extensions = "\xff\x01\x00\x01\x00"s;
  hello += u16(extensions.size()) + extensions;
  std::string junk = "not a certificate";
  // The list length is the single entry's length plus that entry's own three-byte prefix: 17 + 3 =
  // 20 for the junk text.
  std::string certificate = u24(junk.size() + 3) + u24(junk.size()) + junk;
  // The server hello and the certificate go out together in one handshake record.
  std::string handshake =
      "\x02"s + u24(hello.size()) + hello + "\x0b"s + u24(certificate.size()) + certificate;
  p.Write("\x16\x03\x03"s + u16(handshake.size()) + handshake);
  // Waits for a short reply from the client before the script returns and the connection is
  // closed.
  p.ReadExactly(7);
}

TEST(FakeServer, UnreadableServerCertificate) {
  const auto& f = GetFixture();
  FakeServer server(SendUnreadableCertificate);
  // The reason is the DER decoder's own word for the junk.
  EXPECT_EQ(FirstStatementError(fmt::format(
                "host=127.0.0.1 port={} user=fake_user sslmode=verify-ca sslrootcert={}",
                server.port(), f.ca)),
            LoginFailure("tls error (failed to parse certificate from server: too long)"));
  // Without sslrootcert, the same junk shows up as a general handshake failure with the same
  // decoder reason.
  EXPECT_EQ(FirstStatementError(fmt::format("host=127.0.0.1 port={} user=fake_user sslmode=require",
                                            server.port())),
            LoginFailure("tls error (handshake failed: too long)"));
}

// Bytes that come with the server's 'S', before any handshake, are no server's answer but
// a man in the middle's: they must never be read as the session's first messages.
TEST(FakeServer, PlaintextAfterTheTlsAnswerIsNotTrusted) {
  FakeServer server([](FakePeer& p) {
    std::string request = p.ReadExactly(8);
    if (request.size() != 8) return;
    // The 'S' answer, a forged authentication-ok and a ready message go out in a single write, so
    // they reach the client together.
    std::string injected =
        "S"s + "R"s + FakePeer::Encode(8) + FakePeer::Encode(0) + "Z"s + FakePeer::Encode(5) + "I"s;
    p.Write(injected);
    p.ReadExactly(1);
  });
  for (const std::string& mode : {"require"s, "verify-full sslrootcert=" + GetFixture().ca}) {
    SCOPED_TRACE(mode);
    // The expected error shows that the client fed the forged bytes to TLS as a record, not to the
    // protocol reader.
    EXPECT_EQ(FirstStatementError(fmt::format("host=127.0.0.1 port={} user=fake_user sslmode={}",
                                              server.port(), mode)),
              LoginFailure("tls error (handshake failed: wrong version number)"));
  }
}

TEST(FakeServer, StartupMessageCarriesUserDatabaseAndRuntimeParameters) {
  // The script runs on the server's thread, so the captured parameters are guarded by a mutex.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;
  FakeServer server([&](FakePeer& p) {
    auto params = p.ReadStartup();
    {
      std::lock_guard lock(mu);
      seen = params;
    }
    p.SendError("FATAL", "08P01", "enough");
  });
  // Only the startup message matters here. The FATAL reply ends the attempt, and the returned
  // error is ignored.
  FirstStatementError(FakeDsn(server,
                              "dbname=db1 application_name=app1 search_path=s1 "
                              "pool_max_conns=3 statement_cache_capacity=5"));
  std::lock_guard lock(mu);
  // user and database come first. Of the remaining options, only application_name and search_path
  // reach the server, so the pool and cache settings stay on the client.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{"user", "fake_user"}));
  EXPECT_EQ(seen[1], (std::pair<std::string, std::string>{"database", "db1"}));
  std::map<std::string, std::string> rest(seen.begin() + 2, seen.end());
  EXPECT_EQ(rest, (std::map<std::string, std::string>{{"application_name", "app1"},
                                                      {"search_path", "s1"}}));
}

TEST(FakeServer, ServerErrorMovesOnUnlessItEndsTheSearch) {
  const auto& f = GetFixture();
  // Given SQLSTATE 53300, too many clients, the client moves on to the next host, the real server,
  // and the fake sees exactly one connection.
  FakeServer busy([](FakePeer& p) {
    p.ReadStartup();
    p.SendError("FATAL", "53300", "sorry, too many clients already");
  });
  auto pool =
      MakePool(fmt::format("host=127.0.0.1,{} port={},{} dbname={} user=trust_user "
                           "sslmode=disable",
                           f.host, busy.port(), f.port, f.database));
  EXPECT_EQ(QueryText(*pool, "select current_user"), "trust_user");
  pool->Close();
  EXPECT_EQ(busy.accepted(), 1);

  // SQLSTATE 28000 ends the search, so the second fake must never be contacted.
  FakeServer rejecting([](FakePeer& p) {
    p.ReadStartup();
    p.SendError("FATAL", "28000", "no pg_hba.conf entry");
  });
  FakeServer untouched([](FakePeer&) {});
  std::string error = FirstStatementError(
      fmt::format("host=127.0.0.1,127.0.0.1 port={},{} user=fake_user sslmode=disable",
                  rejecting.port(), untouched.port()));
  EXPECT_EQ(error, LoginFailure("server error (FATAL: no pg_hba.conf entry (SQLSTATE 28000))"));
  EXPECT_EQ(untouched.accepted(), 0);
}

// Logs the client in, reads its simple query and describes one text column "n"; false when
// no query came.
bool AnswerQueryWithTextColumn(FakePeer& p) {
  p.ReadStartup();
  p.SendAuth(0);
  p.SendReady();
  auto [type, query] = p.Read();
  if (type != 'Q') return false;
  // Table, column number, type, size, modifier, format.
  p.Send('T', "\0\1n\0"s + FakePeer::Encode(0) + "\0\0"s + FakePeer::Encode(25) + "\xff\xff"s +
                  FakePeer::Encode(0xffffffff) + "\0\0"s);
  return true;
}

// Each row's values as text, or the error that ended the rows.
std::vector<std::string> RowsOrError(Pool& pool) {
  std::vector<std::string> out;
  auto rows = pool.Query(Context::Background(), "select n", {});
  // A failed query yields its message as the only element.
  if (!rows) return {rows.error().Message()};
  while ((*rows)->Next()) {
    auto values = (*rows)->RowValues();
    if (!values) {
      out.push_back(values.error().Message());
      break;
    }
    const Value& v = values->front();
    // A null value is shown as the text null.
    out.push_back(std::holds_alternative<std::nullptr_t>(v) ? "null" : std::get<std::string>(v));
  }
  return out;
}

TEST(FakeServer, ValueLengthsBelowMinusOneAreMalformed) {
  FakeServer server([](FakePeer& p) {
    if (!AnswerQueryWithTextColumn(p)) return;
    // The three rows carry lengths 1, -1 and -2 as unsigned 32-bit values. -1 is the protocol's
    // null, and -2 must end the rows as malformed.
    p.Send('D', "\0\1"s + FakePeer::Encode(1) + "a");
    p.Send('D', "\0\1"s + FakePeer::Encode(0xffffffff));
    p.Send('D', "\0\1"s + FakePeer::Encode(0xfffffffe));
    // The completion tag still claims three rows, but the reading stops at the malformed one.
    p.Send('C', "SELECT 3\0"s);
    p.SendReady();
    p.Read();
  });
  // The simple protocol makes the client send a 'Q' message, which AnswerQueryWithTextColumn waits
  // for.
  auto pool = MakePool(FakeDsn(server, "default_query_exec_mode=simple_protocol"));
  EXPECT_EQ(RowsOrError(*pool), (std::vector<std::string>{"a", "null", "malformed data row"}));
  pool->Close();
}

// A row's length is only a claim: memory follows the bytes that arrive.
TEST(FakeServer, HugeRowLengthCostsOnlyWhatArrives) {
  FakeServer server([](FakePeer& p) {
    if (!AnswerQueryWithTextColumn(p)) return;
    // Only 64 KiB of the claimed 1.5 GB follow before the script returns and the connection
    // closes, which yields the EOF error.
    p.Write("D"s + FakePeer::Encode(1500000000) + "\0\1"s + FakePeer::Encode(1499999994) +
            std::string(64 * 1024, 'x'));
  });
  auto pool = MakePool(FakeDsn(server, "default_query_exec_mode=simple_protocol"));
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  auto rows = QueryAll(*pool, "select n");
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().Message(), "unexpected EOF");
  // ru_maxrss is counted in kilobytes on Linux, so the peak may grow by less than 256 MiB, far
  // below the claimed size.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024) << "KiB";
  pool->Close();
}

TEST(FakeServer, AsynchronousMessagesAnywhere) {
  // Notices, parameter status, backend key data and a notification are scattered through the login
  // and the result. The client must pass over all of them and still return exactly the rows 2 and
  // 3.
  FakeServer server([](FakePeer& p) {
    p.ReadStartup();
    p.Send('N', "SNOTICE\0Mhello\0\0"s);
    p.SendAuth(0);
    p.Send('S',
           "server_version\0"
           "15.0\0"s);
    p.Send('K', "\0\0\0\1\0\0\0\2"s);
    p.Send('N', "SNOTICE\0Mready soon\0\0"s);
    p.SendReady();
    auto [type, query] = p.Read();
    if (type != 'Q') return;
    p.Send('N', "SNOTICE\0Mrunning\0\0"s);
    // One int4 column "n": table, column number, type, size, modifier, format.
    p.Send('T', "\0\1n\0"s + FakePeer::Encode(0) + "\0\0"s + FakePeer::Encode(23) + "\0\4"s +
                    FakePeer::Encode(0xffffffff) + "\0\0"s);
    // Each data row carries one column of length 1 whose text is a digit, read through the int4
    // description as an integer.
    p.Send('D', "\0\1\0\0\0\0012"s);
    p.Send('S', "TimeZone\0UTC\0"s);
    // A notification from process 3 on channel chan arrives between the two data rows.
    p.Send('A', "\0\0\0\3chan\0payload\0"s);
    p.Send('D', "\0\1\0\0\0\0013"s);
    p.Send('C', "SELECT 2\0"s);
    p.SendReady();
    p.Read();
  });
  auto pool = MakePool(FakeDsn(server, "default_query_exec_mode=simple_protocol"));
  auto rows = QueryAll(*pool, "select n");
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ(*rows, (std::vector<Values>{{std::int64_t{2}}, {std::int64_t{3}}}));
  pool->Close();
}

}  // namespace
}  // namespace veltrane::pg::testing
