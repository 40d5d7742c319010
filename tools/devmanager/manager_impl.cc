/*
 * Holds the manager's working state and the helpers that act on it: accounts, tokens, verification
 * codes, scripted answers, open streams and node configs. Prepare completes the node keys of a
 * state, and MakeConfig later copies the public halves into what a client receives. Issue fills
 * the token maps that Session checks. Record, Take, Hold, Push and SetEnd lock mu themselves, so
 * they must not be called with it held, while Session, Issue, SendCode and TakeCode take no lock
 * of their own. Record, Push and SetEnd also wake whoever waits on cv.
 */
#include "tools/devmanager/manager_impl.h"

#include <arpa/inet.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "utils/exec.h"
#include "utils/wgctrl/key.h"

namespace tools::devmanager {

grpc::Status Fail(grpc::StatusCode code, const std::string& error_code, const std::string& reason) {
  return grpc::Status(code, ErrorRecord(error_code, reason));
}

std::string PhoneKey(const std::string& cc, const std::string& number) { return cc + number; }

// Keeps two characters at each end, so "abcdefg" becomes "ab***fg". At four or fewer those ends
// would show the whole value, so everything is starred.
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

std::string NextIPv4(const std::string& ip) {
  in_addr a{};
  if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return "";
  a.s_addr = htonl(ntohl(a.s_addr) + 1);
  char buf[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, buf, sizeof buf);
}

// Strips the port, and the brackets of an IPv6 host: "[::1]:22" has its ']' at index 4, so three
// characters from index 1 give "::1". Without brackets the last colon is the cut, and text with no
// colon comes back whole.
std::string EndpointHost(const std::string& ep) {
  if (!ep.empty() && ep[0] == '[') return ep.substr(1, ep.find(']') - 1);
  return ep.substr(0, ep.rfind(':'));
}

// A colon inside the host marks it as IPv6, which needs brackets to keep the port apart: "::1" and
// 22 give "[::1]:22".
std::string JoinHostPort(const std::string& host, int port) {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

Manager::Impl::~Impl() {
  // key_dir is set only when Prepare had to make SSH host keys. The error_code overload keeps a
  // failed removal from throwing out of the destructor.
  if (!key_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(key_dir, ec);
  }
}

void Manager::Impl::Log(const std::string& line) const {
  if (opt.log) {
    opt.log(line);
  } else {
    fmt::print(stderr, "{} devmanager: {}\n", Rfc3339(Clock::now()), line);
  }
}

Account* Manager::Impl::FindAccount(const std::string& id) {
  for (auto& a : state.accounts) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

Account* Manager::Impl::FindBy(const std::function<bool(const Account&)>& pred) {
  for (auto& a : state.accounts) {
    if (pred(a)) return &a;
  }
  return nullptr;
}

// Gives back the raw header value, scheme included if there is one. An absent header and an empty
// one both return "", and only *present tells them apart.
std::string Manager::Impl::AuthOf(const grpc::ServerContext* ctx, bool* present) {
  const auto& md = ctx->client_metadata();
  auto it = md.find("authorization");
  if (present) *present = it != md.end();
  if (it == md.end()) return "";
  return std::string(it->second.data(), it->second.size());
}

// Resolves an access token to its account. On failure *out and *device stay untouched; on success
// *out points into state.accounts, not at a copy, so changes through it are lasting. A token whose
// account has since gone gives NOT_FOUND.
grpc::Status Manager::Impl::Session(const std::string& token, Account** out, std::string* device) {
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

Tokens Manager::Impl::Issue(const std::string& account_id, const std::string& device_id) {
  // Each token's entry names its partner, so whoever holds one can find and drop the other.
  // Earlier tokens of the same account and device stay in the maps.
  Tokens t{"dmat_" + RandomHex(24), "dmrt_" + RandomHex(24)};
  const auto now = Clock::now();
  access[t.access_token] = {account_id, device_id, now + std::chrono::seconds(state.global.access_ttl_seconds),
                            t.refresh_token};
  refresh[t.refresh_token] = {account_id, device_id, now + std::chrono::seconds(state.global.refresh_ttl_seconds),
                              t.access_token};
  return t;
}

std::string Manager::Impl::SendCode(const std::string& target, const std::string& what) {
  auto& c = codes[target];
  // A code still waiting is sent again rather than replaced, so asking twice before TakeCode
  // succeeds yields the same six digits.
  if (c.empty()) c = RandomDigits(6);
  Log(fmt::format("verification code for {} {}: {}", what, target, c));
  return c;
}

// A match uses the code up; a wrong guess leaves it in place for another try.
bool Manager::Impl::TakeCode(const std::string& target, const std::string& code) {
  auto it = codes.find(target);
  if (it == codes.end() || code.empty() || it->second != code) return false;
  codes.erase(it);
  return true;
}

bool Manager::Impl::TotpMatches(const std::string& secret, const std::string& code) const {
  if (secret.empty() || code.empty()) return false;
  const auto now = Clock::now();
  // Accepts the neighbouring 30-second steps as well, to tolerate clock drift: at second 1000 it
  // tries 970, 1000 and 1030.
  for (int d : {-1, 0, 1}) {
    if (TotpCode(secret, now + std::chrono::seconds(30 * d)) == code) return true;
  }
  return false;
}

void Manager::Impl::Record(const char* method, const grpc::ServerContext* ctx, const google::protobuf::Message& req) {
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

// Hands out the first queued answer whose condition holds and removes it, so each is used once.
// Answers that don't match keep their place. One with a condition is skipped when req is null, and
// one without matches any call.
std::optional<Answer> Manager::Impl::Take(const char* method, const grpc::ServerContext* ctx,
                                         const google::protobuf::Message* req) {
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

// Waits in 50 ms slices because a client's cancellation does not signal cv; only polling
// IsCancelled notices it.
void Manager::Impl::Hold(grpc::ServerContext* ctx) {
  std::unique_lock lk(mu);
  while (!stopping && !ctx->IsCancelled()) cv.wait_for(lk, std::chrono::milliseconds(50));
}

// An empty result means the caller should carry on with its normal handling. That includes an
// answer holding only a delay, which slows the call and changes nothing else. The order is delay,
// stall, error, reply, so an error wins over a reply. Take has released mu by the time this
// sleeps.
std::optional<grpc::Status> Manager::Impl::Scripted(const char* method, grpc::ServerContext* ctx,
                                                     google::protobuf::Message* resp,
                                                     const google::protobuf::Message* req) {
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

const Network* Manager::Impl::FindNetwork(const std::string& id) const {
  for (const auto& n : state.networks) {
    if (n.id == id) return &n;
  }
  return nullptr;
}

std::string Manager::Impl::ClientVip(const ServiceNode& node) {
  return node.client_virtual_ip.empty() ? NextIPv4(node.service_virtual_ip) : node.client_virtual_ip;
}

OnlineConfig Manager::Impl::MakeConfig(const Network& net, const ServiceNode& node) {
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
  // Any kind other than "wireguard" is treated as SSH, the same split Prepare makes when it fills
  // in the keys copied here.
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

// Queues a message for an open stream and wakes its waiter; false means the id is unknown or the
// stream has closed. A timestamp of 0 counts as unset and becomes the current Unix time in
// seconds, while any other value is kept.
bool Manager::Impl::Push(int id, pb::Connection::Stream msg) {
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

// Only records how the stream should end and wakes its waiter. It does not mark the stream closed
// here, so a second call before that happens overwrites the first.
bool Manager::Impl::SetEnd(int id, StreamCtl::End end, grpc::Status st) {
  std::lock_guard lk(mu);
  auto it = streams.find(id);
  if (it == streams.end() || !it->second->info.open) return false;
  it->second->end = end;
  it->second->status = std::move(st);
  cv.notify_all();
  return true;
}

// Fills in what the state left out. Generated values are stored in s, so a second pass over the
// same state keeps its keys. It stops at the first error, leaving earlier nodes already filled in.
corelib::Result<void> Manager::Impl::Prepare(State& s) {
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
        // Derived from the private key even when the state gave a public one, so the two always
        // match.
        node.wg_public_key = k->PublicKey()->String();
      } else {
        if (node.ssh_host_key_file.empty()) {
          if (key_dir.empty()) {
            // A writable array, because mkdtemp replaces the X's in place. The folder is made once
            // and shared by all generated host keys.
            char tmpl[] = "/tmp/devmanager-keys-XXXXXX";
            if (mkdtemp(tmpl) == nullptr) return corelib::Fail(corelib::Err("make key folder"));
            key_dir = tmpl;
          }
          node.ssh_host_key_file = key_dir + "/" + node.id + "_host_ed25519";
          std::error_code ec;
          // ssh-keygen asks before overwriting an existing key, so leftovers under this name are
          // removed first.
          std::filesystem::remove(node.ssh_host_key_file, ec);
          std::filesystem::remove(node.ssh_host_key_file + ".pub", ec);
          auto r = utils::RunCommand(
              {.name = "ssh-keygen", .args = {"-q", "-t", "ed25519", "-N", "", "-C", node.id, "-f",
                                              node.ssh_host_key_file}});
          if (!r.has_value()) return corelib::Fail(corelib::Wrap(r.error(), "make node host key"));
          // A line given in the state would not belong to the key just made; clearing it makes the
          // block below read the real one.
          node.ssh_host_key_line.clear();
        }
        if (node.ssh_host_key_line.empty()) {
          // With -y ssh-keygen prints the public key of a private key file. Only the type and the
          // base64 part are kept, which drops any trailing comment.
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

}  // namespace tools::devmanager
