// Routing-netlink access for the devices, the router and the daemon core:
// links, addresses, routes, policy rules and change subscriptions.
//
// Conventions every caller can rely on:
// - Adding something that already exists (EEXIST) is success.
// - Deleting something that is gone (ENOENT, ESRCH, ENODEV, EADDRNOTAVAIL) is
//   success, silently.
// - Every other failure carries the kernel's errno as its cause, with the
//   errno's text as the message (e.g. "operation not permitted"), so callers
//   can test it with corelib::IsErrno.
// - A missing link is ErrLinkNotFound ("Link not found").
// - The free functions use one netlink socket per thread, opened on first
//   use, so they may be called from any thread without locking.
#pragma once

#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "corelib/base/err.h"
#include "corelib/base/fd.h"
#include "corelib/base/ip.h"

struct nl_sock;
struct nl_msg;

namespace utils::netlink {

using corelib::Result;

inline constexpr uint32_t kMainTable = RT_TABLE_MAIN;    // 254
inline constexpr uint32_t kLocalTable = RT_TABLE_LOCAL;  // 255

inline const corelib::Err ErrLinkNotFound("Link not found");

struct Link {
  int index = 0;
  std::string name;
  std::string kind;   // "veth", "tun", "wireguard", ...; empty when the kernel names none
  unsigned flags = 0;  // IFF_*
  uint32_t mtu = 0;
  bool IsUp() const { return (flags & IFF_UP) != 0; }
};

// What LinkAdd creates.
struct LinkSpec {
  std::string name;
  std::string kind;       // e.g. "veth", "wireguard", "bridge"
  uint32_t mtu = 0;       // 0: the kernel's default
  std::string peer_name;  // the other end of a veth pair
};

// An interface address: the local address itself (not masked) and its prefix.
struct Addr {
  int link_index = 0;
  corelib::IPAddr ip;
  int prefix_len = 32;
  std::optional<corelib::IPAddr> peer;  // point-to-point peer address
  // IFA_F_NOPREFIXROUTE: the kernel adds no route for the prefix, whoever
  // made the address adds it when it is time.
  bool noPrefixRoute = false;
  int Family() const { return ip.Is4() ? AF_INET : AF_INET6; }
  std::string String() const;  // "10.0.0.1/24"
};

struct Route {
  int link_index = 0;                  // output device; 0: none
  std::optional<corelib::IPNet> dst;   // absent: the default route
  std::optional<corelib::IPAddr> src;  // preferred source
  std::optional<corelib::IPAddr> gw;
  uint8_t scope = RT_SCOPE_UNIVERSE;
  uint32_t table = kMainTable;
  uint8_t type = RTN_UNICAST;
  uint8_t protocol = RTPROT_BOOT;
  uint32_t priority = 0;  // metric
  // Used only when dst, src and gw are all absent (a default route).
  int family = AF_INET;

  int Family() const;
  // "{Ifindex: 3 Dst: 10.0.0.0/8 Src: <nil> Gw: <nil> Table: 254 ...}"
  std::string String() const;
};

struct Rule {
  int family = AF_INET;
  std::optional<uint32_t> priority;  // absent: not sent (the kernel picks one on add)
  uint32_t table = 0;
  std::optional<corelib::IPNet> dst;
  std::optional<corelib::IPNet> src;
  std::optional<uint32_t> mark;
  std::optional<uint32_t> mask;  // with mark
  std::string iif;
  std::string oif;
  uint8_t action = FR_ACT_TO_TBL;

  std::string String() const;
};

// One socket; not shared between threads. The free functions below use a
// per-thread Handle; make your own to keep a socket for a batch.
class Handle {
 public:
  static Result<Handle> Open();
  Handle(Handle&&) noexcept;
  Handle& operator=(Handle&&) noexcept;
  ~Handle();

  Result<Link> LinkByName(const std::string& name);
  Result<Link> LinkByIndex(int index);
  Result<std::vector<Link>> LinkList();
  Result<void> LinkAdd(const LinkSpec& spec);
  Result<void> LinkDel(int index);
  Result<void> LinkSetUp(int index);
  Result<void> LinkSetDown(int index);
  Result<void> LinkSetMTU(int index, uint32_t mtu);

  Result<void> AddrAdd(const Addr& addr);
  Result<void> AddrDel(const Addr& addr);
  // family AF_UNSPEC for both; link_index 0 for every link.
  Result<std::vector<Addr>> AddrList(int family, int link_index = 0);

  Result<void> RouteAdd(const Route& route);
  // RouteAdd that tells whether the route is new (true) or already existed.
  Result<bool> RouteCreate(const Route& route);
  // Replaces a route with the same destination, table and metric.
  Result<void> RouteReplace(const Route& route);
  // Matches on table, destination, and on device, gateway, preferred source
  // and metric when they are set; scope and protocol are wildcards.
  Result<void> RouteDel(const Route& route);
  // family AF_UNSPEC for both; no table: every table.
  Result<std::vector<Route>> RouteList(int family, std::optional<uint32_t> table = std::nullopt);

  Result<void> RuleAdd(const Rule& rule);
  // Adds a rule the caller knows to be absent, without the kernel's duplicate
  // check: that check walks every rule, which makes a long run of adds
  // quadratic. A rule that does exist is then added a second time.
  Result<void> RuleAddFresh(const Rule& rule);
  // Deletes the first rule the kernel finds matching every selector given.
  Result<void> RuleDel(const Rule& rule);
  Result<std::vector<Rule>> RuleList(int family);

 private:
  explicit Handle(nl_sock* sk) : sk_(sk) {}
  Result<void> VethAdd(const LinkSpec& spec);
  nl_sock* sk_ = nullptr;
};

// The same operations on this thread's socket.
Result<Link> LinkByName(const std::string& name);
Result<Link> LinkByIndex(int index);
Result<std::vector<Link>> LinkList();
Result<void> LinkAdd(const LinkSpec& spec);
Result<void> LinkDel(int index);
Result<void> LinkSetUp(int index);
Result<void> LinkSetDown(int index);
Result<void> LinkSetMTU(int index, uint32_t mtu);
Result<void> AddrAdd(const Addr& addr);
Result<void> AddrDel(const Addr& addr);
Result<std::vector<Addr>> AddrList(int family, int link_index = 0);
Result<void> RouteAdd(const Route& route);
Result<bool> RouteCreate(const Route& route);
Result<void> RouteReplace(const Route& route);
Result<void> RouteDel(const Route& route);
Result<std::vector<Route>> RouteList(int family, std::optional<uint32_t> table = std::nullopt);
Result<void> RuleAdd(const Rule& rule);
Result<void> RuleAddFresh(const Rule& rule);
Result<void> RuleDel(const Rule& rule);
Result<std::vector<Rule>> RuleList(int family);

// One request on a netlink socket of any family (routing, generic) and its
// answer, read until the acknowledgement, the end of a dump or the kernel's
// error; `onData` sees each data message on the way. The kernel's errno is
// kept as it came: libnl's own error codes would lose it.
struct Answer {
  int kernelErrno = 0;  // 0: acknowledged, or the dump ended
  int libnlError = 0;   // libnl's own failure to send or read (negative); 0 when none
};
Answer Exchange(nl_sock* sk, nl_msg* msg, const std::function<void(nl_msg*)>& onData = nullptr);

// A change notification. `type` is the message type (RTM_NEWROUTE,
// RTM_DELROUTE, RTM_NEWADDR, RTM_DELADDR, RTM_NEWLINK, RTM_DELLINK); exactly
// one of route/addr/link is set. Type 0 with none set: notifications were
// lost (the receive buffer overran), so the caller must read the state anew.
struct Update {
  uint16_t type = 0;
  std::optional<Route> route;
  std::optional<Addr> addr;
  std::optional<Link> link;
  bool Lost() const { return type == 0; }
};

// Subscription to route, address and/or link changes (routes and addresses
// of both address families).
class Subscription {
 public:
  enum Groups : unsigned { kRoutes = 1, kAddrs = 2, kLinks = 4 };

  static Result<Subscription> Open(unsigned groups);
  Subscription(Subscription&&) noexcept;
  Subscription& operator=(Subscription&&) noexcept;
  ~Subscription();

  // Waits for the next update. Returns nullopt once `stop` is requested; an
  // error means the socket failed and the subscription is over. Lost
  // notifications (receive buffer overrun) are skipped, not reported.
  Result<std::optional<Update>> Next(std::stop_token stop);
  // The same, waiting at most `wait`: nullopt also when nothing came by then.
  Result<std::optional<Update>> Next(std::stop_token stop, std::chrono::milliseconds wait);

 private:
  Result<std::optional<Update>> next(std::stop_token stop, int timeoutMs);
  Subscription(nl_sock* sk, corelib::Fd wake_fd) : sk_(sk), wake_fd_(std::move(wake_fd)) {}
  nl_sock* sk_ = nullptr;
  corelib::Fd wake_fd_;
  std::deque<Update> pending_;
};

}  // namespace utils::netlink
