// "stats": connection, plan and traffic figures of the tunnel.
#include <ctime>

#include <fmt/format.h>

#include "client/cli/headerless/print.h"
#include "client/cli/headerless/root.h"
#include "client/cli/headerless/shown.h"
#include "client/cli/headerless/traffic.h"

namespace client::cli::headerless {

namespace {

std::string localTime(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  // A time that cannot be broken down into a date gives an empty string, so the line is printed
  // with its label alone. The result is in the local time zone of this process.
  if (!localtime_r(&t, &tm)) return "";
  char buf[64];
  // strftime returns the length without the closing zero, or 0 if the text does not fit, so
  // building the string from n is right in both cases.
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

// The separator goes before each item but the first: "a" and "b" with "," give "a,b", and an empty
// list gives an empty string.
std::string join(const google::protobuf::RepeatedPtrField<std::string>& list, std::string_view sep) {
  std::string s;
  for (int i = 0; i < list.size(); ++i) s += (i ? std::string(sep) : "") + list[i];
  return s;
}

}  // namespace

void addStatsCmd(Headerless& h, Command& cmd) {
  cmd.run = [&h](const Invocation& inv) -> Result<void> {
    auto stats = h.handler().FetchStats();
    if (!stats.has_value()) return corelib::Fail(stats.error());
    printStats(inv.out, *stats);
    return {};
  };
}

void printStats(std::ostream& out, const Stats& s) {
  // tunnel_connected does two jobs: kNotConnected marks a tunnel that is down, and any other value
  // is the connection time in Unix seconds, printed below.
  if (s.tunnel_connected() == kNotConnected) {
    out << ((s.reconnecting() || s.grpc_only_reconnecting()) ? "Tunnel is reconnecting\n"
                                                             : "Tunnel is not connected\n");
    if (!s.disconnect_reason().empty()) {
      // Trimmed before it is escaped: a line end at the end of the reason would otherwise show up
      // as a visible escape.
      out << fmt::format("Last Disconnect Reason: {}\n", shown(TrimSpace(s.disconnect_reason())));
    }
    return;
  }
  out << "[Connection]\n";
  out << fmt::format("Connection Time:   {}\n", localTime(s.tunnel_connected()));
  out << fmt::format("Endpoint:          {}\n", shown(s.service_endpoint()));
  out << fmt::format("Routed Network(s): {}\n", shown(join(s.routed_networks(), ",")));
  out << fmt::format("Gateway:           {}\n", shown(s.service_virtual_ip()));
  out << fmt::format("Client Virtual IP: {}\n", shown(s.client_virtual_ip()));
  // The tunnel is up at this point, so the flag that above meant a reconnecting tunnel is now
  // reported for the manager alone.
  if (s.grpc_only_reconnecting()) out << "Manager:           Reconnecting...\n";
  if (s.peer_unhealthy()) out << "Status:            Unhealthy\n";
  if (s.has_access()) {
    const AccessControl::Info& a = s.access();
    out << "\n[Plan]\n";
    out << fmt::format("Data Plan:        {}\n", a.unlimited() ? "unlimited" : a.repeat() ? "periodic" : "total");
    if (!a.unlimited() && a.repeat()) {
      out << fmt::format("Quota:            {} {} / {}\n", a.traffic_num(), getTrafficUnit(a.traffic_unit()),
                         periodText(a.time_num(), a.time_unit()));
    } else if (!a.unlimited()) {
      out << fmt::format("Quota:            {} {} / Valid for {} {}\n", a.traffic_num(),
                         getTrafficUnit(a.traffic_unit()), a.time_num(), getTimeUnit(a.time_num(), a.time_unit()));
    }
    // Usage is printed for an unlimited plan too, which has no Quota line.
    auto [used, unit] = getTrafficLimitWithUnit(a.traffic_used());
    out << fmt::format("Total Plan Usage: {:.2f} {}\n", used, unit);
  }
  out << "\n[Traffic (Current Connection)]\n";
  auto [rx, rxUnit] = getTrafficLimitWithUnit(s.receive());
  auto [tx, txUnit] = getTrafficLimitWithUnit(s.transmit());
  out << fmt::format("Inbound (Download): {:.2f} {}\n", rx, rxUnit);
  out << fmt::format("Outbound (Upload):  {:.2f} {}\n", tx, txUnit);
  out << "\n";
}

}  // namespace client::cli::headerless
