// "connect": makes sure a network (and when asked a service node) is
// selected in the daemon, then has it build the tunnel.
#include <fmt/format.h>

#include "client/cli/headerless/root.h"

namespace client::cli::headerless {

// The callback holds h by reference, so h must outlive the command tree.
void addConnectCmd(Headerless& h, Command& cmd) {
  cmd.StringFlag("network", 'n', "", "The network name, leave empty to use the last network used or set");
  cmd.StringFlag("service-node", 's', "",
                 fmt::format("The service node name, leave empty to use the last service node used or set, "
                             "use {} to indicate auto-select",
                             kAutoServiceNode));
  cmd.run = [&h](const Invocation& inv) -> Result<void> {
    auto info = h.handler().FetchInfo();
    if (!info.has_value()) return corelib::Fail(info.error());
    std::string network = inv.flags.String("network");
    // An explicit empty name is refused, whereas leaving the flag out falls back to the network
    // already selected.
    if (inv.flags.Changed("network") && network.empty()) return corelib::Fail(corelib::Err("network name is empty"));
    // Prompts only when neither the flag nor the fetched info names a network.
    if (network.empty() && info->selected_network_name().empty()) {
      auto typed = h.readLine("Network Name: ");
      if (!typed.has_value()) return corelib::Fail(typed.error());
      if (typed->empty()) return corelib::Fail(corelib::Err("network name is empty"));
      network = *typed;
    }
    if (!network.empty()) {
      if (auto r = h.handler().SelectNetwork(network); !r.has_value()) return r;
    }
    std::string node = inv.flags.String("service-node");
    // Without a value the current service node selection stays as it is; the auto-select word is
    // sent on as an empty name.
    if (!node.empty()) {
      if (node == kAutoServiceNode) node.clear();
      if (auto r = h.handler().SelectServiceNode(node); !r.has_value()) return r;
    }
    // The tunnel comes last, after the selections have been made; any earlier failure returns
    // before it.
    if (auto r = h.handler().ConnectTunnel(); !r.has_value()) return r;
    inv.out << "Connected.\n";
    return {};
  };
}

}  // namespace client::cli::headerless
