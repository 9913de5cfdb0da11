// Generated connection strings through the built tool: with every letter of the password
// swapped for another letter of the same case, both streams and the exit status stay the
// same, for a parse (`help --dsn`) and for a connection to a closed port (`db-cleanup`).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/pg/conn_string_generator.h"
#include "tests/pgfixture/fixture.h"

namespace veltrane::testing {
namespace {

using pg::testing::Fixture;
using pg::testing::Generator;
using pg::testing::Password;

// Hosts that refuse at once and need no name lookup; strings without a host get them from the
// environment. A user "127.0.0.1" keeps a password holding "/" that the reader takes for a port
// and a path pointing at the same closed host.
constexpr pg::testing::Places kClosedHosts = {
    {"", "127.0.0.1:1", "127.0.0.1:1,127.0.0.2:2", "127.0.0.1:abc"}, "user=u ", "127.0.0.1"};
const std::vector<std::string> kClosedEnv = {"PGHOST=127.0.0.1", "PGPORT=1", "PGCONNECT_TIMEOUT=2"};

// A service file line holding a password, in its own value or in another's.
Fixture MakeServiceFixture(Generator& gen) {
  static constexpr std::array<std::string_view, 5> kLines = {
      "port=5432 password=", "dbname=d password=", "password=", "application_name=a password=",
      "user=u sslpassword = "};
  static constexpr std::array<std::string_view, 4> kStrings = {
      "service=x", "postgres:///?service=x", "service=x sslmode=bogus",
      "postgres://127.0.0.1:1/?service=x&connect_timeout=x"};
  const std::string line(gen.Pick(kLines));
  const std::string extra = gen.OneIn(2) ? "sslmode=bogus\n" : "";
  const std::string conn_string(gen.Pick(kStrings));
  Fixture f;
  f.write = [=](std::string_view) { return conn_string; };
  f.service_file = [=](std::string_view pw) {
    return "[x]\n" + extra + line + std::string(pw) + "\n";
  };
  f.excluded = pg::testing::kNoUnquotedRaw;
  if (conn_string.starts_with("postgres://127")) f.authority_end = 22;
  return f;
}

struct Run {
  std::string conn_string;
  std::string password;  // as generated, when the string or the file holds it whole
  std::string service_file;
};

struct Case {
  Run original;
  Run swapped;
  bool connect;  // the host part is intact: no name to look up
};

std::string Describe(const CommandResult& r) {
  return "exit " + std::to_string(r.exit_code) + "\n--- stdout:\n" + r.out + "--- stderr:\n" +
         r.err;
}

// Strings this property found to fail, kept whatever the generator's sequence becomes.
const Case kFound[] = {
    // A value that holds a secret is replaced wherever it stands in the connection error, so
    // a one-letter one masks the message's own words ("failxxxxxd to connxxxxxct").
    {{"postgres://127.0.0.1:,?e#?l@/db?connec", "", ""},
     {"postgres://127.0.0.1:,?c#?n@/db?connec", "", ""},
     true},
    // In a URL, the value after a misplaced "password=" is read with keyword/value quotes:
    // what follows the closing quote shows ("xxxxxd D,\xc3\x9f").
    {{"postgres://u@127.0.0.1:1/db?connect_timeout=10;sslpassword='Ed'd+D,\xc3\x9f", "", ""},
     {"postgres://u@127.0.0.1:1/db?connect_timeout=10;sslpassword='Ae'b+E,\xc3\xa9", "", ""},
     true},
    // In a URL, "\\t" after a misplaced "password=" is read as a blank written as an escape, so
    // the letter after the backslash shows ("password=\\txxxxx").
    {{"postgres://u@127.0.0.1:1/db?connect_timeout=10 password=\\tSecr3t", "", ""},
     {"postgres://u@127.0.0.1:1/db?connect_timeout=10 password=\\uWbdg3h", "", ""},
     true},
    // So is a service file's value, which knows no quotes either ("password=xxxxxAbc").
    {{"service=x", "", "[x]\nport=5432 password='Secr3t'Abc\n"},
     {"service=x", "", "[x]\nport=5432 password='Wbdg3h'Xyz\n"},
     true},
};

std::vector<Case> MakeCases(int count) {
  Generator gen(20261215);
  static constexpr std::array<std::string_view, 10> kStray = {"=", "'", "\\", " ", "\"",
                                                              "@", "?", "#",  "&", "%"};
  std::vector<Case> cases(std::begin(kFound), std::end(kFound));
  for (int round = 0; round < count; ++round) {
    const int kind = round % 5;
    const bool url = kind % 2 == 1;
    Fixture f = kind == 4  ? MakeServiceFixture(gen)
                : kind < 2 ? (url ? MakeUrlFixture(gen, kClosedHosts)
                                  : MakeKeywordValueFixture(gen, kClosedHosts))
                           : MakeMisplacedFixture(gen, kClosedHosts, kind == 3);
    const Password pw = pg::testing::MakePasswordFor(gen, f);
    pg::testing::Finish(f, pw);
    Case c{{f.write(pw.text), pw.text, ""}, {f.write(pw.swapped), pw.swapped, ""}, true};
    if (f.service_file) {
      c.original.service_file = f.service_file(pw.text);
      c.swapped.service_file = f.service_file(pw.swapped);
    }
    const std::string& text = c.original.conn_string;
    // The whole string, cut, or with a stray character outside the password.
    const std::size_t how = gen.Below(3);
    if (how == 1) {
      std::size_t cut = gen.Below(text.size() + 1);
      if (f.needs_closing_at && cut > f.password_begin && cut <= f.password_end) cut = text.size();
      c.original.conn_string.resize(cut);
      c.swapped.conn_string.resize(cut);
      if (cut < f.password_end) c.original.password.clear();
      c.connect = cut >= f.authority_end;
    } else if (how == 2) {
      std::size_t at = gen.Below(text.size() + 1);
      if (at >= f.password_begin && at <= f.password_end && f.password_end > 0) at = text.size();
      if (url && at > 0 && at < text.find("//") + 2) at = text.size();
      const std::string_view stray = gen.Pick(kStray);
      c.original.conn_string.insert(at, stray);
      c.swapped.conn_string.insert(at, stray);
      c.connect = at >= f.authority_end;
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

CommandResult RunOne(const Run& run, const std::vector<std::string>& args,
                     const std::string& service_path) {
  std::vector<std::string> env = kClosedEnv;
  if (!run.service_file.empty()) {
    std::ofstream(service_path, std::ios::trunc) << run.service_file;
    env.push_back("PGSERVICEFILE=" + service_path);
  }
  std::vector<std::string> argv = {VELTRANE_TOOLS_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(run.conn_string);
  return RunCommand(argv, env);
}

TEST(PasswordPropertyTest, SwappingThePasswordsLettersChangesNoOutput) {
  const std::vector<Case> cases = MakeCases(150);
  const auto dir = std::filesystem::temp_directory_path() / UniqueName("vt_pwprop");
  std::filesystem::create_directories(dir);
  std::vector<std::string> failures(cases.size());
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> runs{0};
  auto worker = [&] {
    for (std::size_t i; (i = next++) < cases.size();) {
      const Case& c = cases[i];
      const std::string service_path = (dir / ("svc" + std::to_string(i))).string();
      std::vector<std::vector<std::string>> commands = {{"help", "--dsn"}};
      if (c.connect) commands.push_back({"db-cleanup", "aws", "--dsn"});
      for (const auto& args : commands) {
        const CommandResult a = RunOne(c.original, args, service_path);
        const CommandResult b = RunOne(c.swapped, args, service_path);
        runs += 2;
        std::string& failure = failures[i];
        if (a.out != b.out || a.err != b.err || a.exit_code != b.exit_code) {
          failure += "[" + args[0] + "] output changed with the password\n" + Describe(a) +
                     "--- swapped:\n" + Describe(b);
        }
        const std::string& pw = c.original.password;
        if (pw.size() >= 4 &&
            (a.out.find(pw) != std::string::npos || a.err.find(pw) != std::string::npos)) {
          failure += "[" + args[0] + "] the password is shown\n" + Describe(a);
        }
      }
    }
  };
  std::vector<std::jthread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back(worker);
  workers.clear();
  std::filesystem::remove_all(dir);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (failures[i].empty()) continue;
    ADD_FAILURE() << "connection string: " << cases[i].original.conn_string
                  << "\nswapped: " << cases[i].swapped.conn_string
                  << (cases[i].original.service_file.empty()
                          ? ""
                          : "\nservice file:\n" + cases[i].original.service_file)
                  << "\n"
                  << failures[i];
  }
  EXPECT_GT(runs.load(), 2 * cases.size());
}

}  // namespace
}  // namespace veltrane::testing
