// "show": read-only views of the account, the daemon's state and
// configuration, the spaces, the networks and the service nodes. Nothing is
// printed before a command's calls have succeeded.
#include <unistd.h>

#include <fmt/format.h>

#include "client/cli/headerless/print.h"
#include "client/cli/headerless/root.h"
#include "client/cli/headerless/shown.h"
#include "client/cli/headerless/traffic.h"

namespace client::cli::headerless {

using corelib::Err;
using corelib::Fail;

namespace {

// The flag decides and the detail only adds to it: bound with "ann" gives "Linked (ann)", bound
// with no detail gives "Linked", and unbound gives "<Not Set>" even if a detail is present.
std::string linked(bool bound, const std::string& detail) {
  if (!bound) return "<Not Set>";
  return detail.empty() ? "Linked" : fmt::format("Linked ({})", shown(detail));
}

}  // namespace

void addShowCmd(Headerless& h, Command& show) {
  Command& account = show.AddCommand("account", "Show account info");
  account.run = [&h](const Invocation& inv) -> Result<void> {
    // Both answers are fetched before the first line is printed, so a failure of the second leaves
    // no half account on the screen. printAccount needs info only to learn whether subscriptions
    // are enabled.
    auto info = h.handler().FetchInfo();
    if (!info.has_value()) return Fail(info.error());
    auto user = h.handler().GetUserInfo();
    if (!user.has_value()) return Fail(user.error());
    printAccount(inv.out, *info, *user);
    return {};
  };

  Command& config = show.AddCommand("config", "Show current config");
  config.longText = "Show current config, leave all parameters empty to show all";
  config.BoolFlag("version", 'v', "Show daemon version");
  config.BoolFlag("status", 't', "Show status");
  config.BoolFlag("kelm-manager", 'm', "Show manager address");
  config.BoolFlag("username", 'u', "Show username");
  config.BoolFlag("network", 'n', "Show network");
  config.BoolFlag("service-node", 's', "Show service node");
  config.BoolFlag("file", 'f', "Show file upload limits");
  config.run = [&h](const Invocation& inv) -> Result<void> {
    // The values are matched to the fields of InfoParts by position and all are bool, so a changed
    // order here or in the struct would still compile and show the wrong parts.
    InfoParts parts{inv.flags.Bool("version"),  inv.flags.Bool("status"),       inv.flags.Bool("kelm-manager"),
                    inv.flags.Bool("username"), inv.flags.Bool("network"),      inv.flags.Bool("service-node"),
                    inv.flags.Bool("file")};
    // Two reads that change nothing are asked together, the state's failure
    // first; but only by root: another user's calls open at once are
    // counted against a bound a burst of commands would then meet twice as
    // soon.
    if ((!parts.file && !parts.none()) || ::geteuid() != 0) {
      // The one-by-one path: for a user other than root, and for root when flags are given but not
      // --file. With --username alone, for example, just the state is fetched and the file limits
      // are not asked for.
      auto info = h.handler().FetchInfo();
      if (!info.has_value()) return Fail(info.error());
      // Stays empty when the limits are not wanted. printInfo then gets a null pointer, which it
      // passes on only if the file part is to be shown.
      std::optional<File::Config> fileConfig;
      // No flag at all means every part, the file limits included, so this test has to agree with
      // the one at the top of printInfo; otherwise the limits would print as not available without
      // having been asked for.
      if (parts.file || parts.none()) {
        auto fc = h.handler().GetFileConfig();
        if (!fc.has_value()) return Fail(fc.error());
        fileConfig = std::move(*fc);
      }
      printInfo(inv.out, *info, fileConfig ? &*fileConfig : nullptr, parts);
      return {};
    }
    // Root with --file or with no flags comes here. Nothing is printed until both halves of the
    // answer have been checked.
    auto both = h.handler().FetchInfoAndFileConfig();
    if (!both.info.has_value()) return Fail(both.info.error());
    if (!both.fileConfig.has_value()) return Fail(both.fileConfig.error());
    printInfo(inv.out, *both.info, &*both.fileConfig, parts);
    return {};
  };

  Command& spaces = show.AddCommand("spaces", "Show the spaces this account belongs to");
  spaces.run = [&h](const Invocation& inv) -> Result<void> {
    auto list = h.handler().GetMySpace();
    if (!list.has_value()) return Fail(list.error());
    printSpaces(inv.out, *list);
    return {};
  };

  Command& networks = show.AddCommand("networks", "Show available networks");
  networks.run = [&h](const Invocation& inv) -> Result<void> {
    auto list = h.handler().ListNetworkAndServiceNodes();
    if (!list.has_value()) return Fail(list.error());
    printNetworks(inv.out, *list);
    return {};
  };

  Command& nodes = show.AddCommand("nodes", "Show available service nodes");
  nodes.longText = "Show available service nodes under the current or given network";
  nodes.StringFlag("network", 'n', "", "The network name");
  // The network name is settled in steps: the flag, then the network selected in the daemon, then
  // a prompt. A later source is asked only when the earlier ones gave an empty name, so --network
  // saves the FetchInfo call.
  nodes.run = [&h](const Invocation& inv) -> Result<void> {
    auto list = h.handler().ListNetworkAndServiceNodes();
    if (!list.has_value()) return Fail(list.error());
    // With no networks there is nothing to choose from, so this ends before the name is looked at:
    // no prompt appears, and a --network value is not checked.
    if (list->empty()) {
      inv.out << "Available Service Nodes: [0]\n";
      return {};
    }
    std::string name = inv.flags.String("network");
    if (name.empty()) {
      auto info = h.handler().FetchInfo();
      if (!info.has_value()) return Fail(info.error());
      name = info->selected_network_name();
    }
    if (name.empty()) {
      auto typed = h.readLine("Network Name: ");
      if (!typed.has_value()) return Fail(typed.error());
      name = *typed;
    }
    if (name.empty()) return Fail(Err("network name is empty"));
    // The name is compared with the list fetched at the start; an unknown one makes the command
    // fail through the returned result.
    return printNodes(inv.out, *list, name);
  };
}

// The text is set to "Unknown" beforehand and the default case leaves it so, which covers any
// status value that has no case of its own here.
void printStatus(std::ostream& out, InfoRes::Status status) {
  const char* text = "Unknown";
  switch (status) {
    case InfoRes::STATUS_SELECT_MANAGER: text = "Initialized"; break;
    case InfoRes::STATUS_LOGGED_OUT: text = "Logged Out"; break;
    case InfoRes::STATUS_DISCONNECTED: text = "Disconnected"; break;
    case InfoRes::STATUS_CONNECTED: text = "Connected"; break;
    default: break;
  }
  out << "Status: " << text << "\n";
}

void printManagerAddress(std::ostream& out, const std::string& managerAddr, bool managerTls) {
  // An empty address stands for one not yet set. The placeholder is the program's own text, so
  // only the address itself goes through shown().
  out << "Manager Address: " << (managerAddr.empty() ? "<NOT SET>" : shown(managerAddr)) << "\n";
  out << fmt::format("Manager TLS: {}\n", managerTls);
}

void printUsername(std::ostream& out, const std::string& username) {
  out << "Username: " << (username.empty() ? "<Logged Out>" : shown(username)) << "\n";
}

void printNetwork(std::ostream& out, const std::string& selectedNetworkName) {
  out << "Network: " << (selectedNetworkName.empty() ? "<Not Selected>" : shown(selectedNetworkName)) << "\n";
}

// An empty name is tested first and prints "<AUTO>" whatever autoSelected says. A name such as
// node-1 prints as "<AUTO> (node-1)" when it was chosen automatically and as plain "node-1" when
// it was picked by hand.
void printServiceNode(std::ostream& out, const std::string& selectedServiceNodeName, bool autoSelected) {
  if (selectedServiceNodeName.empty()) {
    out << "Service Node: <AUTO>\n";
  } else if (autoSelected) {
    out << fmt::format("Service Node: <AUTO> ({})\n", shown(selectedServiceNodeName));
  } else {
    out << fmt::format("Service Node: {}\n", shown(selectedServiceNodeName));
  }
}

// fc may be null, and a limit may also be missing from a config that was fetched; both cases print
// "<Not Available>". The file count needs no fc, as it is the client's own constant.
void printFileConfig(std::ostream& out, const File::Config* fc) {
  if (fc && fc->max_file_size() > 0) {
    // The size arrives in bytes: 10485760 / 1048576 prints as 10 MB.
    out << fmt::format("Max File Size: {} MB\n", fc->max_file_size() / 1048576);
  } else {
    out << "Max File Size: <Not Available>\n";
  }
  out << fmt::format("Max File Count: {}\n", feedbackMaxAttachFiles);
  if (fc && !fc->supported_extensions().empty()) {
    std::string list;
    // The separator depends on what has been gathered so far, so it is left out before the first
    // entry: "jpg" and "png" become "jpg, png".
    for (const auto& e : fc->supported_extensions()) list += (list.empty() ? "" : ", ") + shown(e);
    out << fmt::format("Supported File Types: {}\n", list);
  } else {
    out << "Supported File Types: <Not Available>\n";
  }
}

void printInfo(std::ostream& out, const InfoRes& info, const File::Config* fileConfig, InfoParts p) {
  // p is a copy, so filling it in does not touch the caller's parts. Here an empty choice turns
  // into all seven parts, and a caller must have fetched the file limits for that case as well.
  if (p.none()) p = InfoParts{true, true, true, true, true, true, true};
  if (p.version) out << fmt::format("Daemon Version: {}\n", shown(info.version()));
  if (p.status) printStatus(out, info.status());
  if (p.managerAddr) printManagerAddress(out, info.manager_addr(), info.manager_tls());
  if (p.username) printUsername(out, info.username());
  if (p.network) printNetwork(out, info.selected_network_name());
  if (p.serviceNode) printServiceNode(out, info.selected_service_node_name(), info.auto_selected());
  if (p.file) printFileConfig(out, fileConfig);
}

void printAccount(std::ostream& out, const InfoRes& info, const User::Info& u) {
  out << fmt::format("Username: {}\n", shown(u.username()));
  if (!u.display_name().empty()) out << fmt::format("Display Name: {}\n", shown(u.display_name()));
  // Only whether a password exists is known here, so the stars are a fixed text and say nothing
  // about its length.
  out << fmt::format("Password: {}\n", u.has_password() ? "******" : "<Not Set>");
  // Both halves are needed: a number without a country code, or the reverse, prints as not set.
  if (!u.phone_country_code().empty() && !u.phone_number().empty()) {
    out << fmt::format("Phone: +{} {}\n", shown(u.phone_country_code()), shown(u.phone_number()));
  } else {
    out << "Phone: <Not Set>\n";
  }
  out << fmt::format("Email: {}\n", u.email().empty() ? "<Not Set>" : shown(u.email()));
  out << fmt::format("TOTP: {}\n", u.totp() ? "Linked" : "<Not Set>");
  if (u.passkey_count() <= 0) {
    out << "Passkeys: <Not Set>\n";
  } else {
    out << fmt::format("Passkeys: {} linked\n", u.passkey_count());
  }
  out << fmt::format("WeChat: {}\n", linked(u.wechat().bound(), u.wechat().nickname()));
  out << fmt::format("Sign In with Apple: {}\n", linked(u.apple().bound(), u.apple().email()));
  out << fmt::format("Google Sign-In: {}\n", linked(u.google().bound(), u.google().email()));
  out << fmt::format("MFA: {}\n", u.mfa_enabled() ? "Enabled" : "Disabled");
  out << "\n";
  // Zero and negative limits both mean that there is no limit.
  if (u.device_limit() <= 0) {
    out << "Device Limit: Unlimited\n";
  } else {
    out << fmt::format("Device Limit: {}\n", u.device_limit());
  }
  std::string roles;
  if (u.is_user_admin()) roles = "User Admin";
  // The comma goes in only after an earlier role: both flags give "User Admin, Network Admin", the
  // second alone gives "Network Admin". With neither, the whole line is left out.
  if (u.is_network_admin()) roles += roles.empty() ? "Network Admin" : ", Network Admin";
  if (!roles.empty()) out << fmt::format("Roles: {}\n", roles);
  out << "\n";
  if (u.has_access()) {
    const AccessControl::Info& a = u.access();
    // unlimited is tested before repeat, here and in the branches below, so an unlimited plan gets
    // no limit line even when repeat is set.
    out << fmt::format("Data Plan: {}\n", a.unlimited() ? "unlimited" : a.repeat() ? "periodic" : "total");
    if (!a.unlimited() && a.repeat()) {
      out << fmt::format("  Data Limit: {} {} / {}\n", a.traffic_num(), getTrafficUnit(a.traffic_unit()),
                         periodText(a.time_num(), a.time_unit()));
    } else if (!a.unlimited()) {
      out << fmt::format("Data Limit: {} {} / Valid for {} {}\n", a.traffic_num(), getTrafficUnit(a.traffic_unit()),
                         a.time_num(), getTimeUnit(a.time_num(), a.time_unit()));
    }
  } else {
    out << "Data Plan: No network access permission.\n";
  }
  out << "\n";
  // This runs for an account without access too: protobuf then hands out the default message, so
  // the call needs no has_access() test.
  auto [used, unit] = getTrafficLimitWithUnit(u.access().traffic_used());
  out << fmt::format("Package Used: {:.2f} {}\n", used, unit);
  out << "\n";
  if (info.subscription_enabled()) {
    const Subscription::Spec& s = u.subscription();
    if (s.type() == "free") {
      out << "Subscription Type: Free\n";
    } else if (s.type() == "monthly" || s.type() == "yearly") {
      // The type can be printed without shown() because it has just been found equal to one of two
      // fixed words. A type that matches none of the tests prints no subscription lines.
      out << fmt::format("Subscription Type: Premium ({})\n", s.type());
      out << fmt::format("Subscription Method: {}\n", shown(s.method()));
      out << fmt::format("Subscription Time: {} - {}\n", shown(s.start()), shown(s.end()));
    }
  }
}

void printSpaces(std::ostream& out, const google::protobuf::RepeatedPtrField<Space::Summary>& spaces) {
  out << fmt::format("My Spaces: [{}]\n", spaces.size());
  for (const auto& s : spaces) {
    // A system space gets a fixed label in place of its name and type.
    if (s.is_system()) {
      out << fmt::format("- (system) (Members: {}, Networks: {})\n", s.num_users(), s.num_networks());
    } else {
      out << fmt::format("- {} [{}] (Members: {}, Networks: {})\n", shown(s.space_name()), shown(s.type()),
                         s.num_users(), s.num_networks());
    }
  }
}

void printNetworks(std::ostream& out, const google::protobuf::RepeatedPtrField<NetworkServiceNode::Info>& list) {
  out << fmt::format("Available Networks: [{}]\n", list.size());
  for (const auto& n : list) {
    out << fmt::format("- {} (Available Nodes: {})\n", shown(n.network().name()),
                       n.network().available_node_count());
  }
}

// The name must match exactly, and only the first match is printed. A network without nodes prints
// "[0]" and succeeds, while an unknown name prints nothing and fails.
Result<void> printNodes(std::ostream& out, const google::protobuf::RepeatedPtrField<NetworkServiceNode::Info>& list,
                        const std::string& name) {
  for (const auto& n : list) {
    // The comparison uses the raw name; an escaped one could differ from what the user or the
    // daemon gave.
    if (n.network().name() != name) continue;
    out << fmt::format("Available Service Nodes: [{}]\n", n.service_nodes().size());
    for (const auto& node : n.service_nodes()) out << fmt::format("- {}\n", shown(node.name()));
    return {};
  }
  return Fail(Err("network not found"));
}

}  // namespace client::cli::headerless
