// "version": the program's own build version; no call to the daemon.
#include <fmt/format.h>

#include "client/buildinfo/buildinfo.h"
#include "client/cli/headerless/root.h"

namespace client::cli::headerless {

void addVersionCmd(Headerless&, Command& cmd) {
  cmd.run = [](const Invocation& inv) -> Result<void> {
    inv.out << fmt::format("CLI Version: {}\n", client::buildinfo::Version);
    return {};
  };
}

}  // namespace client::cli::headerless
