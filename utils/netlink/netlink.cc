/*
 * Manages links, addresses, routes and policy rules over rtnetlink with libnl. To change
 * something, a Handle method fills a libnl object from a plain value, has libnl turn it into a
 * message and passes that to Transact, which uses Exchange to send it and wait for the kernel's
 * verdict. Listing goes through Dump, whose parsed objects the *From helpers turn back into plain
 * values. Free functions run the same methods on a Handle kept per thread. A Subscription has its
 * own non-blocking socket: multicast notifications are parsed into a queue, from which Next hands
 * out one update per call.
 */
#include "utils/netlink/netlink.h"

#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <netlink/errno.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/object.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/attr.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>
#include <netlink/route/rule.h>
#include <netlink/socket.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace utils::netlink {
namespace {

using corelib::Err;
using corelib::Fail;
using corelib::IPAddr;
using corelib::IPNet;

// RAII for libnl objects.
template <typename T, void (*Put)(T*)>
struct NlPtr {
  // Owned pointer, or null when empty. BuildRoute also assigns it directly, which is sound only
  // while it is still null, since a plain assignment releases nothing.
  T* p = nullptr;
  NlPtr() = default;
  explicit NlPtr(T* v) : p(v) {}
  NlPtr(const NlPtr&) = delete;
  NlPtr& operator=(const NlPtr&) = delete;
  NlPtr(NlPtr&& o) noexcept : p(o.p) { o.p = nullptr; }
  // Swapping means the previous object is released when `o` is destroyed, not during the
  // assignment itself. With a temporary on the right, as in `dst = ToNl(...)`, that is the end of
  // the statement.
  NlPtr& operator=(NlPtr&& o) noexcept {
    std::swap(p, o.p);
    return *this;
  }
  ~NlPtr() {
    if (p != nullptr) Put(p);
  }
  T* get() const { return p; }
  // For libnl calls that return an object through a T**. Pass it from an empty wrapper, because
  // the call overwrites `p` without releasing what it held.
  T** out() { return &p; }
};
using AddrPtr = NlPtr<nl_addr, nl_addr_put>;
using MsgPtr = NlPtr<nl_msg, nlmsg_free>;
using RoutePtr = NlPtr<rtnl_route, rtnl_route_put>;
using RulePtr = NlPtr<rtnl_rule, rtnl_rule_put>;
using LinkPtr = NlPtr<rtnl_link, rtnl_link_put>;
using RtAddrPtr = NlPtr<rtnl_addr, rtnl_addr_put>;

// nl_socket_get_cb hands out a reference of its own.
nl_cb* CloneCb(nl_sock* sk) {
  // Callers install callbacks for a single receive on the clone, so the socket's own set stays as
  // it was. The reference taken here is dropped once the clone exists; the clone belongs to the
  // caller and is null if allocation failed.
  nl_cb* base = nl_socket_get_cb(sk);
  nl_cb* cb = nl_cb_clone(base);
  nl_cb_put(base);
  return cb;
}

// Failures of libnl itself (no kernel errno behind them).
Err LibError(int nlerr) { return Err(nl_geterror(nlerr < 0 ? -nlerr : nlerr)); }

// Errnos by which the kernel says that the target of a delete, or the device it sits on, does not
// exist. Transact counts them as success when gone_ok is set, which makes deletes repeatable.
bool IsGone(int err) {
  return err == ENOENT || err == ESRCH || err == ENODEV || err == EADDRNOTAVAIL;
}

// Wraps the raw address bytes. nl_addr_build presets the full length as prefix, so the wanted one
// is set afterwards. The wrapper is empty when allocation fails.
AddrPtr ToNl(const IPAddr& ip, int prefix_len) {
  std::string_view b = ip.Bytes();
  AddrPtr a(nl_addr_build(ip.Is4() ? AF_INET : AF_INET6, b.data(), b.size()));
  if (a.get() != nullptr) nl_addr_set_prefixlen(a.get(), prefix_len);
  return a;
}

// Absent for a null address, for other families and when the length does not fit the family. The
// last case covers the zero-length address that libnl uses for a default destination.
std::optional<IPAddr> FromNl(nl_addr* a) {
  if (a == nullptr) return std::nullopt;
  const auto* bytes = static_cast<const uint8_t*>(nl_addr_get_binary_addr(a));
  unsigned len = nl_addr_get_len(a);
  if (nl_addr_get_family(a) == AF_INET && len == 4) {
    uint32_t v = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
                 (uint32_t{bytes[2]} << 8) | bytes[3];
    return IPAddr::FromV4(v);
  }
  if (nl_addr_get_family(a) == AF_INET6 && len == 16) {
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), bytes, 16);
    return IPAddr::FromV6(b);
  }
  return std::nullopt;
}

// A destination or selector network; a zero-length default becomes absent.
std::optional<IPNet> NetFromNl(nl_addr* a, int family) {
  if (a == nullptr) return std::nullopt;
  int plen = static_cast<int>(nl_addr_get_prefixlen(a));
  // A default destination has a family but no address bytes, so FromNl yields nothing and the
  // network is reported as absent.
  std::optional<IPAddr> ip = FromNl(a);
  if (!ip.has_value()) {
    if (plen == 0) return std::nullopt;
    return std::nullopt;
  }
  (void)family;
  return IPNet::Of(*ip, plen);
}

std::string OptText(const std::optional<IPAddr>& a) { return a.has_value() ? a->String() : "<nil>"; }
std::string OptText(const std::optional<IPNet>& n) { return n.has_value() ? n->String() : "<nil>"; }

// Sends one request and waits for its acknowledgement.
Result<void> Transact(nl_sock* sk, nl_msg* msg, bool exist_ok, bool gone_ok) {
  const Answer a = Exchange(sk, msg);
  // Checked first, because kernelErrno stays 0 when sending or receiving failed and would
  // otherwise read as success.
  if (a.libnlError != 0) return Fail(LibError(a.libnlError));
  if (a.kernelErrno == 0) return corelib::Ok();
  // Makes an add repeatable. The object already present is not compared with the requested one
  // beyond what the kernel itself treats as a clash.
  if (exist_ok && a.kernelErrno == EEXIST) return corelib::Ok();
  if (gone_ok && IsGone(a.kernelErrno)) return corelib::Ok();
  return Fail(corelib::ErrnoError(a.kernelErrno));
}

// Runs a dump request and hands every parsed object to `fn`.
Result<void> Dump(nl_sock* sk, int type, int family, const std::function<void(nl_object*)>& fn) {
  // A full-size header for each type: the kernel reads the family from it.
  union {
    // The members share storage, so the switch below fills just the family of the header that fits
    // the request and sets `len` to that header's size. The rest stays zero.
    rtmsg rt;
    ifaddrmsg ifa;
    ifinfomsg ifi;
    fib_rule_hdr frh;
  } hdr{};
  size_t len = 0;
  switch (type) {
    case RTM_GETROUTE:
      hdr.rt.rtm_family = static_cast<uint8_t>(family);
      len = sizeof(rtmsg);
      break;
    case RTM_GETADDR:
      hdr.ifa.ifa_family = static_cast<uint8_t>(family);
      len = sizeof(ifaddrmsg);
      break;
    case RTM_GETLINK:
      hdr.ifi.ifi_family = static_cast<uint8_t>(family);
      len = sizeof(ifinfomsg);
      break;
    // RTM_GETRULE, as sent by RuleList, ends up here.
    default:
      hdr.frh.family = static_cast<uint8_t>(family);
      len = sizeof(fib_rule_hdr);
      break;
  }
  int rc = nl_send_simple(sk, type, NLM_F_DUMP, &hdr, len);
  if (rc < 0) return Fail(LibError(rc));
  // Carries the caller's function and the kernel's error through libnl's void* argument. It can
  // live on the stack because the callbacks run inside nl_recvmsgs below, before this function
  // returns.
  struct State {
    const std::function<void(nl_object*)>* fn;
    int kernel_err = 0;
  } st{&fn};
  NlPtr<nl_cb, nl_cb_put> cb(CloneCb(sk));
  if (cb.get() == nullptr) return Fail(corelib::ErrnoError(ENOMEM));
  // Runs once per message of the dump. nl_msg_parse builds the object and lends it to `fn` for the
  // duration of the call, so `fn` has to copy what it wants to keep.
  nl_cb_set(
      cb.get(), NL_CB_VALID, NL_CB_CUSTOM,
      [](nl_msg* m, void* arg) -> int {
        auto* s = static_cast<State*>(arg);
        nl_msg_parse(
            m, [](nl_object* o, void* a) { (*static_cast<State*>(a)->fn)(o); }, s);
        return NL_OK;
      },
      &st);
  // The kernel sends errnos negated, so -e->error gives the positive value that ErrnoError is
  // given elsewhere: -1 on the wire becomes 1, EPERM.
  nl_cb_err(
      cb.get(), NL_CB_CUSTOM,
      [](sockaddr_nl*, nlmsgerr* e, void* arg) -> int {
        static_cast<State*>(arg)->kernel_err = -e->error;
        return NL_STOP;
      },
      &st);
  // One call reads the whole dump: libnl goes on receiving while messages are marked as multipart,
  // until the closing one arrives.
  rc = nl_recvmsgs(sk, cb.get());
  // The kernel's errno goes before `rc`. When the error handler stops the receive, libnl also
  // returns a negative code of its own, which is less exact.
  if (st.kernel_err != 0) return Fail(corelib::ErrnoError(st.kernel_err));
  if (rc < 0) return Fail(LibError(rc));
  return corelib::Ok();
}

// Name and kind may be null in libnl, and assigning null to a std::string is undefined, hence the
// checks. A device that reports no kind leaves `kind` as it was constructed.
Link LinkFrom(rtnl_link* l) {
  Link out;
  out.index = rtnl_link_get_ifindex(l);
  if (const char* n = rtnl_link_get_name(l)) out.name = n;
  if (const char* k = rtnl_link_get_type(l)) out.kind = k;
  out.flags = rtnl_link_get_flags(l);
  out.mtu = rtnl_link_get_mtu(l);
  return out;
}

Addr AddrFrom(rtnl_addr* a) {
  Addr out;
  out.link_index = rtnl_addr_get_ifindex(a);
  if (auto ip = FromNl(rtnl_addr_get_local(a))) out.ip = *ip;
  out.prefix_len = rtnl_addr_get_prefixlen(a);
  // A peer is kept only if it differs from the local address, as on a point-to-point link.
  // Otherwise `peer` stays absent, so an ordinary address compares as one without a peer.
  nl_addr* peer = rtnl_addr_get_peer(a);
  if (peer != nullptr && nl_addr_cmp(peer, rtnl_addr_get_local(a)) != 0) out.peer = FromNl(peer);
  out.noPrefixRoute = (rtnl_addr_get_flags(a) & IFA_F_NOPREFIXROUTE) != 0;
  return out;
}

Route RouteFrom(rtnl_route* r) {
  Route out;
  out.family = rtnl_route_get_family(r);
  out.dst = NetFromNl(rtnl_route_get_dst(r), out.family);
  out.src = FromNl(rtnl_route_get_pref_src(r));
  out.scope = rtnl_route_get_scope(r);
  out.table = rtnl_route_get_table(r);
  out.type = rtnl_route_get_type(r);
  out.protocol = rtnl_route_get_protocol(r);
  out.priority = rtnl_route_get_priority(r);
  // Device and gateway come from the first next hop; further hops of a multipath route are not
  // reported. A route without any, such as a blackhole, leaves both fields at their defaults.
  if (rtnl_route_get_nnexthops(r) > 0) {
    rtnl_nexthop* nh = rtnl_route_nexthop_n(r, 0);
    out.link_index = rtnl_route_nh_get_ifindex(nh);
    out.gw = FromNl(rtnl_route_nh_get_gateway(nh));
  }
  return out;
}

Rule RuleFrom(rtnl_rule* r) {
  Rule out;
  out.family = rtnl_rule_get_family(r);
  out.priority = rtnl_rule_get_prio(r);
  out.table = rtnl_rule_get_table(r);
  out.dst = NetFromNl(rtnl_rule_get_dst(r), out.family);
  out.src = NetFromNl(rtnl_rule_get_src(r), out.family);
  // libnl answers 0xffffffff when the rule has no mark, so that value and 0 both read as no mark.
  if (uint32_t m = rtnl_rule_get_mark(r); m != 0 && m != 0xffffffff) out.mark = m;
  if (out.mark.has_value()) {
    uint32_t mask = rtnl_rule_get_mask(r);
    // An all-ones mask means that the whole mark is compared, which is the same as giving no mask.
    // Mark 0x100 with mask 0xffffffff thus yields just the mark, while mask 0xff00 is kept.
    if (mask != 0 && mask != 0xffffffff) out.mask = mask;
  }
  if (const char* s = rtnl_rule_get_iif(r)) out.iif = s;
  if (const char* s = rtnl_rule_get_oif(r)) out.oif = s;
  out.action = rtnl_rule_get_action(r);
  return out;
}

// Shared by add, create, replace and delete. With for_delete set, scope and protocol are left open
// so that the kernel matches the route by its other fields.
Result<RoutePtr> BuildRoute(const Route& r, bool for_delete) {
  RoutePtr route(rtnl_route_alloc());
  if (route.get() == nullptr) return Fail(corelib::ErrnoError(ENOMEM));
  // Family() derives this from the addresses where it can, so a default route with only a gateway
  // still gets the right family. It is set before the destination because libnl checks an address
  // against the route's family.
  int family = r.Family();
  rtnl_route_set_family(route.get(), static_cast<uint8_t>(family));
  AddrPtr dst;
  if (r.dst.has_value()) {
    dst = ToNl(r.dst->ip, r.dst->prefix_len);
  } else {
    // No destination means the default route, which libnl expects as an address of the route's
    // family with zero bytes, not as a missing one.
    dst.p = nl_addr_build(family, nullptr, 0);
    if (dst.p != nullptr) nl_addr_set_prefixlen(dst.p, 0);
  }
  if (dst.get() == nullptr) return Fail(corelib::ErrnoError(ENOMEM));
  // libnl's setters take a reference of their own, so the AddrPtr locals here and below may drop
  // theirs at the end of their scope.
  rtnl_route_set_dst(route.get(), dst.get());
  if (r.src.has_value()) {
    AddrPtr src = ToNl(*r.src, r.src->Is4() ? 32 : 128);
    rtnl_route_set_pref_src(route.get(), src.get());
  }
  rtnl_route_set_table(route.get(), r.table);
  rtnl_route_set_type(route.get(), r.type);
  // Delete leaves scope (RT_SCOPE_NOWHERE) and protocol (0) as wildcards.
  rtnl_route_set_scope(route.get(), for_delete ? uint8_t{RT_SCOPE_NOWHERE} : r.scope);
  rtnl_route_set_protocol(route.get(), for_delete ? 0 : r.protocol);
  rtnl_route_set_priority(route.get(), r.priority);
  // Routes that lead nowhere, such as blackhole ones, have neither device nor gateway and go out
  // without a next hop.
  if (r.link_index != 0 || r.gw.has_value()) {
    // `nh` is a raw pointer until rtnl_route_add_nexthop takes it over. An early return added
    // between the two would leak it.
    rtnl_nexthop* nh = rtnl_route_nh_alloc();
    if (nh == nullptr) return Fail(corelib::ErrnoError(ENOMEM));
    if (r.link_index != 0) rtnl_route_nh_set_ifindex(nh, r.link_index);
    if (r.gw.has_value()) {
      AddrPtr gw = ToNl(*r.gw, r.gw->Is4() ? 32 : 128);
      rtnl_route_nh_set_gateway(nh, gw.get());
    }
    rtnl_route_add_nexthop(route.get(), nh);  // the route owns nh now
  }
  return Result<RoutePtr>(std::move(route));
}

// Sets just the selectors that `r` carries. On an add, an unset priority is left for the kernel to
// choose; on a delete, what is left out does not take part in the match.
Result<RulePtr> BuildRule(const Rule& r) {
  RulePtr rule(rtnl_rule_alloc());
  if (rule.get() == nullptr) return Fail(corelib::ErrnoError(ENOMEM));
  rtnl_rule_set_family(rule.get(), r.family);
  if (r.priority.has_value()) rtnl_rule_set_prio(rule.get(), *r.priority);
  if (r.table != 0) rtnl_rule_set_table(rule.get(), r.table);
  rtnl_rule_set_action(rule.get(), r.action);
  if (r.dst.has_value()) {
    AddrPtr a = ToNl(r.dst->ip, r.dst->prefix_len);
    rtnl_rule_set_dst(rule.get(), a.get());
  }
  if (r.src.has_value()) {
    AddrPtr a = ToNl(r.src->ip, r.src->prefix_len);
    rtnl_rule_set_src(rule.get(), a.get());
  }
  if (r.mark.has_value()) rtnl_rule_set_mark(rule.get(), *r.mark);
  if (r.mask.has_value()) rtnl_rule_set_mask(rule.get(), *r.mask);
  if (!r.iif.empty()) rtnl_rule_set_iif(rule.get(), r.iif.c_str());
  if (!r.oif.empty()) rtnl_rule_set_oif(rule.get(), r.oif.c_str());
  return Result<RulePtr>(std::move(rule));
}

// An empty result means that the libnl object could not be allocated; AddrAdd and AddrDel turn it
// into ENOMEM.
RtAddrPtr BuildAddr(const Addr& a) {
  RtAddrPtr addr(rtnl_addr_alloc());
  if (addr.get() == nullptr) return addr;
  rtnl_addr_set_ifindex(addr.get(), a.link_index);
  rtnl_addr_set_family(addr.get(), a.Family());
  AddrPtr local = ToNl(a.ip, a.prefix_len);
  rtnl_addr_set_local(addr.get(), local.get());
  // Written out after the local address, since setting that address also makes libnl derive a
  // prefix length from it.
  rtnl_addr_set_prefixlen(addr.get(), a.prefix_len);
  if (a.peer.has_value()) {
    // An address has a single prefix length on the wire, so the peer is built with the same one as
    // the local address.
    AddrPtr peer = ToNl(*a.peer, a.prefix_len);
    rtnl_addr_set_peer(addr.get(), peer.get());
  }
  if (a.noPrefixRoute) rtnl_addr_set_flags(addr.get(), IFA_F_NOPREFIXROUTE);
  return addr;
}

// Link changes go out as RTM_NEWLINK with only the index and the change.
Result<void> LinkChange(nl_sock* sk, int index, const std::function<void(rtnl_link*)>& set) {
  // `orig` says which device is meant and `changes` holds just what `set` puts there, so
  // attributes that are not touched do not enter the request.
  LinkPtr orig(rtnl_link_alloc());
  LinkPtr changes(rtnl_link_alloc());
  if (orig.get() == nullptr || changes.get() == nullptr) return Fail(corelib::ErrnoError(ENOMEM));
  rtnl_link_set_ifindex(orig.get(), index);
  set(changes.get());
  MsgPtr msg;
  int rc = rtnl_link_build_change_request(orig.get(), changes.get(), 0, msg.out());
  if (rc < 0) return Fail(LibError(rc));
  // Neither tolerance applies: changing a link that does not exist is an error, unlike deleting
  // one.
  return Transact(sk, msg.get(), false, false);
}

Result<Handle*> ThreadHandle() {
  // One socket per thread, because a libnl socket and its sequence numbers must not be used by two
  // threads at once. The returned pointer is valid until the thread ends and should stay in that
  // thread.
  thread_local std::optional<Handle> handle;
  if (!handle.has_value()) {
    Result<Handle> h = Handle::Open();
    // A failed open leaves `handle` empty, so the next call on this thread tries again.
    if (!h.has_value()) return Fail(h.error());
    handle.emplace(std::move(*h));
  }
  return &*handle;
}

}  // namespace

// Sends one request and reads until the kernel has acknowledged, refused or finished it. Failures
// of libnl and errnos from the kernel are returned in separate fields of Answer, because Transact
// treats some errnos as success. `onData`, if given, sees each data message that arrives before
// the end.
Answer Exchange(nl_sock* sk, nl_msg* msg, const std::function<void(nl_msg*)>& onData) {
  Answer answer;
  // Also fills in port and sequence number and asks for an acknowledgement. The loop below relies
  // on that, since a plain change request brings no other reply.
  int rc = nl_send_auto(sk, msg);
  if (rc < 0) {
    answer.libnlError = rc;
    return answer;
  }
  // Shared by the callbacks through libnl's void* argument. `done` is what ends the receive loop.
  struct State {
    const std::function<void(nl_msg*)>* onData;
    Answer* answer;
    bool done = false;
  } st{&onData, &answer};
  NlPtr<nl_cb, nl_cb_put> cb(CloneCb(sk));
  if (cb.get() == nullptr) {
    answer.kernelErrno = ENOMEM;
    return answer;
  }
  if (onData) {
    nl_cb_set(
        cb.get(), NL_CB_VALID, NL_CB_CUSTOM,
        [](nl_msg* m, void* arg) -> int {
          (*static_cast<State*>(arg)->onData)(m);
          return NL_OK;
        },
        &st);
  }
  // The acknowledgement of a request and the end of a dump both end it.
  auto finished = [](nl_msg*, void* arg) -> int {
    static_cast<State*>(arg)->done = true;
    return NL_STOP;
  };
  nl_cb_set(cb.get(), NL_CB_FINISH, NL_CB_CUSTOM, finished, &st);
  nl_cb_set(cb.get(), NL_CB_ACK, NL_CB_CUSTOM, finished, &st);
  // Called for a refusal; an acknowledgement with error 0 goes to the NL_CB_ACK callback instead.
  // The wire value is negative, so -17 is stored as 17, EEXIST.
  nl_cb_err(
      cb.get(), NL_CB_CUSTOM,
      [](sockaddr_nl*, nlmsgerr* e, void* arg) -> int {
        auto* s = static_cast<State*>(arg);
        s->answer->kernelErrno = -e->error;
        s->done = true;
        return NL_STOP;
      },
      &st);
  // A single nl_recvmsgs may return after a data message with the acknowledgement still to come.
  // Leaving early would let the next request on this socket read a stale reply.
  while (!st.done) {
    rc = nl_recvmsgs(sk, cb.get());
    // After a refusal libnl returns a negative code too. With `done` set, that code is ignored and
    // the errno already stored is the answer.
    if (rc < 0 && !st.done) {
      answer.libnlError = rc;
      return answer;
    }
  }
  return answer;
}

std::string Addr::String() const { return fmt::format("{}/{}", ip.String(), prefix_len); }

int Route::Family() const {
  if (dst.has_value()) return dst->ip.Is4() ? AF_INET : AF_INET6;
  if (gw.has_value()) return gw->Is4() ? AF_INET : AF_INET6;
  if (src.has_value()) return src->Is4() ? AF_INET : AF_INET6;
  return family;
}

std::string Route::String() const {
  return fmt::format("{{Ifindex: {} Dst: {} Src: {} Gw: {} Table: {} Scope: {} Type: {} Protocol: {} Priority: {}}}",
                     link_index, OptText(dst), OptText(src), OptText(gw), table, scope, type, protocol, priority);
}

// An absent source prints as "all", an absent destination as "<nil>". Mark, mask and interfaces
// are not part of the text, so two different rules may print alike.
std::string Rule::String() const {
  return fmt::format("ip rule {}: from {} to {} table {}", priority.has_value() ? fmt::to_string(*priority) : "<unset>",
                     src.has_value() ? src->String() : "all", OptText(dst), table);
}

Result<Handle> Handle::Open() {
  nl_sock* sk = nl_socket_alloc();
  if (sk == nullptr) return Fail(corelib::ErrnoError(ENOMEM));
  int rc = nl_connect(sk, NETLINK_ROUTE);
  if (rc < 0) {
    // No Handle owns the socket yet, so each failure up to the return has to free it by hand.
    nl_socket_free(sk);
    return Fail(corelib::Wrap(LibError(rc), "netlink socket"));
  }
  // Dumps of large tables arrive in many parts; let them queue.
  nl_socket_set_buffer_size(sk, 1 << 20, 1 << 20);
  // Gives each read a buffer of 32 KiB, so that a large part of a dump fits into one receive.
  nl_socket_set_msg_buf_size(sk, 32768);
  return Handle(sk);
}

// The source gives up its socket, so its destructor frees nothing. A moved-from Handle can still
// be destroyed or assigned to, but has no socket for requests.
Handle::Handle(Handle&& o) noexcept : sk_(o.sk_) { o.sk_ = nullptr; }
Handle& Handle::operator=(Handle&& o) noexcept {
  if (this != &o) {
    if (sk_ != nullptr) nl_socket_free(sk_);
    sk_ = o.sk_;
    o.sk_ = nullptr;
  }
  return *this;
}
Handle::~Handle() {
  if (sk_ != nullptr) nl_socket_free(sk_);
}

Result<std::vector<Link>> Handle::LinkList() {
  std::vector<Link> out;
  auto r = Dump(sk_, RTM_GETLINK, AF_UNSPEC, [&](nl_object* o) {
    // The type name is checked before the cast, because libnl objects are plain C structs and a
    // wrong cast would go unnoticed.
    if (std::strcmp(nl_object_get_type(o), "route/link") == 0) out.push_back(LinkFrom(reinterpret_cast<rtnl_link*>(o)));
  });
  if (!r.has_value()) return Fail(r.error());
  return out;
}

Result<Link> Handle::LinkByName(const std::string& name) {
  // IFNAMSIZ is 16 and counts the terminating NUL, so the longest possible name has 15 characters.
  // Anything longer, or empty, cannot exist and is answered without asking the kernel.
  if (name.empty() || name.size() >= IFNAMSIZ) return Fail(ErrLinkNotFound);
  LinkPtr l;
  // Index 0 tells libnl to look the link up by name.
  int rc = rtnl_link_get_kernel(sk_, 0, name.c_str(), l.out());
  // Both codes mean that there is no such link. They are folded into ErrLinkNotFound so that
  // callers have one error to test for.
  if (rc == -NLE_OBJ_NOTFOUND || rc == -NLE_NODEV) return Fail(ErrLinkNotFound);
  if (rc < 0) return Fail(LibError(rc));
  return LinkFrom(l.get());
}

Result<Link> Handle::LinkByIndex(int index) {
  // Kernel indexes start at 1. Passing 0 on would ask libnl for a lookup by name, and there is no
  // name here.
  if (index <= 0) return Fail(ErrLinkNotFound);
  LinkPtr l;
  int rc = rtnl_link_get_kernel(sk_, index, nullptr, l.out());
  if (rc == -NLE_OBJ_NOTFOUND || rc == -NLE_NODEV) return Fail(ErrLinkNotFound);
  if (rc < 0) return Fail(LibError(rc));
  return LinkFrom(l.get());
}

// A link that already has this name counts as success; its kind and MTU are not compared with
// `spec`.
Result<void> Handle::LinkAdd(const LinkSpec& spec) {
  if (spec.kind == "veth") return VethAdd(spec);
  LinkPtr l(rtnl_link_alloc());
  if (l.get() == nullptr) return Fail(corelib::ErrnoError(ENOMEM));
  rtnl_link_set_name(l.get(), spec.name.c_str());
  if (spec.mtu != 0) rtnl_link_set_mtu(l.get(), spec.mtu);
  int rc = rtnl_link_set_type(l.get(), spec.kind.c_str());
  if (rc < 0) return Fail(LibError(rc));
  MsgPtr msg;
  // NLM_F_EXCL makes the kernel answer EEXIST for a name in use. Without it, the request would
  // alter the existing link instead.
  rc = rtnl_link_build_add_request(l.get(), NLM_F_CREATE | NLM_F_EXCL, msg.out());
  if (rc < 0) return Fail(LibError(rc));
  return Transact(sk_, msg.get(), true, false);
}

Result<void> Handle::VethAdd(const LinkSpec& spec) {
  // Built by hand: libnl's veth objects reference each other and leak.
  MsgPtr msg(nlmsg_alloc_simple(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL));
  if (msg.get() == nullptr) return Fail(corelib::ErrnoError(ENOMEM));
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  bool ok = nlmsg_append(msg.get(), &ifi, sizeof(ifi), NLMSG_ALIGNTO) == 0 &&
            nla_put_string(msg.get(), IFLA_IFNAME, spec.name.c_str()) == 0 &&
            (spec.mtu == 0 || nla_put_u32(msg.get(), IFLA_MTU, spec.mtu) == 0);
  // From here each step runs only if the one before succeeded, so one check at the end covers them
  // all and a null nest is not written into.
  nlattr* info = ok ? nla_nest_start(msg.get(), IFLA_LINKINFO) : nullptr;
  ok = info != nullptr && nla_put_string(msg.get(), IFLA_INFO_KIND, "veth") == 0;
  nlattr* data = ok ? nla_nest_start(msg.get(), IFLA_INFO_DATA) : nullptr;
  nlattr* peer = data != nullptr ? nla_nest_start(msg.get(), 1 /* VETH_INFO_PEER */) : nullptr;
  // The peer attribute starts with a link header of its own, followed by ordinary link attributes,
  // just like the outer message. The kernel skips that header before it reads the name.
  ok = peer != nullptr && nlmsg_append(msg.get(), &ifi, sizeof(ifi), NLMSG_ALIGNTO) == 0;
  // Without a peer name the attribute is left out and the kernel picks one.
  if (ok && !spec.peer_name.empty()) ok = nla_put_string(msg.get(), IFLA_IFNAME, spec.peer_name.c_str()) == 0;
  if (ok && spec.mtu != 0) ok = nla_put_u32(msg.get(), IFLA_MTU, spec.mtu) == 0;
  // The appending calls fail when the message has no room left, hence ENOBUFS.
  if (!ok) return Fail(corelib::ErrnoError(ENOBUFS));
  // Nests are closed from the inside out: closing one fixes its length from the current end of the
  // message, so an outer length has to be taken after the inner ones are complete.
  nla_nest_end(msg.get(), peer);
  nla_nest_end(msg.get(), data);
  nla_nest_end(msg.get(), info);
  return Transact(sk_, msg.get(), true, false);
}

// A link that is already gone counts as deleted.
Result<void> Handle::LinkDel(int index) {
  LinkPtr l(rtnl_link_alloc());
  if (l.get() == nullptr) return Fail(corelib::ErrnoError(ENOMEM));
  rtnl_link_set_ifindex(l.get(), index);
  MsgPtr msg;
  int rc = rtnl_link_build_delete_request(l.get(), msg.out());
  if (rc < 0) return Fail(LibError(rc));
  return Transact(sk_, msg.get(), false, true);
}

// Goes through LinkChange, so an index that no longer exists is reported as an error, unlike in
// LinkDel.
Result<void> Handle::LinkSetUp(int index) {
  return LinkChange(sk_, index, [](rtnl_link* c) { rtnl_link_set_flags(c, IFF_UP); });
}
Result<void> Handle::LinkSetDown(int index) {
  return LinkChange(sk_, index, [](rtnl_link* c) { rtnl_link_unset_flags(c, IFF_UP); });
}
Result<void> Handle::LinkSetMTU(int index, uint32_t mtu) {
  return LinkChange(sk_, index, [mtu](rtnl_link* c) { rtnl_link_set_mtu(c, mtu); });
}

// An address already present on the link counts as success.
Result<void> Handle::AddrAdd(const Addr& a) {
  RtAddrPtr addr = BuildAddr(a);
  if (addr.get() == nullptr) return Fail(corelib::ErrnoError(ENOMEM));
  MsgPtr msg;
  int rc = rtnl_addr_build_add_request(addr.get(), NLM_F_CREATE | NLM_F_EXCL, msg.out());
  if (rc < 0) return Fail(LibError(rc));
  return Transact(sk_, msg.get(), true, false);
}

// Succeeds as well when the address or its link no longer exists.
Result<void> Handle::AddrDel(const Addr& a) {
  RtAddrPtr addr = BuildAddr(a);
  if (addr.get() == nullptr) return Fail(corelib::ErrnoError(ENOMEM));
  MsgPtr msg;
  int rc = rtnl_addr_build_delete_request(addr.get(), 0, msg.out());
  if (rc < 0) return Fail(LibError(rc));
  return Transact(sk_, msg.get(), false, true);
}

// AF_UNSPEC selects both families and index 0 all links. The dump request carries just the family,
// so the link is filtered here, and the family is checked again on each result.
Result<std::vector<Addr>> Handle::AddrList(int family, int link_index) {
  std::vector<Addr> out;
  auto r = Dump(sk_, RTM_GETADDR, family, [&](nl_object* o) {
    if (std::strcmp(nl_object_get_type(o), "route/addr") != 0) return;
    Addr a = AddrFrom(reinterpret_cast<rtnl_addr*>(o));
    if (family != AF_UNSPEC && a.Family() != family) return;
    if (link_index != 0 && a.link_index != link_index) return;
    out.push_back(a);
  });
  if (!r.has_value()) return Fail(r.error());
  return out;
}

// Treats an existing route as success and does not say so; use RouteCreate where the difference
// matters.
Result<void> Handle::RouteAdd(const Route& r) {
  auto route = BuildRoute(r, false);
  if (!route.has_value()) return Fail(route.error());
  MsgPtr msg;
  int rc = rtnl_route_build_add_request(route->get(), NLM_F_CREATE | NLM_F_EXCL, msg.out());
  if (rc < 0) return Fail(LibError(rc));
  return Transact(sk_, msg.get(), true, false);
}

// True if this call created the route, false if the kernel already had it. Lets a caller later
// remove just the routes it made itself.
Result<bool> Handle::RouteCreate(const Route& r) {
  auto route = BuildRoute(r, false);
  if (!route.has_value()) return Fail(route.error());
  MsgPtr msg;
  int rc = rtnl_route_build_add_request(route->get(), NLM_F_CREATE | NLM_F_EXCL, msg.out());
  if (rc < 0) return Fail(LibError(rc));
  // exist_ok stays off here, since Transact would otherwise swallow the EEXIST that is tested
  // below.
  auto res = Transact(sk_, msg.get(), false, false);
  if (res.has_value()) return true;
  if (corelib::IsErrno(res.error(), EEXIST)) return false;
  return Fail(res.error());
}

Result<void> Handle::RouteReplace(const Route& r) {
  auto route = BuildRoute(r, false);
  if (!route.has_value()) return Fail(route.error());
  MsgPtr msg;
  // NLM_F_REPLACE instead of NLM_F_EXCL: a matching route is overwritten and a missing one is
  // created, so EEXIST gets no special treatment.
  int rc = rtnl_route_build_add_request(route->get(), NLM_F_CREATE | NLM_F_REPLACE, msg.out());
  if (rc < 0) return Fail(LibError(rc));
  return Transact(sk_, msg.get(), false, false);
}

Result<void> Handle::RouteDel(const Route& r) {
  // Built with wildcards for scope and protocol, so a route is found whatever `r` says about those
  // two.
  auto route = BuildRoute(r, true);
  if (!route.has_value()) return Fail(route.error());
  MsgPtr msg;
  int rc = rtnl_route_build_del_request(route->get(), 0, msg.out());
  if (rc < 0) return Fail(LibError(rc));
  return Transact(sk_, msg.get(), false, true);
}

Result<std::vector<Route>> Handle::RouteList(int family, std::optional<uint32_t> table) {
  std::vector<Route> out;
  auto r = Dump(sk_, RTM_GETROUTE, family, [&](nl_object* o) {
    if (std::strcmp(nl_object_get_type(o), "route/route") != 0) return;
    Route route = RouteFrom(reinterpret_cast<rtnl_route*>(o));
    if (family != AF_UNSPEC && route.family != family) return;
    // The request header names no table, so the kernel's answer may span several and the choice is
    // made here. No value for `table` keeps them all.
    if (table.has_value() && route.table != *table) return;
    out.push_back(std::move(route));
  });
  if (!r.has_value()) return Fail(r.error());
  return out;
}

// With NLM_F_EXCL the kernel refuses an identical rule, and that refusal counts as success, so
// repeated calls leave one rule.
Result<void> Handle::RuleAdd(const Rule& r) {
  auto rule = BuildRule(r);
  if (!rule.has_value()) return Fail(rule.error());
  MsgPtr msg;
  int rc = rtnl_rule_build_add_request(rule->get(), NLM_F_CREATE | NLM_F_EXCL, msg.out());
  if (rc < 0) return Fail(LibError(rc));
  return Transact(sk_, msg.get(), true, false);
}

// Leaves out NLM_F_EXCL, so the kernel does not look for an identical rule first. Calling this
// twice with the same rule can leave two copies, where RuleAdd would leave one.
Result<void> Handle::RuleAddFresh(const Rule& r) {
  auto rule = BuildRule(r);
  if (!rule.has_value()) return Fail(rule.error());
  MsgPtr msg;
  int rc = rtnl_rule_build_add_request(rule->get(), NLM_F_CREATE, msg.out());
  if (rc < 0) return Fail(LibError(rc));
  return Transact(sk_, msg.get(), true, false);
}

// One request removes at most one matching rule. Duplicates need further calls, and success does
// not tell whether a rule was there, since a missing one is accepted too.
Result<void> Handle::RuleDel(const Rule& r) {
  auto rule = BuildRule(r);
  if (!rule.has_value()) return Fail(rule.error());
  MsgPtr msg;
  int rc = rtnl_rule_build_delete_request(rule->get(), 0, msg.out());
  if (rc < 0) return Fail(LibError(rc));
  return Transact(sk_, msg.get(), false, true);
}

// AF_UNSPEC returns the rules of each family the kernel dumps; otherwise results of another family
// are dropped here.
Result<std::vector<Rule>> Handle::RuleList(int family) {
  std::vector<Rule> out;
  auto r = Dump(sk_, RTM_GETRULE, family, [&](nl_object* o) {
    if (std::strcmp(nl_object_get_type(o), "route/rule") != 0) return;
    Rule rule = RuleFrom(reinterpret_cast<rtnl_rule*>(o));
    if (family != AF_UNSPEC && rule.family != family) return;
    out.push_back(std::move(rule));
  });
  if (!r.has_value()) return Fail(r.error());
  return out;
}

// The free functions: this thread's socket, opened on first use.
#define KELM_NL_FORWARD(call)           \
  Result<Handle*> h = ThreadHandle();   \
  if (!h.has_value()) return Fail(h.error()); \
  return (*h)->call;

// The macro is the whole body: it declares `h` and returns. The call goes through the Handle
// pointer, so it reaches the method of the same name and not this function again.
Result<Link> LinkByName(const std::string& name) { KELM_NL_FORWARD(LinkByName(name)) }
Result<Link> LinkByIndex(int index) { KELM_NL_FORWARD(LinkByIndex(index)) }
Result<std::vector<Link>> LinkList() { KELM_NL_FORWARD(LinkList()) }
Result<void> LinkAdd(const LinkSpec& spec) { KELM_NL_FORWARD(LinkAdd(spec)) }
Result<void> LinkDel(int index) { KELM_NL_FORWARD(LinkDel(index)) }
Result<void> LinkSetUp(int index) { KELM_NL_FORWARD(LinkSetUp(index)) }
Result<void> LinkSetDown(int index) { KELM_NL_FORWARD(LinkSetDown(index)) }
Result<void> LinkSetMTU(int index, uint32_t mtu) { KELM_NL_FORWARD(LinkSetMTU(index, mtu)) }
Result<void> AddrAdd(const Addr& addr) { KELM_NL_FORWARD(AddrAdd(addr)) }
Result<void> AddrDel(const Addr& addr) { KELM_NL_FORWARD(AddrDel(addr)) }
Result<std::vector<Addr>> AddrList(int family, int link_index) { KELM_NL_FORWARD(AddrList(family, link_index)) }
Result<void> RouteAdd(const Route& route) { KELM_NL_FORWARD(RouteAdd(route)) }
Result<bool> RouteCreate(const Route& route) { KELM_NL_FORWARD(RouteCreate(route)) }
Result<void> RouteReplace(const Route& route) { KELM_NL_FORWARD(RouteReplace(route)) }
Result<void> RouteDel(const Route& route) { KELM_NL_FORWARD(RouteDel(route)) }
Result<std::vector<Route>> RouteList(int family, std::optional<uint32_t> table) {
  KELM_NL_FORWARD(RouteList(family, table))
}
Result<void> RuleAdd(const Rule& rule) { KELM_NL_FORWARD(RuleAdd(rule)) }
Result<void> RuleAddFresh(const Rule& rule) { KELM_NL_FORWARD(RuleAddFresh(rule)) }
Result<void> RuleDel(const Rule& rule) { KELM_NL_FORWARD(RuleDel(rule)) }
Result<std::vector<Rule>> RuleList(int family) { KELM_NL_FORWARD(RuleList(family)) }
#undef KELM_NL_FORWARD

// --- subscriptions ---

Result<Subscription> Subscription::Open(unsigned groups) {
  nl_sock* sk = nl_socket_alloc();
  if (sk == nullptr) return Fail(corelib::ErrnoError(ENOMEM));
  // Notifications answer no request of this socket, so their sequence numbers would fail libnl's
  // check and be rejected.
  nl_socket_disable_seq_check(sk);
  int rc = nl_connect(sk, NETLINK_ROUTE);
  if (rc < 0) {
    nl_socket_free(sk);
    return Fail(corelib::Wrap(LibError(rc), "netlink socket"));
  }
  // 1 MiB for receiving, so bursts of notifications can queue between calls to Next. The 0 leaves
  // the send size to libnl's default; this socket sends no requests.
  nl_socket_set_buffer_size(sk, 1 << 20, 0);
  nl_socket_set_msg_buf_size(sk, 32768);
  std::vector<int> mcast;
  // `groups` is a bit set. Routes and addresses have one multicast group per IP version, links a
  // single one, so kRoutes | kLinks joins three groups.
  if ((groups & kRoutes) != 0) {
    mcast.push_back(RTNLGRP_IPV4_ROUTE);
    mcast.push_back(RTNLGRP_IPV6_ROUTE);
  }
  if ((groups & kAddrs) != 0) {
    mcast.push_back(RTNLGRP_IPV4_IFADDR);
    mcast.push_back(RTNLGRP_IPV6_IFADDR);
  }
  if ((groups & kLinks) != 0) mcast.push_back(RTNLGRP_LINK);
  for (int g : mcast) {
    rc = nl_socket_add_membership(sk, g);
    if (rc < 0) {
      nl_socket_free(sk);
      return Fail(LibError(rc));
    }
  }
  // Next waits in poll, where a stop request can wake it. A blocking read after a poll that turned
  // out to have nothing to read would ignore the stop.
  rc = nl_socket_set_nonblocking(sk);
  if (rc < 0) {
    nl_socket_free(sk);
    return Fail(LibError(rc));
  }
  corelib::Fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    // Saved before nl_socket_free, which may change errno.
    int e = errno;
    nl_socket_free(sk);
    return Fail(corelib::OsError("eventfd", "", e));
  }
  return Subscription(sk, std::move(wake));
}

// Updates already queued move along with the socket. Do not move a Subscription while Next runs on
// it, since that call works on these members.
Subscription::Subscription(Subscription&& o) noexcept
    : sk_(std::exchange(o.sk_, nullptr)), wake_fd_(std::move(o.wake_fd_)), pending_(std::move(o.pending_)) {}

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    if (sk_ != nullptr) nl_socket_free(sk_);
    sk_ = std::exchange(o.sk_, nullptr);
    wake_fd_ = std::move(o.wake_fd_);
    pending_ = std::move(o.pending_);
  }
  return *this;
}

Subscription::~Subscription() {
  if (sk_ != nullptr) nl_socket_free(sk_);
}

// A timeout of -1 makes poll wait without limit, so only an update, an error or a stop ends the
// call.
Result<std::optional<Update>> Subscription::Next(std::stop_token stop) { return next(std::move(stop), -1); }

// Negative waits are raised to 0, because poll takes a negative timeout as no limit. A wait of -5
// ms thus becomes a single look without waiting.
Result<std::optional<Update>> Subscription::Next(std::stop_token stop, std::chrono::milliseconds wait) {
  return next(std::move(stop), static_cast<int>(std::max<int64_t>(0, wait.count())));
}

// Returns an update, an empty optional after a stop or a timeout, or an error. Updates already
// queued are handed out first, even if a stop has been requested, because the loop is entered only
// with an empty queue.
Result<std::optional<Update>> Subscription::next(std::stop_token stop, int timeoutMs) {
  // Runs on the thread that requests the stop, or right here if that has already happened. The
  // write makes wake_fd_ readable, which ends a poll in progress; destroying the callback at
  // return unregisters it.
  std::stop_callback wake(stop, [fd = wake_fd_.get()] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(fd, &one, sizeof(one));
  });
  while (pending_.empty()) {
    if (stop.stop_requested()) return std::optional<Update>();
    pollfd fds[2] = {{nl_socket_get_fd(sk_), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
    int n = poll(fds, 2, timeoutMs);
    if (n < 0) {
      // A signal interrupted the wait. The loop checks for a stop and polls again.
      if (errno == EINTR) continue;
      return Fail(corelib::OsError("poll", "", errno));
    }
    // Tested before the socket is read, so a stop wins over notifications that arrived at the same
    // moment.
    if (stop.stop_requested()) return std::optional<Update>();
    if (n == 0) return std::optional<Update>();  // nothing within the wait
    // The socket has nothing to report. Errors and hang-ups do go on to the read, which is where
    // their cause comes out.
    if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;

    NlPtr<nl_cb, nl_cb_put> cb(CloneCb(sk_));
    if (cb.get() == nullptr) return Fail(corelib::ErrnoError(ENOMEM));
    nl_cb_set(
        cb.get(), NL_CB_VALID, NL_CB_CUSTOM,
        [](nl_msg* m, void* arg) -> int {
          auto* q = static_cast<std::deque<Update>*>(arg);
          // Taken from the message header, since the parsed object looks the same for an addition
          // and a removal; RTM_NEWROUTE against RTM_DELROUTE is what tells them apart.
          uint16_t type = nlmsg_hdr(m)->nlmsg_type;
          struct Ctx {
            std::deque<Update>* q;
            uint16_t type;
          } ctx{q, type};
          // Parsing is synchronous, so `ctx` may live on this callback's stack.
          nl_msg_parse(
              m,
              [](nl_object* o, void* a) {
                auto* c = static_cast<Ctx*>(a);
                Update u;
                u.type = c->type;
                const char* t = nl_object_get_type(o);
                if (std::strcmp(t, "route/route") == 0) {
                  u.route = RouteFrom(reinterpret_cast<rtnl_route*>(o));
                } else if (std::strcmp(t, "route/addr") == 0) {
                  u.addr = AddrFrom(reinterpret_cast<rtnl_addr*>(o));
                } else if (std::strcmp(t, "route/link") == 0) {
                  u.link = LinkFrom(reinterpret_cast<rtnl_link*>(o));
                } else {
                  // Objects of other kinds leave the queue as it is, and the outer loop goes on
                  // waiting.
                  return;
                }
                c->q->push_back(std::move(u));
              },
              &ctx);
          return NL_OK;
        },
        &pending_);
    int rc = nl_recvmsgs(sk_, cb.get());
    // Nothing was there to read after all; wait again.
    if (rc == -NLE_AGAIN) continue;
    if (rc == -NLE_NOMEM) {
      // Receive buffer overrun: notifications were lost, which the caller is
      // told so that it reads the state anew.
      pending_.push_back(Update{});
      continue;
    }
    // If something was parsed before the failure, it is delivered and the error is not returned by
    // this call.
    if (rc < 0 && pending_.empty()) return Fail(LibError(rc));
  }
  // One read can queue several updates. The rest stay in pending_ and are returned by later calls
  // without touching the socket.
  Update u = std::move(pending_.front());
  pending_.pop_front();
  return std::optional<Update>(std::move(u));
}

}  // namespace utils::netlink
