#include "client/daemon/provider/vdev/ssh_tunnel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "corelib/log/log.h"
#include "utils/device.h"
#include "utils/netlink/netlink.h"

namespace client::daemon::provider::vdev {

using corelib::Errorf;
using corelib::Fail;
using corelib::Result;
using corelib::log::R;

namespace {

constexpr size_t kPacketBuf = 2048;

// Reads the channel in large pieces and hands them out in the small ones the
// framing asks for, so a frame costs no more than its share of one libssh2
// call. The buffer lives as long as the task.
class ConnReader final : public ByteReader {
 public:
  explicit ConnReader(SSHConnection* c) : c_(c) {}
  Result<size_t> Read(uint8_t* buf, size_t len) override {
    if (pos_ == end_) {
      auto n = c_->Read(buf_, sizeof buf_);
      if (!n.has_value() || *n == 0) return n;
      pos_ = 0;
      end_ = *n;
    }
    size_t n = std::min(len, end_ - pos_);
    std::memcpy(buf, buf_ + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  SSHConnection* c_;
  uint8_t buf_[32768];
  size_t pos_ = 0;
  size_t end_ = 0;
};

class ConnWriter final : public ByteWriter {
 public:
  explicit ConnWriter(SSHConnection* c) : c_(c) {}
  Result<void> Write(const uint8_t* buf, size_t len) override { return c_->Write(buf, len); }

 private:
  SSHConnection* c_;
};

int64_t NowUnix() { return static_cast<int64_t>(::time(nullptr)); }

// Waits up to ms for fd to become readable; true when it did.
bool WaitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, ms);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

std::string FormatNets(const std::vector<corelib::IPNet>& nets) {
  std::string out = "[";
  for (size_t i = 0; i < nets.size(); i++) {
    if (i > 0) out += ' ';
    out += nets[i].String();
  }
  return out + "]";
}

}  // namespace

Result<std::unique_ptr<SSHTunnel>> InitSSHTunnel(const structs::ProviderSSHConfig& conf) {
  utils::ResolveDeviceNameConflict(kSSHTunnelName);
  auto signer = SSHSigner::Parse(conf.ClientPrivateKey);
  if (!signer.has_value()) {
    return Fail(Errorf("failed to parse client private key: {}", signer.error()));
  }
  std::unique_ptr<SSHTunnel> t(new SSHTunnel());
  t->virIP_ = conf.ClientVirtualIP;
  t->endpoint_ = conf.ServiceNodePublicIP;
  t->endport_ = conf.ServiceNodePort;
  t->clientPrivateKey_ = std::move(*signer);
  t->serviceNodePubKey_ = conf.ServiceNodePublicKey;
  return t;
}

SSHTunnel::~SSHTunnel() {
  std::unique_lock lk(mutex_);
  closeSessionLocked();
  stopTunLocked();
}

void SSHTunnel::SetTimings(const SSHTunnelTimings& t) {
  std::unique_lock lk(mutex_);
  timings_ = t;
}

std::vector<corelib::IPNet> SSHTunnel::AllowedIPs() {
  std::shared_lock lk(mutex_);
  return allowedIPs_;
}

// Stops the connection's tasks, then frees what they used.
void SSHTunnel::closeSessionLocked() {
  if (!session_) return;
  session_->conn->Stop();
  if (session_->sshToTun.joinable()) session_->sshToTun.join();
  if (session_->keepAlive.joinable()) session_->keepAlive.join();
  session_->conn->Close();
  session_.reset();
}

void SSHTunnel::stopTunLocked() {
  tunStopping_.store(true);
  if (tunStop_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(tunStop_, &one, sizeof one);
  }
  if (tunTask_.joinable()) tunTask_.join();
  tunFile_.reset();
  if (tunStop_ >= 0) {
    ::close(tunStop_);
    tunStop_ = -1;
  }
  tunStopping_.store(false);
}

Result<void> SSHTunnel::connectSSHLocked() {
  closeSessionLocked();

  auto check = sshHostKeyCallback(serviceNodePubKey_);
  if (!check.has_value()) return Fail(check.error());

  SSHDialConfig dc;
  dc.ip = endpoint_;
  dc.port = endport_;
  dc.user = kSSHUser;
  dc.signer = clientPrivateKey_;
  dc.hostKey = std::move(*check);
  dc.connectTimeout = timings_.connect;
  dc.handshakeTimeout = timings_.handshake;
  R.Debugf("Dialing SSH server at {}", JoinHostPort(endpoint_, endport_));
  auto dialed = SSHConnection::Dial(dc);
  if (!dialed.has_value()) return Fail(Errorf("SSH dial failed: {}", dialed.error()));
  std::shared_ptr<SSHConnection> conn = std::move(*dialed);

  if (auto ok = conn->OpenChannel(kSSHChannelType); !ok.has_value()) {
    conn->Close();
    return Fail(Errorf("failed to open tun-l3-v2 channel: {}", ok.error()));
  }
  {
    std::lock_guard lk(channelMu_);
    sshChannel_ = conn;
  }
  lastActive_.store(NowUnix());

  session_ = std::make_unique<Session>();
  session_->conn = conn;
  if (tunFile_) {
    int fd = tunFile_->fd();
    session_->sshToTun = std::jthread([this, fd, c = conn.get()] { relaySSHToTun(fd, c); });
  }
  session_->keepAlive =
      std::jthread([this, c = conn.get(), every = timings_.keepalive] { sshKeepAlive(c, every); });
  return corelib::Ok();
}

void SSHTunnel::relayTunToSSH(int tunFd, int stopFd) {
  // Buffers for the task's whole life: nothing is allocated per packet.
  uint8_t pkt[kPacketBuf];
  uint8_t frame[kPacketBuf + frameHeaderLen];
  int backoff_ms = 0;
  pollfd p[2] = {{tunFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  bool idle = true;
  for (;;) {
    // Under load the device is read without a poll in between; the stop is
    // then seen through the flag.
    if (tunStopping_.load(std::memory_order_relaxed)) {
      R.Debugf("TUN device closed, stop relayTunToSSH");
      return;
    }
    if (idle) {
      p[0].revents = p[1].revents = 0;
      int r = ::poll(p, 2, -1);
      if ((r < 0 && errno != EINTR) || p[1].revents != 0) {
        R.Debugf("TUN device closed, stop relayTunToSSH");
        return;
      }
      if (r <= 0) continue;
    }
    ssize_t n = ::read(tunFd, pkt, sizeof pkt);
    if (n < 0) {
      int e = errno;
      idle = e == EAGAIN;
      if (e == EAGAIN || e == EINTR) continue;
      // A deleted link makes reads fail with EFAULT, then EBADFD.
      if (e == EBADF || e == EBADFD || e == EFAULT) {
        R.Debugf("TUN device closed, stop relayTunToSSH");
        return;
      }
      // Anything else is retried, with a growing pause so that a lasting
      // failure does not spin.
      backoff_ms = backoff_ms == 0 ? 1 : std::min(backoff_ms * 2, 1000);
      if (WaitReadable(stopFd, backoff_ms)) {
        R.Debugf("TUN device closed, stop relayTunToSSH");
        return;
      }
      continue;
    }
    backoff_ms = 0;
    idle = false;
    if (n == 0) continue;
    std::shared_ptr<SSHConnection> conn;
    {
      std::lock_guard lk(channelMu_);
      conn = sshChannel_;
    }
    if (!conn) continue;
    ConnWriter w(conn.get());
    auto ok = writeFramedPacket(w, std::span<const uint8_t>(pkt, static_cast<size_t>(n)),
                                std::span<uint8_t>(frame, sizeof frame));
    if (ok.has_value()) transmitBytes_.fetch_add(static_cast<uint64_t>(n));
  }
}

void SSHTunnel::relaySSHToTun(int tunFd, SSHConnection* conn) {
  uint8_t pkt[kPacketBuf];
  ConnReader r(conn);
  for (;;) {
    auto n = readFramedPacket(r, std::span<uint8_t>(pkt, sizeof pkt));
    if (!n.has_value()) {
      R.Debugf("SSH channel read err: {}, stop relaySSHToTun", n.error());
      return;
    }
    ssize_t w = ::write(tunFd, pkt, *n);
    if (w == static_cast<ssize_t>(*n)) {
      receiveBytes_.fetch_add(*n);
      lastActive_.store(NowUnix());
    }
  }
}

void SSHTunnel::sshKeepAlive(SSHConnection* conn, std::chrono::milliseconds every) {
  for (;;) {
    if (conn->WaitStopped(every)) return;
    if (auto ok = conn->KeepAlive(); !ok.has_value()) {
      // A stop while sending is no failure of the connection.
      if (corelib::Is(ok.error(), ErrConnClosed)) return;
      R.Warnf("SSH KeepAlive failed: {}", ok.error());
      return;
    }
  }
}

Result<void> SSHTunnel::CreateVDev() {
  R.Debugf("CreateVDev >>>, [{}]", Name);
  std::unique_lock lk(mutex_);
  if (tunFile_) return Fail(Errorf("device {} exists already", Name));
  Result<std::unique_ptr<TunFile>> tun =
      virIP_.has_value() ? createAndOpenClientTUN(Name, *virIP_, defaultMTUSSH)
                         : Fail(Errorf("add addr failed: no overlay address"));
  if (!tun.has_value()) {
    R.Errorf("Create TUN device {} failed, err = {}", Name, tun.error());
    return Fail(tun.error());
  }
  tunFile_ = std::move(*tun);
  tunStop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int fd = tunFile_->fd();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  tunTask_ = std::jthread([this, fd, stop = tunStop_] { relayTunToSSH(fd, stop); });

  if (auto ok = connectSSHLocked(); !ok.has_value()) {
    stopTunLocked();
    return Fail(ok.error());
  }
  R.Debugf("CreateVDev <<<, [{}] success", Name);
  return corelib::Ok();
}

Result<void> SSHTunnel::ChangePort(const corelib::IPAddr& newServiceIP, int newPort,
                                   const std::string& newPublicKey) {
  R.Debugf("Change endpoint to [{}:{}]", newServiceIP.String(), newPort);
  std::unique_lock lk(mutex_);
  endpoint_ = newServiceIP;
  endport_ = newPort;
  if (!newPublicKey.empty()) serviceNodePubKey_ = newPublicKey;
  if (auto ok = connectSSHLocked(); !ok.has_value()) {
    R.Errorf("Failed to reconnect SSH during ChangePort: {}", ok.error());
    return Fail(ok.error());
  }
  R.Debugf("Change Endpoint successfully");
  return corelib::Ok();
}

Result<void> SSHTunnel::AddAllowedIPs(const std::vector<corelib::IPNet>& allowedIPs,
                                      const std::string&) {
  R.Debugf("Add allowed IPs [{}]", FormatNets(allowedIPs));
  std::unique_lock lk(mutex_);
  allowedIPs_ = allowedIPs;
  return corelib::Ok();
}

Result<void> SSHTunnel::DestroyVDev() {
  R.Debugf("DestroyVDev >>>, [{}]", Name);
  std::unique_lock lk(mutex_);
  closeSessionLocked();
  {
    std::lock_guard cl(channelMu_);
    sshChannel_.reset();
  }
  stopTunLocked();
  namespace nl = utils::netlink;
  if (auto link = nl::LinkByName(Name); link.has_value()) {
    (void)nl::LinkSetDown(link->index);
    (void)nl::LinkDel(link->index);
  }
  R.Debugf("Destroy <<<, [{}] success", Name);
  return corelib::Ok();
}

provider::HandShake SSHTunnel::GetPeerHandShake() {
  int64_t t = lastActive_.load();
  if (t != 0) return {std::chrono::system_clock::from_time_t(static_cast<time_t>(t)), std::nullopt};
  return {std::chrono::system_clock::time_point{}, Errorf("no handshake established yet")};
}

provider::Traffic SSHTunnel::GetTraffic() {
  return {static_cast<int64_t>(transmitBytes_.load()), static_cast<int64_t>(receiveBytes_.load()),
          std::nullopt};
}

}  // namespace client::daemon::provider::vdev
