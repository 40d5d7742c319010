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
void SSHTunnel::pump(int tunFd, SSHConnection* conn, std::chrono::milliseconds every) {
  // Buffers for the task's whole life: nothing is allocated per packet.
  auto out = std::make_unique<uint8_t[]>(kOutBatch);
  FrameSplitter frames(kPacketBuf, kInBatch);
  size_t outOff = 0, outLen = 0;
  uint64_t outPayload = 0;  // packet bytes of the batch, counted once it is sent

  bool tunOpen = tunFd >= 0;
  bool tunReady = tunOpen;  // worth a read without a poll first
  int backoff_ms = 0;
  Clock::time_point tunRetry{};

  bool receiving = true;  // the channel's frames are still taken
  bool linkUp = true;     // the socket has not failed
  bool keepalives = true;
  bool keepAliveDue = false;
  auto nextKeepAlive = Clock::now() + every;
  bool sockIn = false;
  bool sockOut = false;

  // Every wait below polls the socket for reading when a read waits for it.
  conn->GateReads();

  auto stopReceiving = [&](const corelib::Err& e) {
    R.Debugf("SSH channel read err: {}, stop relaySSHToTun", e);
    receiving = false;
  };

  while (!conn->stopped()) {
    if (tunOpen && !tunReady && tunRetry != Clock::time_point{} && Clock::now() >= tunRetry) {
      tunReady = true;
      tunRetry = Clock::time_point{};
    }
    // Device to batch, only once the previous batch is all sent: its bytes
    // are counted when the channel has taken all of it.
    if (tunOpen && tunReady && outLen == 0) {
      while (outLen + frameHeaderLen + kPacketBuf <= kOutBatch) {
        uint8_t* frame = out.get() + outLen;
        ssize_t n = ::read(tunFd, frame + frameHeaderLen, kPacketBuf);
        if (n > 0) {
          putFrameHeader(frame, static_cast<size_t>(n));
          outLen += frameHeaderLen + static_cast<size_t>(n);
          outPayload += static_cast<uint64_t>(n);
          backoff_ms = 0;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        tunReady = false;
        if (n == 0 || errno == EAGAIN) break;
        // A deleted link makes reads fail with EFAULT, then EBADFD.
        if (errno == EBADF || errno == EBADFD || errno == EFAULT) {
          R.Debugf("TUN device closed, stop relayTunToSSH");
          tunOpen = false;
          break;
        }
        // Anything else is retried, with a growing pause so that a lasting
        // failure does not spin.
        backoff_ms = backoff_ms == 0 ? 1 : std::min(backoff_ms * 2, 1000);
        tunRetry = Clock::now() + std::chrono::milliseconds(backoff_ms);
        break;
      }
    }

    // Batch to channel. Packets the channel refuses are dropped, as a
    // network drops them.
    if (outOff < outLen) {
      bool drop = !linkUp;
      if (linkUp && conn->owner() != Owner::kRead) {
        while (outOff < outLen) {
          auto n = conn->Write(out.get() + outOff, outLen - outOff);
          if (!n.has_value()) {
            drop = true;
            break;
          }
          if (*n == 0) break;
          outOff += *n;
        }
      }
      if (drop || outOff == outLen) {
        if (!drop) transmitBytes_.fetch_add(outPayload, std::memory_order_relaxed);
        outOff = outLen = 0;
        outPayload = 0;
      }
    }

    // Channel to device.
    if (linkUp && conn->owner() != Owner::kWrite) {
      const bool retry = conn->owner() == Owner::kRead;
      if (receiving && (retry || sockIn || conn->ReadReady())) {
        bool got = false;
        for (int round = 0; receiving && round < kReadsPerRound; round++) {
          const std::span<uint8_t> room = frames.Space();
          auto n = conn->Read(room.data(), room.size());
          if (!n.has_value()) {
            stopReceiving(n.error());
            linkUp = false;
            break;
          }
          if (*n == SSHConnection::kWouldBlock) break;
          if (*n == 0) {
            stopReceiving(frames.EndOfStream());
            break;
          }
          frames.Commit(static_cast<size_t>(*n));
          for (;;) {
            auto pkt = frames.Next();
            if (!pkt.has_value()) {
              stopReceiving(pkt.error());
              break;
            }
            if (pkt->empty()) break;
            if (::write(tunFd, pkt->data(), pkt->size()) == static_cast<ssize_t>(pkt->size())) {
              // Counted as it goes: whoever got the packet may look at once.
              receiveBytes_.fetch_add(pkt->size(), std::memory_order_relaxed);
              got = true;
            }
          }
          // libssh2 read the socket dry before it filled the buffer: a
          // short read means nothing is left.
          if (static_cast<size_t>(*n) < room.size()) break;
        }
        if (got) lastActive_.store(NowUnix(), std::memory_order_relaxed);
      } else if (!receiving && (retry || sockIn)) {
        // Nobody takes the channel's frames any more, but what else comes
        // (window changes, requests to answer, replies) is still taken in.
        if (auto n = conn->Read(nullptr, 0); !n.has_value()) linkUp = false;
      }
    }

    // Keepalive, sent only when it cannot be left half on the socket.
    auto now = Clock::now();
    if (keepalives && !keepAliveDue && now >= nextKeepAlive) keepAliveDue = true;
    if (keepAliveDue && conn->owner() == Owner::kNone &&
        (sockOut || SocketWritable(conn->socket()))) {
      keepAliveDue = false;
      nextKeepAlive = now + every;
      auto sent = conn->KeepAlive();
      if (!sent.has_value()) {
        // A stop while sending is no failure of the connection.
        if (!corelib::Is(sent.error(), ErrConnClosed)) {
          R.Warnf("SSH KeepAlive failed: {}", sent.error());
        }
        keepalives = false;
      } else if (!*sent) {
        keepAliveDue = true;  // once what it took in has been sent on
      }
    }

    // Wait for what can move next.
    short sockEvents = 0;
    if (linkUp) {
      if (conn->owner() != Owner::kNone) {
        sockEvents = conn->BlockedEvents();
      } else {
        sockEvents = POLLIN;
        if (outOff < outLen) sockEvents |= conn->BlockedEvents();
        if (keepAliveDue) sockEvents |= POLLOUT;
      }
    }
    const bool pollTun = tunOpen && !tunReady && outLen == 0 && tunRetry == Clock::time_point{};
    pollfd p[3] = {{conn->stopFd(), POLLIN, 0},
                   {pollTun ? tunFd : -1, POLLIN, 0},
                   {sockEvents != 0 ? conn->socket() : -1, sockEvents, 0}};
    int timeout = -1;
    if ((tunOpen && tunReady && outLen == 0) ||
        (receiving && linkUp && conn->owner() == Owner::kNone && conn->ReadReady())) {
      timeout = 0;
    } else {
      if (keepalives && !keepAliveDue) timeout = MsUntil(nextKeepAlive, now);
      if (tunOpen && !tunReady && tunRetry != Clock::time_point{}) {
        int t = MsUntil(tunRetry, now);
        timeout = timeout < 0 ? t : std::min(timeout, t);
      }
    }
    int r = ::poll(p, 3, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      R.Errorf("SSH tunnel poll failed: {}", corelib::ErrnoText(errno));
      return;
    }
    if (p[0].revents != 0) return;
    if (p[1].revents != 0) tunReady = true;
    sockIn = (p[2].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    if (sockIn) conn->SocketReadable();
    sockOut = (p[2].revents & POLLOUT) != 0;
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
