// The generated client stub against a small manager built on the generated
// server base, over a Unix socket: unary calls, both stream directions,
// cancellation, and the "authorization" metadata as the manager sees it.

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proto/manager/client/kelm_client.h"

namespace manager::v25::client {
namespace {

using grpc::ServerContext;
using grpc::Status;
using grpc::StatusCode;
using namespace std::chrono_literals;

// Prefix of every full method path: "/package.Service/", to which a bare method name is added. It
// has to match the name in the generated service, because the raw call in UndecodableRequest is
// routed by it as well.
constexpr char kServicePath[] = "/manager.v25.client.KelmClient/";

// Records the full method path of every call the server receives.
class MethodRecorder : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  // gRPC calls this once per call, before the handler runs, so calls that fail or have no override
  // are recorded too. Calls may arrive on several server threads, hence the lock.
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override {
    std::lock_guard lock(mu_);
    methods_.emplace_back(info->method());
    // The library takes ownership of the returned interceptor and frees it with the call.
    return new PassThrough;
  }

  std::vector<std::string> Methods() {
    std::lock_guard lock(mu_);
    return methods_;
  }

 private:
  struct PassThrough : grpc::experimental::Interceptor {
    void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
      // An interceptor has to pass each batch on; without Proceed the call would hang.
      methods->Proceed();
    }
  };

  std::mutex mu_;
  std::vector<std::string> methods_;
};

// Scripted service: fixed replies, with a few request values selecting other behaviour. Handlers
// run on gRPC's threads while the test thread reads the results, so everything they record is
// guarded by mu_.
class Manager final : public KelmClientServer {
 public:
  Status Ping(ServerContext* context, const Empty*, Empty*) override {
    const auto& metadata = context->client_metadata();
    const auto it = metadata.find("authorization");
    std::lock_guard lock(mu_);
    authorization_.push_back(
        it == metadata.end() ? "<none>" : std::string(it->second.data(), it->second.size()));
    return Status::OK;
  }

  Status AuthLogout(ServerContext*, const Empty*, Empty*) override {
    return Status(StatusCode::UNAUTHENTICATED, R"({"code":"manager.auth.expired"})");
  }

  Status UserGet(ServerContext*, const Empty*, User_Info* info) override {
    info->set_username("alice");
    info->mutable_access()->set_traffic_used(42);
    return Status::OK;
  }

  Status ClientConnectTunnel(ServerContext* context, const Connection_CreateReq* request,
                             grpc::ServerWriter<Connection_Stream>* writer) override {
    // The network id picks the script: "endless" streams until cancelled, any other value gets the
    // three fixed messages below and then OK.
    if (request->network_id() == "endless") return Endless(context, writer);

    Connection_Stream connect;
    connect.set_action(Connection_Stream_Action_ACTION_CONNECT);
    auto* config = connect.mutable_online_config();
    config->set_service_endpoint("192.0.2.1:51820");
    config->set_network_id(request->network_id());
    config->mutable_wireguard()->set_service_public_key(request->wg_public_key());
    Connection_Stream stats;
    stats.set_action(Connection_Stream_Action_ACTION_UPDATE_STATS);
    stats.mutable_traffic_stats()->set_traffic_used(1 << 20);
    Connection_Stream disconnect;
    disconnect.set_action(Connection_Stream_Action_ACTION_DISCONNECT);
    disconnect.set_message_code(99);
    for (const auto* message : {&connect, &stats, &disconnect}) {
      // Write returns false once the stream is broken, for instance after the client cancels, so
      // sending more would be pointless.
      if (!writer->Write(*message)) return Status(StatusCode::ABORTED, "write failed");
    }
    return Status::OK;
  }

  // Consumes frames until the client half-closes, then packs what it saw into the id as
  // name:bytes:frames. For "report.txt" with chunks of 3, 65536 and 1 bytes that is
  // "report.txt:65540:4", the fourth frame being the metadata.
  Status UploadFile(ServerContext*, grpc::ServerReader<File>* reader, File_Id* id) override {
    File frame;
    std::string name;
    size_t bytes = 0;
    int frames = 0;
    while (reader->Read(&frame)) {
      ++frames;
      // The name carries over to later frames, which have no metadata. A metadata frame adds
      // nothing to the byte count, since its chunk is empty.
      if (frame.has_metadata()) name = frame.metadata().file_name();
      // Returning here leaves the remaining frames unread and ends the call while the client may
      // still be sending. ClientStreamEndedByManager depends on that.
      if (name == "too-large") return Status(StatusCode::RESOURCE_EXHAUSTED, "file too large");
      bytes += frame.chunk().size();
    }
    id->set_id(name + ":" + std::to_string(bytes) + ":" + std::to_string(frames));
    return Status::OK;
  }

  Status DownloadFile(ServerContext*, const File_DownloadReq* request,
                      grpc::ServerWriter<File>* writer) override {
    if (request->module() != File_DownloadReq_Module_MODULE_FEEDBACK) {
      return Status(StatusCode::NOT_FOUND, "no such module");
    }
    File metadata;
    metadata.mutable_metadata()->set_file_name(request->file_id());
    File first;
    first.set_chunk("hello, ");
    File second;
    // The explicit length keeps the embedded NUL: 3 + 1 + 2 = 6 bytes. Building from the bare
    // literal would stop at "wor".
    second.set_chunk(std::string("wor\0ld", 6));
    for (const auto* frame : {&metadata, &first, &second}) {
      if (!writer->Write(*frame)) return Status(StatusCode::ABORTED, "write failed");
    }
    return Status::OK;
  }

  std::vector<std::string> Authorization() {
    std::lock_guard lock(mu_);
    return authorization_;
  }

  // Whether the endless stream saw its call cancelled; waits at most 5 s.
  bool WaitCancelSeen() {
    std::unique_lock lock(mu_);
    // The predicate covers a handler that finished before this wait began, as well as spurious
    // wakeups. On timeout cancel_seen_ is still false, so the caller sees a failure.
    cv_.wait_for(lock, 5s, [this] { return endless_done_; });
    return cancel_seen_;
  }

 private:
  // Sends a tick about every 10 ms until the call is cancelled, a write fails or the count runs
  // out, then publishes the outcome for WaitCancelSeen. The lock is taken only after the loop, so
  // streaming never blocks the accessors.
  Status Endless(ServerContext* context, grpc::ServerWriter<Connection_Stream>* writer) {
    Connection_Stream tick;
    tick.set_action(Connection_Stream_Action_ACTION_UPDATE_STATS);
    // Bounded: 500 ticks of 10 ms at most.
    for (int i = 0; i < 500 && !context->IsCancelled(); ++i) {
      if (!writer->Write(tick)) break;
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(mu_);
    // Asked again because the loop can also end through a failed write or the tick limit. Both
    // flags change under one lock, so a waiter that sees endless_done_ also sees the final
    // cancel_seen_.
    cancel_seen_ = context->IsCancelled();
    endless_done_ = true;
    cv_.notify_all();
    return Status::OK;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> authorization_;
  bool endless_done_ = false;
  bool cancel_seen_ = false;
};

class ServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array. Each test gets
    // its own directory, and therefore its own socket path.
    char dir[] = "/tmp/kelm-manager-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    const std::string address = "unix:" + dir_ + "/manager.sock";

    grpc::ServerBuilder builder;
    builder.AddListeningPort(address, grpc::InsecureServerCredentials());
    builder.RegisterService(&manager_);
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> creators;
    auto recorder = std::make_unique<MethodRecorder>();
    // The raw pointer is taken before the move below empties the unique_ptr. It stays usable as
    // long as server_ exists.
    recorder_ = recorder.get();
    creators.push_back(std::move(recorder));
    builder.experimental().SetInterceptorCreators(std::move(creators));
    server_ = builder.BuildAndStart();
    // A failed assertion here skips the test body, but TearDown still runs, which is why it checks
    // server_ for null.
    ASSERT_NE(server_, nullptr);

    channel_ = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
    stub_ = NewKelmClientClient(channel_);
  }

  void TearDown() override {
    // Calls still running get two seconds to finish before they are cancelled. The server stops
    // before its socket directory is removed.
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 2s);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Turns a stuck call into a DEADLINE_EXCEEDED failure instead of a test that never ends. The
  // deadline is absolute, so this belongs right before the call.
  static void Bound(grpc::ClientContext& context) {
    context.set_deadline(std::chrono::system_clock::now() + 10s);
  }

  // Expands bare names to the form the recorder stores, such as "Ping" to
  // "/manager.v25.client.KelmClient/Ping".
  std::vector<std::string> Paths(const std::vector<std::string>& methods) {
    std::vector<std::string> paths;
    for (const auto& method : methods) paths.push_back(kServicePath + method);
    return paths;
  }

  std::string dir_;
  // Declared before server_ so that it is destroyed after it: the server holds only a plain
  // pointer to the registered service.
  Manager manager_;
  MethodRecorder* recorder_ = nullptr;  // owned by the server
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<KelmClientClient> stub_;
};

TEST_F(ServiceTest, UnaryCalls) {
  {
    // A ClientContext serves a single call, so each block creates its own.
    grpc::ClientContext context;
    Bound(context);
    Empty reply;
    ASSERT_TRUE(stub_->Ping(&context, Empty(), &reply).ok());
  }
  {
    grpc::ClientContext context;
    Bound(context);
    User_Info info;
    const Status status = stub_->UserGet(&context, Empty(), &info);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(info.username(), "alice");
    EXPECT_EQ(info.access().traffic_used(), 42);
    EXPECT_FALSE(info.access().has_plan());
  }
  {
    // The manager's status reaches the caller unchanged.
    grpc::ClientContext context;
    Bound(context);
    Empty reply;
    const Status status = stub_->AuthLogout(&context, Empty(), &reply);
    EXPECT_EQ(status.error_code(), StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(status.error_message(), R"({"code":"manager.auth.expired"})");
  }
  {
    // The generated base answers a method that the manager leaves out.
    grpc::ClientContext context;
    Bound(context);
    Space_List spaces;
    EXPECT_EQ(stub_->GetMySpace(&context, Empty(), &spaces).error_code(),
              StatusCode::UNIMPLEMENTED);
  }
  // The calls run one after another, so the recorded order is fixed. The rejected and the
  // unimplemented call are listed too.
  EXPECT_EQ(recorder_->Methods(), Paths({"Ping", "UserGet", "AuthLogout", "GetMySpace"}));
}

// A request that does not decode never reaches the operation.
TEST_F(ServiceTest, UndecodableRequest) {
  // The generic stub sends raw bytes, which the typed stub cannot do because it always serializes
  // a valid message.
  grpc::GenericStub generic(channel_);
  grpc::ClientContext context;
  Bound(context);
  // The high bit of 0xff announces another varint byte, but the input ends there, so parsing
  // fails.
  grpc::Slice slice(std::string("\xff"));  // a truncated field tag
  const grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  std::promise<Status> done;
  generic.UnaryCall(&context, std::string(kServicePath) + "Ping", grpc::StubOptions(), &request,
                    &response, [&done](Status status) { done.set_value(std::move(status)); });
  // The callback runs on a library thread. Blocking here keeps the request, response and promise,
  // which the call uses by reference, alive until it completes.
  const Status status = done.get_future().get();
  EXPECT_FALSE(status.ok());
  // Ping appends an entry on every run, even without the metadata key, so an empty list proves
  // that it was not called.
  EXPECT_TRUE(manager_.Authorization().empty());  // Ping never ran
}

TEST_F(ServiceTest, AuthorizationMetadata) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Bearer token-1", true},
      {"", true},  // an empty value still travels as a present key
      {"", false},
  };
  for (const auto& [value, set] : cases) {
    grpc::ClientContext context;
    Bound(context);
    if (set) context.AddMetadata("authorization", value);
    Empty reply;
    const Status status = stub_->Ping(&context, Empty(), &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
  }
  EXPECT_EQ(manager_.Authorization(), (std::vector<std::string>{"Bearer token-1", "", "<none>"}));
}

TEST_F(ServiceTest, ServerStream) {
  grpc::ClientContext context;
  Bound(context);
  Connection_CreateReq request;
  request.set_access_token("token");
  request.set_network_id("net-1");
  request.set_wg_public_key("wg-key");
  auto reader = stub_->ClientConnectTunnel(&context, request);

  std::vector<Connection_Stream> received;
  Connection_Stream message;
  while (reader->Read(&message)) received.push_back(message);
  // Finish comes after Read has returned false, when the stream is drained and the final status is
  // available.
  const Status status = reader->Finish();
  EXPECT_TRUE(status.ok()) << status.error_message();

  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].action(), Connection_Stream_Action_ACTION_CONNECT);
  EXPECT_EQ(received[0].online_config().service_endpoint(), "192.0.2.1:51820");
  EXPECT_EQ(received[0].online_config().network_id(), "net-1");
  EXPECT_EQ(received[0].online_config().wireguard().service_public_key(), "wg-key");
  EXPECT_FALSE(received[0].online_config().has_ssh());
  EXPECT_EQ(received[1].action(), Connection_Stream_Action_ACTION_UPDATE_STATS);
  EXPECT_EQ(received[1].traffic_stats().traffic_used(), 1 << 20);
  // All reads parse into the same message object, so this also shows that nothing of the connect
  // message lingers in the next one.
  EXPECT_FALSE(received[1].has_online_config());
  EXPECT_EQ(received[2].action(), Connection_Stream_Action_ACTION_DISCONNECT);
  EXPECT_EQ(received[2].message_code(), 99);

  EXPECT_EQ(recorder_->Methods(), Paths({"ClientConnectTunnel"}));
}

TEST_F(ServiceTest, DownloadStream) {
  grpc::ClientContext context;
  Bound(context);
  File_DownloadReq request;
  request.set_module(File_DownloadReq_Module_MODULE_FEEDBACK);
  request.set_file_id("log.tar.gz");
  auto reader = stub_->DownloadFile(&context, request);
  std::string name;
  std::string content;
  File frame;
  while (reader->Read(&frame)) {
    if (frame.has_metadata()) name = frame.metadata().file_name();
    content += frame.chunk();
  }
  ASSERT_TRUE(reader->Finish().ok());
  EXPECT_EQ(name, "log.tar.gz");
  // 7 bytes of "hello, " plus 6 of the second chunk make 13; the length is needed again to compare
  // past the NUL.
  EXPECT_EQ(content, std::string("hello, wor\0ld", 13));

  // A failure before any frame ends the stream with the manager's status.
  grpc::ClientContext failing;
  Bound(failing);
  // The default request leaves the module unset, which the manager answers with NOT_FOUND before
  // writing a frame.
  auto rejected = stub_->DownloadFile(&failing, File_DownloadReq());
  EXPECT_FALSE(rejected->Read(&frame));
  const Status status = rejected->Finish();
  EXPECT_EQ(status.error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "no such module");
}

TEST_F(ServiceTest, ClientStream) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::string id;
  };
  const std::vector<Case> cases = {
      {"report.txt", {"abc", std::string(65536, 'x'), "z"}, "report.txt:65540:4"},
      {"empty.txt", {}, "empty.txt:0:1"},  // the metadata frame alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::ClientContext context;
    Bound(context);
    File_Id id;
    auto writer = stub_->UploadFile(&context, &id);
    File metadata;
    metadata.mutable_metadata()->set_file_name(c.name);
    // The manager here does not look at the checksum, so one fixed value serves both cases.
    metadata.mutable_metadata()->set_md5("900150983cd24fb0d6963f7d28e17f72");
    ASSERT_TRUE(writer->Write(metadata));
    for (const auto& chunk : c.chunks) {
      File frame;
      frame.set_chunk(chunk);
      ASSERT_TRUE(writer->Write(frame));
    }
    // Half-closes the stream. Without it the manager's Read loop would keep waiting for frames and
    // Finish would not return before the deadline.
    ASSERT_TRUE(writer->WritesDone());
    const Status status = writer->Finish();
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(id.id(), c.id);
  }
  EXPECT_EQ(recorder_->Methods(), Paths({"UploadFile", "UploadFile"}));
}

// The manager ends an upload early: later sends may fail, and the outcome
// comes from Finish.
TEST_F(ServiceTest, ClientStreamEndedByManager) {
  grpc::ClientContext context;
  Bound(context);
  File_Id id;
  auto writer = stub_->UploadFile(&context, &id);
  File metadata;
  metadata.mutable_metadata()->set_file_name("too-large");
  writer->Write(metadata);
  File frame;
  frame.set_chunk(std::string(65536, 'y'));
  // Sends at most 64 frames of 64 KiB, 4 MiB in total, and stops at the first failed write. How
  // many get through depends on timing, so the count is not checked.
  for (int i = 0; i < 64 && writer->Write(frame); ++i) {
  }
  // The result is ignored because the call may already be over; Finish reports the manager's
  // status either way.
  writer->WritesDone();
  const Status status = writer->Finish();
  EXPECT_EQ(status.error_code(), StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(status.error_message(), "file too large");
  EXPECT_EQ(id.id(), "");
}

TEST_F(ServiceTest, CancelledStream) {
  grpc::ClientContext context;  // no deadline, as the control stream runs
  Connection_CreateReq request;
  request.set_network_id("endless");
  auto reader = stub_->ClientConnectTunnel(&context, request);
  Connection_Stream message;
  // Receiving one tick proves that the handler is running. Cancelling earlier could end the call
  // before Endless starts, and then no cancellation would be recorded.
  ASSERT_TRUE(reader->Read(&message));
  EXPECT_EQ(message.action(), Connection_Stream_Action_ACTION_UPDATE_STATS);

  context.TryCancel();
  // Ticks that arrived before the cancellation may still be delivered, so a few successful reads
  // are allowed here.
  int after_cancel = 0;
  while (reader->Read(&message) && after_cancel < 1000) ++after_cancel;
  EXPECT_LT(after_cancel, 1000);
  // The client reports CANCELLED even though the handler itself returns OK.
  EXPECT_EQ(reader->Finish().error_code(), StatusCode::CANCELLED);
  // The client's Finish does not wait for the handler to return, so the manager's view has to be
  // awaited separately.
  EXPECT_TRUE(manager_.WaitCancelSeen());
}

}  // namespace
}  // namespace manager::v25::client
