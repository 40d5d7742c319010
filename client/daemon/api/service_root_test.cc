// The handlers with the real daemon core in-process, served on a socket of
// their own, against the development manager: what the call's end does to
// the long-running handlers (the tunnel monitor, a manager call under a
// feedback handler), seen from the daemon's side. Part of the race check.

#include <unistd.h>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include "client/buildinfo/buildinfo.h"
#include "client/daemon/api/server.h"
#include "client/daemon/api/service.h"
#include "client/daemon/config/config.h"
#include "client/daemon/server/server.h"
#include "tests/lib/testlib.h"
#include "tools/devmanager/devmanager.h"

namespace client::daemon::api {
namespace {

namespace dm = ::tools::devmanager;
using namespace std::chrono_literals;

// Records how two of the long-running handlers ended.
class Recorder : public Service {
 public:
  using Service::Service;

  grpc::Status MonitorTunnel(grpc::ServerContext* context, const cli::Empty* request,
                             Writer<cli::InfoRes>* writer) override {
    return record(Service::MonitorTunnel(context, request, writer));
  }
  grpc::Status ListFeedbacks(grpc::ServerContext* context, const cli::Empty* request,
                             cli::Feedback_List* reply) override {
    return record(Service::ListFeedbacks(context, request, reply));
  }

  // How the next recorded handler ended, once it did (within `limit`).
  std::optional<grpc::Status> WaitEnd(std::chrono::seconds limit) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, limit, [&] { return ended_.has_value(); })) return std::nullopt;
    auto s = ended_;
    ended_.reset();
    return s;
  }

 private:
  grpc::Status record(grpc::Status s) {
    std::lock_guard l(mu_);
    ended_ = s;
    cv_.notify_all();
    return s;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<grpc::Status> ended_;
};

class ServiceWithCore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::getuid(), 0u) << "needs root";
    std::filesystem::create_directories("/etc/kelm/client");
    std::ofstream("/etc/kelm/client/client.conf", std::ios::trunc) << config::FileContent;
    auto loaded = config::GetLinuxClientConfig();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();

    ASSERT_TRUE(m_.LoadStateYAML("accounts:\n  - username: alice\n    password: alice-pw\n").has_value());
    dm::Options o;
    o.log = [](const std::string&) {};
    auto addr = m_.Start(o);
    ASSERT_TRUE(addr.has_value()) << addr.error().Message();

    auto core = server::Server::Init("test");
    ASSERT_TRUE(core.has_value()) << core.error().Message();
    core_ = std::move(*core);
    ASSERT_TRUE(core_->SetManagerAddr(*addr).has_value());
    ASSERT_TRUE(core_->LoginWithPassword("alice", "", "", "", "alice-pw").has_value());

    auto service = std::make_unique<Recorder>(core_.get());
    recorder_ = service.get();
    auto srv = Server::Listen(dir_ / "ctl.sock", std::move(service));
    ASSERT_TRUE(srv.has_value()) << srv.error().Message();
    server_ = std::move(*srv);
    stub_ = cli::CLI::NewStub(grpc::CreateChannel("unix:" + (dir_ / "ctl.sock"), grpc::InsecureChannelCredentials()));
  }

  void TearDown() override {
    if (server_) server_->Shutdown();
    server_.reset();
    if (core_) core_->Destroy();
    core_.reset();
    m_.Stop();
  }

  testlib::TempDir dir_;
  dm::Manager m_;
  std::unique_ptr<server::Server> core_;
  std::unique_ptr<Server> server_;
  Recorder* recorder_ = nullptr;
  std::unique_ptr<cli::CLI::Stub> stub_;
};

TEST_F(ServiceWithCore, MonitorSendsTheStatusUntilCancelledAndEndsWithOk) {
  grpc::ClientContext ctx;
  auto reader = stub_->MonitorTunnel(&ctx, cli::Empty());
  for (int i = 0; i < 3; ++i) {
    cli::InfoRes info;
    ASSERT_TRUE(reader->Read(&info)) << "message " << i;
    EXPECT_EQ(info.status(), cli::InfoRes::STATUS_DISCONNECTED);
    EXPECT_EQ(info.username(), "alice");
    EXPECT_EQ(info.version(), client::buildinfo::Version);
  }
  ctx.TryCancel();
  auto end = recorder_->WaitEnd(10s);
  ASSERT_TRUE(end.has_value()) << "the monitor did not end after the cancel";
  EXPECT_TRUE(end->ok()) << end->error_message();
  reader->Finish();
}

TEST_F(ServiceWithCore, AnAbandonedCallEndsTheManagerCallUnderIt) {
  m_.Script("ListFeedbacksUnderAccount", dm::Answer::Stall());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 500ms);
  cli::Feedback_List list;
  EXPECT_EQ(stub_->ListFeedbacks(&ctx, cli::Empty(), &list).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // Well before the core's call time-out of 20 s.
  auto end = recorder_->WaitEnd(10s);
  ASSERT_TRUE(end.has_value()) << "the handler still waits for the manager";
  EXPECT_FALSE(end->ok());

  // The next call is served as usual.
  grpc::ClientContext again;
  again.set_deadline(std::chrono::system_clock::now() + 20s);
  EXPECT_TRUE(stub_->ListFeedbacks(&again, cli::Empty(), &list).ok());
  EXPECT_TRUE(recorder_->WaitEnd(1s).has_value());
}

}  // namespace
}  // namespace client::daemon::api
