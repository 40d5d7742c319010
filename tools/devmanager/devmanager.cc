#include "tools/devmanager/devmanager.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "corelib/errors/errors.h"
#include "proto/manager/client/kelm_client.h"
#include "tools/devmanager/crypto.h"
#include "utils/exec.h"
#include "utils/wgctrl/key.h"

namespace tools::devmanager {

using Action = pb::Connection::Stream;
using OnlineConfig = pb::Connection::Stream::OnlineConfig;
using Clock = std::chrono::system_clock;

std::string ErrorRecord(const std::string& code, const std::string& reason) {
  corelib::errors::Error e;
  e.Code = code;
  e.Reason = reason;
  e.Chain = std::vector<std::string>{"manager"};
  e.TraceID = corelib::errors::NewTraceID();
  return e.Marshal();
}

Answer Answer::Error(grpc::StatusCode code, const std::string& error_code, const std::string& reason) {
  Answer a;
  a.error = grpc::Status(code, ErrorRecord(error_code, reason));
  return a;
}

Answer Answer::Status(grpc::StatusCode code, const std::string& message) {
  Answer a;
  a.error = grpc::Status(code, message);
  return a;
}

Answer Answer::Reply(std::shared_ptr<google::protobuf::Message> reply) {
  Answer a;
  a.reply = std::move(reply);
  return a;
}

Answer Answer::Stall() {
  Answer a;
  a.stall = true;
  return a;
}

Answer Answer::Disconnect(int64_t message_code) {
  auto m = std::make_shared<pb::Connection::Stream>();
  m->set_action(pb::Connection::Stream::ACTION_DISCONNECT);
  m->set_message_code(message_code);
  m->set_timestamp(std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count());
  Answer a;
  a.messages.push_back(std::move(m));
  return a;
}

namespace {

grpc::Status Fail(grpc::StatusCode code, const std::string& error_code, const std::string& reason = "") {
  return grpc::Status(code, ErrorRecord(error_code, reason));
}

std::string PhoneKey(const std::string& cc, const std::string& number) { return cc + number; }

std::string Mask(const std::string& s) {
  if (s.size() <= 4) return std::string(s.size(), '*');
  return s.substr(0, 2) + std::string(s.size() - 4, '*') + s.substr(s.size() - 2);
}

std::string MaskEmail(const std::string& e) {
  const auto at = e.find('@');
  if (at == std::string::npos) return Mask(e);
  return e.substr(0, std::min<size_t>(1, at)) + "***" + e.substr(at);
}

bool Has(const std::vector<std::string>& v, const std::string& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

std::string Rfc3339(Clock::time_point t) { return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(Clock::to_time_t(t))); }

// The next address after an IPv4 address ("" when it is none).
std::string NextIPv4(const std::string& ip) {
  in_addr a{};
  if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return "";
  a.s_addr = htonl(ntohl(a.s_addr) + 1);
  char buf[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, buf, sizeof buf);
}

std::string EndpointHost(const std::string& ep) {
  if (!ep.empty() && ep[0] == '[') return ep.substr(1, ep.find(']') - 1);
  return ep.substr(0, ep.rfind(':'));
}

// "host:port", an IPv6 host in brackets ("[::1]:50051").
std::string JoinHostPort(const std::string& host, int port) {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

}  // namespace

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

  ~Impl() {
    if (!key_dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(key_dir, ec);
    }
  }

  void Log(const std::string& line) const {
    if (opt.log) {
      opt.log(line);
    } else {
      fmt::print(stderr, "{} devmanager: {}\n", Rfc3339(Clock::now()), line);
    }
  }

  // ---- accounts and sessions (mu held) ----
  Account* FindAccount(const std::string& id) {
    for (auto& a : state.accounts) {
      if (a.id == id) return &a;
    }
    return nullptr;
  }
  Account* FindBy(const std::function<bool(const Account&)>& pred) {
    for (auto& a : state.accounts) {
      if (pred(a)) return &a;
    }
    return nullptr;
  }

  static std::string AuthOf(const grpc::ServerContext* ctx, bool* present = nullptr) {
    const auto& md = ctx->client_metadata();
    auto it = md.find("authorization");
    if (present) *present = it != md.end();
    if (it == md.end()) return "";
    return std::string(it->second.data(), it->second.size());
  }

  // The account of an access token, or the failure the manager answers with.
  grpc::Status Session(const std::string& token, Account** out, std::string* device = nullptr) {
    auto it = access.find(token);
    if (token.empty() || it == access.end()) {
      return Fail(grpc::StatusCode::UNAUTHENTICATED, "shared.auth.access_token_invalid", "access token is not valid");
    }
    if (Clock::now() >= it->second.expires) {
      return Fail(grpc::StatusCode::UNAUTHENTICATED, "shared.auth.access_token_expired", "access token has expired");
    }
    Account* a = FindAccount(it->second.account_id);
    if (a == nullptr) return Fail(grpc::StatusCode::NOT_FOUND, "shared.user.not_found", "account not found");
    *out = a;
    if (device) *device = it->second.device_id;
    return grpc::Status::OK;
  }

  Tokens Issue(const std::string& account_id, const std::string& device_id) {
    Tokens t{"dmat_" + RandomHex(24), "dmrt_" + RandomHex(24)};
    const auto now = Clock::now();
    access[t.access_token] = {account_id, device_id, now + std::chrono::seconds(state.global.access_ttl_seconds),
                              t.refresh_token};
    refresh[t.refresh_token] = {account_id, device_id, now + std::chrono::seconds(state.global.refresh_ttl_seconds),
                                t.access_token};
    return t;
  }

  std::string SendCode(const std::string& target, const std::string& what) {
    auto& c = codes[target];
    if (c.empty()) c = RandomDigits(6);
    Log(fmt::format("verification code for {} {}: {}", what, target, c));
    return c;
  }

  bool TakeCode(const std::string& target, const std::string& code) {
    auto it = codes.find(target);
    if (it == codes.end() || code.empty() || it->second != code) return false;
    codes.erase(it);
    return true;
  }

  bool TotpMatches(const std::string& secret, const std::string& code) const {
    if (secret.empty() || code.empty()) return false;
    const auto now = Clock::now();
    for (int d : {-1, 0, 1}) {
      if (TotpCode(secret, now + std::chrono::seconds(30 * d)) == code) return true;
    }
    return false;
  }

  // ---- scripts and records ----
  void Record(const char* method, const grpc::ServerContext* ctx, const google::protobuf::Message& req) {
    Request r;
    r.method = method;
    r.authorization = AuthOf(ctx, &r.has_authorization);
    r.message.reset(req.New());
    r.message->CopyFrom(req);
    r.at = Clock::now();
    std::lock_guard lk(mu);
    requests.push_back(std::move(r));
    cv.notify_all();
  }

  // The first answer scripted for the call; one with a `when` only for a
  // unary call (`req` given) that it accepts.
  std::optional<Answer> Take(const char* method, const grpc::ServerContext* ctx = nullptr,
                             const google::protobuf::Message* req = nullptr) {
    std::lock_guard lk(mu);
    auto it = scripts.find(method);
    if (it == scripts.end()) return std::nullopt;
    for (auto a = it->second.begin(); a != it->second.end(); ++a) {
      if (a->when && (req == nullptr || !a->when(AuthOf(ctx), *req))) continue;
      Answer out = std::move(*a);
      it->second.erase(a);
      return out;
    }
    return std::nullopt;
  }

  // Waits until the call is cancelled or the server stops.
  void Hold(grpc::ServerContext* ctx) {
    std::unique_lock lk(mu);
    while (!stopping && !ctx->IsCancelled()) cv.wait_for(lk, std::chrono::milliseconds(50));
  }

  // Applies a scripted answer to a unary call; nullopt: answer normally.
  std::optional<grpc::Status> Scripted(const char* method, grpc::ServerContext* ctx, google::protobuf::Message* resp,
                                       const google::protobuf::Message* req = nullptr) {
    auto a = Take(method, ctx, req);
    if (!a) return std::nullopt;
    if (a->delay.count() > 0) std::this_thread::sleep_for(a->delay);
    if (a->stall) {
      Hold(ctx);
      return grpc::Status(grpc::StatusCode::CANCELLED, "stalled");
    }
    if (a->error) return *a->error;
    if (a->reply) {
      resp->ParseFromString(a->reply->SerializeAsString());
      return grpc::Status::OK;
    }
    return std::nullopt;
  }

  // ---- tunnel ----
  const Network* FindNetwork(const std::string& id) const {
    for (const auto& n : state.networks) {
      if (n.id == id) return &n;
    }
    return nullptr;
  }

  static std::string ClientVip(const ServiceNode& node) {
    return node.client_virtual_ip.empty() ? NextIPv4(node.service_virtual_ip) : node.client_virtual_ip;
  }

  static OnlineConfig MakeConfig(const Network& net, const ServiceNode& node) {
    OnlineConfig c;
    c.set_service_endpoint(node.endpoint);
    c.set_encryption(net.encryption);
    c.set_tunnel_provider(node.kind);
    for (const auto& x : net.proxy_cidrs) c.add_proxy_cidrs(x);
    for (const auto& x : net.dns) c.add_dns(x);
    for (const auto& x : net.proxy_domains) c.add_proxy_domains(x);
    c.set_segment(net.segment);
    c.set_probe_port(node.probe_port);
    c.set_service_node_id(node.id);
    c.set_network_id(net.id);
    if (node.kind == "wireguard") {
      auto* w = c.mutable_wireguard();
      w->set_service_public_key(node.wg_public_key);
      w->set_service_virtual_ip(node.service_virtual_ip);
      w->set_client_virtual_ip(ClientVip(node));
    } else {
      auto* s = c.mutable_ssh();
      s->set_service_public_key(node.ssh_host_key_line);
      s->set_service_virtual_ip(node.service_virtual_ip);
      s->set_client_virtual_ip(ClientVip(node));
    }
    return c;
  }

  bool Push(int id, pb::Connection::Stream msg) {
    std::lock_guard lk(mu);
    auto it = streams.find(id);
    if (it == streams.end() || !it->second->info.open) return false;
    if (msg.timestamp() == 0) {
      msg.set_timestamp(std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count());
    }
    it->second->pending.push_back(std::move(msg));
    cv.notify_all();
    return true;
  }

  bool SetEnd(int id, StreamCtl::End end, grpc::Status st = grpc::Status::OK) {
    std::lock_guard lk(mu);
    auto it = streams.find(id);
    if (it == streams.end() || !it->second->info.open) return false;
    it->second->end = end;
    it->second->status = std::move(st);
    cv.notify_all();
    return true;
  }

  // Completes the state: ids, keys made where absent.
  corelib::Result<void> Prepare(State& s) {
    for (auto& net : s.networks) {
      for (auto& node : net.nodes) {
        if (node.name.empty()) node.name = node.id;
        if (node.kind == "wireguard") {
          if (node.wg_private_key.empty()) {
            auto k = utils::wgctrl::GeneratePrivateKey();
            if (!k.has_value()) return corelib::Fail(corelib::Wrap(k.error(), "make node key"));
            node.wg_private_key = k->String();
          }
          auto k = utils::wgctrl::ParseKey(node.wg_private_key);
          if (!k.has_value()) return corelib::Fail(corelib::Wrapf(k.error(), "node {} private key", node.id));
          node.wg_public_key = k->PublicKey()->String();
        } else {
          if (node.ssh_host_key_file.empty()) {
            if (key_dir.empty()) {
              char tmpl[] = "/tmp/devmanager-keys-XXXXXX";
              if (mkdtemp(tmpl) == nullptr) return corelib::Fail(corelib::Err("make key folder"));
              key_dir = tmpl;
            }
            node.ssh_host_key_file = key_dir + "/" + node.id + "_host_ed25519";
            std::error_code ec;
            std::filesystem::remove(node.ssh_host_key_file, ec);
            std::filesystem::remove(node.ssh_host_key_file + ".pub", ec);
            auto r = utils::RunCommand(
                {.name = "ssh-keygen", .args = {"-q", "-t", "ed25519", "-N", "", "-C", node.id, "-f",
                                                node.ssh_host_key_file}});
            if (!r.has_value()) return corelib::Fail(corelib::Wrap(r.error(), "make node host key"));
            node.ssh_host_key_line.clear();
          }
          if (node.ssh_host_key_line.empty()) {
            auto out = utils::Output({.name = "ssh-keygen", .args = {"-y", "-f", node.ssh_host_key_file}});
            if (!out.has_value()) return corelib::Fail(corelib::Wrapf(out.error(), "read host key of {}", node.id));
            std::istringstream in(*out);
            std::string type, b64;
            in >> type >> b64;
            node.ssh_host_key_line = type + " " + b64;
          }
        }
      }
    }
    return corelib::Ok();
  }
};

namespace {

// The manager service; every handler runs its body under the manager's lock.
class Service final : public pb::KelmClientServer {
 public:
  explicit Service(Manager::Impl& m) : m_(m) {}

 private:
  using Impl = Manager::Impl;
  Impl& m_;

  // A unary call that needs no session.
  template <typename Req, typename Resp, typename F>
  grpc::Status Open(const char* method, grpc::ServerContext* ctx, const Req& req, Resp* resp, F&& body) {
    m_.Record(method, ctx, req);
    if (auto s = m_.Scripted(method, ctx, resp, &req)) return *s;
    std::lock_guard lk(m_.mu);
    return body();
  }

  // A unary call of a signed-in user: body(account, device id).
  template <typename Req, typename Resp, typename F>
  grpc::Status User(const char* method, grpc::ServerContext* ctx, const Req& req, Resp* resp, F&& body) {
    m_.Record(method, ctx, req);
    if (auto s = m_.Scripted(method, ctx, resp, &req)) return *s;
    std::lock_guard lk(m_.mu);
    Account* a = nullptr;
    std::string device;
    if (auto st = m_.Session(Impl::AuthOf(ctx), &a, &device); !st.ok()) return st;
    return body(*a, device);
  }

  grpc::Status Ping(grpc::ServerContext* ctx, const pb::Empty* req, pb::Empty* resp) override {
    return Open("Ping", ctx, *req, resp, [] { return grpc::Status::OK; });
  }

  grpc::Status GetGlobalConfiguration(grpc::ServerContext* ctx, const pb::Device::Type* req,
                                      pb::GlobalConfig* resp) override {
    return Open("GetGlobalConfiguration", ctx, *req, resp, [&] {
      const Global& g = m_.state.global;
      auto* lm = resp->mutable_login_methods();
      lm->set_self_registration(g.self_registration);
      for (int x : g.login_methods) lm->add_methods(static_cast<pb::Auth::CredentialMethod>(x));
      resp->mutable_subscription_config()->set_enabled(g.subscription_enabled);
      resp->mutable_file_config()->set_max_file_size(g.max_file_size);
      for (const auto& e : g.supported_file_extensions) resp->mutable_file_config()->add_supported_file_extensions(e);
      resp->mutable_feedback_config()->set_enabled(true);
      return grpc::Status::OK;
    });
  }

  grpc::Status AuthRefreshToken(grpc::ServerContext* ctx, const pb::Auth::Tokens* req, pb::Auth::Tokens* resp) override {
    return Open("AuthRefreshToken", ctx, *req, resp, [&] {
      auto it = m_.refresh.find(req->refresh_token());
      if (req->refresh_token().empty() || it == m_.refresh.end() || Clock::now() >= it->second.expires) {
        return Fail(grpc::StatusCode::UNAUTHENTICATED, "shared.auth.refresh_token_invalid",
                    "refresh token is not valid");
      }
      const Impl::TokenRec rec = it->second;
      m_.access.erase(rec.pair);
      m_.refresh.erase(it);
      Tokens t = m_.Issue(rec.account_id, rec.device_id);
      resp->set_access_token(t.access_token);
      resp->set_refresh_token(t.refresh_token);
      m_.Log(fmt::format("tokens refreshed for account {}", rec.account_id));
      return grpc::Status::OK;
    });
  }

  grpc::Status AuthLogout(grpc::ServerContext* ctx, const pb::Empty* req, pb::Empty* resp) override {
    return User("AuthLogout", ctx, *req, resp, [&](Account& a, const std::string&) {
      const std::string tok = Impl::AuthOf(ctx);
      auto it = m_.access.find(tok);
      if (it != m_.access.end()) {
        m_.refresh.erase(it->second.pair);
        m_.access.erase(it);
      }
      m_.Log(fmt::format("{} logged out", a.username));
      return grpc::Status::OK;
    });
  }

  grpc::Status CodeAnswer(const std::string& target, const std::string& what, bool exists, bool only_when_exists,
                          pb::Auth::Code* resp) {
    resp->set_next(60);
    resp->set_result(1);
    if (!exists && only_when_exists) return grpc::Status::OK;  // the caller is not told whether it exists
    const std::string code = m_.SendCode(target, what);
    if (m_.state.global.echo_codes) {
      resp->set_result(2);
      resp->set_code(code);
    }
    return grpc::Status::OK;
  }

  grpc::Status AuthSendCodeToPhone(grpc::ServerContext* ctx, const pb::Auth::Phone* req, pb::Auth::Code* resp) override {
    return Open("AuthSendCodeToPhone", ctx, *req, resp, [&] {
      if (req->country_code().empty() || req->number().empty()) {
        return Fail(grpc::StatusCode::INVALID_ARGUMENT, "shared.auth.phone_invalid", "phone number is incomplete");
      }
      const bool exists = m_.FindBy([&](const Account& a) {
        return a.phone_country_code == req->country_code() && a.phone_number == req->number();
      }) != nullptr;
      return CodeAnswer(PhoneKey(req->country_code(), req->number()), "phone", exists, req->send_only_when_exists(),
                        resp);
    });
  }

  grpc::Status AuthSendCodeToEmail(grpc::ServerContext* ctx, const pb::Auth::Email* req, pb::Auth::Code* resp) override {
    return Open("AuthSendCodeToEmail", ctx, *req, resp, [&] {
      if (req->email().empty()) {
        return Fail(grpc::StatusCode::INVALID_ARGUMENT, "shared.auth.email_invalid", "e-mail address is empty");
      }
      const bool exists = m_.FindBy([&](const Account& a) { return a.email == req->email(); }) != nullptr;
      return CodeAnswer(req->email(), "e-mail", exists, req->send_only_when_exists(), resp);
    });
  }

  grpc::Status AuthFlowInit(grpc::ServerContext* ctx, const pb::Auth::FlowInitReq* req,
                            pb::Auth::FlowInitResult* resp) override {
    return Open("AuthFlowInit", ctx, *req, resp, [&] {
      Impl::Flow f;
      f.method = req->method();
      Account* a = nullptr;
      switch (req->method()) {
        case pb::Auth::CREDENTIAL_USERNAME_PASSWORD:
          a = m_.FindBy([&](const Account& x) { return !req->username().empty() && x.username == req->username(); });
          break;
        case pb::Auth::CREDENTIAL_PHONE_PASSWORD:
        case pb::Auth::CREDENTIAL_PHONE_CODE:
          f.identity = PhoneKey(req->phone().country_code(), req->phone().number());
          a = m_.FindBy([&](const Account& x) {
            return !req->phone().number().empty() && x.phone_country_code == req->phone().country_code() &&
                   x.phone_number == req->phone().number();
          });
          break;
        case pb::Auth::CREDENTIAL_EMAIL_PASSWORD:
        case pb::Auth::CREDENTIAL_EMAIL_CODE:
          f.identity = req->email();
          a = m_.FindBy([&](const Account& x) { return !req->email().empty() && x.email == req->email(); });
          break;
        case pb::Auth::CREDENTIAL_APPLE:
        case pb::Auth::CREDENTIAL_GOOGLE:
          break;
        default:
          return Fail(grpc::StatusCode::INVALID_ARGUMENT, "shared.auth.method_unsupported",
                      fmt::format("credential method {} is not supported", static_cast<int>(req->method())));
      }
      const auto& offered = m_.state.global.login_methods;
      if (std::find(offered.begin(), offered.end(), static_cast<int>(req->method())) == offered.end()) {
        return Fail(grpc::StatusCode::FAILED_PRECONDITION, "shared.auth.method_disabled",
                    "this sign-in method is not offered");
      }
      const bool by_identity = req->method() != pb::Auth::CREDENTIAL_APPLE && req->method() != pb::Auth::CREDENTIAL_GOOGLE;
      const bool by_code =
          req->method() == pb::Auth::CREDENTIAL_PHONE_CODE || req->method() == pb::Auth::CREDENTIAL_EMAIL_CODE;
      if (a == nullptr && by_code && m_.state.global.self_registration && !f.identity.empty()) {
        // Open registration: a code sign-in for a new phone or address makes
        // the account; the code still has to match.
        Account n;
        n.username = "user-" + RandomHex(4);
        n.id = "acct-" + n.username;
        if (req->method() == pb::Auth::CREDENTIAL_PHONE_CODE) {
          n.phone_country_code = req->phone().country_code();
          n.phone_number = req->phone().number();
        } else {
          n.email = req->email();
        }
        m_.state.accounts.push_back(n);
        a = &m_.state.accounts.back();
        m_.Log(fmt::format("account {} registered", n.username));
      }
      if (by_identity && a == nullptr) {
        return Fail(grpc::StatusCode::NOT_FOUND, "shared.auth.account_not_found", "no account matches");
      }
      if (a) f.account_id = a->id;
      if (req->has_device_info()) {
        const auto& di = req->device_info();
        f.device_id = "dev-" + (di.serial_number().empty() ? RandomHex(4) : di.serial_number());
        Impl::Device& d = m_.devices[f.device_id];
        d.info = di;
        d.info.set_id(f.device_id);
      }
      const std::string token = "flow_" + RandomHex(16);
      const bool code = req->method() == pb::Auth::CREDENTIAL_PHONE_CODE || req->method() == pb::Auth::CREDENTIAL_EMAIL_CODE;
      resp->set_state(code ? pb::Auth::LOGIN_FLOW_CHALLENGE_REQUIRED : pb::Auth::LOGIN_FLOW_VERIFY_REQUIRED);
      resp->set_flow_token(token);
      m_.flows[token] = f;
      return grpc::Status::OK;
    });
  }

  grpc::Status AuthFlowGetChallenge(grpc::ServerContext* ctx, const pb::Auth::FlowChallengeReq* req,
                                    pb::Auth::FlowChallengeResult* resp) override {
    return Open("AuthFlowGetChallenge", ctx, *req, resp, [&] {
      auto it = m_.flows.find(req->flow_token());
      if (it == m_.flows.end()) {
        return Fail(grpc::StatusCode::INVALID_ARGUMENT, "shared.auth.flow_token_invalid", "unknown sign-in flow");
      }
      Impl::Flow& f = it->second;
      resp->set_result(1);
      resp->set_next(60);
      std::string code;
      Account* a = m_.FindAccount(f.account_id);
      switch (req->mfa_method()) {
        case pb::Auth::MFA_METHOD_UNSPECIFIED:
          if (f.method == pb::Auth::CREDENTIAL_PHONE_CODE || f.method == pb::Auth::CREDENTIAL_EMAIL_CODE) {
            code = m_.SendCode(f.identity, f.method == pb::Auth::CREDENTIAL_PHONE_CODE ? "phone" : "e-mail");
          }
          break;
        case pb::Auth::MFA_METHOD_TOTP:
          break;
        case pb::Auth::MFA_METHOD_EMAIL:
          if (!f.mfa || a == nullptr || a->email.empty()) {
            return Fail(grpc::StatusCode::FAILED_PRECONDITION, "shared.auth.mfa.method_unavailable", "no e-mail bound");
          }
          f.mfa_code = RandomDigits(6);
          code = f.mfa_code;
          m_.Log(fmt::format("second-factor code for e-mail {}: {}", a->email, code));
          break;
        case pb::Auth::MFA_METHOD_SMS:
          if (!f.mfa || a == nullptr || a->phone_number.empty()) {
            return Fail(grpc::StatusCode::FAILED_PRECONDITION, "shared.auth.mfa.method_unavailable", "no phone bound");
          }
          f.mfa_code = RandomDigits(6);
          code = f.mfa_code;
          m_.Log(fmt::format("second-factor code for phone {}: {}", PhoneKey(a->phone_country_code, a->phone_number),
                             code));
          break;
        default:
          return Fail(grpc::StatusCode::INVALID_ARGUMENT, "shared.auth.mfa.method_unsupported", "unknown method");
      }
      if (m_.state.global.echo_codes && !code.empty()) {
        resp->set_result(2);
        resp->set_code(code);
      }
      return grpc::Status::OK;
    });
  }

  // The answer once the first factor passed: signed in, or a second factor.
  grpc::Status AfterFirstFactor(const std::string& token, Impl::Flow& f, pb::Auth::FlowResult* resp) {
    Account* a = m_.FindAccount(f.account_id);
    if (a->mfa_enabled) {
      f.mfa = true;
      resp->set_flow_token(token);
      if (a->mfa_methods.empty()) {
        resp->set_state(pb::Auth::LOGIN_FLOW_MFA_SETUP);
        resp->add_available_setup_methods(pb::Auth::MFA_METHOD_TOTP);
        if (!a->email.empty()) resp->add_available_setup_methods(pb::Auth::MFA_METHOD_EMAIL);
        if (!a->phone_number.empty()) resp->add_available_setup_methods(pb::Auth::MFA_METHOD_SMS);
        return grpc::Status::OK;
      }
      resp->set_state(pb::Auth::LOGIN_FLOW_MFA_VERIFY);
      for (const auto& m : a->mfa_methods) {
        auto* info = resp->add_available_mfa_methods();
        if (m == "totp") {
          info->set_method(pb::Auth::MFA_METHOD_TOTP);
        } else if (m == "email") {
          info->set_method(pb::Auth::MFA_METHOD_EMAIL);
          info->set_masked_target(MaskEmail(a->email));
        } else {
          info->set_method(pb::Auth::MFA_METHOD_SMS);
          info->set_masked_target(Mask(a->phone_number));
          info->set_country_code(a->phone_country_code);
        }
      }
      return grpc::Status::OK;
    }
    return SignedIn(token, f, resp);
  }

  grpc::Status SignedIn(const std::string& token, const Impl::Flow& f, pb::Auth::FlowResult* resp) {
    Tokens t = m_.Issue(f.account_id, f.device_id);
    if (auto it = m_.devices.find(f.device_id); it != m_.devices.end()) it->second.account_id = f.account_id;
    resp->set_state(pb::Auth::LOGIN_FLOW_AUTHENTICATED);
    resp->mutable_token()->set_access_token(t.access_token);
    resp->mutable_token()->set_refresh_token(t.refresh_token);
    Account* a = m_.FindAccount(f.account_id);
    m_.Log(fmt::format("{} signed in", a ? a->username : f.account_id));
    m_.flows.erase(token);
    return grpc::Status::OK;
  }

  grpc::Status AuthFlowVerify(grpc::ServerContext* ctx, const pb::Auth::FlowVerifyReq* req,
                              pb::Auth::FlowResult* resp) override {
    return Open("AuthFlowVerify", ctx, *req, resp, [&] {
      auto it = m_.flows.find(req->flow_token());
      if (it == m_.flows.end() || it->second.mfa) {
        return Fail(grpc::StatusCode::INVALID_ARGUMENT, "shared.auth.flow_token_invalid", "unknown sign-in flow");
      }
      Impl::Flow& f = it->second;
      Account* a = m_.FindAccount(f.account_id);
      bool ok = false;
      switch (f.method) {
        case pb::Auth::CREDENTIAL_USERNAME_PASSWORD:
        case pb::Auth::CREDENTIAL_PHONE_PASSWORD:
        case pb::Auth::CREDENTIAL_EMAIL_PASSWORD:
          ok = a && !a->password.empty() && req->password() == a->password;
          break;
        case pb::Auth::CREDENTIAL_PHONE_CODE:
        case pb::Auth::CREDENTIAL_EMAIL_CODE:
          ok = a && m_.TakeCode(f.identity, req->code());
          break;
        case pb::Auth::CREDENTIAL_APPLE:
          a = m_.FindBy([&](const Account& x) {
            return !x.apple_id_token.empty() && x.apple_id_token == req->apple_id_token();
          });
          ok = a != nullptr;
          break;
        case pb::Auth::CREDENTIAL_GOOGLE:
          a = m_.FindBy([&](const Account& x) {
            return !x.google_id_token.empty() && x.google_id_token == req->google_id_token();
          });
          ok = a != nullptr;
          break;
      }
      if (!ok) {
        return Fail(grpc::StatusCode::UNAUTHENTICATED, "shared.auth.invalid_credentials",
                    "the credentials do not match");
      }
      f.account_id = a->id;
      return AfterFirstFactor(req->flow_token(), f, resp);
    });
  }

  grpc::Status AuthFlowMfaVerify(grpc::ServerContext* ctx, const pb::Auth::FlowMfaReq* req,
                                 pb::Auth::FlowResult* resp) override {
    return Open("AuthFlowMfaVerify", ctx, *req, resp, [&] {
      auto it = m_.flows.find(req->flow_token());
      if (it == m_.flows.end() || !it->second.mfa) {
        return Fail(grpc::StatusCode::INVALID_ARGUMENT, "shared.auth.flow_token_invalid", "no second factor pending");
      }
      Impl::Flow& f = it->second;
      Account* a = m_.FindAccount(f.account_id);
      bool ok = !f.mfa_code.empty() && req->code() == f.mfa_code;
      if (!ok && a && Has(a->mfa_methods, "totp")) ok = m_.TotpMatches(a->totp_secret, req->code());
      if (!ok) return Fail(grpc::StatusCode::UNAUTHENTICATED, "shared.auth.mfa.code_invalid", "wrong code");
      return SignedIn(req->flow_token(), f, resp);
    });
  }

  grpc::Status AuthFlowMfaSetupInitiate(grpc::ServerContext* ctx, const pb::Auth::FlowMfaSetupInitReq* req,
                                        pb::Auth::FlowMfaSetupInitResult* resp) override {
    return Open("AuthFlowMfaSetupInitiate", ctx, *req, resp, [&] {
      auto it = m_.flows.find(req->flow_token());
      if (it == m_.flows.end() || !it->second.mfa) {
        return Fail(grpc::StatusCode::INVALID_ARGUMENT, "shared.auth.flow_token_invalid", "no set-up pending");
      }
      Impl::Flow& f = it->second;
      Account* a = m_.FindAccount(f.account_id);
      f.setup_method = req->method();
      switch (req->method()) {
        case pb::Auth::MFA_METHOD_TOTP:
          f.setup_secret = NewTotpSecret();
          resp->set_totp_secret(f.setup_secret);
          resp->set_totp_issuer(m_.state.global.totp_issuer);
          m_.Log(fmt::format("TOTP set-up for {}: secret {}", a->username, f.setup_secret));
          return grpc::Status::OK;
        case pb::Auth::MFA_METHOD_EMAIL:
        case pb::Auth::MFA_METHOD_SMS: {
          const bool email = req->method() == pb::Auth::MFA_METHOD_EMAIL;
          if (email ? a->email.empty() : a->phone_number.empty()) {
            return Fail(grpc::StatusCode::FAILED_PRECONDITION, "shared.auth.mfa.method_unavailable",
                        "the account has no such target");
          }
          f.mfa_code = RandomDigits(6);
          m_.Log(fmt::format("second-factor set-up code for {} {}: {}", email ? "e-mail" : "phone",
                             email ? a->email : PhoneKey(a->phone_country_code, a->phone_number), f.mfa_code));
          resp->set_result(1);
          resp->set_next(60);
          if (m_.state.global.echo_codes) {
            resp->set_result(2);
            resp->set_code(f.mfa_code);
          }
          return grpc::Status::OK;
        }
        default:
          return Fail(grpc::StatusCode::INVALID_ARGUMENT, "shared.auth.mfa.method_unsupported", "unknown method");
      }
    });
  }

  grpc::Status AuthFlowMfaSetupConfirm(grpc::ServerContext* ctx, const pb::Auth::FlowMfaReq* req,
                                       pb::Auth::FlowResult* resp) override {
    return Open("AuthFlowMfaSetupConfirm", ctx, *req, resp, [&] {
      auto it = m_.flows.find(req->flow_token());
      if (it == m_.flows.end() || !it->second.mfa || it->second.setup_method == 0) {
        return Fail(grpc::StatusCode::INVALID_ARGUMENT, "shared.auth.flow_token_invalid", "no set-up started");
      }
      Impl::Flow& f = it->second;
      Account* a = m_.FindAccount(f.account_id);
      const bool totp = f.setup_method == pb::Auth::MFA_METHOD_TOTP;
      const bool ok = totp ? m_.TotpMatches(f.setup_secret, req->code()) : (!f.mfa_code.empty() && req->code() == f.mfa_code);
      if (!ok) return Fail(grpc::StatusCode::UNAUTHENTICATED, "shared.auth.mfa.code_invalid", "wrong code");
      const char* name = totp ? "totp" : f.setup_method == pb::Auth::MFA_METHOD_EMAIL ? "email" : "sms";
      if (!Has(a->mfa_methods, name)) a->mfa_methods.push_back(name);
      if (totp) a->totp_secret = f.setup_secret;
      return SignedIn(req->flow_token(), f, resp);
    });
  }

  grpc::Status AuthGenerateTotpQrCode(grpc::ServerContext* ctx, const pb::Empty* req, pb::Auth::TotpQrCode* resp) override {
    return User("AuthGenerateTotpQrCode", ctx, *req, resp, [&](Account& a, const std::string&) {
      const std::string secret = NewTotpSecret();
      m_.pending_totp[a.id] = secret;
      const std::string& issuer = m_.state.global.totp_issuer;
      resp->set_secret(secret);
      resp->set_issuer(issuer);
      resp->set_display_name(a.username);
      resp->set_auth_uri(fmt::format("otpauth://totp/{}:{}?secret={}&issuer={}", issuer, a.username, secret, issuer));
      m_.Log(fmt::format("TOTP binding for {}: secret {}", a.username, secret));
      return grpc::Status::OK;
    });
  }

  grpc::Status AuthBindTotp(grpc::ServerContext* ctx, const pb::Auth::BindTotp* req, pb::Empty* resp) override {
    return User("AuthBindTotp", ctx, *req, resp, [&](Account& a, const std::string&) {
      auto it = m_.pending_totp.find(a.id);
      if (it == m_.pending_totp.end() || !m_.TotpMatches(it->second, req->code())) {
        return Fail(grpc::StatusCode::UNAUTHENTICATED, "shared.auth.code_invalid", "wrong code");
      }
      a.totp_secret = it->second;
      m_.pending_totp.erase(it);
      if (!Has(a.mfa_methods, "totp")) a.mfa_methods.push_back("totp");
      return grpc::Status::OK;
    });
  }

  grpc::Status AuthBindEmail(grpc::ServerContext* ctx, const pb::Auth::BindEmail* req, pb::Empty* resp) override {
    return User("AuthBindEmail", ctx, *req, resp, [&](Account& a, const std::string&) {
      if (!m_.TakeCode(req->email(), req->code())) {
        return Fail(grpc::StatusCode::UNAUTHENTICATED, "shared.auth.code_invalid", "wrong code");
      }
      a.email = req->email();
      return grpc::Status::OK;
    });
  }

  grpc::Status AuthBindPhone(grpc::ServerContext* ctx, const pb::Auth::BindPhone* req, pb::Empty* resp) override {
    return User("AuthBindPhone", ctx, *req, resp, [&](Account& a, const std::string&) {
      if (!m_.TakeCode(PhoneKey(req->phone().country_code(), req->phone().number()), req->code())) {
        return Fail(grpc::StatusCode::UNAUTHENTICATED, "shared.auth.code_invalid", "wrong code");
      }
      a.phone_country_code = req->phone().country_code();
      a.phone_number = req->phone().number();
      return grpc::Status::OK;
    });
  }

  template <typename F>
  grpc::Status Unbind(const char* method, grpc::ServerContext* ctx, const pb::Empty* req, pb::Empty* resp, F&& clear) {
    return User(method, ctx, *req, resp, [&](Account& a, const std::string&) {
      clear(a);
      return grpc::Status::OK;
    });
  }
  static void Drop(Account& a, const char* m) {
    a.mfa_methods.erase(std::remove(a.mfa_methods.begin(), a.mfa_methods.end(), m), a.mfa_methods.end());
  }
  grpc::Status AuthUnbindTotp(grpc::ServerContext* c, const pb::Empty* q, pb::Empty* r) override {
    return Unbind("AuthUnbindTotp", c, q, r, [](Account& a) { a.totp_secret.clear(); Drop(a, "totp"); });
  }
  grpc::Status AuthUnbindEmail(grpc::ServerContext* c, const pb::Empty* q, pb::Empty* r) override {
    return Unbind("AuthUnbindEmail", c, q, r, [](Account& a) { a.email.clear(); Drop(a, "email"); });
  }
  grpc::Status AuthUnbindPhone(grpc::ServerContext* c, const pb::Empty* q, pb::Empty* r) override {
    return Unbind("AuthUnbindPhone", c, q, r, [](Account& a) {
      a.phone_country_code.clear();
      a.phone_number.clear();
      Drop(a, "sms");
    });
  }
  grpc::Status AuthUnbindWeChat(grpc::ServerContext* c, const pb::Empty* q, pb::Empty* r) override {
    return Unbind("AuthUnbindWeChat", c, q, r, [](Account&) {});
  }
  grpc::Status AuthUnbindAppleId(grpc::ServerContext* c, const pb::Empty* q, pb::Empty* r) override {
    return Unbind("AuthUnbindAppleId", c, q, r, [](Account& a) { a.apple_id_token.clear(); });
  }
  grpc::Status AuthUnbindGoogleId(grpc::ServerContext* c, const pb::Empty* q, pb::Empty* r) override {
    return Unbind("AuthUnbindGoogleId", c, q, r, [](Account& a) { a.google_id_token.clear(); });
  }

  grpc::Status AuthPasswordFlowInit(grpc::ServerContext* ctx, const pb::Auth::PasswordFlowInitReq* req,
                                    pb::Auth::PasswordFlowInitResult* resp) override {
    return User("AuthPasswordFlowInit", ctx, *req, resp, [&](Account& a, const std::string&) {
      if (!req->username().empty() && req->username() != a.username) {
        return Fail(grpc::StatusCode::PERMISSION_DENIED, "shared.auth.account_mismatch", "not this account");
      }
      const std::string token = "pwflow_" + RandomHex(16);
      m_.password_flows[token] = {a.id, a.password.empty()};
      resp->set_state(1);
      resp->set_flow_token(token);
      return grpc::Status::OK;
    });
  }

  grpc::Status AuthPasswordFlowVerify(grpc::ServerContext* ctx, const pb::Auth::PasswordFlowVerifyReq* req,
                                      pb::Empty* resp) override {
    return User("AuthPasswordFlowVerify", ctx, *req, resp, [&](Account& a, const std::string&) {
      auto it = m_.password_flows.find(req->flow_token());
      if (it == m_.password_flows.end() || it->second.account_id != a.id) {
        return Fail(grpc::StatusCode::INVALID_ARGUMENT, "shared.auth.flow_token_invalid", "unknown password flow");
      }
      if (a.password.empty() || req->old_password() != a.password) {
        return Fail(grpc::StatusCode::UNAUTHENTICATED, "shared.auth.invalid_credentials", "wrong password");
      }
      it->second.verified = true;
      return grpc::Status::OK;
    });
  }

  grpc::Status AuthPasswordFlowComplete(grpc::ServerContext* ctx, const pb::Auth::PasswordFlowCompleteReq* req,
                                        pb::Empty* resp) override {
    return User("AuthPasswordFlowComplete", ctx, *req, resp, [&](Account& a, const std::string&) {
      auto it = m_.password_flows.find(req->flow_token());
      if (it == m_.password_flows.end() || it->second.account_id != a.id) {
        return Fail(grpc::StatusCode::INVALID_ARGUMENT, "shared.auth.flow_token_invalid", "unknown password flow");
      }
      if (!it->second.verified) {
        return Fail(grpc::StatusCode::FAILED_PRECONDITION, "shared.auth.password_not_verified",
                    "the old password was not verified");
      }
      if (req->new_password().empty()) {
        return Fail(grpc::StatusCode::INVALID_ARGUMENT, "shared.auth.password_invalid", "the password is empty");
      }
      a.password = req->new_password();
      m_.password_flows.erase(it);
      m_.Log(fmt::format("password of {} changed", a.username));
      return grpc::Status::OK;
    });
  }

  grpc::Status UserGet(grpc::ServerContext* ctx, const pb::Empty* req, pb::User::Info* resp) override {
    return User("UserGet", ctx, *req, resp, [&](Account& a, const std::string&) {
      const auto created = std::chrono::duration_cast<std::chrono::seconds>(m_.created.time_since_epoch()).count();
      resp->set_created_at(created);
      resp->set_updated_at(created);
      resp->set_account_id(a.id);
      resp->set_username(a.username);
      resp->set_display_name(a.display_name.empty() ? a.username : a.display_name);
      resp->set_has_password(!a.password.empty());
      if (!a.phone_number.empty()) {
        resp->mutable_phone()->set_country_code(a.phone_country_code);
        resp->mutable_phone()->set_number(a.phone_number);
      }
      resp->set_email(a.email);
      resp->set_totp(!a.totp_secret.empty() && Has(a.mfa_methods, "totp"));
      resp->mutable_wechat()->set_bound(false);
      resp->mutable_apple()->set_bound(!a.apple_id_token.empty());
      resp->mutable_google()->set_bound(!a.google_id_token.empty());
      resp->set_mfa_enabled(a.mfa_enabled);
      resp->set_device_limit(a.device_limit);
      auto* acc = resp->mutable_access();
      acc->set_traffic_used(a.traffic_used);
      auto* plan = acc->mutable_plan();
      plan->set_unlimited(a.unlimited);
      plan->set_repeat(a.repeat);
      plan->set_time_num(a.time_num);
      plan->set_time_unit(a.time_unit);
      plan->set_traffic_num(a.traffic_num);
      plan->set_traffic_unit(a.traffic_unit);
      if (a.has_subscription || !a.subscription_method.empty()) {
        auto* s = resp->mutable_subscription();
        s->set_has_subscription(a.has_subscription);
        s->set_subscription_method(a.subscription_method);
        s->set_subscription_type(a.subscription_type);
        s->set_subscription_start(a.subscription_start);
        s->set_subscription_end(a.subscription_end);
      }
      resp->set_allow_rename(a.allow_rename);
      resp->set_allow_update_mfa(a.allow_update_mfa);
      resp->set_is_network_admin(a.is_network_admin);
      resp->set_is_user_admin(a.is_user_admin);
      return grpc::Status::OK;
    });
  }

  grpc::Status UserRename(grpc::ServerContext* ctx, const pb::User::RenameReq* req, pb::Empty* resp) override {
    return User("UserRename", ctx, *req, resp, [&](Account& a, const std::string&) {
      if (!a.allow_rename) {
        return Fail(grpc::StatusCode::PERMISSION_DENIED, "shared.user.rename_denied", "renaming is not allowed");
      }
      if (req->new_username().empty() ||
          m_.FindBy([&](const Account& x) { return x.username == req->new_username() && x.id != a.id; })) {
        return Fail(grpc::StatusCode::ALREADY_EXISTS, "shared.user.username_taken", "the name is taken or empty");
      }
      a.username = req->new_username();
      return grpc::Status::OK;
    });
  }

  grpc::Status UserUpdateMfa(grpc::ServerContext* ctx, const pb::User::UpdateMfaReq* req, pb::Empty* resp) override {
    return User("UserUpdateMfa", ctx, *req, resp, [&](Account& a, const std::string&) {
      if (!a.allow_update_mfa) {
        return Fail(grpc::StatusCode::PERMISSION_DENIED, "shared.user.mfa_update_denied", "not allowed");
      }
      a.mfa_enabled = req->enabled();
      return grpc::Status::OK;
    });
  }

  grpc::Status DeviceList(grpc::ServerContext* ctx, const pb::Empty* req, pb::Device::List* resp) override {
    return User("DeviceList", ctx, *req, resp, [&](Account& a, const std::string& current) {
      for (const auto& [id, d] : m_.devices) {
        if (d.account_id != a.id) continue;
        auto* info = resp->add_device_infos();
        *info = d.info;
        info->set_current(id == current);
      }
      return grpc::Status::OK;
    });
  }

  grpc::Status DeviceUpdateInfo(grpc::ServerContext* ctx, const pb::Device::UpdateInfoReq* req, pb::Empty* resp) override {
    return User("DeviceUpdateInfo", ctx, *req, resp, [&](Account& a, const std::string& current) {
      const std::string id = req->device_id().empty() ? current : req->device_id();
      if (id.empty()) return Fail(grpc::StatusCode::INVALID_ARGUMENT, "shared.device.id_missing", "no device id");
      auto it = m_.devices.find(id);
      if (it != m_.devices.end() && it->second.account_id != a.id) {
        return Fail(grpc::StatusCode::PERMISSION_DENIED, "shared.device.not_owned", "the device is another account's");
      }
      // A device the manager has not seen yet (a session from before its
      // start, or tokens made without a flow) is recorded now.
      if (it == m_.devices.end()) {
        it = m_.devices.emplace(id, Impl::Device{}).first;
        it->second.account_id = a.id;
        it->second.info.set_id(id);
        if (auto tok = m_.access.find(Impl::AuthOf(ctx)); tok != m_.access.end() && tok->second.device_id.empty()) {
          tok->second.device_id = id;
        }
      }
      auto& i = it->second.info;
      i.set_category(req->category());
      i.set_type(req->type());
      i.set_os(req->os());
      i.set_language(req->language());
      i.set_name(req->name());
      i.set_model(req->model());
      i.set_serial_number(req->serial_number());
      i.set_version(req->version());
      return grpc::Status::OK;
    });
  }

  grpc::Status ClientListNetworks(grpc::ServerContext* ctx, const pb::Empty* req, pb::Network::List* resp) override {
    return User("ClientListNetworks", ctx, *req, resp, [&](Account&, const std::string&) {
      for (const auto& n : m_.state.networks) {
        auto* i = resp->add_network();
        i->set_id(n.id);
        i->set_name(n.name);
        i->set_encryption(n.encryption);
        i->set_tunnel_type(n.tunnel_type);
        for (const auto& c : n.proxy_cidrs) i->add_proxy_cidrs(c);
        i->set_available_node_count(static_cast<int64_t>(n.nodes.size()));
        i->set_space_id(n.space_id);
        for (const auto& s : m_.state.spaces) {
          if (s.id == n.space_id) {
            i->set_space_name(s.name);
            i->set_space_type(s.type);
          }
        }
      }
      return grpc::Status::OK;
    });
  }

  grpc::Status ClientListServiceNodes(grpc::ServerContext* ctx, const pb::Network::Id* req,
                                      pb::ServiceNode::List* resp) override {
    return User("ClientListServiceNodes", ctx, *req, resp, [&](Account&, const std::string&) {
      const Network* n = m_.FindNetwork(req->id());
      if (n == nullptr) return Fail(grpc::StatusCode::NOT_FOUND, "shared.network.not_found", "no such network");
      for (const auto& s : n->nodes) {
        auto* i = resp->add_service_nodes();
        i->set_id(s.id);
        i->set_name(s.name);
        i->set_public_ip(EndpointHost(s.endpoint));
        i->set_probe_port(s.probe_port);
      }
      return grpc::Status::OK;
    });
  }

  grpc::Status GetMySpace(grpc::ServerContext* ctx, const pb::Empty* req, pb::Space::List* resp) override {
    return User("GetMySpace", ctx, *req, resp, [&](Account& a, const std::string&) {
      for (const auto& s : m_.state.spaces) {
        auto* i = resp->add_spaces();
        i->set_space_id(s.id);
        i->set_space_name(s.name);
        i->set_type(s.type);
        i->set_creator_id(a.id);
        i->set_num_users(s.num_users);
        int32_t nets = s.num_networks;
        if (nets == 0) {
          for (const auto& n : m_.state.networks) nets += n.space_id == s.id ? 1 : 0;
        }
        i->set_num_networks(nets);
        i->set_is_system(s.is_system);
      }
      return grpc::Status::OK;
    });
  }

  grpc::Status ClientReport(grpc::ServerContext* ctx, const pb::Connection::ReportReq* req, pb::Empty* resp) override {
    return User("ClientReport", ctx, *req, resp, [&](Account& a, const std::string&) {
      m_.Log(fmt::format("port report from {}: network {} node {} port {}", a.username, req->network_id(),
                         req->service_node_id(), req->reported_port()));
      return grpc::Status::OK;
    });
  }

  // Methods the daemon does not call: recorded and scriptable, otherwise
  // not implemented.
#define DM_SCRIPTED_ONLY(Method, Req, Resp)                                                  \
  grpc::Status Method(grpc::ServerContext* ctx, const pb::Req* req, pb::Resp* resp) override { \
    m_.Record(#Method, ctx, *req);                                                             \
    if (auto s = m_.Scripted(#Method, ctx, resp)) return *s;                                   \
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not served by the development manager"); \
  }
  DM_SCRIPTED_ONLY(AuthBindAppleId, Auth_BindApple, Empty)
  DM_SCRIPTED_ONLY(AuthBindGoogleId, Auth_BindGoogle, Empty)
  DM_SCRIPTED_ONLY(AuthBindPasskey, Auth_BindPasskey, Empty)
  DM_SCRIPTED_ONLY(AuthBindWeChat, Auth_BindWeChat, Empty)
  DM_SCRIPTED_ONLY(AuthFlowResume, Empty, Auth_FlowResult)
  DM_SCRIPTED_ONLY(AuthGetPasskeyBindChallenge, Auth_PasskeyDomain, Auth_PasskeyChallenge)
  DM_SCRIPTED_ONLY(AuthPasswordFlowSendCode, Auth_PasswordFlowSendCodeReq, Auth_Code)
  DM_SCRIPTED_ONLY(AuthUnbindPasskey, Auth_UnbindPasskey, Empty)
  DM_SCRIPTED_ONLY(DeviceRename, Device_RenameReq, Empty)
  DM_SCRIPTED_ONLY(DeviceUnbind, Device_UnbindReq, Empty)
  DM_SCRIPTED_ONLY(GetKelmClientProducts, Client_Params, Client_Artifacts)
  DM_SCRIPTED_ONLY(GetStripeBillingPortalUrl, Subscription_PortalUrlReq, Subscription_PortUrl)
  DM_SCRIPTED_ONLY(GetStripePaymentLink, Subscription_PaymentLinkReq, Subscription_PaymentLink)
  DM_SCRIPTED_ONLY(GetStripeProductInfo, Empty, Subscription_StripeProducts)
  DM_SCRIPTED_ONLY(GetSubscriptionProductIds, Subscription_Method, Subscription_ProductIds)
  DM_SCRIPTED_ONLY(PreviewRestoreApplePurchaseToken, Subscription_PurchaseTokenReq, Subscription_RestorePreview)
  DM_SCRIPTED_ONLY(PreviewRestoreGooglePurchaseToken, Subscription_PurchaseTokenReq, Subscription_RestorePreview)
  DM_SCRIPTED_ONLY(ReportAnalyticsEvent, Analytics_Event, Empty)
  DM_SCRIPTED_ONLY(RestoreApplePurchaseToken, Subscription_PurchaseTokenReq, Empty)
  DM_SCRIPTED_ONLY(RestoreGooglePurchaseToken, Subscription_PurchaseTokenReq, Empty)
  DM_SCRIPTED_ONLY(UserDelete, Empty, Empty)
  DM_SCRIPTED_ONLY(UserSetPassword, User_SetPasswordReq, Empty)
#undef DM_SCRIPTED_ONLY

  // ---- the tunnel control stream ----
  grpc::Status ClientConnectTunnel(grpc::ServerContext* ctx, const pb::Connection::CreateReq* req,
                                   grpc::ServerWriter<pb::Connection::Stream>* writer) override {
    m_.Record("ClientConnectTunnel", ctx, *req);
    std::optional<Answer> script = m_.Take("ClientConnectTunnel");
    if (script && script->delay.count() > 0) std::this_thread::sleep_for(script->delay);
    if (script && script->stall) {
      m_.Hold(ctx);
      return grpc::Status(grpc::StatusCode::CANCELLED, "stalled");
    }
    if (script && script->error && script->messages.empty()) return *script->error;

    auto ctl = std::make_shared<Impl::StreamCtl>();
    std::vector<pb::Connection::Stream> first;
    ClientGrant grant;
    bool has_grant = false;
    std::vector<std::function<void(const ClientGrant&)>> fns;
    {
      std::lock_guard lk(m_.mu);
      Account* a = nullptr;
      const std::string token = req->access_token().empty() ? Impl::AuthOf(ctx) : req->access_token();
      if (auto st = m_.Session(token, &a); !st.ok()) return st;
      ctl->info.id = m_.next_stream++;
      ctl->info.account_id = a->id;
      ctl->info.network_id = req->network_id();
      ctl->info.wg_public_key = req->wg_public_key();
      ctl->info.ssh_public_key = req->ssh_public_key();
      ctl->info.open = true;
      if (script && !script->messages.empty()) {
        for (const auto& m : script->messages) {
          pb::Connection::Stream s;
          // Copied as it is: a scripted message may be one that does not
          // parse (invalid UTF-8 in a text), which a round trip would lose.
          if (const auto* same = dynamic_cast<const pb::Connection::Stream*>(m.get())) {
            s = *same;
          } else {
            s.ParseFromString(m->SerializeAsString());
          }
          first.push_back(std::move(s));
        }
      } else {
        const Network* net = m_.FindNetwork(req->network_id());
        const ServiceNode* node = nullptr;
        if (net) {
          for (const auto& n : net->nodes) {
            if (req->service_node_id().empty() || n.id == req->service_node_id()) {
              node = &n;
              break;
            }
          }
        }
        pb::Connection::Stream s;
        if (net == nullptr || node == nullptr) {
          s.set_action(pb::Connection::Stream::ACTION_DISCONNECT);
          s.set_message_code(net == nullptr ? pb::Connection::Stream::NotifyNetworkNotFound
                                            : pb::Connection::Stream::NotifyServiceNodeNotFound);
        } else {
          s.set_action(pb::Connection::Stream::ACTION_CONNECT);
          *s.mutable_online_config() = Impl::MakeConfig(*net, *node);
          ctl->info.service_node_id = node->id;
          grant.network = *net;
          grant.node = *node;
          has_grant = true;
          grant.wg_public_key = req->wg_public_key();
          grant.ssh_public_key = req->ssh_public_key();
          grant.client_virtual_ip = Impl::ClientVip(*node);
          fns = m_.grant_fns;
        }
        first.push_back(std::move(s));
      }
      m_.streams[ctl->info.id] = ctl;
    }
    // Node hosts run tools; they are told outside the lock, before the
    // first order, so the node knows the client when it dials.
    if (has_grant) {
      for (const auto& fn : fns) fn(grant);
    }
    const grpc::Status st = RunStream(ctx, writer, *ctl, std::move(first), script ? script->error : std::nullopt);
    std::lock_guard lk(m_.mu);
    ctl->info.open = false;
    m_.cv.notify_all();
    return st;
  }

  grpc::Status RunStream(grpc::ServerContext* ctx, grpc::ServerWriter<pb::Connection::Stream>* writer,
                         Impl::StreamCtl& ctl, std::vector<pb::Connection::Stream> first,
                         std::optional<grpc::Status> end_after_first) {
    const auto stamp = [](pb::Connection::Stream& s) {
      if (s.timestamp() == 0) {
        s.set_timestamp(std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count());
      }
    };
    for (auto& s : first) {
      stamp(s);
      if (!writer->Write(s)) return grpc::Status(grpc::StatusCode::CANCELLED, "client went away");
    }
    {
      std::lock_guard lk(m_.mu);
      ctl.info.first_sent = true;
      m_.cv.notify_all();
    }
    m_.Log(fmt::format("tunnel stream {} open (network {}, node {})", ctl.info.id, ctl.info.network_id,
                       ctl.info.service_node_id));
    if (end_after_first) return *end_after_first;
    std::unique_lock lk(m_.mu);
    while (true) {
      if (m_.stopping) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the manager is going away");
      if (ctx->IsCancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "stream ended");
      if (!ctl.pending.empty()) {
        pb::Connection::Stream s = std::move(ctl.pending.front());
        ctl.pending.pop_front();
        lk.unlock();
        const bool ok = writer->Write(s);
        lk.lock();
        if (!ok) return grpc::Status(grpc::StatusCode::CANCELLED, "client went away");
        continue;
      }
      if (ctl.end == Impl::StreamCtl::End::kOk) return grpc::Status::OK;
      if (ctl.end == Impl::StreamCtl::End::kStatus) return ctl.status;
      m_.cv.wait_for(lk, std::chrono::milliseconds(50));
    }
  }

  // ---- files ----
  grpc::Status UploadFile(grpc::ServerContext* ctx, grpc::ServerReader<pb::File>* reader, pb::File::Id* resp) override {
    pb::File frame;
    const bool got = reader->Read(&frame);
    m_.Record("UploadFile", ctx, frame);
    if (auto s = m_.Scripted("UploadFile", ctx, resp)) return *s;
    Account* a = nullptr;
    int32_t limit = 0;
    {
      std::lock_guard lk(m_.mu);
      if (auto st = m_.Session(Impl::AuthOf(ctx), &a); !st.ok()) return st;
      limit = m_.state.global.max_file_size;
    }
    if (!got || !frame.has_metadata()) {
      return Fail(grpc::StatusCode::INVALID_ARGUMENT, "shared.file.metadata_missing",
                  "the first frame must carry the metadata");
    }
    const pb::File::Metadata meta = frame.metadata();
    std::string content;
    std::vector<size_t> chunks;
    while (reader->Read(&frame)) {
      chunks.push_back(frame.chunk().size());
      if (frame.has_metadata()) {
        return Fail(grpc::StatusCode::INVALID_ARGUMENT, "shared.file.metadata_repeated", "a second metadata frame");
      }
      content += frame.chunk();
      if (limit > 0 && content.size() > static_cast<size_t>(limit)) {
        return Fail(grpc::StatusCode::RESOURCE_EXHAUSTED, "shared.file.too_large", "the file is too large");
      }
    }
    const std::string md5 = Md5Hex(content);
    std::string want = meta.md5();
    std::transform(want.begin(), want.end(), want.begin(), [](unsigned char c) { return std::tolower(c); });
    if (want != md5) {
      return Fail(grpc::StatusCode::INVALID_ARGUMENT, "shared.file.md5_mismatch",
                  fmt::format("md5 {} does not match the content ({})", meta.md5(), md5));
    }
    std::lock_guard lk(m_.mu);
    const std::string id = "file-" + RandomHex(8);
    m_.files[id] = {meta.file_name(), std::move(content), md5, std::move(chunks)};
    resp->set_id(id);
    m_.Log(fmt::format("file {} uploaded as {} ({} bytes)", meta.file_name(), id, m_.files[id].content.size()));
    return grpc::Status::OK;
  }

  grpc::Status DownloadFile(grpc::ServerContext* ctx, const pb::File::DownloadReq* req,
                            grpc::ServerWriter<pb::File>* writer) override {
    m_.Record("DownloadFile", ctx, *req);
    std::optional<Answer> script = m_.Take("DownloadFile");
    if (script && script->delay.count() > 0) std::this_thread::sleep_for(script->delay);
    if (script) {
      for (const auto& msg : script->messages) {
        // A scripted frame goes out as it is, even one the client cannot parse.
        pb::File f;
        if (const auto* file = dynamic_cast<const pb::File*>(msg.get())) {
          f = *file;
        } else {
          f.ParseFromString(msg->SerializeAsString());
        }
        if (!writer->Write(f)) return grpc::Status(grpc::StatusCode::CANCELLED, "client went away");
      }
      if (script->stall) {
        m_.Hold(ctx);
        return grpc::Status(grpc::StatusCode::CANCELLED, "stalled");
      }
      if (script->error) return *script->error;
      if (!script->messages.empty()) return grpc::Status::OK;
    }
    Impl::FileRec file;
    {
      std::lock_guard lk(m_.mu);
      Account* a = nullptr;
      const std::string token = req->access_token().empty() ? Impl::AuthOf(ctx) : req->access_token();
      if (auto st = m_.Session(token, &a); !st.ok()) return st;
      if (req->module() == pb::File::DownloadReq::MODULE_FEEDBACK && !req->module_id().empty()) {
        const bool found = std::any_of(m_.feedbacks.begin(), m_.feedbacks.end(), [&](const Impl::FeedbackRec& f) {
          return f.fb.id() == req->module_id() && f.account_id == a->id;
        });
        if (!found) return Fail(grpc::StatusCode::NOT_FOUND, "shared.feedback.not_found", "no such feedback");
      }
      auto it = m_.files.find(req->file_id());
      if (it == m_.files.end()) return Fail(grpc::StatusCode::NOT_FOUND, "shared.file.not_found", "no such file");
      file = it->second;
    }
    pb::File meta;
    meta.mutable_metadata()->set_file_name(file.name);
    meta.mutable_metadata()->set_md5(file.md5);
    if (!writer->Write(meta)) return grpc::Status(grpc::StatusCode::CANCELLED, "client went away");
    constexpr size_t kChunk = 65536;
    for (size_t off = 0; off < file.content.size(); off += kChunk) {
      pb::File c;
      c.set_chunk(file.content.substr(off, kChunk));
      if (!writer->Write(c)) return grpc::Status(grpc::StatusCode::CANCELLED, "client went away");
    }
    return grpc::Status::OK;
  }

  // ---- feedback ----
  void FillFiles(const google::protobuf::RepeatedPtrField<std::string>& ids,
                 google::protobuf::RepeatedPtrField<pb::File::Summary>* out) {
    for (const auto& id : ids) {
      auto* s = out->Add();
      s->set_id(id);
      auto it = m_.files.find(id);
      s->set_exists(it != m_.files.end());
      if (it != m_.files.end()) s->set_name(it->second.name);
    }
  }

  static void FillLog(const pb::Feedback::Log& in, pb::Feedback::LogRes* out) {
    out->set_start_time(in.start_time());
    out->set_end_time(in.end_time());
    out->set_expired(false);
  }

  grpc::Status CreateFeedback(grpc::ServerContext* ctx, const pb::Feedback::CreateReq* req, pb::Empty* resp) override {
    return User("CreateFeedback", ctx, *req, resp, [&](Account& a, const std::string&) {
      Impl::FeedbackRec r;
      r.account_id = a.id;
      r.fb.set_id("fb-" + RandomHex(6));
      r.fb.set_created_at(Rfc3339(Clock::now()));
      r.fb.set_type(req->type());
      r.fb.set_content(req->content());
      FillFiles(req->files(), r.fb.mutable_files());
      if (req->has_log_info()) {
        FillLog(req->log_info(), r.fb.mutable_log_info());
        FillFiles(req->log_info().files(), r.fb.mutable_files());
      }
      m_.Log(fmt::format("feedback {} created by {}", r.fb.id(), a.username));
      m_.feedbacks.push_back(std::move(r));
      return grpc::Status::OK;
    });
  }

  Impl::FeedbackRec* FindFeedback(const std::string& id, const Account& a) {
    for (auto& f : m_.feedbacks) {
      if (f.fb.id() == id && f.account_id == a.id) return &f;
    }
    return nullptr;
  }

  grpc::Status ReplyFeedback(grpc::ServerContext* ctx, const pb::Feedback::CreateReq* req, pb::Empty* resp) override {
    return User("ReplyFeedback", ctx, *req, resp, [&](Account& a, const std::string&) {
      Impl::FeedbackRec* f = FindFeedback(req->feedback_id(), a);
      if (f == nullptr) return Fail(grpc::StatusCode::NOT_FOUND, "shared.feedback.not_found", "no such feedback");
      auto* r = f->fb.add_replies();
      r->set_created_at(Rfc3339(Clock::now()));
      r->set_content(req->content());
      FillFiles(req->files(), r->mutable_files());
      if (req->has_log_info()) {
        FillLog(req->log_info(), r->mutable_log_info());
        FillFiles(req->log_info().files(), r->mutable_files());
      }
      r->set_from_admin(false);
      return grpc::Status::OK;
    });
  }

  grpc::Status GetFeedbackById(grpc::ServerContext* ctx, const pb::Feedback::Id* req, pb::Feedback* resp) override {
    return User("GetFeedbackById", ctx, *req, resp, [&](Account& a, const std::string&) {
      Impl::FeedbackRec* f = FindFeedback(req->id(), a);
      if (f == nullptr) return Fail(grpc::StatusCode::NOT_FOUND, "shared.feedback.not_found", "no such feedback");
      *resp = f->fb;
      return grpc::Status::OK;
    });
  }

  grpc::Status ListFeedbacksUnderAccount(grpc::ServerContext* ctx, const pb::Empty* req, pb::Feedback::List* resp) override {
    return User("ListFeedbacksUnderAccount", ctx, *req, resp, [&](Account& a, const std::string&) {
      for (const auto& f : m_.feedbacks) {
        if (f.account_id != a.id) continue;
        auto* s = resp->add_feedbacks();
        s->set_id(f.fb.id());
        s->set_created_at(f.fb.created_at());
        s->set_type(f.fb.type());
        s->set_content(f.fb.content());
        s->set_replied(f.fb.replied());
      }
      return grpc::Status::OK;
    });
  }

  grpc::Status DeleteFeedback(grpc::ServerContext* ctx, const pb::Feedback::Id* req, pb::Empty* resp) override {
    return User("DeleteFeedback", ctx, *req, resp, [&](Account& a, const std::string&) {
      auto it = std::find_if(m_.feedbacks.begin(), m_.feedbacks.end(), [&](const Impl::FeedbackRec& f) {
        return f.fb.id() == req->id() && f.account_id == a.id;
      });
      if (it == m_.feedbacks.end()) {
        return Fail(grpc::StatusCode::NOT_FOUND, "shared.feedback.not_found", "no such feedback");
      }
      m_.feedbacks.erase(it);
      return grpc::Status::OK;
    });
  }
};

}  // namespace

// ---- Manager ----

Manager::Manager() : impl_(std::make_unique<Impl>()) {}

Manager::~Manager() { Stop(); }

corelib::Result<void> Manager::LoadStateFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return corelib::Fail(corelib::Errorf("open state file {}", path));
  std::stringstream ss;
  ss << in.rdbuf();
  if (auto r = LoadStateYAML(ss.str()); !r.has_value()) return corelib::Fail(corelib::Wrap(r.error(), path));
  return corelib::Ok();
}

corelib::Result<void> Manager::LoadStateYAML(const std::string& text) {
  auto st = ParseStateYAML(text);
  if (!st.has_value()) return corelib::Fail(st.error());
  std::lock_guard lk(impl_->mu);
  if (auto r = impl_->Prepare(*st); !r.has_value()) return r;
  impl_->state = std::move(*st);
  return corelib::Ok();
}

void Manager::SetState(State s) {
  std::lock_guard lk(impl_->mu);
  if (auto r = impl_->Prepare(s); !r.has_value()) impl_->Log(fmt::format("state: {}", r.error().Message()));
  impl_->state = std::move(s);
}

State Manager::GetState() const {
  std::lock_guard lk(impl_->mu);
  return impl_->state;
}

namespace {

corelib::Result<std::string> StartImpl(Manager::Impl& m, const Options& o, std::optional<CertSet> reuse) {
  if (m.server) return corelib::Fail(corelib::Err("the manager is already serving"));
  m.opt = o;
  m.stopping = false;
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (o.tls != TlsMode::kNone) {
    CertSet cs;
    if (reuse) {
      cs = std::move(*reuse);
    } else if (!o.cert_file.empty()) {
      std::ifstream c(o.cert_file), k(o.key_file);
      std::stringstream cb, kb;
      cb << c.rdbuf();
      kb << k.rdbuf();
      cs.server_cert_pem = cb.str();
      cs.server_key_pem = kb.str();
      cs.ca_pem = cs.server_cert_pem;
      if (cs.server_cert_pem.empty() || cs.server_key_pem.empty()) {
        return corelib::Fail(corelib::Errorf("read certificate {} and key {}", o.cert_file, o.key_file));
      }
    } else {
      auto made = MakeCertificates(o.host, o.tls == TlsMode::kSelfSigned);
      if (!made.has_value()) return corelib::Fail(made.error());
      cs = std::move(*made);
    }
    if (!o.ca_file.empty()) {
      std::ofstream out(o.ca_file, std::ios::trunc);
      out << cs.ca_pem;
      if (!out) return corelib::Fail(corelib::Errorf("write CA file {}", o.ca_file));
    }
    grpc::SslServerCredentialsOptions so;
    so.pem_key_cert_pairs.push_back({cs.server_key_pem, cs.server_cert_pem});
    creds = grpc::SslServerCredentials(so);
    m.certs = std::move(cs);
  }
  m.service = std::make_unique<Service>(m);
  grpc::ServerBuilder b;
  b.AddListeningPort(o.listen, creds, &m.port);
  b.RegisterService(m.service.get());
  // The daemon pings every 10 s even without a call; never answer that with
  // GOAWAY "too_many_pings".
  b.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, o.min_ping_interval_ms);
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  b.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  b.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  b.SetMaxReceiveMessageSize(64 * 1024 * 1024);
  m.server = b.BuildAndStart();
  if (!m.server) return corelib::Fail(corelib::Errorf("listen on {}", o.listen));
  if (o.listen.rfind("unix:", 0) == 0) {
    m.address = o.listen;
  } else {
    m.address = JoinHostPort(EndpointHost(o.listen), m.port);
  }
  m.Log(fmt::format("serving on {} ({})", m.address,
                    o.tls == TlsMode::kNone ? "plaintext" : o.tls == TlsMode::kCA ? "TLS" : "TLS, self-signed"));
  return m.address;
}

}  // namespace

corelib::Result<std::string> Manager::Start(const Options& o) { return StartImpl(*impl_, o, std::nullopt); }

void Manager::Stop() {
  Impl& m = *impl_;
  if (!m.server) return;
  {
    std::lock_guard lk(m.mu);
    m.stopping = true;
    m.cv.notify_all();
  }
  // Calls still running are cancelled at once; the stream handlers end on
  // `stopping`, so nothing is held open.
  m.server->Shutdown(std::chrono::system_clock::now());
  m.server->Wait();
  m.server.reset();
  m.service.reset();
}

corelib::Result<std::string> Manager::Restart() {
  Options o = impl_->opt;
  if (o.listen.rfind("unix:", 0) != 0 && impl_->port > 0) {
    o.listen = JoinHostPort(EndpointHost(o.listen), impl_->port);
  }
  if (o.listen.rfind("unix:", 0) == 0) unlink(o.listen.c_str() + 5);
  if (o.tls != TlsMode::kNone && o.cert_file.empty()) {
    // The same certificate again, so clients that trust it keep doing so.
    return StartImpl(*impl_, o, impl_->certs);
  }
  return Start(o);
}

int Manager::Port() const { return impl_->port; }

std::optional<std::vector<size_t>> Manager::UploadChunkSizes(const std::string& id) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->files.find(id);
  if (it == impl_->files.end()) return std::nullopt;
  return it->second.chunks;
}
std::string Manager::Address() const { return impl_->address; }
std::string Manager::CACertPEM() const { return impl_->certs.ca_pem; }

corelib::Result<Tokens> Manager::SignIn(const std::string& username) {
  std::lock_guard lk(impl_->mu);
  Account* a = impl_->FindBy([&](const Account& x) { return x.username == username; });
  if (a == nullptr) return corelib::Fail(corelib::Errorf("no account {}", username));
  return impl_->Issue(a->id, "");
}

void Manager::ExpireAccessToken(const std::string& token) {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->access.find(token);
  if (it != impl_->access.end()) it->second.expires = Clock::now() - std::chrono::seconds(1);
}

void Manager::ExpireAllAccessTokens() {
  std::lock_guard lk(impl_->mu);
  for (auto& [k, v] : impl_->access) v.expires = Clock::now() - std::chrono::seconds(1);
}

void Manager::RevokeRefreshToken(const std::string& token) {
  std::lock_guard lk(impl_->mu);
  impl_->refresh.erase(token);
}

std::string Manager::AccountOf(const std::string& token) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->access.find(token);
  if (it == impl_->access.end() || Clock::now() >= it->second.expires) return "";
  return it->second.account_id;
}

std::string Manager::LastCode(const std::string& target) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->codes.find(target);
  if (it != impl_->codes.end()) return it->second;
  // Second-factor codes live with their flow.
  std::string code;
  for (const auto& [tok, f] : impl_->flows) {
    const Account* a = nullptr;
    for (const auto& x : impl_->state.accounts) {
      if (x.id == f.account_id) a = &x;
    }
    if (a && !f.mfa_code.empty() && (a->email == target || PhoneKey(a->phone_country_code, a->phone_number) == target)) {
      code = f.mfa_code;
    }
  }
  return code;
}

std::string Manager::CurrentTotp(const std::string& username) const {
  std::lock_guard lk(impl_->mu);
  for (const auto& a : impl_->state.accounts) {
    if (a.username != username) continue;
    if (!a.totp_secret.empty()) return TotpCode(a.totp_secret, Clock::now());
    // A secret being set up or bound.
    if (auto it = impl_->pending_totp.find(a.id); it != impl_->pending_totp.end()) {
      return TotpCode(it->second, Clock::now());
    }
    for (const auto& [tok, f] : impl_->flows) {
      if (f.account_id == a.id && !f.setup_secret.empty()) return TotpCode(f.setup_secret, Clock::now());
    }
  }
  return "";
}

void Manager::Script(const std::string& method, Answer a) {
  std::lock_guard lk(impl_->mu);
  impl_->scripts[method].push_back(std::move(a));
}

void Manager::ClearScripts() {
  std::lock_guard lk(impl_->mu);
  impl_->scripts.clear();
}

std::vector<Request> Manager::Requests(const std::string& method) const {
  std::lock_guard lk(impl_->mu);
  std::vector<Request> out;
  for (const auto& r : impl_->requests) {
    if (method.empty() || r.method == method) out.push_back(r);
  }
  return out;
}

void Manager::ClearRequests() {
  std::lock_guard lk(impl_->mu);
  impl_->requests.clear();
}

bool Manager::WaitRequests(const std::string& method, size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] {
    return static_cast<size_t>(std::count_if(impl_->requests.begin(), impl_->requests.end(),
                                             [&](const Request& r) { return r.method == method; })) >= count;
  });
}

std::vector<StreamInfo> Manager::Streams() const {
  std::lock_guard lk(impl_->mu);
  std::vector<StreamInfo> out;
  for (const auto& [id, s] : impl_->streams) out.push_back(s->info);
  return out;
}

std::optional<StreamInfo> Manager::WaitStream(std::chrono::milliseconds timeout, int after_id) const {
  std::unique_lock lk(impl_->mu);
  std::optional<StreamInfo> found;
  impl_->cv.wait_for(lk, timeout, [&] {
    for (auto it = impl_->streams.rbegin(); it != impl_->streams.rend(); ++it) {
      if (it->first > after_id && it->second->info.open && it->second->info.first_sent) {
        found = it->second->info;
        return true;
      }
    }
    return false;
  });
  return found;
}

bool Manager::SendOrder(int id, const pb::Connection::Stream& msg) { return impl_->Push(id, msg); }

bool Manager::SendNewConfig(int id, const std::function<void(pb::Connection::Stream::OnlineConfig&)>& edit) {
  std::optional<OnlineConfig> cfg;
  {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->streams.find(id);
    if (it == impl_->streams.end()) return false;
    const Network* net = impl_->FindNetwork(it->second->info.network_id);
    if (net) {
      for (const auto& n : net->nodes) {
        if (n.id == it->second->info.service_node_id) cfg = Impl::MakeConfig(*net, n);
      }
    }
  }
  if (!cfg) return false;
  if (edit) edit(*cfg);
  pb::Connection::Stream s;
  s.set_action(pb::Connection::Stream::ACTION_CONNECT);
  *s.mutable_online_config() = *cfg;
  return impl_->Push(id, std::move(s));
}

bool Manager::SendNodeChange(int id, const std::string& node_id) {
  ClientGrant grant;
  std::vector<std::function<void(const ClientGrant&)>> fns;
  pb::Connection::Stream s;
  {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->streams.find(id);
    if (it == impl_->streams.end() || !it->second->info.open) return false;
    StreamInfo& info = it->second->info;
    const Network* net = impl_->FindNetwork(info.network_id);
    const ServiceNode* node = nullptr;
    if (net) {
      for (const auto& n : net->nodes) {
        if (n.id == node_id) node = &n;
      }
    }
    if (node == nullptr) return false;
    info.service_node_id = node->id;
    grant = {*net, *node, info.wg_public_key, info.ssh_public_key, Impl::ClientVip(*node)};
    fns = impl_->grant_fns;
    s.set_action(pb::Connection::Stream::ACTION_CONNECT);
    *s.mutable_online_config() = Impl::MakeConfig(*net, *node);
  }
  for (const auto& fn : fns) fn(grant);
  return impl_->Push(id, std::move(s));
}

bool Manager::SendDisconnect(int id, int64_t code) {
  pb::Connection::Stream s;
  s.set_action(pb::Connection::Stream::ACTION_DISCONNECT);
  s.set_message_code(code);
  return impl_->Push(id, std::move(s));
}

bool Manager::SendStats(int id, int64_t used) {
  pb::Connection::Stream s;
  s.set_action(pb::Connection::Stream::ACTION_UPDATE_STATS);
  s.mutable_traffic_stats()->set_traffic_used(used);
  return impl_->Push(id, std::move(s));
}

bool Manager::CloseStream(int id) { return impl_->SetEnd(id, Impl::StreamCtl::End::kOk); }

bool Manager::EndStream(int id, grpc::StatusCode code, const std::string& error_code, const std::string& reason) {
  return impl_->SetEnd(id, Impl::StreamCtl::End::kStatus, grpc::Status(code, ErrorRecord(error_code, reason)));
}

bool Manager::StallStream(int id) {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->streams.find(id);
  if (it == impl_->streams.end() || !it->second->info.open) return false;
  it->second->pending.clear();
  it->second->end = Impl::StreamCtl::End::kStall;
  return true;
}

std::optional<pb::Connection::Stream::OnlineConfig> Manager::OnlineConfigFor(const std::string& network_id,
                                                                             const std::string& node_id) const {
  std::lock_guard lk(impl_->mu);
  const Network* net = impl_->FindNetwork(network_id);
  if (net == nullptr) return std::nullopt;
  for (const auto& n : net->nodes) {
    if (node_id.empty() || n.id == node_id) return Impl::MakeConfig(*net, n);
  }
  return std::nullopt;
}

void Manager::OnGrant(std::function<void(const ClientGrant&)> fn) {
  std::lock_guard lk(impl_->mu);
  impl_->grant_fns.push_back(std::move(fn));
}

std::string Manager::PutFile(const std::string& name, const std::string& content) {
  std::lock_guard lk(impl_->mu);
  const std::string id = "file-" + RandomHex(8);
  impl_->files[id] = {name, content, Md5Hex(content), {}};
  return id;
}

std::optional<std::string> Manager::FileContent(const std::string& id) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->files.find(id);
  if (it == impl_->files.end()) return std::nullopt;
  return it->second.content;
}

}  // namespace tools::devmanager
