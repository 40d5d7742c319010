/*
 * Checks the printed text of the stats and show commands by comparing whole outputs, so a changed
 * label, blank line or column width fails a case. Messages are filled in by hand, and nothing is
 * fetched. The tests mostly build one message and then alter it step by step, so an expectation
 * depends on the setters of the steps before it in the same test, and reordering the steps changes
 * what is printed.
 */
#include "client/cli/headerless/print.h"

#include <cstdlib>
#include <ctime>
#include <sstream>

#include <gtest/gtest.h>

namespace client::cli::headerless {
namespace {

// F stays a template parameter so that the callers' generic lambdas can be passed directly; their
// auto& then binds to the local string stream, which the print functions take as a std::ostream.
template <typename F>
std::string capture(F f) {
  std::ostringstream out;
  f(out);
  return out.str();
}

TEST(Stats, WithoutTunnel) {
  Stats s;
  s.set_tunnel_connected(kNotConnected);
  EXPECT_EQ(capture([&](auto& o) { printStats(o, s); }), "Tunnel is not connected\n");
  // Still without a connection time: either reconnecting flag alone is enough to change the first
  // line. The reason loses its surrounding blanks and newline, and an empty reason prints no line.
  s.set_grpc_only_reconnecting(true);
  s.set_disconnect_reason("  node went away\n");
  EXPECT_EQ(capture([&](auto& o) { printStats(o, s); }),
            "Tunnel is reconnecting\nLast Disconnect Reason: node went away\n");
  s.set_grpc_only_reconnecting(false);
  s.set_reconnecting(true);
  s.set_disconnect_reason("");
  EXPECT_EQ(capture([&](auto& o) { printStats(o, s); }), "Tunnel is reconnecting\n");
}

TEST(Stats, ConnectedWithEachPlan) {
  // The connection time is printed in local time, so the zone is pinned and tzset makes the C
  // library take it up. 1700000000 is 2023-11-14 22:13:20 in UTC; another zone would shift the
  // expected text. The setting stays in the environment for tests run later in this process.
  setenv("TZ", "UTC", 1);
  tzset();
  Stats s;
  s.set_tunnel_connected(1700000000);
  s.set_service_endpoint("203.0.113.7:51820");
  s.add_routed_networks("10.1.0.0/16");
  s.add_routed_networks("10.2.0.0/16");
  s.set_service_virtual_ip("100.64.0.1");
  s.set_client_virtual_ip("100.64.0.2");
  // Sizes are scaled by 1024 and keep two decimals: 1536 / 1024 gives 1.50 KB, while zero stays in
  // plain bytes as 0.00 B.
  s.set_receive(1536);
  s.set_transmit(0);
  // The expected text is kept in two halves because the optional lines go between them: manager
  // and health state directly after the client address, then the plan section, then the traffic.
  const std::string connection =
      "[Connection]\n"
      "Connection Time:   2023-11-14 22:13:20\n"
      "Endpoint:          203.0.113.7:51820\n"
      "Routed Network(s): 10.1.0.0/16,10.2.0.0/16\n"
      "Gateway:           100.64.0.1\n"
      "Client Virtual IP: 100.64.0.2\n";
  const std::string traffic =
      "\n[Traffic (Current Connection)]\n"
      "Inbound (Download): 1.50 KB\n"
      "Outbound (Upload):  0.00 B\n"
      "\n";
  EXPECT_EQ(capture([&](auto& o) { printStats(o, s); }), connection + traffic);

  s.set_grpc_only_reconnecting(true);
  s.set_peer_unhealthy(true);
  auto* a = s.mutable_access();
  a->set_repeat(true);
  a->set_traffic_num(100);
  // The unit codes select words: traffic unit 4 prints as GB, and time unit 3 prints as Month.
  // With repeat set, the quota reads as an amount per period.
  a->set_traffic_unit(4);
  a->set_time_num(1);
  a->set_time_unit(3);
  // 3 * 2^30 bytes print as 3.00 GB. The shift is done in 64 bits because 3221225472 does not fit
  // a 32-bit int.
  a->set_traffic_used(int64_t{3} << 30);
  EXPECT_EQ(capture([&](auto& o) { printStats(o, s); }),
            connection +
                "Manager:           Reconnecting...\n"
                "Status:            Unhealthy\n"
                "\n[Plan]\n"
                "Data Plan:        periodic\n"
                "Quota:            100 GB / Month\n"
                "Total Plan Usage: 3.00 GB\n" +
                traffic);

  s.set_grpc_only_reconnecting(false);
  s.set_peer_unhealthy(false);
  // Without repeat the same amount becomes a total with a validity period, and time unit 4 prints
  // as Year. Clearing the two flags above also removes the Manager and Status lines.
  a->set_repeat(false);
  a->set_time_unit(4);
  EXPECT_EQ(capture([&](auto& o) { printStats(o, s); }),
            connection +
                "\n[Plan]\n"
                "Data Plan:        total\n"
                "Quota:            100 GB / Valid for 1 Year\n"
                "Total Plan Usage: 3.00 GB\n" +
                traffic);

  // Unlimited wins over the amounts still set in the message: the quota line goes away, but the
  // usage is still shown.
  a->set_unlimited(true);
  EXPECT_EQ(capture([&](auto& o) { printStats(o, s); }),
            connection + "\n[Plan]\nData Plan:        unlimited\nTotal Plan Usage: 3.00 GB\n" + traffic);
}

TEST(ShowConfig, PartsInFixedOrder) {
  InfoRes info;
  info.set_version("1.2.3");
  info.set_status(InfoRes::STATUS_CONNECTED);
  info.set_manager_addr("manager.example:443");
  info.set_manager_tls(true);
  info.set_username("alice");
  info.set_selected_network_name("home");
  info.set_selected_service_node_name("node-1");
  info.set_auto_selected(true);
  File::Config fc;
  // The size is shown in whole units of 1048576 bytes, so the 5 extra bytes disappear and 10 MB is
  // printed.
  fc.set_max_file_size(10 * 1048576 + 5);
  fc.add_supported_extensions("png");
  fc.add_supported_extensions("log");
  // The empty braces make an InfoParts with no switch set, for which none() is true, so all parts
  // are printed. The file count is 5 here although this config sets no count.
  EXPECT_EQ(capture([&](auto& o) { printInfo(o, info, &fc, {}); }),
            "Daemon Version: 1.2.3\n"
            "Status: Connected\n"
            "Manager Address: manager.example:443\n"
            "Manager TLS: true\n"
            "Username: alice\n"
            "Network: home\n"
            "Service Node: <AUTO> (node-1)\n"
            "Max File Size: 10 MB\n"
            "Max File Count: 5\n"
            "Supported File Types: png, log\n");
  // The switches are set file first, yet the version prints first: the order is the printer's own.
  // A null config still gives the three file lines, with placeholders for size and types and the
  // same count of 5.
  InfoParts fileAndVersion;
  fileAndVersion.file = true;
  fileAndVersion.version = true;
  EXPECT_EQ(capture([&](auto& o) { printInfo(o, info, nullptr, fileAndVersion); }),
            "Daemon Version: 1.2.3\n"
            "Max File Size: <Not Available>\n"
            "Max File Count: 5\n"
            "Supported File Types: <Not Available>\n");

  // An untouched message shows the fallback for each field. The service node prints as <AUTO> even
  // though auto_selected is false, because no node name is set.
  InfoRes empty;
  InfoParts all;
  EXPECT_EQ(capture([&](auto& o) { printInfo(o, empty, nullptr, all); }),
            "Daemon Version: \n"
            "Status: Unknown\n"
            "Manager Address: <NOT SET>\n"
            "Manager TLS: false\n"
            "Username: <Logged Out>\n"
            "Network: <Not Selected>\n"
            "Service Node: <AUTO>\n"
            "Max File Size: <Not Available>\n"
            "Max File Count: 5\n"
            "Supported File Types: <Not Available>\n");
}

TEST(ShowConfig, SingleLines) {
  struct Case {
    int status;
    std::string want;
  };
  // The codes go through a cast so that 9, which is none of the named states, can be tried as
  // well; it prints Unknown, just as 0 does.
  for (const Case& c : {Case{0, "Status: Unknown\n"}, Case{1, "Status: Initialized\n"}, Case{2, "Status: Logged Out\n"},
                        Case{3, "Status: Disconnected\n"}, Case{4, "Status: Connected\n"}, Case{9, "Status: Unknown\n"}}) {
    EXPECT_EQ(capture([&](auto& o) { printStatus(o, static_cast<InfoRes::Status>(c.status)); }), c.want);
  }
  // With a name set and auto selection off, the name stands alone, without the <AUTO> marker.
  EXPECT_EQ(capture([&](auto& o) { printServiceNode(o, "node-1", false); }), "Service Node: node-1\n");
  File::Config small;
  // 524288 is half of 1048576 and prints as 0 MB, so a half is not rounded up.
  small.set_max_file_size(524288);
  EXPECT_EQ(capture([&](auto& o) { printFileConfig(o, &small); }),
            "Max File Size: 0 MB\nMax File Count: 5\nSupported File Types: <Not Available>\n");
}

TEST(ShowAccount, FullAndBareRecords) {
  // A record with nothing but a name: the display name, roles and subscription lines are left out
  // altogether, while other unset fields print a placeholder. A device limit of 0 reads as
  // Unlimited, and an account without an access message is told it has no permission.
  InfoRes info;
  User::Info u;
  u.set_username("alice");
  EXPECT_EQ(capture([&](auto& o) { printAccount(o, info, u); }),
            "Username: alice\n"
            "Password: <Not Set>\n"
            "Phone: <Not Set>\n"
            "Email: <Not Set>\n"
            "TOTP: <Not Set>\n"
            "Passkeys: <Not Set>\n"
            "WeChat: <Not Set>\n"
            "Sign In with Apple: <Not Set>\n"
            "Google Sign-In: <Not Set>\n"
            "MFA: Disabled\n"
            "\n"
            "Device Limit: Unlimited\n"
            "\n"
            "Data Plan: No network access permission.\n"
            "\n"
            "Package Used: 0.00 B\n"
            "\n");

  info.set_subscription_enabled(true);
  u.set_display_name("Alice A");
  u.set_has_password(true);
  u.set_phone_country_code("86");
  u.set_phone_number("13800000000");
  u.set_email("a@example.com");
  u.set_totp(true);
  u.set_passkey_count(2);
  u.mutable_wechat()->set_bound(true);
  u.mutable_apple()->set_bound(true);
  // The linked address is shown in parentheses when there is one; the other sign-in below is bound
  // without an address and prints plain Linked.
  u.mutable_apple()->set_email("a@icloud.example");
  u.mutable_google()->set_bound(true);
  u.set_mfa_enabled(true);
  u.set_device_limit(3);
  u.set_is_user_admin(true);
  u.set_is_network_admin(true);
  u.mutable_access()->set_repeat(true);
  u.mutable_access()->set_traffic_num(50);
  u.mutable_access()->set_traffic_unit(3);
  // A count above one makes the period plural: 3 with unit 3 gives "3 Months".
  u.mutable_access()->set_time_num(3);
  u.mutable_access()->set_time_unit(3);
  u.mutable_access()->set_traffic_used(1024);
  u.mutable_subscription()->set_type("monthly");
  u.mutable_subscription()->set_method("card");
  u.mutable_subscription()->set_start("2024-01-01");
  u.mutable_subscription()->set_end("2024-02-01");
  EXPECT_EQ(capture([&](auto& o) { printAccount(o, info, u); }),
            "Username: alice\n"
            "Display Name: Alice A\n"
            "Password: ******\n"
            "Phone: +86 13800000000\n"
            "Email: a@example.com\n"
            "TOTP: Linked\n"
            "Passkeys: 2 linked\n"
            "WeChat: Linked\n"
            "Sign In with Apple: Linked (a@icloud.example)\n"
            "Google Sign-In: Linked\n"
            "MFA: Enabled\n"
            "\n"
            "Device Limit: 3\n"
            "Roles: User Admin, Network Admin\n"
            "\n"
            "Data Plan: periodic\n"
            "  Data Limit: 50 MB / 3 Months\n"
            "\n"
            "Package Used: 1.00 KB\n"
            "\n"
            "Subscription Type: Premium (monthly)\n"
            "Subscription Method: card\n"
            "Subscription Time: 2024-01-01 - 2024-02-01\n");

  // Only the exact lower-case words name a subscription; a number alone is no phone.
  u.mutable_subscription()->set_type("Monthly");
  // The country code 86 is still set here, and without a number it is not enough for a phone line.
  u.set_phone_number("");
  u.mutable_access()->set_repeat(false);
  u.mutable_access()->set_time_num(1);
  u.mutable_access()->set_time_unit(4);
  std::string text = capture([&](auto& o) { printAccount(o, info, u); });
  EXPECT_EQ(text.find("Subscription"), std::string::npos);
  EXPECT_NE(text.find("Phone: <Not Set>\n"), std::string::npos);
  // The newline at the front of the searched text ties it to the start of a line: the limit of a
  // non-periodic plan is not indented, unlike the two blanks of the periodic one above.
  EXPECT_NE(text.find("\nData Limit: 50 MB / Valid for 1 Year\n"), std::string::npos);
  u.mutable_subscription()->set_type("free");
  EXPECT_NE(capture([&](auto& o) { printAccount(o, info, u); }).find("\n\nSubscription Type: Free\n"),
            std::string::npos);
}

TEST(ShowLists, SpacesNetworksNodes) {
  Space::List spaces;
  auto* sys = spaces.add_spaces();
  // A system space prints the fixed label "(system)" in place of its name, so "ignored" must not
  // show up in the output.
  sys->set_is_system(true);
  sys->set_space_name("ignored");
  sys->set_num_users(4);
  sys->set_num_networks(2);
  auto* team = spaces.add_spaces();
  team->set_space_name("Team");
  team->set_type("org");
  team->set_num_users(1);
  EXPECT_EQ(capture([&](auto& o) { printSpaces(o, spaces.spaces()); }),
            "My Spaces: [2]\n- (system) (Members: 4, Networks: 2)\n- Team [org] (Members: 1, Networks: 0)\n");

  NetworkServiceNode::List list;
  auto* home = list.add_list();
  home->mutable_network()->set_name("Home");
  home->mutable_network()->set_available_node_count(2);
  home->add_service_nodes()->set_name("n1");
  home->add_service_nodes()->set_name("n2");
  EXPECT_EQ(capture([&](auto& o) { printNetworks(o, list.list()); }),
            "Available Networks: [1]\n- Home (Available Nodes: 2)\n");
  std::ostringstream out;
  ASSERT_TRUE(printNodes(out, list.list(), "Home").has_value());
  EXPECT_EQ(out.str(), "Available Service Nodes: [2]\n- n1\n- n2\n");
  // The lookup is case-sensitive: "home" does not find "Home" and comes back as an error result.
  auto missing = printNodes(out, list.list(), "home");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "network not found");
}

}  // namespace
}  // namespace client::cli::headerless
