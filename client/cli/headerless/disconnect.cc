// "disconnect".
#include "client/cli/headerless/root.h"

namespace client::cli::headerless {

namespace {

void addDisconnectCmd(Headerless& h, Command& cmd) {
  cmd.run = [&h](const Invocation& inv) -> Result<void> {
    if (auto r = h.handler().DisconnectTunnel(); !r.has_value()) return r;
    inv.out << "Disconnected.\n";
    return {};
  };
}

const Family kDisconnect("disconnect", addDisconnectCmd);

}  // namespace

}  // namespace client::cli::headerless
