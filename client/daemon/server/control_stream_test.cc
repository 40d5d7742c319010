// The configuration comparisons that pick how a new online configuration is
// applied, the stream queue's bound with a stream that keeps sending while
// the handler waits for the lock, and the full loop's refusal to start
// after a disconnect or during shut-down.
#include "client/daemon/server/control_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "client/daemon/server/server.h"
#include "client/daemon/server/testing.h"
#include "client/daemon/structs/network_config.h"

namespace client::daemon::server {

namespace {

using namespace std::chrono_literals;
using OnlineConfig = mgr::Connection_Stream_OnlineConfig;

OnlineConfig WireGuardConfig() {
  OnlineConfig c;
  c.set_service_endpoint("198.51.100.1:51820");
  c.set_encryption("chacha20poly1305");
  c.set_tunnel_provider("wireguard");
  c.add_proxy_cidrs("10.77.0.0/24");
  c.add_proxy_cidrs("10.78.0.0/24");
  c.add_dns("10.77.0.1");
  c.set_probe_port(7007);
  c.set_segment("100.64.0.0/24");
  c.mutable_wireguard()->set_service_public_key("key-a");
  c.mutable_wireguard()->set_service_virtual_ip("100.64.0.1");
  c.mutable_wireguard()->set_client_virtual_ip("100.64.0.2");
  return c;
}

OnlineConfig SshConfig() {
  OnlineConfig c = WireGuardConfig();
  c.clear_wireguard();
  c.set_tunnel_provider("ssh");
  c.mutable_ssh()->set_service_virtual_ip("100.64.0.1");
  c.mutable_ssh()->set_client_virtual_ip("100.64.0.2");
  c.mutable_ssh()->set_service_public_key("ssh-ed25519 AAAA");
  return c;
}

TEST(ConfigComparison, WhatCountsAsANewNodeAndAsAChangedRoute) {
  struct Case {
    std::string name;
    OnlineConfig cur;
    std::function<void(OnlineConfig&)> edit;
    bool nodeChanged;
    bool routedUnchanged;
  };
  const std::vector<Case> cases = {
      {"identical", WireGuardConfig(), {}, false, true},
      {"node key, ids, segment, name spaces", WireGuardConfig(),
       [](OnlineConfig& c) {
         c.mutable_wireguard()->set_service_public_key("key-b");
         c.set_service_node_id("n2");
         c.set_network_id("x");
         c.set_segment("100.65.0.0/24");
         c.add_proxy_domains("office.test");
       },
       false, true},
      {"endpoint", WireGuardConfig(), [](OnlineConfig& c) { c.set_service_endpoint("198.51.100.2:51820"); }, false,
       false},
      {"probe port", WireGuardConfig(), [](OnlineConfig& c) { c.set_probe_port(7008); }, false, false},
      {"encryption", WireGuardConfig(), [](OnlineConfig& c) { c.set_encryption("aes"); }, false, false},
      {"routed networks reordered", WireGuardConfig(), [](OnlineConfig& c) { c.mutable_proxy_cidrs()->SwapElements(0, 1); },
       false, false},
      {"one routed network fewer", WireGuardConfig(), [](OnlineConfig& c) { c.mutable_proxy_cidrs()->RemoveLast(); },
       false, false},
      {"another DNS server", WireGuardConfig(), [](OnlineConfig& c) { c.add_dns("10.77.0.2"); }, false, false},
      {"client overlay address", WireGuardConfig(),
       [](OnlineConfig& c) { c.mutable_wireguard()->set_client_virtual_ip("100.64.0.3"); }, true, true},
      {"service overlay address", WireGuardConfig(),
       [](OnlineConfig& c) { c.mutable_wireguard()->set_service_virtual_ip("100.64.0.9"); }, true, true},
      {"WireGuard to SSH", WireGuardConfig(), [](OnlineConfig& c) { c = SshConfig(); }, true, false},
      {"WireGuard part gone, no SSH part", WireGuardConfig(), [](OnlineConfig& c) { c.clear_wireguard(); }, false,
       true},
      {"SSH overlay address", SshConfig(), [](OnlineConfig& c) { c.mutable_ssh()->set_client_virtual_ip("100.64.0.5"); },
       true, true},
      {"SSH host key only", SshConfig(), [](OnlineConfig& c) { c.mutable_ssh()->set_service_public_key("other"); },
       false, true},
      {"SSH to WireGuard", SshConfig(), [](OnlineConfig& c) { c = WireGuardConfig(); }, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const structs::NetworkConfig cur = structs::ToNetworkConfig(c.cur);
    OnlineConfig next = c.cur;
    if (c.edit) c.edit(next);
    EXPECT_EQ(serviceNodeChanged(&cur, next), c.nodeChanged);
    EXPECT_EQ(routedConfigUnchanged(&cur, &next), c.routedUnchanged);
  }
  // Nothing to compare with.
  const OnlineConfig wg = WireGuardConfig();
  EXPECT_FALSE(serviceNodeChanged(nullptr, wg));
  EXPECT_FALSE(routedConfigUnchanged(nullptr, &wg));
  const structs::NetworkConfig cur = structs::ToNetworkConfig(wg);
  EXPECT_FALSE(routedConfigUnchanged(&cur, nullptr));
  structs::NetworkConfig neither = cur;
  neither.Wireguard.reset();
  EXPECT_FALSE(serviceNodeChanged(&neither, SshConfig()));
}

// A stream that has `total` messages ready at once, then ends only when the
// test lets it.
class FakeCall : public corelib::rpc::ClientCall {
 public:
  explicit FakeCall(int total) : total_(total) {}
  bool Write(std::string_view) override { return false; }
  bool WritesDone() override { return true; }
  bool Read(std::string* msg) override {
    std::unique_lock l(m_);
    if (reads_ < total_) {
      ++reads_;
      mgr::Connection_Stream m;
      m.set_action(mgr::Connection_Stream::ACTION_NO_ACTION);
      return m.SerializeToString(msg);
    }
    cv_.wait(l, [&] { return ended_; });
    return false;
  }
  corelib::rpc::Status Finish() override {
    return corelib::rpc::Status(corelib::rpc::StatusCode::CANCELLED, "cancelled");
  }
  void End() {
    std::lock_guard l(m_);
    ended_ = true;
    cv_.notify_all();
  }
  int Reads() {
    std::lock_guard l(m_);
    return reads_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  const int total_;
  int reads_ = 0;
  bool ended_ = false;
};

TEST(StreamQueue, ReceiverWaitsAtTheBoundAndEndsOnceTheStreamIsCancelled) {
  auto s = ServerTestAccess::Bare();
  auto reader = new FakeCall(300);
  auto stream = std::make_shared<ManagerStream<mgr::Connection_Stream>>();
  stream->ctx = std::make_unique<corelib::rpc::ClientContext>();
  stream->reader = std::make_unique<corelib::rpc::ClientReader<mgr::Connection_Stream>>(
      std::unique_ptr<corelib::rpc::ClientCall>(reader));
  {
    std::lock_guard l(ServerTestAccess::mu(*s));
    ServerTestAccess::startStream(*s, stream);
    // The handler waits for the lock held here: the receiver fills the
    // queue and then waits with one more message read.
    std::this_thread::sleep_for(200ms);
    const int reads = reader->Reads();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(reader->Reads(), reads) << "the receiver does not wait at the bound";
    EXPECT_GE(reads, static_cast<int>(streamQueueSize) + 1);
    EXPECT_LE(reads, static_cast<int>(streamQueueSize) + 2);
    // The tear-down's cancel: neither task may stay blocked.
    ServerTestAccess::cancelStream(*s);
    EXPECT_TRUE(ServerTestAccess::streamDone(*s, 2s)) << "the handler did not end while mu_ was held";
  }
  reader->End();
  s->Destroy();
  EXPECT_EQ(ServerTestAccess::tasks(*s).Size(), 0u);
}

TEST(FullReconnect, NeverStartsWhileSuppressedOrStopping) {
  auto s = ServerTestAccess::Bare();
  ServerTestAccess::suppress(*s, true);  // as after the user's disconnect
  ServerTestAccess::startContinuousReconnect(*s, {});
  EXPECT_FALSE(ServerTestAccess::reconnectRunning(*s));

  std::stop_source stopping;  // shut-down stops the task before it gets the lock
  stopping.request_stop();
  ServerTestAccess::suppress(*s, false);
  ServerTestAccess::startContinuousReconnect(*s, stopping.get_token());
  EXPECT_FALSE(ServerTestAccess::reconnectRunning(*s));

  // Otherwise it starts, and retries (no network is selected) until stopped.
  ServerTestAccess::startContinuousReconnect(*s, {});
  EXPECT_TRUE(ServerTestAccess::reconnectRunning(*s));
  ServerTestAccess::stopLoops(*s);
  EXPECT_FALSE(ServerTestAccess::reconnectRunning(*s));
  s->Destroy();
  EXPECT_EQ(ServerTestAccess::tasks(*s).Size(), 0u);
}

// A full loop decided by the stream handler (a failed rebuild) whose task
// gets the lock only after the user disconnected and then connected again:
// the connect, even a failing one, clears the suppression, yet the loop
// would rebuild a tunnel the user no longer asked for.
TEST(FullReconnect, ADecisionMadeBeforeTheUsersDisconnectAndConnectStartsNoLoop) {
  auto s = ServerTestAccess::Bare();
  const uint64_t seen = ServerTestAccess::userRequests(*s);  // the spawn, under the handler's lock
  EXPECT_TRUE(s->DisconnectTunnel().has_value());
  auto connect = s->ConnectTunnel();
  ASSERT_FALSE(connect.has_value());
  EXPECT_EQ(connect.error().Message(), "no network selected, please select a network first");
  ServerTestAccess::startContinuousReconnect(*s, {}, seen);
  EXPECT_FALSE(ServerTestAccess::reconnectRunning(*s)) << "a loop began after the user's disconnect and connect";

  // Only a connect: the loop would tear the user's new tunnel down.
  const uint64_t beforeConnect = ServerTestAccess::userRequests(*s);
  (void)s->ConnectTunnel();
  ServerTestAccess::startContinuousReconnect(*s, {}, beforeConnect);
  EXPECT_FALSE(ServerTestAccess::reconnectRunning(*s));
  s->Destroy();
  EXPECT_EQ(ServerTestAccess::tasks(*s).Size(), 0u);
}

}  // namespace
}  // namespace client::daemon::server
