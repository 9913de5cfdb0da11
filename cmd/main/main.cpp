#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/internal/application/app.h"
#include "cmd/internal/db_cleanup/db_cleanup.h"
#include "lib/base/context.h"
#include "lib/cli/command.h"
#include "lib/cli/writer.h"
#include "lib/pg/input_text.h"

int main(int argc, char** argv) {
  using namespace veltrane;

  std::string dsn;
  Context ctx = Context::Background();
  application::App app = application::NewApp();

  cli::Command root("veltrane-tools");
  // Both hooks hold references: `dsn` is read when the hook runs, after option parsing.
  root.persistent_pre_run = [&app, &ctx, &dsn](cli::Command&,
                                               const std::vector<std::string>&) -> Status {
    return app.Start(ctx, dsn);
  };
  root.persistent_post_run = [&app](cli::Command&, const std::vector<std::string>&) {
    app.Shutdown();
  };
  root.PersistentFlags().AddString(dsn, "dsn", "", "Database connection string");
  // Any word may hold a connection string; its secrets are found in the whole word, since
  // a piece alone may not show them.
  root.show_word = [](std::string_view word, std::size_t pos, std::size_t count) {
    return pg::InputText::Scan(word).Sub(pos, count).Shown();
  };
  root.AddCommand(db_cleanup::NewDBCleanup(app));

  cli::FdWriter out(STDOUT_FILENO, "standard output");
  cli::FdWriter err(STDERR_FILENO, "standard error");
  Status result = cli::Execute(root, std::vector<std::string>(argv + 1, argv + argc), {out, err});
  if (!result) {
    // A failed write here has nowhere left to be reported; the status says it all.
    (void)out.Write(result.error().Message() + "\n");
    // The pool is deliberately not closed after a failure: its connections end with the
    // process, without waiting on threads that may still hold them.
    std::_Exit(1);
  }
  return 0;
}
