#include "client/daemon/provider/vdev/ssh_tunnel.h"

#include <fcntl.h>
#include <poll.h>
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

constexpr size_t kPacketBuf = maxFramePacket;

// Batches of frames each way. The outgoing one is a few dozen packets; the
// incoming one takes whatever libssh2 has queued in one call.
constexpr size_t kOutBatch = 64 * 1024;
constexpr size_t kInBatch = 64 * 1024;
// Channel reads per wake-up, so that a busy download cannot starve the
// other direction.
constexpr int kReadsPerRound = 16;

using Clock = std::chrono::steady_clock;
using Owner = SSHConnection::Owner;

int64_t NowUnix() { return static_cast<int64_t>(::time(nullptr)); }

int MsUntil(Clock::time_point t, Clock::time_point now) {
  if (t <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
  return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

bool SocketWritable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLOUT) != 0;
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

// Stops the connection's task, then frees what it used.
void SSHTunnel::closeSessionLocked() {
  if (!session_) return;
  session_->conn->Stop();
  if (session_->pump.joinable()) session_->pump.join();
  session_->conn->Close();
  session_.reset();
}

// The connection's task uses the device: closeSessionLocked comes first.
void SSHTunnel::stopTunLocked() { tunFile_.reset(); }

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
  std::unique_ptr<SSHConnection> conn = std::move(*dialed);

  if (auto ok = conn->OpenChannel(kSSHChannelType); !ok.has_value()) {
    conn->Close();
    return Fail(Errorf("failed to open tun-l3-v2 channel: {}", ok.error()));
  }
  lastActive_.store(NowUnix());

  session_ = std::make_unique<Session>();
  session_->conn = std::move(conn);
  const int fd = tunFile_ ? tunFile_->fd() : -1;
  session_->pump = std::jthread(
      [this, fd, c = session_->conn.get(), every = timings_.keepalive] { pump(fd, c, every); });
  return corelib::Ok();
}

// Moves packets between the TUN device and the channel, both ways, and
// sends the keepalives. Each round takes everything that is ready: the
// packets the device has queued go out as one batch of frames, and the
// channel data libssh2 has queued is split into frames and written to the
// device, so a busy tunnel costs a few calls per batch rather than per
// packet. A batch that the channel cannot take yet (full window or socket)
// waits, with the device left unread, until the socket lets it go on.
//
// The state of one connection's task, with a step per concern: the device
// into the batch, the batch onto the channel, the channel onto the device,
// the keepalive, and the wait for what can move next.
class SSHTunnel::Pump {
 public:
  Pump(SSHTunnel& dev, int tunFd, SSHConnection* conn, std::chrono::milliseconds every)
      : dev_(dev), conn_(conn), every_(every), tunFd_(tunFd), tunOpen_(tunFd >= 0), tunReady_(tunOpen_),
        nextKeepAlive_(Clock::now() + every) {}

  void Run() {
    // Every wait below polls the socket for reading when a read waits for it.
    conn_->GateReads();
    while (!conn_->stopped()) {
      if (tunOpen_ && !tunReady_ && tunRetry_ != Clock::time_point{} && Clock::now() >= tunRetry_) {
        tunReady_ = true;
        tunRetry_ = Clock::time_point{};
      }
      // Device to batch, only once the previous batch is all sent: its
      // bytes are counted when the channel has taken all of it.
      if (tunOpen_ && tunReady_ && outLen_ == 0) readDevice();
      if (outOff_ < outLen_) sendBatch();
      if (linkUp_ && conn_->owner() != Owner::kWrite) receive();
      const auto now = Clock::now();
      keepAlive(now);
      if (!wait(now)) return;
    }
  }

 private:
  void readDevice() {
    while (outLen_ + frameHeaderLen + kPacketBuf <= kOutBatch) {
      uint8_t* frame = out_.get() + outLen_;
      ssize_t n = ::read(tunFd_, frame + frameHeaderLen, kPacketBuf);
      if (n > 0) {
        putFrameHeader(frame, static_cast<size_t>(n));
        outLen_ += frameHeaderLen + static_cast<size_t>(n);
        outPayload_ += static_cast<uint64_t>(n);
        backoffMs_ = 0;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      tunReady_ = false;
      if (n == 0 || errno == EAGAIN) return;
      // A deleted link makes reads fail with EFAULT, then EBADFD.
      if (errno == EBADF || errno == EBADFD || errno == EFAULT) {
        R.Debugf("TUN device closed, stop relayTunToSSH");
        tunOpen_ = false;
        return;
      }
      // Anything else is retried, with a growing pause so that a lasting
      // failure does not spin.
      backoffMs_ = backoffMs_ == 0 ? 1 : std::min(backoffMs_ * 2, 1000);
      tunRetry_ = Clock::now() + std::chrono::milliseconds(backoffMs_);
      return;
    }
  }

  // Batch to channel. Packets the channel refuses are dropped, as a
  // network drops them.
  void sendBatch() {
    bool drop = !linkUp_;
    if (linkUp_ && conn_->owner() != Owner::kRead) {
      while (outOff_ < outLen_) {
        auto n = conn_->Write(out_.get() + outOff_, outLen_ - outOff_);
        if (!n.has_value()) {
          drop = true;
          break;
        }
        if (*n == 0) break;
        outOff_ += *n;
      }
    }
    if (drop || outOff_ == outLen_) {
      if (!drop) dev_.transmitBytes_.fetch_add(outPayload_, std::memory_order_relaxed);
      outOff_ = outLen_ = 0;
      outPayload_ = 0;
    }
  }

  // Channel to device.
  void receive() {
    const bool retry = conn_->owner() == Owner::kRead;
    if (receiving_ && (retry || sockIn_ || conn_->ReadReady())) {
      bool got = false;
      for (int round = 0; receiving_ && round < kReadsPerRound; round++) {
        const std::span<uint8_t> room = frames_.Space();
        auto n = conn_->Read(room.data(), room.size());
        if (!n.has_value()) {
          stopReceiving(n.error());
          linkUp_ = false;
          break;
        }
        if (*n == SSHConnection::kWouldBlock) break;
        if (*n == 0) {
          stopReceiving(frames_.EndOfStream());
          break;
        }
        frames_.Commit(static_cast<size_t>(*n));
        got = writeFrames() || got;
        // libssh2 read the socket dry before it filled the buffer: a short
        // read means nothing is left.
        if (static_cast<size_t>(*n) < room.size()) break;
      }
      if (got) dev_.lastActive_.store(NowUnix(), std::memory_order_relaxed);
    } else if (!receiving_ && (retry || sockIn_)) {
      // Nobody takes the channel's frames any more, but what else comes
      // (window changes, requests to answer, replies) is still taken in.
      if (auto n = conn_->Read(nullptr, 0); !n.has_value()) linkUp_ = false;
    }
  }

  // The whole frames received so far onto the device; whether one got there.
  bool writeFrames() {
    bool got = false;
    for (;;) {
      auto pkt = frames_.Next();
      if (!pkt.has_value()) {
        stopReceiving(pkt.error());
        return got;
      }
      if (pkt->empty()) return got;
      if (::write(tunFd_, pkt->data(), pkt->size()) == static_cast<ssize_t>(pkt->size())) {
        // Counted as it goes: whoever got the packet may look at once.
        dev_.receiveBytes_.fetch_add(pkt->size(), std::memory_order_relaxed);
        got = true;
      }
    }
  }

  void stopReceiving(const corelib::Err& e) {
    R.Debugf("SSH channel read err: {}, stop relaySSHToTun", e);
    receiving_ = false;
  }

  // Sent only when it cannot be left half on the socket.
  void keepAlive(Clock::time_point now) {
    if (keepalives_ && !keepAliveDue_ && now >= nextKeepAlive_) keepAliveDue_ = true;
    if (!keepAliveDue_ || conn_->owner() != Owner::kNone || !(sockOut_ || SocketWritable(conn_->socket()))) return;
    keepAliveDue_ = false;
    nextKeepAlive_ = now + every_;
    auto sent = conn_->KeepAlive();
    if (!sent.has_value()) {
      // A stop while sending is no failure of the connection.
      if (!corelib::Is(sent.error(), ErrConnClosed)) R.Warnf("SSH KeepAlive failed: {}", sent.error());
      keepalives_ = false;
    } else if (!*sent) {
      keepAliveDue_ = true;  // once what it took in has been sent on
    }
  }

  // Waits for what can move next; false once the task is to end.
  bool wait(Clock::time_point now) {
    short sockEvents = 0;
    if (linkUp_) {
      if (conn_->owner() != Owner::kNone) {
        sockEvents = conn_->BlockedEvents();
      } else {
        sockEvents = POLLIN;
        if (outOff_ < outLen_) sockEvents |= conn_->BlockedEvents();
        if (keepAliveDue_) sockEvents |= POLLOUT;
      }
    }
    const bool pollTun = tunOpen_ && !tunReady_ && outLen_ == 0 && tunRetry_ == Clock::time_point{};
    pollfd p[3] = {{conn_->stopFd(), POLLIN, 0},
                   {pollTun ? tunFd_ : -1, POLLIN, 0},
                   {sockEvents != 0 ? conn_->socket() : -1, sockEvents, 0}};
    int timeout = -1;
    if ((tunOpen_ && tunReady_ && outLen_ == 0) ||
        (receiving_ && linkUp_ && conn_->owner() == Owner::kNone && conn_->ReadReady())) {
      timeout = 0;
    } else {
      if (keepalives_ && !keepAliveDue_) timeout = MsUntil(nextKeepAlive_, now);
      if (tunOpen_ && !tunReady_ && tunRetry_ != Clock::time_point{}) {
        int t = MsUntil(tunRetry_, now);
        timeout = timeout < 0 ? t : std::min(timeout, t);
      }
    }
    int r = ::poll(p, 3, timeout);
    if (r < 0) {
      if (errno == EINTR) return true;
      R.Errorf("SSH tunnel poll failed: {}", corelib::ErrnoText(errno));
      return false;
    }
    if (p[0].revents != 0) return false;
    if (p[1].revents != 0) tunReady_ = true;
    sockIn_ = (p[2].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    if (sockIn_) conn_->SocketReadable();
    sockOut_ = (p[2].revents & POLLOUT) != 0;
    return true;
  }

  SSHTunnel& dev_;
  SSHConnection* const conn_;
  const std::chrono::milliseconds every_;
  const int tunFd_;

  // Outgoing batch, for the task's whole life: nothing is allocated per
  // packet. outPayload_ is its packet bytes, counted once it is sent.
  std::unique_ptr<uint8_t[]> out_ = std::make_unique<uint8_t[]>(kOutBatch);
  size_t outOff_ = 0, outLen_ = 0;
  uint64_t outPayload_ = 0;
  FrameSplitter frames_{kPacketBuf, kInBatch};

  // The device.
  bool tunOpen_;
  bool tunReady_;  // worth a read without a poll first
  int backoffMs_ = 0;
  Clock::time_point tunRetry_{};

  // The channel and its socket.
  bool receiving_ = true;  // the channel's frames are still taken
  bool linkUp_ = true;     // the socket has not failed
  bool sockIn_ = false;
  bool sockOut_ = false;

  // Keepalives.
  bool keepalives_ = true;
  bool keepAliveDue_ = false;
  Clock::time_point nextKeepAlive_;
};

void SSHTunnel::pump(int tunFd, SSHConnection* conn, std::chrono::milliseconds every) {
  Pump(*this, tunFd, conn, every).Run();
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
  int fd = tunFile_->fd();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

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
