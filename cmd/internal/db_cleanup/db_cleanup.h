#pragma once

#include <memory>

#include "cmd/internal/application/app.h"
#include "lib/cli/command.h"

namespace veltrane::db_cleanup {

// The `db-cleanup [CLOUD]` command. It keeps a reference to `app`, whose pool the root's
// pre-run hook opens after the command is built.
std::unique_ptr<cli::Command> NewDBCleanup(application::App& app);

}  // namespace veltrane::db_cleanup
