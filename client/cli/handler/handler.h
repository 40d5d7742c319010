// The one connection of kelmarc to the daemon: one method per remote call of
// service CLI, a deadline on each short call, and every failure turned into
// the text the user sees. Nothing else in kelmarc touches the RPC layer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <google/protobuf/repeated_ptr_field.h>

#include "client/proto/cli.pb.h"
#include "client/proto/cli.rpc.pb.h"
#include "client/utils/socket.h"
#include "corelib/base/err.h"
#include "corelib/rpc/client.h"
#include "corelib/rpc/status.h"
#include "corelib/rpc/stub.h"
#include "corelib/task/task.h"

namespace client::cli::handler {

using corelib::Result;

inline constexpr std::chrono::milliseconds kUnaryTimeout{30'000};
inline constexpr std::chrono::milliseconds kFeedbackIdleTimeout{60'000};
// How long a connect waits for room in the daemon's backlog, which another
// user's connections can keep full for a while.
inline constexpr std::chrono::milliseconds kBusyWait{5'000};

// Texts of failures the user sees in place of the transport's own.
inline constexpr const char* kTextNotRunning = "kelm-client-cli.service is not running";
inline constexpr const char* kTextNoResponse =
    "the daemon did not respond in time (it may be busy, e.g. the manager is unreachable); "
    "please check 'kelmarc show config' and retry if needed";
inline constexpr const char* kTextManagerUnreachable = "manager is not reachable";
inline constexpr const char* kTextMfaLogout = "mfa is needed, logging out, please log in again";
inline constexpr const char* kTextStoppedResponding = "daemon stopped responding";

// Status code and message of a failed call -> the error a command returns.
corelib::Err processGrpcError(const corelib::rpc::Status& status);
// processGrpcError, then the multi-factor text: what every unary call and
// the opening of a stream fail with.
corelib::Err interceptError(const corelib::rpc::Status& status);

// A feedback progress stream as a pair of queues: progress messages handed
// over one at a time, then the one outcome. A stream silent for the idle
// timeout is cancelled and ends with "daemon stopped responding".
class FeedbackStream {
 public:
  ~FeedbackStream();
  FeedbackStream(const FeedbackStream&) = delete;
  FeedbackStream& operator=(const FeedbackStream&) = delete;

  // The next progress message, waiting for it; nullopt once the stream ended.
  std::optional<Feedback::Progress> Next();
  // The stream's outcome, waiting for the end; progress not yet taken with
  // Next is dropped.
  Result<void> Outcome();

 private:
  friend class Handler;
  using Reader = corelib::rpc::ClientReader<Feedback::Progress>;
  FeedbackStream(std::unique_ptr<corelib::rpc::ClientContext> ctx, std::chrono::milliseconds idle);
  void start(std::unique_ptr<Reader> reader);
  void readLoop();
  void watchdog();
  bool handOver(Feedback::Progress msg);

  std::unique_ptr<corelib::rpc::ClientContext> ctx_;
  std::unique_ptr<Reader> reader_;
  std::chrono::milliseconds idle_;
  std::atomic<bool> timedOut_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Feedback::Progress> slot_;  // the message being handed over
  bool closed_ = false;                     // no more progress messages
  bool abandoned_ = false;                  // the consumer went away
  std::optional<Result<void>> outcome_;
  std::chrono::steady_clock::time_point deadline_;
  bool readerDone_ = false;

  // The reader and the idle watchdog; joined before the stream goes.
  corelib::task::TaskRegistry tasks_;
};

struct Options {
  std::string socketPath = client::utils::kSocketPath;
  std::chrono::milliseconds unaryTimeout = kUnaryTimeout;
  std::chrono::milliseconds feedbackIdleTimeout = kFeedbackIdleTimeout;
  std::chrono::milliseconds busyWait = kBusyWait;
};

class Handler {
 public:
  // Builds the connection's settings; nothing is connected until the first
  // call, so a command that makes no call never opens the socket.
  static Result<std::unique_ptr<Handler>> Init(Options options = {});
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;
  // Closes the connection.
  void Destroy();

  // info
  Result<InfoRes> FetchInfo();
  // FetchInfo and GetFileConfig sent together, each answered and failing as
  // on its own: one round trip to the daemon for both.
  struct InfoAndFileConfig {
    Result<InfoRes> info;
    Result<File::Config> fileConfig;
  };
  InfoAndFileConfig FetchInfoAndFileConfig();
  Result<Stats> FetchStats();
  // manager
  Result<void> SetManagerAddr(const std::string& managerAddr);
  // auth
  Result<User::Info> GetUserInfo();
  Result<Login::Methods> SupportedLoginMethods();
  Result<VerificationCode::Res> SendPhoneVerificationCode(const std::string& countryCode,
                                                          const std::string& phoneNumber);
  Result<VerificationCode::Res> SendEmailVerificationCode(const std::string& email);
  Result<Login::Res> LoginUsernamePassword(const std::string& username, const std::string& password);
  Result<Login::Res> LoginPhonePassword(const std::string& countryCode, const std::string& phoneNumber,
                                        const std::string& password);
  Result<Login::Res> LoginEmailPassword(const std::string& email, const std::string& password);
  Result<Login::Res> LoginPhoneVerificationCode(const std::string& countryCode, const std::string& phoneNumber,
                                                const std::string& code);
  Result<Login::Res> LoginEmailVerificationCode(const std::string& email, const std::string& code);
  Result<Login::Res> LoginWithApple(const std::string& idToken);
  Result<Login::Res> LoginWithGoogle(const std::string& idToken);
  Result<void> Logout();
  Result<VerificationCode::Res> LoginMfaSendChallenge(Login::MfaMethod method);
  Result<Login::Res> LoginMfaVerify(Login::MfaMethod method, const std::string& code);
  Result<Login::MfaSetupInit> LoginMfaSetupInitiate(Login::MfaMethod method);
  Result<Login::Res> LoginMfaSetupConfirm(Login::MfaMethod method, const std::string& code);
  Result<void> AuthEnableUserMfa();
  Result<void> AuthDisableUserMfa();
  Result<Login::TotpQrCode> AuthGenerateTotpQrCode(const std::string& accessToken);
  Result<void> AuthBindTotp(const std::string& code, const std::string& accessToken);
  Result<void> AuthBindEmail(const std::string& email, const std::string& code, const std::string& accessToken);
  Result<void> AuthBindPhone(const std::string& countryCode, const std::string& phoneNumber, const std::string& code,
                             const std::string& accessToken);
  Result<void> AuthUnbindTotp();
  Result<void> AuthUnbindEmail();
  Result<void> AuthUnbindPhone();
  Result<void> AuthUnbindAppleId();
  Result<void> AuthUnbindWeChat();
  Result<void> AuthUnbindGoogleId();
  Result<void> UserUpdatePassword(const std::string& oldPassword, const std::string& newPassword);
  Result<void> UserRename(const std::string& newUsername);
  // space
  Result<google::protobuf::RepeatedPtrField<Space::Summary>> GetMySpace();
  // network
  Result<google::protobuf::RepeatedPtrField<NetworkServiceNode::Info>> ListNetworkAndServiceNodes();
  Result<void> SelectNetwork(const std::string& networkName);
  Result<void> SelectServiceNode(const std::string& serviceNodeName);
  // tunnel
  Result<void> ConnectTunnel();
  Result<void> DisconnectTunnel();
  // file (no deadline; paths are made absolute here)
  Result<File::Config> GetFileConfig();
  Result<std::string> UploadFile(const std::string& localPath);
  Result<std::string> DownloadFile(File::DownloadReq::Module module, const std::string& moduleID,
                                   const std::string& fileID, const std::string& out, bool compressed);
  // feedback
  Result<std::unique_ptr<FeedbackStream>> SubmitFeedback(const Feedback::SubmitReq& req);
  Result<std::unique_ptr<FeedbackStream>> ReplyFeedback(const Feedback::ReplyReq& req);
  Result<Feedback::List> ListFeedbacks();
  Result<Feedback> GetFeedbackById(const std::string& id);
  Result<void> DeleteFeedback(const std::string& id);

 private:
  explicit Handler(Options options);
  stub::CLI::Stub& grpcClient();
  std::unique_ptr<corelib::rpc::ClientContext> unaryCtx() const;
  // After a call failed as unavailable: the error to fail with when the
  // daemon is not there or refused the connection (naming the bound); false
  // to map the failure as usual; true when the call was never sent and a new
  // connection to the daemon is in place for it.
  Result<bool> reconnect();

  template <typename Req, typename Res>
  using Method = corelib::rpc::Status (stub::CLI::Stub::*)(corelib::rpc::ClientContext*, const Req&, Res*);
  template <typename Req, typename Res>
  using AsyncMethod = void (stub::CLI::Stub::*)(corelib::rpc::ClientContext*, const Req&, Res*,
                                                std::function<void(corelib::rpc::Status)>);
  // One unary call through the failure mapping; no deadline when bounded is false.
  template <typename Req, typename Res>
  Result<Res> call(Method<Req, Res> m, const Req& req, bool bounded = true);
  // A bounded unary call started without waiting for its answer; await
  // waits for its answer, settle then maps it as call does.
  template <typename Res>
  struct Pending {
    std::unique_ptr<corelib::rpc::ClientContext> ctx;
    Res res;
    std::optional<corelib::rpc::Status> status;  // set once answered, under pendingMu_
  };
  template <typename Req, typename Res>
  void start(AsyncMethod<Req, Res> m, const Req& req, Pending<Res>* p);
  template <typename Res>
  void await(Pending<Res>* p);
  template <typename Req, typename Res>
  Result<Res> settle(Method<Req, Res> m, const Req& req, Pending<Res>* p);
  // What follows a call's status: the reconnect after UNAVAILABLE (and the
  // call once more when it was never sent), then the failure mapping.
  template <typename Req, typename Res>
  Result<Res> conclude(Method<Req, Res> m, const Req& req, bool bounded, const corelib::rpc::ClientContext& ctx,
                       corelib::rpc::Status st, Res res);
  template <typename Req>
  Result<void> callEmpty(Method<Req, Empty> m, const Req& req) {
    auto r = call(m, req);
    if (!r.has_value()) return corelib::Fail(r.error());
    return {};
  }
  template <typename Req>
  using StreamMethod = std::unique_ptr<corelib::rpc::ClientReader<Feedback::Progress>> (stub::CLI::Stub::*)(
      corelib::rpc::ClientContext*, const Req&);
  template <typename Req>
  Result<std::unique_ptr<FeedbackStream>> openFeedback(StreamMethod<Req> m, const Req& req);

  Options options_;
  std::shared_ptr<corelib::rpc::Channel> conn_;
  std::unique_ptr<stub::CLI::Stub> grpcClient_;
  // The answers of started calls, handed over from the connection's thread.
  std::mutex pendingMu_;
  std::condition_variable answered_;
};

// The absolute, cleaned form of path against the working directory.
Result<std::string> Abs(const std::string& path);

// Ends the process once its command is over, with `status`, standard output
// flushed. A program built with a sanitizer closes the connection and exits
// normally, so that its leak check sees everything released; any other
// leaves at once: the kernel closes the socket as Destroy would, without
// waiting for the connection's thread to be joined.
[[noreturn]] void Exit(std::unique_ptr<Handler> handler, int status);

}  // namespace client::cli::handler
