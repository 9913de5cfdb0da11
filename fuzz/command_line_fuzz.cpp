// Whole command lines through the parser, on a tree shaped like the tool's: the root with its
// persistent `dsn` option and hooks, and the real db-cleanup command with its argument check.
// The input is split at NUL bytes into words, as argv can hold no NUL. The hooks only count;
// the cleanup body is replaced by one that counts, so no database is needed.
//
// Invariants: no crash; an error comes back exactly as it was reported on the error stream; a
// success reports no error; the pre-run hook runs at most once and before any body; the
// post-run hook runs only after a successful body; db-cleanup runs only with one valid cloud.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/internal/application/app.h"
#include "cmd/internal/db_cleanup/db_cleanup.h"
#include "cmd/internal/db_cleanup/sanitize.h"
#include "fuzz/check.h"
#include "lib/cli/command.h"
#include "lib/cli/writer.h"

namespace {

using namespace veltrane;

using veltrane::fuzz::Check;

// A dsn of this value makes the pre-run hook fail, so that its failure path is covered too.
constexpr std::string_view kFailingDsn = "fail";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words;
  if (size > 0) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (true) {
      const auto nul = rest.find('\0');
      words.emplace_back(rest.substr(0, nul));
      if (nul == std::string_view::npos) break;
      rest.remove_prefix(nul + 1);
    }
  }

  application::App app;
  std::string dsn;
  int pre_runs = 0;
  int post_runs = 0;
  int cleanups = 0;
  bool post_before_body = false;
  std::vector<std::string> cleanup_args;

  cli::Command root("veltrane-tools");
  root.persistent_pre_run = [&](cli::Command&, const std::vector<std::string>&) -> Status {
    ++pre_runs;
    if (dsn == kFailingDsn) return Fail("pre-run refused");
    return {};
  };
  root.persistent_post_run = [&](cli::Command&, const std::vector<std::string>&) { ++post_runs; };
  root.PersistentFlags().AddString(dsn, "dsn", "", "Database connection string");
  auto cleanup = db_cleanup::NewDBCleanup(app);
  cleanup->run = [&](cli::Command&, const std::vector<std::string>& args) -> Status {
    ++cleanups;
    post_before_body = post_before_body || post_runs > 0;
    Check(pre_runs == 1, "the pre-run hook runs once before the body");
    cleanup_args = args;
    return {};
  };
  root.AddCommand(std::move(cleanup));

  cli::StringWriter out;
  cli::StringWriter err;
  const Status result = cli::Execute(root, words, {out, err});

  Check(pre_runs <= 1, "the pre-run hook runs at most once");
  Check(post_runs <= 1, "the post-run hook runs at most once");
  Check(cleanups <= 1, "the body runs at most once");
  Check(!post_before_body, "the post-run hook never runs before the body");
  if (result) {
    Check(!err.Text().starts_with("Error:"), "a success reports no error");
    Check(post_runs == pre_runs,
          "after a successful run the post-run hook follows the pre-run hook");
  } else {
    const std::string& message = result.error().Message();
    Check(err.Text().starts_with("Error: " + message + "\n"),
          "the error returned is the error reported");
    Check(post_runs == 0, "a failed run skips the post-run hook");
  }
  if (pre_runs == 1 && dsn == kFailingDsn) {
    Check(!result && result.error().Message() == "pre-run refused",
          "a failing pre-run hook ends the run with its error");
    Check(cleanups == 0, "a failing pre-run hook skips the body");
  }
  if (cleanups == 1) {
    Check(cleanup_args.size() == 1, "db-cleanup runs with exactly one argument");
    Check(db_cleanup::SanitizeCloudString(cleanup_args[0]).has_value(),
          "db-cleanup runs only with a valid cloud");
    Check(dsn != kFailingDsn, "the body runs only after a successful pre-run hook");
  }
  return 0;
}
