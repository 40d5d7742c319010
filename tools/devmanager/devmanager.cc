/*
 * Lets a caller steer the development manager: load accounts and networks, start and stop the gRPC
 * server, read back recorded requests and codes, and send orders to open streams. These calls
 * share one Impl with the RPC service; its state, tokens, requests and streams are used here under
 * impl_->mu, and cv wakes the calls that wait. Orders become stream messages passed to Push, or an
 * ending passed to SetEnd. Address, port and certificates are set by a start and outlast Stop,
 * which Restart builds on.
 */
#include "tools/devmanager/devmanager.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "corelib/errors/errors.h"
#include "proto/manager/client/kelm_client.h"
#include "tools/devmanager/crypto.h"
#include "tools/devmanager/manager_impl.h"
#include "tools/devmanager/service.h"

namespace tools::devmanager {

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

// The disconnect is put into messages as a stream message and not into error, so it does not count
// as a gRPC failure.
Answer Answer::Disconnect(int64_t message_code) {
  auto m = std::make_shared<pb::Connection::Stream>();
  m->set_action(pb::Connection::Stream::ACTION_DISCONNECT);
  m->set_message_code(message_code);
  m->set_timestamp(std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count());
  Answer a;
  a.messages.push_back(std::move(m));
  return a;
}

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

// Parses outside the lock, then prepares the new state before it replaces the old one, so text
// that fails to parse or prepare leaves impl_->state as it was.
corelib::Result<void> Manager::LoadStateYAML(const std::string& text) {
  auto st = ParseStateYAML(text);
  if (!st.has_value()) return corelib::Fail(st.error());
  std::lock_guard lk(impl_->mu);
  if (auto r = impl_->Prepare(*st); !r.has_value()) return r;
  impl_->state = std::move(*st);
  return corelib::Ok();
}

// Unlike LoadStateYAML, this installs the state even when Prepare fails; the error is only logged.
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

// Takes the certificate from reuse first, then from the files, and otherwise makes a new one.
// Refuses while a server exists, so Stop has to come before a second start.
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
      // No separate CA is known here, so the certificate file itself is what clients are given to
      // trust.
      cs.ca_pem = cs.server_cert_pem;
      // A file that cannot be opened reads as empty, so this catches it as well.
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
    // Kept for CACertPEM and Restart; moved only now because the credentials above still needed
    // the PEM texts.
    m.certs = std::move(cs);
  }
  m.service = std::make_unique<Service>(m);
  grpc::ServerBuilder b;
  // m.port is written during BuildAndStart, so it is valid only after that; if port 0 was asked
  // for, it holds the one picked.
  b.AddListeningPort(o.listen, creds, &m.port);
  b.RegisterService(m.service.get());
  // The daemon pings every 10 s even without a call; never answer that with
  // GOAWAY "too_many_pings".
  b.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, o.min_ping_interval_ms);
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  b.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  b.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // 64 MiB, since gRPC refuses received messages above 4 MiB by default.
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

// Does nothing if no server runs. The order matters: wake the waiting handlers, shut down, wait
// for the calls to finish, and free the service only after the server that calls it.
void Manager::Stop() {
  Impl& m = *impl_;
  if (!m.server) return;
  {
    // The flag changes under the mutex so that a waiter cannot check it and then miss the wake-up.
    // The lock is let go before Shutdown, since handlers may need it to finish.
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

// Comes after Stop: while a server exists, StartImpl refuses. Uses the options of the last start.
corelib::Result<std::string> Manager::Restart() {
  Options o = impl_->opt;
  // Port 0 would pick a new port; the one last bound is put in its place, so clients find the
  // manager at the same address.
  if (o.listen.rfind("unix:", 0) != 0 && impl_->port > 0) {
    o.listen = JoinHostPort(EndpointHost(o.listen), impl_->port);
  }
  // Skips the five characters of the unix: prefix to get the path. Binding a unix socket fails on
  // a path that already exists, so a leftover socket file is removed.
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

// The entry stays in the map with a past expiry, so the token is still known but no longer valid;
// an unknown token is ignored.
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

// Looks in codes first and goes through the flows only if the target is not there. A flow matches
// when its account's e-mail or phone key equals the target; the match visited last wins.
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

// Tries three places in order: the account's own secret, one pending for the account, and one held
// by a flow. Empty if the account or a secret is missing.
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

// Counts what has been recorded since the last ClearRequests, including requests from before the
// call. The mutex is released while waiting; false means the timeout passed first. An empty method
// is no wildcard here, unlike in Requests.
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

// Searches from the end for an open stream whose first message is out and whose id is greater than
// after_id. With streams 3 and 5 open and after_id 3 it gives 5; with after_id 5 it waits for a
// later one, and returns nullopt on timeout.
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

// Builds the config from the current state for the stream's network and node, lets edit change it
// and sends it. False if the stream, network or node is not found.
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
  // Runs without the lock, so edit may call back into the Manager.
  if (edit) edit(*cfg);
  pb::Connection::Stream s;
  s.set_action(pb::Connection::Stream::ACTION_CONNECT);
  *s.mutable_online_config() = *cfg;
  return impl_->Push(id, std::move(s));
}

// Moves an open stream to another node of its network. The grant callbacks run before the message
// is pushed, so whatever they set up for the client is in place when it is told to connect.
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
    // Recorded so that a later SendNewConfig builds its config for the new node.
    info.service_node_id = node->id;
    grant = {*net, *node, info.wg_public_key, info.ssh_public_key, Impl::ClientVip(*node)};
    // Copied so that the callbacks run outside the lock and may use the Manager themselves.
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

// Drops the messages still queued and marks the stream as stalled, but leaves info.open alone.
// False if the stream is unknown or no longer open.
bool Manager::StallStream(int id) {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->streams.find(id);
  if (it == impl_->streams.end() || !it->second->info.open) return false;
  it->second->pending.clear();
  it->second->end = Impl::StreamCtl::End::kStall;
  return true;
}

// An empty node_id takes the network's first node; nullopt if the network is unknown, has no nodes
// or lacks the given one.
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

// The id is file- followed by 16 hex digits, from 8 random bytes. The MD5 is computed once here
// and kept with the content; the chunk list starts empty.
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
