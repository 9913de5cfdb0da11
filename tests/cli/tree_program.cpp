// The command tree of the tool with a body and hooks that do nothing, so that shells can
// drive the parser's completion and output handling through a real process.
#include <string>
#include <vector>

#include "lib/cli/command.h"
#include "lib/cli/test_tree.h"
#include "lib/cli/writer.h"

int main(int argc, char** argv) {
  veltrane::cli::testing::TestTree tree;
  veltrane::cli::FdWriter out(1, "standard output");
  veltrane::cli::FdWriter err(2, "standard error");
  veltrane::Status status = veltrane::cli::Execute(
      *tree.root, std::vector<std::string>(argv + 1, argv + argc), {out, err});
  if (!status) {
    (void)out.Write(status.error().Message() + "\n");
    return 1;
  }
  return 0;
}
