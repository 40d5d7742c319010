/*
 * Checks the userspace protocol from both ends: the exact text a client sends, and how it turns
 * answers into devices or errors. Most tests put a fake device socket in a temporary directory,
 * point a real client at that directory and make one call, which the fake's own thread records and
 * answers. The fake must exist before the client calls, and its recorded request may be read only
 * after that call. One test skips the socket and hands text straight to the parser.
 */
#include "utils/wgctrl/uapi.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "tests/lib/testlib.h"
#include "utils/wgctrl/client.h"

namespace utils::wgctrl {
namespace {

// A key of one repeated byte has a predictable hex form: 0x11 becomes 64 times '1', which the
// expected request texts rely on.
Key Filled(uint8_t b) {
  std::array<uint8_t, kKeyLen> a{};
  a.fill(b);
  return Key(a);
}

// A device socket that records the request of one connection and sends a
// canned answer, then closes.
class RecordingSocket {
 public:
  // Binding and listening finish before the thread starts, so a client may connect as soon as the
  // constructor returns; its connection waits in the backlog until Serve accepts it.
  RecordingSocket(const std::string& dir, const std::string& name, std::string answer)
      : path_(uapi::SocketPath(dir, name)), answer_(std::move(answer)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The zeroed struct and the size minus one keep the path NUL-terminated.
    std::strncpy(sa.sun_path, path_.c_str(), sizeof(sa.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  // If no client ever connected, Serve is still blocked in accept4. The shutdown makes that call
  // fail, so the join can finish; the descriptor is closed only after the thread no longer uses
  // it.
  ~RecordingSocket() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // What the client sent, once it has read the answer.
  std::string Request() {
    // Joining waits until Serve has stored the whole request, so request_ needs no lock. It blocks
    // until a client has connected.
    thread_.join();
    // A joined thread cannot be joined again, so an empty one takes its place for the destructor
    // or a second Request.
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  void Serve() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char buf[4096];
    // A stream may deliver the request in pieces, so reading goes on until the text ends in an
    // empty line. The size check comes first because size() - 2 would wrap around on shorter text.
    while (request_.size() < 2 || request_.compare(request_.size() - 2, 2, "\n\n") != 0) {
      ssize_t n = ::read(c, buf, sizeof(buf));
      if (n <= 0) break;
      request_.append(buf, static_cast<size_t>(n));
    }
    // An empty answer sends nothing, so the client sees only the end of the stream.
    if (!answer_.empty()) (void)!::write(c, answer_.data(), answer_.size());
    ::close(c);
  }

  std::string path_, answer_, request_;
  int fd_ = -1;
  std::thread thread_;
};

class UapiTest : public ::testing::Test {
 protected:
  std::unique_ptr<Client> NewClient() {
    auto c = Client::New(ClientOptions{dir_, false});
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }
  testlib::TempDir tmp_;
  // Must stay declared after tmp_, because members are initialized in declaration order and this
  // one reads it.
  const std::string dir_ = tmp_.path();
};

TEST_F(UapiTest, ConfigureSendsTheExactSetText) {
  Config cfg;
  cfg.PrivateKey = Filled(0x11);
  cfg.ReplacePeers = true;
  PeerConfig p;
  p.PublicKey = Filled(0x22);
  p.PresharedKey = Filled(0x33);
  p.Endpoint = UDPAddr{*corelib::IPAddr::Parse("fd00::5"), 51820};
  p.PersistentKeepaliveInterval = std::chrono::seconds(15);
  p.ReplaceAllowedIPs = true;
  p.AllowedIPs = {*corelib::IPNet::ParseCIDR("10.0.0.1/32"), *corelib::IPNet::ParseCIDR("10.0.0.0/24")};
  PeerConfig gone;
  gone.PublicKey = Filled(0x44);
  gone.Remove = true;
  gone.UpdateOnly = true;
  cfg.Peers = {p, gone};
  // Zero is a set value here, not an absent one, so listen_port=0 must appear in the request. Both
  // device fields are assigned after the peers yet expected before them, since the output order is
  // fixed by the protocol text.
  cfg.ListenPort = 0;
  cfg.FirewallMark = 7926;

  RecordingSocket sock(dir_, "kelm_client", "errno=0\n\n");
  auto c = NewClient();
  auto r = c->ConfigureDevice("kelm_client", cfg);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(sock.Request(),
            "set=1\n"
            "private_key=" + std::string(64, '1') + "\n"
            "listen_port=0\n"
            "fwmark=7926\n"
            "replace_peers=true\n"
            "public_key=" + std::string(64, '2') + "\n"
            "preshared_key=" + std::string(64, '3') + "\n"
            "endpoint=[fd00::5]:51820\n"
            "persistent_keepalive_interval=15\n"
            "replace_allowed_ips=true\n"
            "allowed_ip=10.0.0.1/32\n"
            "allowed_ip=10.0.0.0/24\n"
            "public_key=" + std::string(64, '4') + "\n"
            "remove=true\n"
            "update_only=true\n"
            "\n");
  EXPECT_TRUE(c->Close().has_value());
}

// The answer carries a negative errno, and the error must match the positive constant: -22 becomes
// EINVAL. The request also shows that unset config fields produce no lines.
TEST_F(UapiTest, AnErrnoAnswerToSetIsAnError) {
  RecordingSocket sock(dir_, "wg1", "errno=-22\n\n");
  auto c = NewClient();
  Config cfg;
  cfg.ReplacePeers = true;
  auto r = c->ConfigureDevice("wg1", cfg);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(corelib::IsErrno(r.error(), EINVAL)) << r.error().Message();
  EXPECT_EQ(sock.Request(), "set=1\nreplace_peers=true\n\n");
}

TEST_F(UapiTest, GetAnswers) {
  const std::string priv_hex = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
  const std::string peer_line = "public_key=" + std::string(64, 'a') + "\n";
  struct Case {
    const char* what;
    std::string answer;
    bool ok;
    int err_no;  // for a failure: the errno it carries, 0 for none
  };
  // Only the first answer is complete and well formed. The cut-off case matters most: it already
  // reads errno=0, but without the line end and the closing empty line it must not pass as
  // success.
  const Case cases[] = {
      {"never-handshaken peer",
       "private_key=" + priv_hex + "\nlisten_port=41000\nfwmark=0\n" + peer_line +
           "endpoint=192.0.2.1:51820\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
           "tx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=15\nallowed_ip=10.0.0.0/24\n"
           "protocol_version=1\nerrno=0\n\n",
       true, 0},
      {"errno -22", "errno=-22\n\n", false, EINVAL},
      {"end of stream before errno", "private_key=" + priv_hex + "\nlisten_port=41000\n", false, 0},
      {"cut-off errno line", "listen_port=1\nerrno=0", false, 0},
      {"nothing at all", "", false, 0},
      {"garbage line", "this is no answer\nerrno=0\n\n", false, 0},
      {"bad endpoint", peer_line + "endpoint=nowhere\nerrno=0\n\n", false, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Each round binds the same path again, which works because the previous round's destructor
    // has unlinked it.
    RecordingSocket sock(dir_, "kelm_client", tc.answer);
    auto c = NewClient();
    auto d = c->GetDevice("kelm_client");
    EXPECT_EQ(sock.Request(), "get=1\n\n");
    ASSERT_EQ(d.has_value(), tc.ok) << (d.has_value() ? "" : d.error().Message());
    if (!tc.ok) {
      if (tc.err_no != 0) {
        EXPECT_TRUE(corelib::IsErrno(d.error(), tc.err_no)) << d.error().Message();
      }
      continue;
    }
    EXPECT_EQ(d->Name, "kelm_client");
    EXPECT_EQ(d->Type, DeviceType::Userspace);
    EXPECT_EQ(d->PrivateKey.Hex(), priv_hex);
    // The answer has no public key for the device itself, so this value has to be derived from
    // private_key.
    EXPECT_EQ(d->PublicKey.String(), "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=");
    EXPECT_EQ(d->ListenPort, 41000);
    ASSERT_EQ(d->Peers.size(), 1u);
    const Peer& p = d->Peers[0];
    EXPECT_EQ(p.PublicKey.Hex(), std::string(64, 'a'));
    ASSERT_TRUE(p.Endpoint.has_value());
    EXPECT_EQ(p.Endpoint->String(), "192.0.2.1:51820");
    // Zero seconds and nanoseconds mean no handshake yet, shown as the clock's epoch.
    EXPECT_EQ(p.LastHandshakeTime, Clock::time_point{});
    EXPECT_EQ(p.PersistentKeepaliveInterval, std::chrono::seconds(15));
    ASSERT_EQ(p.AllowedIPs.size(), 1u);
    EXPECT_EQ(p.AllowedIPs[0].String(), "10.0.0.0/24");
    EXPECT_EQ(p.ProtocolVersion, 1);
  }
}

// Each public_key line opens a new peer, and the lines after it belong to that peer: 100 and 200
// go to the first, 1 and 2 to the second.
TEST_F(UapiTest, PeersCountersAndHandshakeTimes) {
  auto d = uapi::ParseGet("x",
                          "public_key=" + std::string(64, 'b') +
                              "\nlast_handshake_time_sec=1700000000\nlast_handshake_time_nsec=250\n"
                              "tx_bytes=100\nrx_bytes=200\n"
                              "public_key=" + std::string(64, 'c') + "\ntx_bytes=1\nrx_bytes=2\nerrno=0\n\n");
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  ASSERT_EQ(d->Peers.size(), 2u);
  // The cast rounds the sum to the clock's own tick, so the test also holds where a tick is
  // coarser than 250 ns.
  EXPECT_EQ(d->Peers[0].LastHandshakeTime.time_since_epoch(),
            std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(250)));
  EXPECT_EQ(d->Peers[0].TransmitBytes, 100);
  EXPECT_EQ(d->Peers[0].ReceiveBytes, 200);
  EXPECT_EQ(d->Peers[1].LastHandshakeTime, Clock::time_point{});
  EXPECT_EQ(d->Peers[1].TransmitBytes, 1);
  // Without a private_key line both device keys stay zero; the peers' public_key lines must not
  // leak into the device.
  EXPECT_TRUE(d->PrivateKey.IsZero());
  EXPECT_TRUE(d->PublicKey.IsZero());
}

TEST_F(UapiTest, DevicesSeesLiveSocketsOnlyAndMissingDevicesAreNotFound) {
  RecordingSocket live(dir_, "wg7", "listen_port=7\nerrno=0\n\n");
  // A socket file whose listener is gone, as a crashed process leaves it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string stale_path = dir_ + "/wg8.sock";
  std::strncpy(sa.sun_path, stale_path.c_str(), sizeof(sa.sun_path) - 1);
  // Closing a bound socket leaves its file behind, so the name remains in the directory with
  // nobody to answer.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ::close(fd);  // bound, never listening: connections are refused
  // A regular file with the right suffix must not count as a device either.
  std::FILE* f = std::fopen((dir_ + "/notasocket.sock").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);

  auto c = NewClient();
  // The two dead entries are left out without failing the whole listing.
  auto devs = c->Devices();
  ASSERT_TRUE(devs.has_value()) << devs.error().Message();
  ASSERT_EQ(devs->size(), 1u);
  EXPECT_EQ((*devs)[0].Name, "wg7");
  EXPECT_EQ((*devs)[0].ListenPort, 7);

  // With no socket file, reading and configuring must both report the same not-found error, even
  // for an empty config.
  auto missing = c->GetDevice("nosuch");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(corelib::Is(missing.error(), ErrDeviceNotFound));
  auto unset = c->ConfigureDevice("nosuch", Config{});
  ASSERT_FALSE(unset.has_value());
  EXPECT_TRUE(corelib::Is(unset.error(), ErrDeviceNotFound));
}

}  // namespace
}  // namespace utils::wgctrl
