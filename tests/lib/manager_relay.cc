/*
 * Relays connections between a daemon and its manager and lets a test callback write to the daemon
 * in the middle of one. The accept thread pairs each incoming connection with a fresh one to the
 * upstream address, and two threads per pair split the bytes into frames and pass them on,
 * decoding and re-encoding header blocks. Arm stores one attack; the first matching call or
 * control stream takes it, and it runs on a third thread while the other two go on tracking
 * windows and resets for it. The relay's mu_ guards the armed attack and the connection list, each
 * connection's fmu_ its flow-control state.
 */
#include "tests/lib/manager_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "tests/lib/h2_frames.h"

namespace testlib {

namespace h2 = ::testlib::h2;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Not anonymous: the connection class, which has linkage, keeps these in its lambdas.
namespace relay_internal {

constexpr uint8_t kPadded = 0x8;
// A flag of a HEADERS frame, unlike h2::kPriority, which is a frame type.
constexpr uint8_t kPriority = 0x20;
// Where the connection's window and each stream's start. A SETTINGS frame moves only the streams'
// windows; the connection's grows by WINDOW_UPDATE alone.
constexpr int64_t kDefaultWindow = 65535;

struct Field {
  std::string name, value;
};

// Decodes one whole header block, or gives nullopt on an HPACK error. The inflater's dynamic table
// carries over from block to block, so each block of a direction has to pass through here in
// order, even one that is not forwarded.
std::optional<std::vector<Field>> Inflate(nghttp2_hd_inflater* inf, std::string_view block) {
  std::vector<Field> out;
  auto* in = reinterpret_cast<const uint8_t*>(block.data());
  size_t left = block.size();
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    const ssize_t rv = nghttp2_hd_inflate_hd2(inf, &nv, &flags, in, left, 1);
    if (rv < 0) return std::nullopt;
    in += rv;
    left -= static_cast<size_t>(rv);
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
      out.push_back({std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
                     std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen)});
    }
    if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
      // Readies the inflater for the next block; it has to come before the same inflater is used
      // again.
      nghttp2_hd_inflate_end_headers(inf);
      return out;
    }
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) return out;
  }
}

// Encodes the fields against the table that the receiving side has built from earlier calls, so
// the results must be sent in the order they were made. The nghttp2_nv entries only point into
// `fields`, which outlives the call.
std::optional<std::string> Deflate(nghttp2_hd_deflater* def, const std::vector<Field>& fields) {
  std::vector<nghttp2_nv> nva;
  for (const Field& f : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(f.name.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(f.value.data())), f.name.size(), f.value.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  // The bound is an upper limit; the string is cut to the real length below.
  std::string out(nghttp2_hd_deflate_bound(def, nva.data(), nva.size()), '\0');
  const ssize_t n =
      nghttp2_hd_deflate_hd(def, reinterpret_cast<uint8_t*>(out.data()), out.size(), nva.data(), nva.size());
  if (n < 0) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  return out;
}

uint32_t Be32(std::string_view s, size_t at) {
  return (uint32_t{static_cast<uint8_t>(s[at])} << 24) | (uint32_t{static_cast<uint8_t>(s[at + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(s[at + 2])} << 8) | uint32_t{static_cast<uint8_t>(s[at + 3])};
}

// Where the gRPC messages of one stream end, as its DATA frames come.
class MessageBounds {
 public:
  // Takes DATA in pieces of any size. A 7-byte message that comes as 3 and 4 bytes: the first call
  // stores 3 prefix bytes, the second completes the prefix with 2, reads a length of 2 and uses
  // the last 2 as the body, so complete_ becomes 1.
  void Feed(std::string_view data) {
    while (!data.empty()) {
      if (inPrefix_) {
        const size_t take = std::min(data.size(), size_t{5} - prefix_.size());
        prefix_.append(data.substr(0, take));
        data.remove_prefix(take);
        if (prefix_.size() < 5) return;
        // Byte 0 of the prefix is the compression flag; the length is in the four bytes after it.
        need_ = Be32(prefix_, 1);
        prefix_.clear();
        // An empty message is over with its prefix. Going on to the body state would leave
        // AtBoundary false until more data came.
        if (need_ == 0) {
          ++complete_;
        } else {
          inPrefix_ = false;
        }
        continue;
      }
      const size_t take = std::min<size_t>(data.size(), need_);
      need_ -= take;
      data.remove_prefix(take);
      if (need_ == 0) {
        ++complete_;
        inPrefix_ = true;
      }
    }
  }
  // Also true before the first byte, which is why downLoop asks for Complete() > 0 as well.
  bool AtBoundary() const { return inPrefix_ && prefix_.empty(); }
  int64_t Complete() const { return complete_; }

 private:
  bool inPrefix_ = true;
  std::string prefix_;
  uint64_t need_ = 0;
  int64_t complete_ = 0;
};

// Writes all of `data`, waiting for the socket until `end` or `gone`.
bool WriteAll(int fd, std::string_view data, SteadyClock::time_point end, const std::atomic<bool>& gone) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (gone || SteadyClock::now() >= end) return false;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 100);
  }
  return true;
}

// Binds loopback with port 0, so the kernel picks a free port, which getsockname then reads back
// into *port. Gives -1 when bind or listen fails.
int Listen(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int Dial(const std::string& hostPort) {
  const size_t colon = hostPort.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1))));
  ::inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &a.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace relay_internal

using namespace relay_internal;

// One connection of the daemon and its twin to the manager.
class ManagerRelay::Conn : public ManagerRelay::Attack {
 public:
  // Takes over both descriptors, which the destructor closes. The threads start in the body, once
  // all members are initialised, and the HPACK coders must exist before them.
  Conn(ManagerRelay& relay, int daemonFd, int managerFd) : relay_(relay), dfd_(daemonFd), mfd_(managerFd) {
    nghttp2_hd_inflate_new(&fromDaemon_);
    nghttp2_hd_inflate_new(&fromManager_);
    nghttp2_hd_deflate_new(&toDaemon_, 4096);
    nghttp2_hd_deflate_new(&toManager_, 4096);
    up_ = std::thread([this] { upLoop(); });
    down_ = std::thread([this] { downLoop(); });
  }

  // Close wakes the two loops out of recv. They are joined before attack_ because they are what
  // starts it, and the descriptors are closed only after all joins, so that no thread can use a
  // number the system has given to something else.
  ~Conn() override {
    Close();
    if (up_.joinable()) up_.join();
    if (down_.joinable()) down_.join();
    if (attack_.joinable()) attack_.join();
    ::close(dfd_);
    ::close(mfd_);
    nghttp2_hd_inflate_del(fromDaemon_);
    nghttp2_hd_inflate_del(fromManager_);
    nghttp2_hd_deflate_del(toDaemon_);
    nghttp2_hd_deflate_del(toManager_);
  }

  // Can be called repeatedly and from the connection's own threads, since it joins nothing.
  // Shutdown, unlike close, wakes a blocked recv and keeps the descriptor valid. Taking fmu_
  // before the notify keeps a waiter that has just checked gone_ from missing it.
  void Close() {
    gone_ = true;
    ::shutdown(dfd_, SHUT_RDWR);
    ::shutdown(mfd_, SHUT_RDWR);
    std::lock_guard lock(fmu_);
    fcv_.notify_all();
  }

  // ---- Attack ----
  uint32_t Stream() const override { return attackStream_; }

  // The lock is held until all bytes are out, so frames of different threads do not mix. Nothing
  // is charged to the windows here; SendData does that.
  bool Write(std::string_view bytes, SteadyClock::time_point end) override {
    std::lock_guard lock(dmu_);
    return WriteAll(dfd_, bytes, end, gone_);
  }

  // Sends as much as both windows allow and waits for the daemon's grants for the rest. With fresh
  // windows, 100000 bytes go as three frames of 16384 and one of 16383, then wait. An empty
  // payload needs no window and goes out once, which is how a bare END_STREAM is sent. False on
  // the deadline, a reset or a closed connection.
  bool SendData(uint32_t stream, std::string_view payload, bool endStream, SteadyClock::time_point end) override {
    do {
      size_t n = 0;
      {
        std::unique_lock lock(fmu_);
        auto open = [&] { return std::min(connWindow_, streamWindowLocked(stream)); };
        if (!payload.empty() &&
            !fcv_.wait_until(lock, end, [&] { return gone_ || reset_.contains(stream) || open() > 0; })) {
          return false;
        }
        if (gone_ || reset_.contains(stream)) return false;
        n = std::min<size_t>({payload.size(), h2::kDefaultMaxFrame, static_cast<size_t>(std::max<int64_t>(open(), 0))});
        // Charged before the write and under the lock, so that the manager's DATA, counted by
        // downLoop, and this payload are not both measured against the same bytes.
        connWindow_ -= static_cast<int64_t>(n);
        streamDelta_[stream] -= static_cast<int64_t>(n);
        // upLoop uses the debt to hold back the grants the daemon makes for these bytes. A
        // hijacked stream needs no debt of its own, as its grants are all dropped there.
        debt_[0] += static_cast<int64_t>(n);
        if (!hijacked_.contains(stream)) debt_[stream] += static_cast<int64_t>(n);
      }
      const bool last = n == payload.size();
      if (!Write(h2::Data(stream, payload.substr(0, n), endStream && last), end)) return false;
      payload.remove_prefix(n);
    } while (!payload.empty());
    return true;
  }

  // A reset that came before the call counts too, because reset_ keeps it. False when the deadline
  // passes or the connection ends without one.
  bool WaitReset(uint32_t stream, SteadyClock::time_point end) override {
    std::unique_lock lock(fmu_);
    fcv_.wait_until(lock, end, [&] { return gone_ || reset_.contains(stream); });
    return reset_.contains(stream);
  }

  bool ConnectionGone() const override { return gone_; }

  bool Ended() const { return upEnded_ && downEnded_; }
  bool Busy() const { return attackRunning_; }

 private:
  // Needs fmu_. Keeping the initial window apart lets a SETTINGS change move all streams at once:
  // after 10000 bytes sent, a new initial window of 1000 gives -9000, and sending waits until
  // grants bring it above 0.
  int64_t streamWindowLocked(uint32_t stream) { return initialWindow_ + streamDelta_[stream]; }

  // Has no deadline: a manager that stops reading blocks the caller until the connection is
  // closed.
  bool toManager(std::string_view bytes) {
    std::lock_guard lock(mmu_);
    return WriteAll(mfd_, bytes, SteadyClock::time_point::max(), gone_);
  }
  // Frames dropped during a hold are reported as written, so downLoop keeps draining the manager
  // instead of ending the connection.
  bool toDaemon(std::string_view bytes) {
    // While an attack holds the connection nothing else reaches the daemon.
    if (attacking_ && hold_) return true;
    std::lock_guard lock(dmu_);
    return WriteAll(dfd_, bytes, SteadyClock::time_point::max(), gone_);
  }

  // Reads frames from `fd` until it closes; `onFrame` false ends the loop.
  template <typename F>
  void readFrames(int fd, size_t skip, F&& onFrame) {
    h2::FrameReader reader;
    std::vector<char> buf(1 << 16);
    std::string preface;
    while (!gone_) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      size_t at = 0;
      // Only the daemon's side has a preface, 24 bytes that are no frame. It may come in several
      // reads and is forwarded once whole; the reader gets what follows it.
      if (preface.size() < skip) {
        at = std::min<size_t>(static_cast<size_t>(n), skip - preface.size());
        preface.append(buf.data(), at);
        if (preface.size() == skip && !toManager(preface)) return;
      }
      reader.Feed(buf.data() + at, static_cast<size_t>(n) - at);
      while (auto f = reader.Next()) {
        if (!onFrame(*f)) return;
      }
    }
  }

  // A HEADERS or CONTINUATION frame into `block`; true once the block is whole.
  static bool collectBlock(const h2::ReadFrame& f, std::string& block, uint32_t& stream, bool& endStream) {
    std::string_view p = f.payload;
    if (f.type == h2::kHeaders) {
      block.clear();
      stream = f.stream;
      endStream = (f.flags & h2::kEndStream) != 0;
      size_t pad = 0;
      // The pad length is the first byte and the priority fields are the next 5, so they come off
      // in that order. A payload of 30 with a pad of 4 leaves 30 - 1 - 5 - 4 = 20 bytes of block.
      // The min calls keep a wrong length from reaching past the payload.
      if ((f.flags & kPadded) != 0 && !p.empty()) {
        pad = static_cast<uint8_t>(p[0]);
        p.remove_prefix(1);
      }
      if ((f.flags & kPriority) != 0) p.remove_prefix(std::min<size_t>(5, p.size()));
      p.remove_suffix(std::min(pad, p.size()));
    }
    block.append(p);
    return (f.flags & h2::kEndHeaders) != 0;
  }

  // The settings are stored before attacking_ goes up, because the other loop reads hold_ once it
  // sees that flag. The callback has its own thread so that upLoop can go on reading the grants
  // and resets that SendData and WaitReset wait for.
  void startAttack(Taken taken, uint32_t stream) {
    attackStream_ = stream;
    keep_ = taken.keep;
    hold_ = taken.hold;
    attacking_ = true;
    attackRunning_ = true;
    attack_ = std::thread([this, fn = std::move(taken.fn)] {
      fn(*this);
      attacking_ = false;
      // Closing comes before finished(), so a test woken by WaitDone finds the connection already
      // shut down unless it asked to keep it.
      if (!keep_) Close();
      relay_.finished();
      // Last, because acceptLoop may destroy an ended connection as soon as this is false.
      attackRunning_ = false;
    });
  }

  // The daemon's frames, toward the manager.
  void upLoop() {
    std::string block;
    uint32_t blockStream = 0;
    bool endStream = false;
    readFrames(dfd_, h2::kPreface.size(), [&](const h2::ReadFrame& f) {
      switch (f.type) {
        case h2::kHeaders:
        case h2::kContinuation: {
          if (!collectBlock(f, block, blockStream, endStream)) return true;
          // Decoded before it is known whether the call is taken, since later blocks may refer to
          // table entries that this one adds.
          auto fields = Inflate(fromDaemon_, block);
          if (!fields.has_value()) return false;
          std::string method;
          for (const Field& fl : *fields) {
            // "/client.cli.CLI/Info" gives "Info". Trailers have no :path, so they leave method
            // empty and match no trigger.
            if (fl.name == ":path") method = fl.value.substr(fl.value.rfind('/') + 1);
          }
          if (!method.empty()) {
            if (Taken t = relay_.take(Trigger::kCall, method); t.fn) {
              {
                std::lock_guard lock(fmu_);
                // Marked before the attack starts, so that the call's later frames stay away from
                // the manager, which never sees its HEADERS.
                hijacked_.insert(blockStream);
              }
              startAttack(std::move(t), blockStream);
              return true;
            }
            if (method == "ClientConnectTunnel") control_ = blockStream;
          }
          // The daemon's own bytes would not do: they may refer to entries from a hijacked call's
          // block, which the manager's decoder never got.
          auto out = Deflate(toManager_, *fields);
          return out.has_value() && toManager(h2::HeaderBlock(blockStream, *out, endStream));
        }
        case h2::kData: {
          bool hijacked = false;
          {
            std::lock_guard lock(fmu_);
            hijacked = hijacked_.contains(f.stream);
          }
          if (hijacked) {
            // The manager never sees these bytes: its window is given back here.
            if (!f.payload.empty()) toDaemonAlways(h2::WindowUpdate(0, static_cast<uint32_t>(f.payload.size())));
            return true;
          }
          break;
        }
        case h2::kWindowUpdate: {
          // A malformed update is left out of the accounting and forwarded unchanged.
          if (f.payload.size() != 4) break;
          uint32_t inc = Be32(f.payload, 0) & 0x7fffffff;
          std::lock_guard lock(fmu_);
          if (f.stream == 0) {
            connWindow_ += inc;
          } else {
            streamDelta_[f.stream] += inc;
          }
          fcv_.notify_all();
          if (hijacked_.contains(f.stream)) return true;
          // What the daemon grants back for bytes the attack added is not the manager's.
          const int64_t paid = std::min<int64_t>(debt_[f.stream], inc);
          // If the attack added 1000 bytes and the daemon grants 1500, 1000 pay the debt and 500
          // go to the manager. Passing on all of it would let the manager send more than the
          // daemon has room for.
          debt_[f.stream] -= paid;
          inc -= static_cast<uint32_t>(paid);
          // An increment of 0 is a protocol error in HTTP/2, so a grant that is used up is not
          // forwarded.
          if (inc == 0) return true;
          return toManager(h2::WindowUpdate(f.stream, inc));
        }
        case h2::kRstStream: {
          std::lock_guard lock(fmu_);
          // Recorded for hijacked streams as well, since WaitReset and SendData look here; only
          // the forwarding is skipped for them.
          reset_.insert(f.stream);
          fcv_.notify_all();
          if (hijacked_.contains(f.stream)) return true;
          break;
        }
        case h2::kSettings: {
          if ((f.flags & h2::kAck) != 0) break;
          // Six bytes an entry: 00 04 00 10 00 00 is id 4 with the value 1048576. The frame still
          // goes on to the manager, which has to acknowledge it.
          for (size_t at = 0; at + 6 <= f.payload.size(); at += 6) {
            const uint16_t id = static_cast<uint16_t>((static_cast<uint8_t>(f.payload[at]) << 8) |
                                                      static_cast<uint8_t>(f.payload[at + 1]));
            const uint32_t v = Be32(f.payload, at + 2);
            if (id == h2::kInitialWindowSize) {
              std::lock_guard lock(fmu_);
              initialWindow_ = v;
              fcv_.notify_all();
            } else if (id == h2::kHeaderTableSize && v < 4096) {
              nghttp2_hd_deflate_change_table_size(toDaemon_, v);
            }
          }
          break;
        }
        default: {
          std::lock_guard lock(fmu_);
          if (f.stream != 0 && hijacked_.contains(f.stream)) return true;
          break;
        }
      }
      return toManager(h2::Frame(f.type, f.flags, f.stream, f.payload));
    });
    // Whichever loop ends first closes both sockets, which ends the other one too.
    upEnded_ = true;
    Close();
  }

  // Ignores a hold, since the grants for a hijacked call must get through during it. The 5 s bound
  // keeps upLoop from waiting for good on a daemon that does not read.
  bool toDaemonAlways(std::string_view bytes) {
    std::lock_guard lock(dmu_);
    return WriteAll(dfd_, bytes, SteadyClock::now() + 5s, gone_);
  }

  // The manager's frames, toward the daemon.
  void downLoop() {
    std::string block;
    uint32_t blockStream = 0;
    bool endStream = false;
    MessageBounds controlBounds;
    readFrames(mfd_, 0, [&](const h2::ReadFrame& f) {
      switch (f.type) {
        case h2::kHeaders:
        case h2::kContinuation: {
          if (!collectBlock(f, block, blockStream, endStream)) return true;
          auto fields = Inflate(fromManager_, block);
          if (!fields.has_value()) return false;
          auto out = Deflate(toDaemon_, *fields);
          return out.has_value() && toDaemon(h2::HeaderBlock(blockStream, *out, endStream));
        }
        case h2::kData: {
          // Dropped before the accounting below: these bytes never reach the daemon and use up
          // none of its window.
          if (attacking_ && hold_) return true;
          {
            std::lock_guard lock(fmu_);
            // The manager's bytes and the attack's draw on the same windows, so SendData can use
            // only what is left. Padding counts as well.
            connWindow_ -= static_cast<int64_t>(f.payload.size());
            streamDelta_[f.stream] -= static_cast<int64_t>(f.payload.size());
          }
          if (!toDaemon(h2::Frame(f.type, f.flags, f.stream, f.payload))) return false;
          if (control_ != 0 && f.stream == control_) {
            std::string_view p = f.payload;
            // Padding is no part of the gRPC messages and would shift their bounds.
            if ((f.flags & kPadded) != 0 && !p.empty()) {
              const size_t pad = static_cast<uint8_t>(p[0]);
              p.remove_prefix(1);
              p.remove_suffix(std::min(pad, p.size()));
            }
            controlBounds.Feed(p);
            // Fires after the frame is forwarded and only between messages, so what the attack
            // writes on the stream starts a new message. take() is asked last, as a match uses up
            // the armed attack.
            if (controlBounds.AtBoundary() && controlBounds.Complete() > 0 && !attacking_) {
              if (Taken t = relay_.take(Trigger::kControlStream, ""); t.fn) startAttack(std::move(t), control_);
            }
          }
          return true;
        }
        default: return toDaemon(h2::Frame(f.type, f.flags, f.stream, f.payload));
      }
    });
    downEnded_ = true;
    Close();
  }

  ManagerRelay& relay_;
  const int dfd_, mfd_;
  std::thread up_, down_, attack_;
  std::mutex dmu_, mmu_;  // writes to the daemon's and the manager's socket
  // One coder per direction and side, each mirroring the dynamic table of the peer on that socket;
  // they live as long as the connection.
  nghttp2_hd_inflater* fromDaemon_ = nullptr;
  nghttp2_hd_inflater* fromManager_ = nullptr;
  nghttp2_hd_deflater* toDaemon_ = nullptr;
  nghttp2_hd_deflater* toManager_ = nullptr;
  std::atomic<bool> gone_{false}, upEnded_{false}, downEnded_{false};
  // attacking_ covers the callback alone, attackRunning_ also the closing and reporting after it.
  std::atomic<bool> attacking_{false}, hold_{false}, keep_{false}, attackRunning_{false};
  std::atomic<uint32_t> attackStream_{0};
  // 0 until the daemon opens the call; no request can have stream 0, so it is free to mean none.
  std::atomic<uint32_t> control_{0};

  // The daemon's receive windows as the frames toward it used them.
  mutable std::mutex fmu_;
  std::condition_variable fcv_;
  int64_t connWindow_ = kDefaultWindow;
  int64_t initialWindow_ = kDefaultWindow;
  std::map<uint32_t, int64_t> streamDelta_;  // grants minus bytes sent, beyond the initial window
  std::map<uint32_t, int64_t> debt_;         // bytes the attack added, per stream (0: the connection)
  // Ids stay in both sets until the connection ends, as HTTP/2 does not use a stream id twice.
  std::set<uint32_t> reset_;
  std::set<uint32_t> hijacked_;
};

ManagerRelay::ManagerRelay(std::string upstream) : upstream_(std::move(upstream)) {
  // Listening before the thread starts, so Address() is usable as soon as the constructor returns.
  listenFd_ = Listen(&port_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The acceptor goes first, so that no connection is added later. The list is emptied under mu_ but
// destroyed without it, because a finishing attack takes mu_ in finished() and the destructor
// waits for that attack. Closing all before the first join lets them wind down together.
ManagerRelay::~ManagerRelay() {
  stopping_ = true;
  acceptor_.join();
  ::close(listenFd_);
  std::list<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  for (auto& c : conns) c->Close();
  conns.clear();
}

std::string ManagerRelay::Address() const { return "127.0.0.1:" + std::to_string(port_); }

// Good for one firing. Arming again replaces an attack that was not taken and resets what
// WaitFired and WaitDone report; `method` matters only for kCall.
void ManagerRelay::Arm(Trigger trigger, std::string method, AttackFn fn, Meanwhile meanwhile, bool keepConnection) {
  std::lock_guard lock(mu_);
  hold_ = meanwhile == Meanwhile::kHold;
  trigger_ = trigger;
  method_ = std::move(method);
  armed_ = std::move(fn);
  keep_ = keepConnection;
  fired_ = false;
  done_ = false;
}

// Gives the attack to the first caller that matches and an empty Taken to the others, with mu_
// deciding between connections.
ManagerRelay::Taken ManagerRelay::take(Trigger trigger, std::string_view method) {
  std::lock_guard lock(mu_);
  if (!armed_ || trigger != trigger_ || (trigger == Trigger::kCall && method != method_)) return {};
  fired_ = true;
  cv_.notify_all();
  Taken t{std::move(armed_), hold_, keep_};
  // A moved-from std::function may still hold something, so it is emptied explicitly to disarm.
  armed_ = nullptr;
  return t;
}

void ManagerRelay::finished() {
  std::lock_guard lock(mu_);
  done_ = true;
  cv_.notify_all();
}

// Returns at once if the attack was already taken, and false when `limit` passes first. Fired
// means taken; the callback may not have begun.
bool ManagerRelay::WaitFired(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return fired_.load(); });
}

bool ManagerRelay::WaitDone(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return done_.load(); });
}

void ManagerRelay::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 100 ms limit is how the loop notices stopping_ without a connection coming in.
    if (::poll(&p, 1, 100) <= 0) continue;
    const int d = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (d < 0) continue;
    int one = 1;
    ::setsockopt(d, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int m = Dial(upstream_);
    // With no manager to reach, the daemon sees its connection accepted and then closed.
    if (m < 0) {
      ::close(d);
      continue;
    }
    auto conn = std::make_shared<Conn>(*this, d, m);
    // Connections that ended are joined here, with mu_ released: a
    // finishing attack takes it.
    std::list<std::shared_ptr<Conn>> ended;
    {
      std::lock_guard lock(mu_);
      for (auto it = conns_.begin(); it != conns_.end();) {
        // A connection whose attack still runs is left for a later pass, since destroying it would
        // block accepting until the callback returned.
        if ((*it)->Ended() && !(*it)->Busy()) {
          // The iterator moves on before the splice, as its node then belongs to the other list.
          ended.splice(ended.end(), conns_, it++);
        } else {
          ++it;
        }
      }
      conns_.push_back(std::move(conn));
    }
    ended.clear();
  }
}

}  // namespace testlib
