#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/cli/command.h"

namespace veltrane::cli::testing {

// A tree shaped like the tool's: root with a persistent dsn and both hooks, and one
// runnable child taking exactly one argument. Every hook and body call is recorded.
struct TestTree {
  std::string dsn;
  std::vector<std::string> calls;
  Status start_result;
  Status body_result;
  std::unique_ptr<Command> root;

  TestTree() {
    root = std::make_unique<Command>("veltrane-tools");
    root->persistent_pre_run = [this](Command&, const std::vector<std::string>&) {
      calls.push_back("pre-run " + dsn);
      return start_result;
    };
    root->persistent_post_run = [this](Command&, const std::vector<std::string>&) {
      calls.push_back("post-run");
    };
    root->PersistentFlags().AddString(dsn, "dsn", "", "Database connection string");
    auto cleanup = std::make_unique<Command>("db-cleanup [CLOUD]");
    cleanup->args = ExactArgs(1);
    cleanup->run = [this](Command&, const std::vector<std::string>& args) {
      calls.push_back(fmt::format("body [{}]", fmt::join(args, ",")));
      return body_result;
    };
    root->AddCommand(std::move(cleanup));
  }
};

}  // namespace veltrane::cli::testing
