/*
 * Takes one WireGuard tunnel from a record in memory to a configured link and back. InitWireguard
 * fills the record; CreateVDev makes the link, brings it up, gives it its address and loads the
 * record's key and peers; AddAllowedIPs and ChangePort set the peer; DestroyVDev removes the link.
 * Configuration and reads open a control client of their own, so no connection outlives a call.
 * AddAllowedIPs sends its peer without entering it in Device.Peers, while ChangePort replaces that
 * list and sends the whole record. CreateVDev undoes nothing when a step fails: DestroyVDev takes
 * down what was made.
 */
#include "client/daemon/provider/vdev/wg_tunnel.h"

#include <cerrno>

#include <fmt/format.h>

#include "client/daemon/provider/vdev/wg_link.h"
#include "corelib/base/quote.h"
#include "corelib/log/log.h"
#include "utils/device.h"
#include "utils/netlink/netlink.h"
#include "utils/wgctrl/client.h"
#include "utils/wgctrl/key.h"

namespace client::daemon::provider::vdev {
namespace {

using corelib::Err;
using corelib::Fail;
using corelib::Result;
using corelib::log::R;
using utils::wgctrl::Client;
using WallClock = std::chrono::system_clock;

// Tells a device that is up but has no peer yet from one that cannot be read.
inline const Err ErrHasNoPeer("has no peer");

// "[10.0.0.1/32 10.0.0.0/24]"
std::string NetsText(const std::vector<corelib::IPNet>& nets) {
  std::string out = "[";
  for (size_t i = 0; i < nets.size(); ++i) {
    if (i > 0) out += ' ';
    out += nets[i].String();
  }
  return out + "]";
}

// A client opened for one operation, closed (and its failure logged) when
// the operation ends.
class ScopedClient {
 public:
  // The client must not be null, since the destructor calls it unchecked. closeFailure is a format
  // string with one place for the error; just the pointer is kept, so the text has to outlive the
  // object, as the constants and literals used here do.
  ScopedClient(std::unique_ptr<Client> c, const char* closeFailure) : c_(std::move(c)), closeFailure_(closeFailure) {}
  ~ScopedClient() {
    // A destructor can return no error, so the log is where a failed close shows. fmt::runtime is
    // needed because the format is not known at compile time.
    if (auto r = c_->Close(); !r.has_value()) R.Errorf(fmt::runtime(closeFailure_), r.error());
  }
  Client* operator->() { return c_.get(); }

 private:
  std::unique_ptr<Client> c_;
  const char* closeFailure_;
};

constexpr char kCloseFailed[] = "wgc Close failed, err:{}";

}  // namespace

Result<std::unique_ptr<WGTunnel>> InitWireguard(const structs::ProviderWireGuardConfig& conf) {
  if (!conf.ClientVirtualIP.has_value()) {
    return Fail(Err("wireguard config has no client virtual IP address"));
  }
  if (!conf.ServiceNodePublicIP.has_value()) {
    return Fail(Err("wireguard config has no service node IP address"));
  }
  // Comes after both checks, so that a refused configuration leaves an existing link of this name
  // alone.
  utils::ResolveDeviceNameConflict(kDeviceName);

  // The constructor is private and this function a friend; std::make_unique could not reach it.
  std::unique_ptr<WGTunnel> t(new WGTunnel());
  t->Device.Name = kDeviceName;
  t->Device.Type = utils::wgctrl::DeviceType::LinuxKernel;
  t->Device.PrivateKey = utils::wgctrl::Key(conf.ClientPrivateKey);
  t->Device.PublicKey = utils::wgctrl::Key(conf.ClientPublicKey);
  t->VirIP = *conf.ClientVirtualIP;
  // The mask is taken over unchecked; CreateVDev refuses values outside 0 to 32 when it sets the
  // address.
  t->SegmentMask = conf.SegmentMask;
  t->Endpoint = *conf.ServiceNodePublicIP;
  t->Endport = conf.ServiceNodePort;
  return t;
}

// The stored number is a count of system_clock ticks, so the initial 0 becomes the zero time
// point. The acquire load pairs with the release store in AddAllowedIPs.
WallClock::time_point WGTunnel::LastCheckTime() const {
  return WallClock::time_point(WallClock::duration(lastCheckTime_.load(std::memory_order_acquire)));
}

// Uses the endpoint the record holds at the time of the call and leaves the allowed IPs for the
// caller to fill in.
utils::wgctrl::PeerConfig WGTunnel::peerConfig(const utils::wgctrl::Key& key) const {
  utils::wgctrl::PeerConfig p;
  p.PublicKey = key;
  p.Endpoint = utils::wgctrl::UDPAddr{Endpoint, Endport};
  p.PersistentKeepaliveInterval = kPersistentKeepalive;
  return p;
}

utils::wgctrl::Config WGTunnel::deviceConfig() const {
  utils::wgctrl::Config cfg;
  cfg.PrivateKey = Device.PrivateKey;
  // The device ends up with exactly the record's peers. Until ChangePort has run, Device.Peers is
  // empty, so CreateVDev loads the key and no peer.
  cfg.ReplacePeers = true;
  for (const auto& peer : Device.Peers) {
    utils::wgctrl::PeerConfig p;
    p.PublicKey = peer.PublicKey;
    p.Endpoint = peer.Endpoint;
    p.PersistentKeepaliveInterval = peer.PersistentKeepaliveInterval;
    p.AllowedIPs = peer.AllowedIPs;
    cfg.Peers.push_back(std::move(p));
  }
  return cfg;
}

Result<void> WGTunnel::CreateVDev() {
  R.Debugf("CreateVDev >>>, [{}]-[{}]", Device.Name, Device.Name);
  auto added = CreateWireGuardLink(Device.Name, defaultMTU);
  // The one error that leads to the userspace implementation is an unknown link kind. Others, such
  // as EEXIST for a name in use, end the call.
  if (!added.has_value() && IsUnknownLinkKind(added.error())) {
    R.Warnf("the kernel has no WireGuard, using the userspace implementation wireguard-go for {}", Device.Name);
    userspace_ = true;
    added = StartUserspaceDevice(Device.Name, defaultMTU, std::string(utils::wgctrl::uapi::kSocketDir));
  }
  if (!added.has_value()) {
    R.Errorf("Add device {} failed, err = {}", Device.Name, added.error());
    return Fail(added.error());
  }

  auto link = utils::netlink::LinkByName(Device.Name);
  // A failed lookup is carried into up, so behind the check below link is known to hold a value
  // and link->index can be read.
  Result<void> up = link.has_value() ? utils::netlink::LinkSetUp(link->index) : Fail(link.error());
  if (!up.has_value()) {
    R.Errorf("Set up device {} failed, err = {}", Device.Name, up.error());
    return Fail(up.error());
  }

  Result<void> addr = corelib::Ok();
  if (SegmentMask < 0 || SegmentMask > 32 || !VirIP.Is4()) {
    addr = Fail(corelib::Errorf("invalid address {}/{}", VirIP.String(), SegmentMask));
  } else {
    utils::netlink::Addr a;
    a.link_index = link->index;
    a.ip = VirIP;
    a.prefix_len = SegmentMask;
    // The segment's route comes from the router once the manager's and the
    // node's addresses are kept out of it (CreateRouteSystem): the kernel's
    // own would take them into the tunnel until then.
    a.noPrefixRoute = true;
    addr = utils::netlink::AddrAdd(a);
  }
  if (!addr.has_value()) {
    R.Errorf("Set addr for device {} failed, err = {}", Device.Name, addr.error());
    return Fail(addr.error());
  }

  auto c = Client::New();
  if (!c.has_value()) {
    R.Errorf("New wgc failed, err = {}", c.error());
    return Fail(c.error());
  }
  ScopedClient wgc(std::move(*c), kCloseFailed);
  // Last step: until it succeeds the link has neither key nor peer from the record.
  if (auto r = wgc->ConfigureDevice(Device.Name, deviceConfig()); !r.has_value()) {
    R.Errorf("Wgc configure device failed, err = {}", r.error());
    return Fail(r.error());
  }
  R.Debugf("CreateVDev <<<, [{}]-[{}]", Device.Name, Device.Name);
  return corelib::Ok();
}

Result<void> WGTunnel::AddAllowedIPs(const std::vector<corelib::IPNet>& allowedIPs,
                                     const std::string& serviceNodePubKey) {
  // A network may route many thousands of networks: the line is cut.
  if (R.levelEnabled(corelib::log::logLevelDebug)) {
    // The level is tested first so that a long list is not turned into text just to be dropped.
    R.Debugf("add allowed IPs [{}]", corelib::LogText(NetsText(allowedIPs)));
  }
  // The key is parsed before a client is opened, so a malformed one changes neither the device nor
  // the record.
  auto key = utils::wgctrl::ParseKey(serviceNodePubKey);
  if (!key.has_value()) return Fail(key.error());
  auto c = Client::New();
  if (!c.has_value()) return Fail(c.error());
  ScopedClient wgc(std::move(*c), kCloseFailed);

  // Names this one peer and sets neither PrivateKey nor ReplacePeers, unlike deviceConfig, which
  // describes the whole device.
  utils::wgctrl::Config cfg;
  utils::wgctrl::PeerConfig p = peerConfig(*key);
  // The list replaces the peer's earlier one: a network missing from allowedIPs is no longer
  // routed to this peer.
  p.ReplaceAllowedIPs = true;
  p.AllowedIPs = allowedIPs;
  cfg.Peers.push_back(std::move(p));
  if (auto r = wgc->ConfigureDevice(Device.Name, cfg); !r.has_value()) return Fail(r.error());

  // Recorded after the device has accepted the list, because ChangePort gives these networks to
  // the peer it sets.
  AllowedIPs = allowedIPs;
  // The start from which GetPeerHandShake counts while no handshake has taken place.
  lastCheckTime_.store(WallClock::now().time_since_epoch().count(), std::memory_order_release);
  return corelib::Ok();
}

Result<void> WGTunnel::ChangePort(const corelib::IPAddr& newServiceIP, int newPort, const std::string& newPublicKey) {
  R.Debugf("Change endpoint to [{}:{}] {}", newServiceIP.String(), newPort, corelib::LogText(newPublicKey));
  auto key = utils::wgctrl::ParseKey(newPublicKey);
  if (!key.has_value()) return Fail(key.error());
  auto c = Client::New();
  if (!c.has_value()) return Fail(c.error());
  ScopedClient wgc(std::move(*c), kCloseFailed);

  // A bad key or a failed client has returned by now, with the record untouched.
  Endpoint = newServiceIP;
  Endport = newPort;
  utils::wgctrl::Peer peer;
  peer.PublicKey = *key;
  peer.Endpoint = utils::wgctrl::UDPAddr{Endpoint, Endport};
  peer.PersistentKeepaliveInterval = kPersistentKeepalive;
  peer.AllowedIPs = AllowedIPs;
  Device.Peers = {peer};
  if (auto r = wgc->ConfigureDevice(Device.Name, deviceConfig()); !r.has_value()) return Fail(r.error());
  if (R.levelEnabled(corelib::log::logLevelDebug)) {
    R.Debugf("Change Endpoint successfully, public key: {}, allowedIPs: {}", corelib::LogText(newPublicKey),
             corelib::LogText(NetsText(AllowedIPs)));
  }
  return corelib::Ok();
}

// Can be repeated: a link that is not found counts as success, so a second call or one after a
// failed CreateVDev does no harm.
Result<void> WGTunnel::DestroyVDev() {
  R.Debugf("DestroyVDev >>>, [{}]-[{}]", Device.Name, Device.Name);
  auto link = utils::netlink::LinkByName(Device.Name);
  if (!link.has_value() && corelib::Is(link.error(), utils::netlink::ErrLinkNotFound)) {
    // Gone already, with what was routed through it: the userspace
    // implementation, ended by a signal of its own, deletes its device.
    R.Infof("DestroyVDev: {} is gone already", Device.Name);
    return corelib::Ok();
  }
  if (!link.has_value()) {
    R.Errorf("LinkByName({}) failed, err: {}", Device.Name, link.error());
    return Fail(link.error());
  }
  if (auto r = utils::netlink::LinkSetDown(link->index); !r.has_value()) {
    // The link can vanish between the lookup and this call; ENODEV then means the same as not
    // found.
    if (corelib::IsErrno(r.error(), ENODEV)) {
      R.Infof("DestroyVDev: {} is gone already", Device.Name);
      return corelib::Ok();
    }
    R.Errorf("LinkSetDown({}) failed, err: {}", Device.Name, r.error());
    return Fail(r.error());
  }
  const std::string socketDir(utils::wgctrl::uapi::kSocketDir);
  // Deleting the TUN link ends a userspace process; wait for it to be gone
  // so a following CreateVDev starts from a clean machine.
  int pid = UserspaceDevicePid(Device.Name, socketDir);
  // The pid was read just before, because the process may close its socket once the link is gone
  // and could not be found through it any more.
  if (auto r = utils::netlink::LinkDel(link->index); !r.has_value()) {
    R.Errorf("LinkDel({}) failed, err: {}", Device.Name, r.error());
    return Fail(r.error());
  }
  // Pid 0, as for a kernel device, leaves nothing to wait for. The socket decides here and not
  // userspace_, so a process this object did not start is waited for too.
  if (pid != 0) AwaitUserspaceDeviceEnd(Device.Name, socketDir, pid);
  R.Debugf("Destroy <<<, [{}]-[{}] success", Device.Name, Device.Name);
  return corelib::Ok();
}

// A result with an error carries the present time, so the time field is filled on each path and
// err has to be read first.
HandShake WGTunnel::GetPeerHandShake() {
  auto c = Client::New();
  if (!c.has_value()) {
    R.Errorf("[GetPeerHandShake] Failed to create wgc client: {}", c.error());
    return {WallClock::now(), c.error()};
  }
  ScopedClient wgc(std::move(*c), "[GetPeerHandShake] wgc Close failed, err:{}");
  auto dev = wgc->GetDevice(Device.Name);
  if (!dev.has_value()) {
    R.Errorf("[GetPeerHandShake] Failed to get device {}: {}", Device.Name, dev.error());
    return {WallClock::now(), dev.error()};
  }
  if (dev->Peers.empty()) return {WallClock::now(), ErrHasNoPeer};
  // The tunnel is set up with a single service-node peer, so the first entry is the one that
  // counts.
  const WallClock::time_point last = dev->Peers.front().LastHandshakeTime;
  // A zero time means that no handshake has happened yet. The time of the last AddAllowedIPs
  // stands in for it, so a fresh peer is measured from its setting and not from 1970.
  if (last != WallClock::time_point{}) return {last, std::nullopt};
  return {LastCheckTime(), std::nullopt};
}

// Adds up the counters of the device's peers. A failed read gives zeros together with err, so
// zeros alone do not mean an idle tunnel.
Traffic WGTunnel::GetTraffic() {
  auto c = Client::New();
  if (!c.has_value()) return {0, 0, c.error()};
  ScopedClient wgc(std::move(*c), "[WG] wgc Close failed, err:{}");
  auto dev = wgc->GetDevice(Device.Name);
  if (!dev.has_value()) return {0, 0, dev.error()};
  Traffic t;
  for (const auto& p : dev->Peers) {
    t.transmit += p.TransmitBytes;
    t.receive += p.ReceiveBytes;
  }
  return t;
}

}  // namespace client::daemon::provider::vdev
