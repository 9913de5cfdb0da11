// SASLprep against the server's own: the server makes SCRAM secrets from passwords built of
// runs of code points, and the tool's preparation of each password must give the same key.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <thread>

#include "lib/pg/saslprep.h"
#include "lib/pg/saslprep_tables.h"
#include "lib/pg/scram.h"
#include "lib/text/text.h"
#include "tests/pg/pg_test_util.h"

namespace veltrane::pg::testing {
namespace {

using veltrane::testing::RunSql;
using veltrane::testing::UniqueName;

namespace tables = saslprep_tables;

bool InTable(std::span<const tables::Range> table, char32_t cp) {
  return std::any_of(table.begin(), table.end(),
                     [cp](const tables::Range& r) { return r.lo <= cp && cp <= r.hi; });
}

enum class Class { kProhibited, kMapped, kRandAL, kL, kOther };

Class Classify(char32_t cp) {
  if (InTable(tables::kNonAsciiSpace, cp) || InTable(tables::kMappedToNothing, cp)) {
    return Class::kMapped;
  }
  if (InTable(tables::kProhibited, cp)) return Class::kProhibited;
  if (InTable(tables::kRandALCat, cp)) return Class::kRandAL;
  if (InTable(tables::kLCat, cp)) return Class::kL;
  return Class::kOther;
}

// Witnesses that normalisation changes, so that a prepared password never equals its bytes:
// U+00AA (left-to-right, to "a") and U+FB50 (right-to-left, to U+0671).
constexpr char32_t kLeftWitness = 0x00AA;
constexpr char32_t kRightWitness = 0xFB50;

struct Case {
  std::vector<char32_t> tested;  // the code points under test, without the witnesses
  std::string password;
};

Case MakeCase(std::vector<char32_t> tested, std::vector<char32_t> before,
              std::vector<char32_t> after) {
  Case c{std::move(tested), {}};
  for (char32_t cp : before) text::AppendUtf8(c.password, cp);
  for (char32_t cp : c.tested) text::AppendUtf8(c.password, cp);
  for (char32_t cp : after) text::AppendUtf8(c.password, cp);
  return c;
}

// Every code point of the blocks where mapping, normalisation and the checks do their work,
// the edges of every table's ranges and their neighbours, and a sample across all planes.
// Code points the checks let through go in runs of one class, after a left-to-right witness
// (which a right-to-left one fails) and between right-to-left ones (which a left-to-right one
// fails). Those that fail the checks, and directional ones at the edge of a range in the
// context that they fail, go one by one.
std::vector<Case> SweepCases() {
  std::vector<char32_t> points;
  std::set<char32_t> edges;
  // Inside these blocks the code points that fail the checks are many and alike; those at the
  // edges of their ranges stand for them.
  auto add_range = [&](char32_t lo, char32_t hi) {
    for (char32_t cp = lo; cp <= hi; ++cp) {
      if (Classify(cp) != Class::kProhibited) points.push_back(cp);
    }
  };
  add_range(0x01, 0x33FF);
  add_range(0xA000, 0xA4CF);
  add_range(0xAC00, 0xAFFF);
  add_range(0xF900, 0xFFFF);
  add_range(0x1D000, 0x1D7FF);
  add_range(0x2F800, 0x2FA1F);
  for (auto table : {std::span<const tables::Range>(tables::kNonAsciiSpace),
                     std::span<const tables::Range>(tables::kMappedToNothing),
                     std::span<const tables::Range>(tables::kProhibited),
                     std::span<const tables::Range>(tables::kRandALCat),
                     std::span<const tables::Range>(tables::kLCat)}) {
    for (const tables::Range& r : table) {
      points.insert(points.end(), {r.lo - 1, r.lo, r.hi, r.hi + 1});
      edges.insert({r.lo, r.hi});
    }
  }
  for (char32_t cp = 0x3400; cp <= 0x10FFFF; cp += 4099) points.push_back(cp);
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  std::erase_if(points, [](char32_t cp) {
    return cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF);
  });

  constexpr std::size_t kRun = 64;
  std::map<Class, std::vector<char32_t>> runs;
  std::vector<Case> cases;
  auto flush = [&](Class cls, std::vector<char32_t>& run) {
    if (run.empty()) return;
    if (cls != Class::kRandAL) cases.push_back(MakeCase(run, {kLeftWitness}, {}));
    if (cls != Class::kL) cases.push_back(MakeCase(run, {kRightWitness}, {kRightWitness}));
    run.clear();
  };
  for (char32_t cp : points) {
    const Class cls = Classify(cp);
    if (cls == Class::kProhibited) {
      cases.push_back(MakeCase({cp}, {kLeftWitness}, {}));
      continue;
    }
    if (cls == Class::kMapped) {
      cases.push_back(MakeCase({cp}, {kLeftWitness}, {}));
      cases.push_back(MakeCase({cp}, {kRightWitness}, {kRightWitness}));
      // Alone, it shows a password that maps to nothing.
      cases.push_back(MakeCase({cp}, {}, {}));
      continue;
    }
    if (cls == Class::kL && edges.contains(cp)) {
      cases.push_back(MakeCase({cp}, {kRightWitness}, {kRightWitness}));
    }
    if (cls == Class::kRandAL && edges.contains(cp)) {
      cases.push_back(MakeCase({cp}, {kLeftWitness}, {}));
    }
    std::vector<char32_t>& run = runs[cls];
    run.push_back(cp);
    if (run.size() == kRun) flush(cls, run);
  }
  for (auto& [cls, run] : runs) flush(cls, run);
  return cases;
}

std::string Base64Decode(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n) -
             static_cast<std::size_t>(
                 std::count(text.end() - std::min<std::size_t>(2, text.size()), text.end(), '=')));
  return out;
}

struct Secret {
  int iterations = 0;
  std::string salt;
  std::string stored_key;
};

// SCRAM-SHA-256$<iterations>:<salt>$<StoredKey>:<ServerKey>, as pg_authid holds it.
Secret ParseSecret(const std::string& text) {
  Secret s;
  const auto dollar1 = text.find('$');
  const auto colon1 = text.find(':', dollar1);
  const auto dollar2 = text.find('$', colon1);
  const auto colon2 = text.find(':', dollar2);
  if (text.substr(0, dollar1) != "SCRAM-SHA-256" || colon2 == std::string::npos) return s;
  s.iterations = std::stoi(text.substr(dollar1 + 1, colon1 - dollar1 - 1));
  s.salt = Base64Decode(text.substr(colon1 + 1, dollar2 - colon1 - 1));
  s.stored_key = Base64Decode(text.substr(dollar2 + 1, colon2 - dollar2 - 1));
  return s;
}

// StoredKey = H(HMAC(SaltedPassword, "Client Key")), from the password as the tool prepares it.
std::string StoredKey(const std::string& password, const Secret& secret) {
  auto prepared = SaslPrep(password);
  if (!prepared) return "cannot prepare: " + prepared.error().Message();
  auto salted = SaltedPassword(*prepared, secret.salt, secret.iterations, {});
  if (!salted) return "cannot derive: " + salted.error().Message();
  unsigned char client_key[EVP_MAX_MD_SIZE];
  unsigned int client_key_len = 0;
  HMAC(EVP_sha256(), salted->data(), static_cast<int>(salted->size()),
       reinterpret_cast<const unsigned char*>("Client Key"), 10, client_key, &client_key_len);
  std::string stored(SHA256_DIGEST_LENGTH, '\0');
  SHA256(client_key, client_key_len, reinterpret_cast<unsigned char*>(stored.data()));
  return stored;
}

std::string Hex(const std::vector<char32_t>& points) {
  std::string out;
  for (char32_t cp : points) out += fmt::format("{}U+{:04X}", out.empty() ? "" : " ", +cp);
  return out;
}

// The server's secrets for the passwords of cases [begin, end), made in a transaction that is
// rolled back, so that no role outlives the test.
std::map<std::size_t, std::string> ServerSecrets(const std::vector<Case>& cases, std::size_t begin,
                                                 std::size_t end) {
  const std::string prefix = UniqueName("saslprep");
  std::string sql =
      "set client_encoding = 'UTF8'; set password_encryption = 'scram-sha-256'; begin;";
  for (std::size_t i = begin; i < end; ++i) {
    std::string quoted;
    for (char c : cases[i].password) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    sql += fmt::format("create role {}_{} password '{}';", prefix, i, quoted);
  }
  sql += fmt::format(
      "select substr(rolname, {}) || ' ' || rolpassword from pg_authid where rolname like "
      "'{}\\_%';rollback;",
      prefix.size() + 2, prefix);
  std::map<std::size_t, std::string> secrets;
  std::istringstream lines(RunSql(sql));
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.find(' ');
    secrets[std::stoul(line.substr(0, space))] = line.substr(space + 1);
  }
  return secrets;
}

TEST(SaslPrepServer, PreparesEveryPasswordAsTheServerDoes) {
  const std::vector<Case> cases = SweepCases();
  // Chunks in several threads, so that the server's key derivations and the tool's overlap.
  constexpr std::size_t kChunk = 128;
  std::vector<std::string> mismatches(cases.size());
  std::atomic<std::size_t> next{0};
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&] {
        for (std::size_t begin = next.fetch_add(kChunk); begin < cases.size();
             begin = next.fetch_add(kChunk)) {
          const std::size_t end = std::min(begin + kChunk, cases.size());
          const std::map<std::size_t, std::string> secrets = ServerSecrets(cases, begin, end);
          for (std::size_t i = begin; i < end; ++i) {
            const auto it = secrets.find(i);
            const Secret secret = ParseSecret(it == secrets.end() ? "" : it->second);
            if (secret.stored_key.size() != SHA256_DIGEST_LENGTH) {
              mismatches[i] = "no SCRAM secret";
            } else if (StoredKey(cases[i].password, secret) != secret.stored_key) {
              mismatches[i] = "another stored key";
            }
          }
        }
      });
    }
  }
  std::size_t differing = 0;
  std::set<char32_t> distinct;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    distinct.insert(cases[i].tested.begin(), cases[i].tested.end());
    if (mismatches[i].empty()) continue;
    // The first few name their code points; the count tells the rest.
    if (++differing > 20) continue;
    ADD_FAILURE() << mismatches[i] << " for the password of " << Hex(cases[i].tested) << " (case "
                  << i << ")";
  }
  std::printf("%zu passwords, %zu distinct code points, %zu passwords differ\n", cases.size(),
              distinct.size(), differing);
}

}  // namespace
}  // namespace veltrane::pg::testing
