/*
 * Reads and changes userspace WireGuard devices through their Unix sockets, using a text protocol
 * of key=value lines. Get and Set each open a connection, send one request and collect the answer
 * in Exchange; Lines then splits it, and ErrnoOf checks the closing errno line before anything
 * else is used. The order of lines carries meaning both ways: a public_key line opens a peer, and
 * what follows belongs to it until the next one. Formatting and parsing are kept apart from the
 * socket work, so they can run on plain strings.
 */
#include "utils/wgctrl/uapi.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "corelib/base/fd.h"

namespace utils::wgctrl::uapi {
namespace {

using corelib::Err;
using corelib::Errorf;
using corelib::Fail;
using corelib::Fd;
using corelib::Result;

// Bounds each wait in a send or receive, not the exchange as a whole.
constexpr int kIOTimeoutSeconds = 5;

// The whole text must be a number: empty text, a leading '+' or space, trailing characters and
// values too large for T all fail. Callers should drop out on failure, since "12x" has already
// stored 12.
template <typename T>
bool ParseInt(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Takes the number with either sign, so -2 and 2 both wrap ENOENT, while the message shows it as
// the device sent it.
Err ErrnoAnswer(int64_t n) {
  int e = static_cast<int>(n < 0 ? -n : n);
  return Err(fmt::format("userspace device answered errno={}", n), {corelib::ErrnoError(e)});
}

// Stands for an answer that stopped before its errno line.
const Err ErrUnexpectedEOF("unexpected EOF");

// Sends `request` and reads the answer up to its closing empty line.
Result<std::string> Exchange(const std::string& path, const std::string& request) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The >= keeps one byte for the terminating NUL. It is already there because sa starts zeroed,
  // and the memcpy below copies the path alone.
  if (path.size() >= sizeof(sa.sun_path)) return Fail(corelib::OsError("dial unix", path, ENAMETOOLONG));
  std::memcpy(sa.sun_path, path.data(), path.size());
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return Fail(corelib::OsError("socket", "", errno));
  timeval tv{kIOTimeoutSeconds, 0};
  ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    return Fail(corelib::OsError("dial unix", path, errno));
  }
  size_t off = 0;
  while (off < request.size()) {
    // May take only part of the request, so the loop goes on from off. MSG_NOSIGNAL turns a closed
    // peer into an EPIPE error instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(s.get(), request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(corelib::OsError("write unix", path, errno));
    off += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[4096];
  // The end is looked for in the collected answer rather than in the last chunk, so it is found
  // even when its two newlines arrive in separate reads. Waiting for the peer to close instead
  // could run into the timeout.
  for (;;) {
    // An answer ends with an empty line; "\n\n" cannot occur before it.
    if (answer.size() >= 2 && answer.compare(answer.size() - 2, 2, "\n\n") == 0) break;
    // An answer with no lines at all is just the closing newline.
    if (answer == "\n") break;
    ssize_t n = ::recv(s.get(), buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(corelib::OsError("read unix", path, errno));
    // The peer closed early. What has arrived is still returned, and ErrnoOf decides whether it
    // was complete.
    if (n == 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  return answer;
}

// Both are views into the text given to Lines, which must outlive them.
struct Line {
  std::string_view key, value;
};

// Splits the answer into key=value lines, stopping at the empty line.
Result<std::vector<Line>> Lines(std::string_view text) {
  std::vector<Line> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Dropping it means a cut-off errno line is reported as an unexpected end, not read as a
    // shorter number.
    if (nl == std::string_view::npos) break;  // a cut-off last line
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (line.empty()) break;
    // Splits at the first '=', so a value may contain more of them.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Fail(Errorf("invalid line in answer: {}", line));
    out.push_back({line.substr(0, eq), line.substr(eq + 1)});
  }
  return out;
}

// The errno line must come last. Its absence means the answer was cut short, even if all the lines
// before it are well formed.
Result<void> ErrnoOf(const std::vector<Line>& lines) {
  if (lines.empty() || lines.back().key != "errno") return Fail(ErrUnexpectedEOF);
  int64_t n = 0;
  if (!ParseInt(lines.back().value, n)) return Fail(Errorf("invalid errno in answer: {}", lines.back().value));
  if (n != 0) return Fail(ErrnoAnswer(n));
  return corelib::Ok();
}

}  // namespace

// List relies on this form when it strips the suffix to get names back.
std::string SocketPath(std::string_view dir, std::string_view name) {
  return fmt::format("{}/{}.sock", dir, name);
}

std::string SetText(const Config& cfg) {
  std::string out = "set=1\n";
  if (cfg.PrivateKey.has_value()) out += fmt::format("private_key={}\n", cfg.PrivateKey->Hex());
  if (cfg.ListenPort.has_value()) out += fmt::format("listen_port={}\n", *cfg.ListenPort);
  if (cfg.FirewallMark.has_value()) out += fmt::format("fwmark={}\n", *cfg.FirewallMark);
  if (cfg.ReplacePeers) out += "replace_peers=true\n";
  for (const PeerConfig& p : cfg.Peers) {
    out += fmt::format("public_key={}\n", p.PublicKey.Hex());
    if (p.Remove) out += "remove=true\n";
    if (p.UpdateOnly) out += "update_only=true\n";
    if (p.PresharedKey.has_value()) out += fmt::format("preshared_key={}\n", p.PresharedKey->Hex());
    if (p.Endpoint.has_value()) out += fmt::format("endpoint={}\n", p.Endpoint->String());
    if (p.PersistentKeepaliveInterval.has_value()) {
      out += fmt::format("persistent_keepalive_interval={}\n", p.PersistentKeepaliveInterval->count());
    }
    if (p.ReplaceAllowedIPs) out += "replace_allowed_ips=true\n";
    for (const corelib::IPNet& n : p.AllowedIPs) out += fmt::format("allowed_ip={}\n", n.String());
  }
  // The empty line tells the device that the request is complete.
  out += "\n";
  return out;
}

Result<Device> ParseGet(const std::string& name, std::string_view text) {
  auto lines = Lines(text);
  if (!lines.has_value()) return Fail(lines.error());
  if (auto e = ErrnoOf(*lines); !e.has_value()) return Fail(e.error());
  // ErrnoOf has checked this line, so the loop below sees device and peer lines only.
  lines->pop_back();

  Device dev;
  dev.Name = name;
  dev.Type = DeviceType::Userspace;
  // Points into dev.Peers and is null until the first public_key line, which is how device lines
  // are told from peer lines.
  Peer* peer = nullptr;
  int64_t hs_sec = 0;
  int64_t hs_nsec = 0;
  // The two halves of a handshake time arrive on separate lines, so they are collected and joined
  // once the peer is complete. If both are zero the peer keeps its zero time point. The reset
  // keeps one peer's time from passing to the next.
  auto finish_peer = [&] {
    if (peer != nullptr && (hs_sec != 0 || hs_nsec != 0)) {
      peer->LastHandshakeTime =
          Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(hs_sec) +
                                                                        std::chrono::nanoseconds(hs_nsec)));
    }
    hs_sec = hs_nsec = 0;
  };
  for (const Line& l : *lines) {
    auto bad = [&] { return Fail(Errorf("invalid value in answer: {}={}", l.key, l.value)); };
    if (l.key == "public_key") {
      auto k = ParseHexKey(l.value);
      if (!k.has_value()) return Fail(k.error());
      // Must come before push_back, which may move the peers and leave the old pointer dangling.
      finish_peer();
      dev.Peers.push_back(Peer{});
      peer = &dev.Peers.back();
      peer->PublicKey = *k;
      continue;
    }
    // Still in the device part. Keys not known here are skipped, so a device may send more than is
    // read.
    if (peer == nullptr) {
      if (l.key == "private_key") {
        auto k = ParseHexKey(l.value);
        if (!k.has_value()) return Fail(k.error());
        dev.PrivateKey = *k;
        if (!k->IsZero()) {
          // The public key is not taken from the answer but derived from the private one.
          auto pub = k->PublicKey();
          if (!pub.has_value()) return Fail(pub.error());
          dev.PublicKey = *pub;
        }
      } else if (l.key == "listen_port") {
        if (!ParseInt(l.value, dev.ListenPort)) return bad();
      } else if (l.key == "fwmark") {
        if (!ParseInt(l.value, dev.FirewallMark)) return bad();
      }
      continue;
    }
    if (l.key == "preshared_key") {
      auto k = ParseHexKey(l.value);
      if (!k.has_value()) return Fail(k.error());
      peer->PresharedKey = *k;
    } else if (l.key == "endpoint") {
      auto ep = ParseUDPAddr(l.value);
      if (!ep.has_value()) return Fail(ep.error());
      peer->Endpoint = *ep;
    } else if (l.key == "persistent_keepalive_interval") {
      // Read as a plain number first, as ParseInt cannot fill a chrono duration.
      int64_t s = 0;
      if (!ParseInt(l.value, s)) return bad();
      peer->PersistentKeepaliveInterval = std::chrono::seconds(s);
    } else if (l.key == "last_handshake_time_sec") {
      if (!ParseInt(l.value, hs_sec)) return bad();
    } else if (l.key == "last_handshake_time_nsec") {
      if (!ParseInt(l.value, hs_nsec)) return bad();
    } else if (l.key == "rx_bytes") {
      if (!ParseInt(l.value, peer->ReceiveBytes)) return bad();
    } else if (l.key == "tx_bytes") {
      if (!ParseInt(l.value, peer->TransmitBytes)) return bad();
    } else if (l.key == "allowed_ip") {
      auto n = corelib::IPNet::ParseCIDR(l.value);
      if (!n.has_value()) return Fail(n.error());
      peer->AllowedIPs.push_back(*n);
    } else if (l.key == "protocol_version") {
      if (!ParseInt(l.value, peer->ProtocolVersion)) return bad();
    }
  }
  // No public_key line follows the last peer, so its handshake time is stored here.
  finish_peer();
  return dev;
}

// Only the errno line counts; other well-formed lines before it are ignored.
Result<void> ParseSet(std::string_view text) {
  auto lines = Lines(text);
  if (!lines.has_value()) return Fail(lines.error());
  return ErrnoOf(*lines);
}

Result<Device> Get(const std::string& path, const std::string& name) {
  auto answer = Exchange(path, "get=1\n\n");
  if (!answer.has_value()) return Fail(answer.error());
  return ParseGet(name, *answer);
}

Result<void> Set(const std::string& path, const Config& cfg) {
  // A successful exchange means only that an answer came. Whether the device accepted the change
  // is in its errno line.
  auto answer = Exchange(path, SetText(cfg));
  if (!answer.has_value()) return Fail(answer.error());
  return ParseSet(*answer);
}

Result<std::vector<std::string>> List(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    // A missing directory means there are no devices, which is not an error.
    if (errno == ENOENT) return names;
    return Fail(corelib::OsError("open", dir, errno));
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    constexpr std::string_view kSuffix = ".sock";
    // The <= also passes over a file called just ".sock", which would give an empty name.
    if (n.size() <= kSuffix.size() || n.substr(n.size() - kSuffix.size()) != kSuffix) continue;
    struct stat st{};
    std::string full = fmt::format("{}/{}", dir, n);
    // The name alone proves nothing, so entries that are not sockets, or that vanished since
    // readdir, are skipped.
    if (::stat(full.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    names.emplace_back(n.substr(0, n.size() - kSuffix.size()));
  }
  ::closedir(d);
  // readdir returns entries in no fixed order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace utils::wgctrl::uapi
