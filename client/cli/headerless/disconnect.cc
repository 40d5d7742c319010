// "disconnect".
#include "client/cli/headerless/root.h"

namespace client::cli::headerless {

void addDisconnectCmd(Headerless& h, Command& cmd) {
  cmd.run = [&h](const Invocation& inv) -> Result<void> {
    // A failure goes back to the caller, so the message below appears only once DisconnectTunnel
    // has succeeded.
    if (auto r = h.handler().DisconnectTunnel(); !r.has_value()) return r;
    inv.out << "Disconnected.\n";
    return {};
  };
}

}  // namespace client::cli::headerless
