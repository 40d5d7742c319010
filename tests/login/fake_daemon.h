// A stand-in daemon on the control socket for the sign-in and settings
// commands: every call is recorded with its request, and answered from a
// script (replies in protobuf text form, or a failure), else by a default.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <google/protobuf/text_format.h>
#include <grpcpp/grpcpp.h>

#include "client/proto/cli.grpc.pb.h"

namespace logintest {

namespace cli = ::client::cli;

// Serves the command-line client's gRPC interface on a Unix socket with canned answers. Each RPC
// override made by KELM_FAKE hands its name and messages to Handle, which logs the call, picks the
// next scripted reply or the default, and parses that text into the response. Script fills the
// queues, Calls reads the log and Reset clears both, all under one mutex because gRPC runs
// handlers on its own threads.
struct Reply {
  std::string text;  // the reply in text form, or the failure's message
  grpc::StatusCode code = grpc::StatusCode::OK;
};

inline Reply Failure(grpc::StatusCode code, std::string message) { return Reply{std::move(message), code}; }

class FakeDaemon final : public cli::CLI::Service {
 public:
  // Answers of method's next calls, in order; then the default again.
  void Script(const std::string& method, std::vector<Reply> replies) {
    // Replies go behind those still queued from an earlier Script. The name is not checked, so a
    // misspelt method's replies are never used.
    std::lock_guard l(mu_);
    for (auto& r : replies) scripts_[method].push_back(std::move(r));
  }
  void Reset() {
    // Drops unused replies too, so they cannot answer a later call; the server keeps running.
    std::lock_guard l(mu_);
    scripts_.clear();
    calls_.clear();
  }
  // "Method(request fields)" of every call so far.
  std::vector<std::string> Calls() const {
    // Returns a copy, so the caller can walk through it while further calls arrive.
    std::lock_guard l(mu_);
    return calls_;
  }

  bool Start(const std::string& socket) {
    grpc::ServerBuilder b;
    b.AddListeningPort("unix:" + socket, grpc::InsecureServerCredentials());
    // The server keeps only a pointer to this object, which must therefore outlive it; the
    // destructor calls Stop for that reason.
    b.RegisterService(this);
    server_ = b.BuildAndStart();
    return server_ != nullptr;
  }
  void Stop() {
    // Calls still running get one second before they are cancelled. The reset makes a second Stop,
    // such as the destructor's, do nothing.
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    server_.reset();
  }
  ~FakeDaemon() override { Stop(); }

// #Method turns the RPC's name into the string used in the log and as the map key: the Logout line
// calls Handle("Logout", ...). An RPC without a line here gets the generated base class's
// UNIMPLEMENTED.
#define KELM_FAKE(Method, Req, Res)                                                    \
  grpc::Status Method(grpc::ServerContext*, const Req* req, Res* res) override { \
    return Handle(#Method, *req, res);                                                 \
  }
  KELM_FAKE(Info, cli::Empty, cli::InfoRes)
  KELM_FAKE(SetManagerAddr, cli::ManagerAddr, cli::Empty)
  KELM_FAKE(GetUserInfo, cli::Empty, cli::User_Info)
  KELM_FAKE(GetSupportedLoginMethods, cli::Empty, cli::Login_Methods)
  KELM_FAKE(SendVerificationCode, cli::VerificationCode_Req, cli::VerificationCode_Res)
  KELM_FAKE(LoginWithPassword, cli::Login_PasswordReq, cli::Login_Res)
  KELM_FAKE(LoginWithVerificationCode, cli::Login_VerificationCodeReq, cli::Login_Res)
  KELM_FAKE(LoginWithApple, cli::Login_IdToken, cli::Login_Res)
  KELM_FAKE(LoginWithGoogle, cli::Login_IdToken, cli::Login_Res)
  KELM_FAKE(Logout, cli::Empty, cli::Empty)
  KELM_FAKE(LoginMfaSendChallenge, cli::Login_MfaSendChallengeReq, cli::VerificationCode_Res)
  KELM_FAKE(LoginMfaVerify, cli::Login_MfaReq, cli::Login_Res)
  KELM_FAKE(LoginMfaSetupInitiate, cli::Login_MfaSetupInitReq, cli::Login_MfaSetupInit)
  KELM_FAKE(LoginMfaSetupConfirm, cli::Login_MfaReq, cli::Login_Res)
  KELM_FAKE(AuthEnableUserMfa, cli::Empty, cli::Empty)
  KELM_FAKE(AuthDisableUserMfa, cli::Empty, cli::Empty)
  KELM_FAKE(AuthGenerateTotpQrCode, cli::Login_TOTPGenerate, cli::Login_TotpQrCode)
  KELM_FAKE(AuthBindTotp, cli::Login_Code, cli::Empty)
  KELM_FAKE(AuthUnbindTotp, cli::Empty, cli::Empty)
  KELM_FAKE(AuthBindEmail, cli::Login_BindEmail, cli::Empty)
  KELM_FAKE(AuthUnbindEmail, cli::Empty, cli::Empty)
  KELM_FAKE(AuthBindPhone, cli::Login_BindPhone, cli::Empty)
  KELM_FAKE(AuthUnbindPhone, cli::Empty, cli::Empty)
  KELM_FAKE(AuthUnbindAppleId, cli::Empty, cli::Empty)
  KELM_FAKE(AuthUnbindWeChat, cli::Empty, cli::Empty)
  KELM_FAKE(AuthUnbindGoogleId, cli::Empty, cli::Empty)
  KELM_FAKE(UserUpdatePassword, cli::User_UpdatePassword, cli::Empty)
  KELM_FAKE(UserRename, cli::User_RenameRequest, cli::Empty)
  KELM_FAKE(SelectNetwork, cli::Network_Name, cli::Empty)
  KELM_FAKE(SelectServiceNode, cli::ServiceNode_Name, cli::Empty)
#undef KELM_FAKE

 private:
  grpc::Status Handle(const std::string& method, const google::protobuf::Message& req,
                      google::protobuf::Message* res) {
    Reply r;
    {
      std::lock_guard l(mu_);
      // Logged before the reply is chosen, so calls that fail are recorded as well. An empty
      // request reads "Logout()".
      calls_.push_back(method + "(" + req.ShortDebugString() + ")");
      auto& q = scripts_[method];
      if (!q.empty()) {
        r = q.front();
        q.pop_front();
      } else {
        auto d = kDefaults.find(method);
        // A method without a default keeps the empty text, which parses into a message with no
        // fields set.
        if (d != kDefaults.end()) r.text = d->second;
      }
    }
    if (r.code != grpc::StatusCode::OK) return grpc::Status(r.code, r.text);
    // Reply text is parsed only when a call uses it, so a typo shows up as this INTERNAL error on
    // the client's side.
    if (!google::protobuf::TextFormat::ParseFromString(r.text, res)) {
      return grpc::Status(grpc::StatusCode::INTERNAL, "bad scripted reply for " + method);
    }
    return grpc::Status::OK;
  }

  // The sign-in defaults are all authenticated, so a login ends in one step unless a script says
  // otherwise.
  inline static const std::map<std::string, std::string> kDefaults = {
      {"Info", "manager_addr: \"manager.test:443\""},
      {"GetSupportedLoginMethods",
       "username_and_password: true email_and_password: true phone_and_password: true email_code: true "
       "phone_code: true apple: true google: true"},
      {"GetUserInfo", "has_password: true"},
      {"SendVerificationCode", "result: 1"},
      {"LoginMfaSendChallenge", "result: 1"},
      {"LoginWithPassword", "state: FLOW_STATE_AUTHENTICATED"},
      {"LoginWithVerificationCode", "state: FLOW_STATE_AUTHENTICATED"},
      {"LoginWithGoogle", "state: FLOW_STATE_AUTHENTICATED"},
      {"LoginWithApple", "state: FLOW_STATE_AUTHENTICATED"},
      {"LoginMfaVerify", "state: FLOW_STATE_AUTHENTICATED"},
      {"LoginMfaSetupConfirm", "state: FLOW_STATE_AUTHENTICATED"},
  };

  // Guards scripts_ and calls_; mutable so that the const Calls can lock it.
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Reply>> scripts_;
  std::vector<std::string> calls_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace logintest
