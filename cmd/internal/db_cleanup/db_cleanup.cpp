#include "cmd/internal/db_cleanup/db_cleanup.h"

#include "cmd/internal/db_cleanup/cleanup.h"
#include "cmd/internal/db_cleanup/sanitize.h"

namespace veltrane::db_cleanup {

std::unique_ptr<cli::Command> NewDBCleanup(application::App& app) {
  auto cmd = std::make_unique<cli::Command>("db-cleanup [CLOUD]");
  // The count is checked before the name, and both before the pool exists, so a bad
  // argument never reaches the database.
  cmd->args = [exact_one = cli::ExactArgs(1)](cli::Command& self,
                                              const std::vector<std::string>& args) -> Status {
    if (auto status = exact_one(self, args); !status) return status;
    if (auto cloud = SanitizeCloudString(args[0]); !cloud) return Fail(cloud.error());
    return {};
  };
  cmd->run = [&app](cli::Command&, const std::vector<std::string>& args) -> Status {
    if (args.size() != 1) return Fail("db-cleanup needs exactly one cloud name");
    return CleanupCloud(Context::Background(), app, args[0]);
  };
  return cmd;
}

}  // namespace veltrane::db_cleanup
