#include "client/daemon/server/server.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "client/daemon/provider/router/tables.h"
#include "client/daemon/utils/code_pages.h"
#include "client/daemon/utils/device_id.h"
#include "corelib/log/log.h"
#include "utils/netlink/netlink.h"
#include "utils/wgctrl/key.h"

namespace client::daemon::server {

using corelib::log::R;

namespace {

// SSH wire encoding: big-endian 32-bit lengths and counts.
void PutU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}
void PutString(std::string& out, std::string_view s) {
  PutU32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The public key blob of an Ed25519 key.
std::string Ed25519Blob(std::string_view pub) {
  std::string blob;
  PutString(blob, "ssh-ed25519");
  PutString(blob, pub);
  return blob;
}

// An unencrypted key in the OpenSSH private-key format, as PEM text.
corelib::Result<std::string> MarshalOpenSSHPrivateKey(std::string_view seed, std::string_view pub,
                                                      std::string_view comment) {
  uint32_t check = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check) != 1) {
    return corelib::Fail(corelib::Err("random source failed"));
  }
  std::string priv;
  PutU32(priv, check);
  PutU32(priv, check);
  PutString(priv, "ssh-ed25519");
  PutString(priv, pub);
  std::string both(seed);
  both.append(pub);
  PutString(priv, both);
  PutString(priv, comment);
  for (char pad = 1; priv.size() % 8 != 0; ++pad) priv.push_back(pad);

  std::string body("openssh-key-v1");
  body.push_back('\0');
  PutString(body, "none");  // cipher
  PutString(body, "none");  // kdf
  PutString(body, "");      // kdf options
  PutU32(body, 1);
  PutString(body, Ed25519Blob(pub));
  PutString(body, priv);
  OPENSSL_cleanse(both.data(), both.size());
  OPENSSL_cleanse(priv.data(), priv.size());

  std::string b64 = Base64(body);
  std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) {
    pem.append(b64, i, 64);
    pem.push_back('\n');
  }
  pem += "-----END OPENSSH PRIVATE KEY-----\n";
  return pem;
}

::utils::netlink::Rule BypassRule() {
  ::utils::netlink::Rule r;
  r.family = AF_INET;
  r.priority = provider::router::dnsBypassPriority;
  r.table = ::utils::netlink::kMainTable;
  r.mark = dnsMark;
  r.mask = 0xffffffff;
  return r;
}

// Whether the bypass rule is installed; absent when the rules cannot be read.
std::optional<bool> BypassRulePresent() {
  auto rules = ::utils::netlink::RuleList(AF_INET);
  if (!rules.has_value()) return std::nullopt;
  for (const auto& r : *rules) {
    if (r.priority == std::optional<uint32_t>(provider::router::dnsBypassPriority) &&
        r.table == ::utils::netlink::kMainTable &&
        r.mark == std::optional<uint32_t>(dnsMark) && r.action == FR_ACT_TO_TBL) {
      return true;
    }
  }
  return false;
}

}  // namespace

Server::Server(InitOptions options) : clock_(options.clock ? options.clock : Clock::Real()) {}

Server::~Server() {
  // Destroy normally ran; joining here keeps a forgotten task from outliving
  // the fields it uses.
  tasks_.JoinAll();
}

corelib::Result<std::unique_ptr<Server>> Server::Init(std::string version) {
  return Init(std::move(version), InitOptions{});
}

corelib::Result<std::unique_ptr<Server>> Server::Init(std::string version, InitOptions options) {
  auto deviceID = client::daemon::utils::GetDeviceID();
  if (!deviceID.has_value()) return corelib::Fail(deviceID.error());
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) != 0) return corelib::Fail(corelib::OsError("gethostname", "", errno));

  std::unique_ptr<Server> s(new Server(std::move(options)));
  s->version_ = std::move(version);
  s->deviceID_ = *deviceID;
  s->deviceName_ = host;
  if (auto r = s->generateWireGuardKeyPair(); !r.has_value()) return corelib::Fail(r.error());
  if (auto r = s->generateSSHKeyPair(); !r.has_value()) return corelib::Fail(r.error());
  s->initGlobalBypassDNS();
  s->loadFirstHistory();
  return s;
}

corelib::Result<void> Server::generateWireGuardKeyPair() {
  auto priv = ::utils::wgctrl::GeneratePrivateKey();
  if (!priv.has_value()) return corelib::Fail(priv.error());
  auto pub = priv->PublicKey();
  if (!pub.has_value()) return corelib::Fail(pub.error());
  wgPrivateKey_ = priv->Bytes();
  wgPublicKey_ = pub->Bytes();
  return corelib::Ok();
}

corelib::Result<void> Server::generateSSHKeyPair() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  bool ok = kctx != nullptr && EVP_PKEY_keygen_init(kctx) == 1 && EVP_PKEY_keygen(kctx, &key) == 1;
  EVP_PKEY_CTX_free(kctx);
  if (!ok) return corelib::Fail(corelib::Err("failed to generate ed25519 key: key generation failed"));
  std::string seed(32, '\0'), pub(32, '\0');
  size_t seedLen = seed.size(), pubLen = pub.size();
  ok = EVP_PKEY_get_raw_private_key(key, reinterpret_cast<unsigned char*>(seed.data()), &seedLen) == 1 &&
       EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &pubLen) == 1 &&
       seedLen == 32 && pubLen == 32;
  EVP_PKEY_free(key);
  if (!ok) {
    OPENSSL_cleanse(seed.data(), seed.size());
    return corelib::Fail(corelib::Err("failed to marshal private key: raw key unavailable"));
  }
  auto pem = MarshalOpenSSHPrivateKey(seed, pub, "kelm-client");
  OPENSSL_cleanse(seed.data(), seed.size());
  if (!pem.has_value()) return corelib::Fail(corelib::Wrapf(pem.error(), "failed to marshal private key"));
  sshPrivateKey_ = std::move(*pem);
  sshPublicKey_ = "ssh-ed25519 " + Base64(Ed25519Blob(pub));
  return corelib::Ok();
}

void Server::initGlobalBypassDNS() {
  auto present = BypassRulePresent();
  if (present == std::optional<bool>(true)) {
    R.Debugf("[DNS-Bypass] ip rule for mark {} already exists, skipping", dnsMark);
  } else if (auto r = ::utils::netlink::RuleAdd(BypassRule()); r.has_value()) {
    R.Infof("[DNS-Bypass] successfully added ip rule: fwmark {} lookup main", dnsMark);
  } else {
    R.Errorf("[DNS-Bypass] failed to add ip rule for mark {}: {}", dnsMark, r.error());
  }
  // Before Init nothing but the system resolver is installed.
  if (!originalResolver_.has_value()) originalResolver_ = ::utils::Resolver{};
  ::utils::SetResolver(MarkedResolver().AsResolver());
  R.Infof("Global DNS Resolver hijacked successfully. All DNS packets will carry mark: {}", dnsMark);
}

void Server::cleanupGlobalBypassDNS() {
  // The kernel deletes the first rule matching the selectors; check first so
  // that a rule already gone stays silent.
  if (BypassRulePresent() != std::optional<bool>(false)) {
    if (auto r = ::utils::netlink::RuleDel(BypassRule()); r.has_value()) {
      R.Infof("[DNS-Bypass] successfully removed ip rule for mark {}", dnsMark);
    } else if (!corelib::IsErrno(r.error(), ENOENT) &&
               r.error().Message().find("no such file") == std::string::npos) {
      R.Warnf("[DNS-Bypass] failed to delete ip rule for mark {}: {}", dnsMark, r.error());
    }
  }
  if (originalResolver_.has_value()) {
    ::utils::SetResolver(*originalResolver_);
    originalResolver_.reset();
    R.Info("[DNS-Bypass] Global DNS Resolver restored to original state.");
  } else {
    ::utils::SetResolver({});
    R.Info("[DNS-Bypass] Global DNS Resolver restored to system default.");
  }
}

void Server::closeReconnectLoopLocked() {
  KELM_ASSERT_HELD(mu_);
  reconnecting_.Close();
}

void Server::closeGrpcOnlyReconnectLoopLocked() {
  KELM_ASSERT_HELD(mu_);
  grpcOnlyReconnecting_.Close();
}

void Server::closeClientDaemonPingLocked() {
  KELM_ASSERT_HELD(mu_);
  clientDaemonPing_.Close();
}

void Server::disconnectAndLogout(std::stop_token st) {
  auto lock = LockOrStop(mu_, st);
  if (!lock.owns_lock()) return;
  (void)disconnectTunnel();
  disconnectGrpcStream(true);
  (void)logout();
}

void Server::startDisconnectAndLogout() {
  tasks_.Spawn([this](std::stop_token st) { disconnectAndLogout(st); });
}

void Server::Destroy() {
  {
    std::unique_lock lock(mu_);
    reconnectSuppressed_.store(1);
    closeReconnectLoopLocked();
    closeClientDaemonPingLocked();
    (void)disconnectTunnel();
    disconnectGrpcStream(true);
    if (managerConn_) {
      R.Infof("Closing gRPC connection to {}", managerAddr_);
      managerClient_.reset();
      managerConn_.reset();
    }
    managerAddr_.clear();
    // Every task sees its stop before mu_ is released, so none acts after this.
    tasks_.StopAll();
    cleanupGlobalBypassDNS();
  }
  tasks_.JoinAll();
}

void Server::releaseCodePages() {
  KELM_ASSERT_NOT_HELD(mu_);
  auto released = utils::ReleaseCodePages();
  if (!released.has_value()) {
    R.Debugf("release code pages: {}", released.error());
  } else {
    R.Debugf("released {} KiB of code pages", *released / 1024);
  }
}

void Server::releaseMemory() {
  KELM_ASSERT_NOT_HELD(mu_);
  utils::TrimHeap();
  releaseCodePages();
}

}  // namespace client::daemon::server
