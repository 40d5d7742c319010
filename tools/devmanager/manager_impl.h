// What Manager keeps behind its interface: the state, the sessions, flows,
// scripts, records and streams, under one lock. The service's handlers
// (service.h) and Manager's own methods work on it; nothing outside this
// folder includes it.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corelib/base/err.h"
#include "proto/manager/client/kelm_client.h"
#include "tools/devmanager/crypto.h"
#include "tools/devmanager/devmanager.h"

namespace tools::devmanager {

using OnlineConfig = pb::Connection::Stream::OnlineConfig;
using Clock = std::chrono::system_clock;

// A failure as the manager answers it: the status with the JSON error record.
grpc::Status Fail(grpc::StatusCode code, const std::string& error_code, const std::string& reason = "");

// The key a phone number's codes are kept under.
std::string PhoneKey(const std::string& cc, const std::string& number);
// A phone number or e-mail address as a second-factor choice shows it,
// most of it hidden.
std::string Mask(const std::string& s);
std::string MaskEmail(const std::string& e);
bool Has(const std::vector<std::string>& v, const std::string& x);
std::string Rfc3339(Clock::time_point t);
// The next address after an IPv4 address ("" when it is none).
std::string NextIPv4(const std::string& ip);
std::string EndpointHost(const std::string& ep);
// "host:port", an IPv6 host in brackets ("[::1]:50051").
std::string JoinHostPort(const std::string& host, int port);

class Manager::Impl {
 public:
  struct TokenRec {
    std::string account_id;
    std::string device_id;
    Clock::time_point expires;
    std::string pair;  // the other token of the pair
  };
  struct Flow {
    std::string account_id;  // empty until known (Apple/Google: after verify)
    int method = 0;
    std::string identity;  // code target for the code methods
    std::string device_id;
    bool mfa = false;        // first factor passed, second one pending
    int setup_method = 0;    // MFA set-up in progress
    std::string setup_secret;
    std::string mfa_code;    // code sent for an e-mail/SMS second factor
  };
  struct PasswordFlow {
    std::string account_id;
    bool verified = false;
  };
  struct Device {
    pb::Device::Info info;
    std::string account_id;
  };
  struct FileRec {
    std::string name, content, md5;
    std::vector<size_t> chunks;  // frame sizes of an upload
  };
  struct FeedbackRec {
    pb::Feedback fb;
    std::string account_id;
  };
  struct StreamCtl {
    StreamInfo info;
    std::deque<pb::Connection::Stream> pending;
    enum class End { kNone, kOk, kStatus, kStall } end = End::kNone;
    grpc::Status status;
  };

  Options opt;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  State state;
  Clock::time_point created = Clock::now();
  std::map<std::string, TokenRec> access, refresh;
  std::map<std::string, Flow> flows;
  std::map<std::string, PasswordFlow> password_flows;
  std::map<std::string, std::string> codes;          // target -> code
  std::map<std::string, std::string> pending_totp;   // account id -> secret being bound
  std::map<std::string, Device> devices;             // device id -> record
  std::map<std::string, std::deque<Answer>> scripts;
  std::vector<Request> requests;
  std::map<int, std::shared_ptr<StreamCtl>> streams;
  int next_stream = 1;
  std::map<std::string, FileRec> files;
  std::vector<FeedbackRec> feedbacks;
  std::vector<std::function<void(const ClientGrant&)>> grant_fns;
  bool stopping = false;
  std::string key_dir;  // host keys made at load

  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<pb::KelmClientServer> service;
  int port = 0;
  std::string address;
  CertSet certs;

  ~Impl();

  void Log(const std::string& line) const;

  // ---- accounts and sessions (mu held) ----
  Account* FindAccount(const std::string& id);
  Account* FindBy(const std::function<bool(const Account&)>& pred);

  static std::string AuthOf(const grpc::ServerContext* ctx, bool* present = nullptr);

  // The account of an access token, or the failure the manager answers with.
  grpc::Status Session(const std::string& token, Account** out, std::string* device = nullptr);

  Tokens Issue(const std::string& account_id, const std::string& device_id);
  std::string SendCode(const std::string& target, const std::string& what);
  bool TakeCode(const std::string& target, const std::string& code);
  bool TotpMatches(const std::string& secret, const std::string& code) const;

  // ---- scripts and records ----
  void Record(const char* method, const grpc::ServerContext* ctx, const google::protobuf::Message& req);

  // The first answer scripted for the call; one with a `when` only for a
  // unary call (`req` given) that it accepts.
  std::optional<Answer> Take(const char* method, const grpc::ServerContext* ctx = nullptr,
                             const google::protobuf::Message* req = nullptr);

  // Waits until the call is cancelled or the server stops.
  void Hold(grpc::ServerContext* ctx);

  // Applies a scripted answer to a unary call; nullopt: answer normally.
  std::optional<grpc::Status> Scripted(const char* method, grpc::ServerContext* ctx, google::protobuf::Message* resp,
                                       const google::protobuf::Message* req = nullptr);

  // ---- tunnel ----
  const Network* FindNetwork(const std::string& id) const;
  static std::string ClientVip(const ServiceNode& node);
  static OnlineConfig MakeConfig(const Network& net, const ServiceNode& node);
  bool Push(int id, pb::Connection::Stream msg);
  bool SetEnd(int id, StreamCtl::End end, grpc::Status st = grpc::Status::OK);

  // Completes the state: ids, keys made where absent.
  corelib::Result<void> Prepare(State& s);
};

}  // namespace tools::devmanager
