// Server: the daemon core's one session object. It holds the manager link,
// the device identity and key pairs, the signed-in session, the network and
// service-node selection, the tunnel with its tasks, and the DNS bypass.
// This is the only header of the core that the control server includes.
//
// Lock rules (every file of the core follows them):
//  - mu_ guards every field except the fixed identity fields (set by Init
//    before the object is shared), reconnectSuppressed_ (atomic), the file
//    limits (fileConfigMu_) and the inside of portHealthMon_ (its own lock).
//  - Exported operations (capital letter) take mu_ for their whole run,
//    manager calls included, unless their comment says otherwise.
//    Operations with a small letter expect mu_ held; those ending in Locked
//    assert it (KELM_ASSERT_HELD). mu_ is not re-entrant.
//  - Tasks wait for mu_ with LockOrStop(mu_, st) and return without acting
//    when their stop came first; stop callbacks never take mu_.
//  - Lock order: mu_, then the configuration module's, the port-health
//    monitor's or fileConfigMu_; never the reverse.
//  - mu_ is handed on by caller (sync.h): root's calls and the core's own
//    tasks first, then other users in turns, one waiter each in line. The
//    stop of the control call under way (CallScope) ends the manager calls
//    and dials prepared without a stop of their own, with mu_ held or not.
//
// Manager calls: prepare a call, then run it through the wrapper, which sets
// the deadline and the "authorization" metadata, maps the manager's
// failures to the shared error values and refreshes an expired token once:
//     auto call = prepareUnaryClient();            // mu_ held
//     if (!call.has_value()) return corelib::Fail(call.error());
//     auto user = callManager(*call, &ManagerStub::UserGet, mgr::Empty());
// A Task field stands for one task with its stop signal, wait group and
// running flag (sync.h).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "client/daemon/server/caller_rights.h"
#include "client/daemon/server/collect_log.h"
#include "client/daemon/server/manager_call.h"
#include "client/daemon/server/resolver.h"
#include "client/daemon/server/results.h"
#include "client/daemon/server/sync.h"
#include "corelib/base/err.h"
#include "corelib/base/ip.h"
#include "corelib/rpc/client.h"
#include "corelib/rpc/status.h"
#include "utils/address.h"

namespace client::daemon::provider {
class CTunnelProvider;
}
namespace client::daemon::structs {
struct Provider;
}
namespace utils::dns {
class Configurator;
}

namespace client::daemon::server {

class portHealthMonitor;
struct tunnelStreamEvent;

// Whom a control call works for, as the core's lock orders its waiters:
// uid 0 is root; a caller whose identity could not be read is a user too.
inline CallerClass CallerClassOf(const std::optional<Caller>& caller) {
  if (!caller.has_value()) return CallerClass::NoIdentity();
  return caller->uid == 0 ? CallerClass::Root() : CallerClass::User(caller->uid);
}

// What tests may replace; the daemon passes the defaults.
struct InitOptions {
  std::shared_ptr<Clock> clock;  // default: the real clock
};

class Server {
 public:
  // Device identity, key pairs, DNS bypass, then the newest manager of the
  // history with its stored session. Fails only when the identity or the
  // keys cannot be made.
  static corelib::Result<std::unique_ptr<Server>> Init(std::string version);
  static corelib::Result<std::unique_ptr<Server>> Init(std::string version, InitOptions options);
  // Stops every task, takes the tunnel down, closes the manager connection
  // and removes the DNS bypass. Called once, after the control server
  // stopped; never fails.
  void Destroy();
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // ---- Manager address, history and status (info.cc) ----
  InfoResult Info();
  // Takes no mu_: the limits have a lock of their own.
  FileConfig GetFileConfig();
  // Takes no lock: reads the configuration module only.
  std::vector<std::string> GetManagerAddrHistory();
  // Refused while a tunnel is up.
  corelib::Result<void> SetManagerAddr(const std::string& managerAddr);
  // Takes no lock: every caller holds mu_.
  corelib::Result<void> UpdateManagerHistory();
  // UpdateManagerHistory with its failure logged, once per fault of the
  // file: the change stays in memory and is written once the file takes it.
  void saveManagerHistory();

  // ---- Manager connection (manager_conn.cc) ----
  // For a task that does not hold mu_.
  void DisconnectGrpcStream(bool wait);

  // ---- Sign-in and account (auth.cc, auth_account.cc) ----
  // result, code and next of a code request or a second-factor challenge,
  // as the manager sends them.
  struct CodeResult {
    int64_t result = 0;
    std::string code;
    int64_t next = 0;
  };
  // The data an authenticator is set up from (the QR image is PNG bytes).
  struct TotpQrCode {
    std::string qrPng;
    std::string authUri;
    std::string issuer;
    std::string secret;
    std::string displayName;
  };

  // Absent when the manager sends no login_methods.
  corelib::Result<std::optional<mgr::GlobalConfig_LoginMethods>> GetSupportedLoginMethods();
  // Exactly one of the phone (both parts) and the e-mail. Takes mu_ twice:
  // to read the sign-in methods, then for the code request.
  corelib::Result<CodeResult> SendVerificationCode(const std::string& phoneCountryCode,
                                                   const std::string& phoneNumber, const std::string& email);
  // The sign-ins check their identities before mu_ and any manager call.
  // A result in state LOGIN_FLOW_MFA_VERIFY or LOGIN_FLOW_MFA_SETUP leaves
  // the flow for the LoginMfa operations.
  corelib::Result<mgr::Auth_FlowResult> LoginWithPassword(const std::string& username,
                                                          const std::string& phoneCountryCode,
                                                          const std::string& phoneNumber, const std::string& email,
                                                          const std::string& password);
  corelib::Result<mgr::Auth_FlowResult> LoginWithVerificationCode(const std::string& phoneCountryCode,
                                                                  const std::string& phoneNumber,
                                                                  const std::string& email, const std::string& code);
  corelib::Result<mgr::Auth_FlowResult> LoginWithApple(const std::string& idToken);
  corelib::Result<mgr::Auth_FlowResult> LoginWithGoogle(const std::string& idToken);
  // The manager's user record as it comes; the session is not changed.
  corelib::Result<mgr::User_Info> GetUserInfo();
  // "not logged in yet" while signed out; no manager call.
  corelib::Result<void> RequireLoggedIn();
  corelib::Result<void> Logout();

  // Second factor of a flow in progress ("no login flow in progress"
  // without one). A failed manager call keeps the flow.
  corelib::Result<CodeResult> LoginMfaSendChallenge(mgr::Auth_MfaMethod mfaMethod);
  corelib::Result<mgr::Auth_FlowResult> LoginMfaVerify(mgr::Auth_MfaMethod mfaMethod, const std::string& code);
  corelib::Result<mgr::Auth_FlowMfaSetupInitResult> LoginMfaSetupInitiate(mgr::Auth_MfaMethod mfaMethod);
  corelib::Result<mgr::Auth_FlowResult> LoginMfaSetupConfirm(const std::string& code);

  // Account settings of the signed-in user. Those with an accessToken use
  // it when non-empty instead of the session's, so they work while signed
  // out.
  corelib::Result<void> AuthEnableMfa();
  corelib::Result<void> AuthDisableMfa();
  corelib::Result<TotpQrCode> AuthGenerateTotpQrCode(const std::string& accessToken);
  corelib::Result<void> AuthBindTotp(const std::string& code, const std::string& accessToken);
  corelib::Result<void> AuthBindEmail(const std::string& email, const std::string& code,
                                      const std::string& accessToken);
  corelib::Result<void> AuthBindPhone(const std::string& countryCode, const std::string& phoneNumber,
                                      const std::string& code, const std::string& accessToken);
  corelib::Result<void> AuthUnbindTotp();
  corelib::Result<void> AuthUnbindEmail();
  corelib::Result<void> AuthUnbindPhone();
  corelib::Result<void> AuthUnbindAppleId();
  corelib::Result<void> AuthUnbindWeChat();
  corelib::Result<void> AuthUnbindGoogleId();
  // An empty oldPassword skips the check of the old one.
  corelib::Result<void> UserUpdatePassword(const std::string& oldPassword, const std::string& newPassword);
  // The session's user name changes only with the next user record.
  corelib::Result<void> UserRename(const std::string& newUsername);

  // ---- Networks, spaces and statistics (network.cc, space.cc, stats.cc) ----
  corelib::Result<NetworkListing> ListNetworkAndServiceNodes();
  // Selecting tears a live tunnel down first (also when the name is then
  // not found). An empty network name deselects; an empty service node
  // name leaves the choice to the manager.
  corelib::Result<void> SelectNetwork(const std::string& networkName);
  corelib::Result<void> SelectServiceNode(const std::string& serviceNodeName);
  corelib::Result<std::vector<mgr::Space_Summary>> GetMySpace();
  // Never fails: without a readable user record the cached session values
  // are used, and while signed out only DisconnectReason is filled.
  corelib::Result<StatsResult> GetStats();

  // ---- Tunnel (tunnel.cc) ----
  // Opens the control stream for the selection and builds the tunnel from
  // the manager's first message. A live tunnel is torn down first.
  corelib::Result<void> ConnectTunnel();
  // The user's disconnect; never fails.
  corelib::Result<void> DisconnectTunnel();

  // ---- Feedback and files (feedback.cc, file.cc) ----
  // These take mu_ only to read the manager link and the access token; the
  // manager calls, file steps and transfers run without it. `stop` is the
  // caller's call: its cancellation ends the manager call or transfer.
  corelib::Result<void> SubmitFeedback(std::stop_token stop, int64_t fbType, const std::string& content,
                                       bool withLog, const std::string& logStart, const std::string& logEnd,
                                       int64_t logExpireDays, const std::vector<std::string>& logFileIDs,
                                       const std::vector<std::string>& attachIDs);
  corelib::Result<void> ReplyToFeedback(std::stop_token stop, const std::string& id, const std::string& content,
                                        bool withLog, const std::string& logStart, const std::string& logEnd,
                                        int64_t logExpireDays, const std::vector<std::string>& logFileIDs,
                                        const std::vector<std::string>& attachIDs);
  corelib::Result<mgr::Feedback_List> ListFeedbacks(std::stop_token stop);
  corelib::Result<mgr::Feedback> GetFeedbackById(std::stop_token stop, const std::string& id);
  corelib::Result<void> DeleteFeedback(std::stop_token stop, const std::string& id);
  // The runtime log's lines of [logStart, logEnd] (RFC 3339, inclusive) in
  // a private temporary folder that the result removes; refused when they
  // would hold more than maxBytes. Takes no lock.
  static corelib::Result<CollectedLogs> CollectClientLogs(std::string_view logStart, std::string_view logEnd,
                                                          int64_t maxBytes = kNoSliceLimit);
  // Uploads a file the caller names, read with the caller's rights; the
  // manager's file id. Without caller identity it is refused
  // (NoCallerIdentityError) before the path is touched.
  corelib::Result<std::string> UploadFile(std::stop_token stop, const std::string& path,
                                          const std::optional<Caller>& caller);
  // Uploads a file of the daemon's own (a collected log slice), read with
  // the daemon's rights.
  corelib::Result<std::string> UploadLogFile(std::stop_token stop, const std::string& path);
  // Downloads a file the manager keeps into savePath (a folder takes the
  // manager's base name), created exclusively with the caller's rights and
  // given to the caller; the saved path. Refused without caller identity.
  corelib::Result<std::string> DownloadFile(std::stop_token stop, mgr::File_DownloadReq_Module module,
                                            const std::string& moduleID, const std::string& fileID,
                                            const std::string& savePath, bool compressed,
                                            const std::optional<Caller>& caller);

  // ---- The call wrapper (manager_call.cc) ----
  // One unary manager call with the wrapper's mapping: unreachable ->
  // ErrNetworkUnreachable (13); second factor demanded ->
  // ErrMfaNeeded (16), with disconnectAndLogout in the background; expired
  // or invalid token -> one refresh and one retry, then ErrTokenExpired
  // (16) with the session dropped; AuthLogout failures other than
  // unreachable -> success; any other failure keeps the manager's status.
  template <typename Req, typename Resp>
  corelib::Result<Resp> callManager(const ManagerCall& call, UnaryMethod<Req, Resp> method, const Req& req) {
    Resp resp;
    auto r = invokeUnary(call, methodKind(method),
                         [&](corelib::rpc::ClientContext& ctx, const std::optional<std::string>& token) {
                           resp.Clear();
                           std::optional<Req> again;
                           return (call.client.get()->*method)(
                               &ctx, requestForAttempt(req, call.accessToken, token, again), &resp);
                         });
    if (!r.has_value()) return corelib::Fail(r.error());
    return resp;
  }

  // Opens a server stream with the same mapping as callManager for a
  // failure to open (the end of the stream before its first message);
  // later failures come with the stream's reads and are not mapped.
  template <typename Req, typename Resp>
  corelib::Result<std::shared_ptr<ManagerStream<Resp>>> openServerStream(const ManagerCall& call,
                                                                       ServerStreamMethod<Req, Resp> method,
                                                                       const Req& req) {
    std::shared_ptr<ManagerStream<Resp>> out;
    auto r = invokeStream(call,
                          [&](std::shared_ptr<corelib::rpc::ClientContext> ctx,
                              const std::optional<std::string>& token) -> corelib::rpc::Status {
                            auto s = std::make_shared<ManagerStream<Resp>>();
                            s->ctx = std::move(ctx);
                            std::optional<Req> again;
                            s->reader = (call.client.get()->*method)(
                                s->ctx.get(), requestForAttempt(req, call.accessToken, token, again));
                            Resp first;
                            if (s->reader->Read(&first)) {
                              s->first = std::move(first);
                            } else {
                              corelib::rpc::Status st = s->reader->Finish();
                              s->unreadable = corelib::rpc::IsUnparsableAnswer(st);
                              if (!st.ok() && !s->unreadable) return st;
                            }
                            out = std::move(s);
                            return corelib::rpc::Status::OK;
                          });
    if (!r.has_value()) return corelib::Fail(r.error());
    return out;
  }

  // A context for a call made outside the wrapper (a client stream): the
  // call's deadline and "authorization" metadata.
  static std::unique_ptr<corelib::rpc::ClientContext> newCallContext(const ManagerCall& call);

 private:
  friend class ServerTestAccess;
  explicit Server(InitOptions options);

  // ---- Creation and destruction (server.cc) ----
  corelib::Result<void> generateWireGuardKeyPair();
  corelib::Result<void> generateSSHKeyPair();
  void initGlobalBypassDNS();
  void cleanupGlobalBypassDNS();
  void closeReconnectLoopLocked();
  void closeGrpcOnlyReconnectLoopLocked();
  void closeClientDaemonPingLocked();
  // Takes mu_; started as a task of its own by the call wrapper when the
  // manager demands a second factor.
  void disconnectAndLogout(std::stop_token st);

  // ---- Manager connection (manager_conn.cc) ----
  // The dial ends at its deadline or, sooner, on `stop`; the connection of
  // newManagerClientServer ends on the stop of the control call under way.
  corelib::Result<void> newManagerClientServer(const std::string& managerAddr);
  corelib::Result<void> parseAndConnectManager(std::chrono::system_clock::time_point deadline,
                                               const std::string& managerAddr, std::stop_token stop);
  corelib::Result<void> newManagerClientServerWithTls(std::chrono::system_clock::time_point deadline,
                                                      const std::string& managerDomain,
                                                      const std::optional<corelib::IPAddr>& managerIP,
                                                      int managerPort, bool tlsEnabled, std::stop_token stop);
  KeepAliveParams getKeepAliveParams() const;
  void dropManagerConnLocked();
  void clientDaemonPing(std::stop_token st, std::string managerAddr);
  // Unary calls with the session's token, a given token, or (caller without
  // mu_) the session's token read under mu_; the control stream. All fail
  // with "manager is not connected" without a manager connection.
  corelib::Result<ManagerCall> prepareUnaryClient();
  corelib::Result<ManagerCall> prepareUnaryClientWithGivenAccessToken(const std::string& accessToken);
  corelib::Result<ManagerCall> prepareUnaryClientCtx(std::stop_token parent = {});
  corelib::Result<ManagerCall> prepareStreamClient();
  // Whether the manager was unreachable, and the code of its error record.
  struct CompiledError {
    bool unavailable = false;
    std::string code;
  };
  static CompiledError compileError(const corelib::Err& err);
  bool refreshCtxToken();
  void disconnectGrpcStream(bool wait);

  // ---- The call wrapper (manager_call.cc) ----
  enum class CallKind { Other, Ping, AuthLogout, AuthRefreshToken };
  template <typename Req, typename Resp>
  static CallKind methodKind(UnaryMethod<Req, Resp> method) {
    if constexpr (std::is_same_v<Req, mgr::Empty> && std::is_same_v<Resp, mgr::Empty>) {
      if (method == &ManagerStub::Ping) return CallKind::Ping;
      if (method == &ManagerStub::AuthLogout) return CallKind::AuthLogout;
    }
    if constexpr (std::is_same_v<Req, mgr::Auth_Tokens> && std::is_same_v<Resp, mgr::Auth_Tokens>) {
      if (method == &ManagerStub::AuthRefreshToken) return CallKind::AuthRefreshToken;
    }
    return CallKind::Other;
  }
  // One attempt of a call: its context and the token its metadata carries.
  using UnaryAttempt =
      std::function<corelib::rpc::Status(corelib::rpc::ClientContext&, const std::optional<std::string>&)>;
  using StreamAttempt = std::function<corelib::rpc::Status(std::shared_ptr<corelib::rpc::ClientContext>,
                                                           const std::optional<std::string>&)>;
  corelib::Result<void> invokeUnary(const ManagerCall& call, CallKind kind, const UnaryAttempt& attempt);
  corelib::Result<void> invokeStream(const ManagerCall& call, const StreamAttempt& attempt);
  // What both wrappers do once the first attempt failed with the manager
  // reachable: MFA, one refresh and retry on a token error when `mayRefresh`
  // (`retry` runs the call again with the new token), the session dropped
  // when the token is still refused.
  corelib::Result<void> afterReachedError(
      const ManagerCall& call, corelib::Err err, CompiledError ce, bool mayRefresh,
      const std::function<std::optional<corelib::Err>(const std::optional<std::string>&)>& retry);
  // The session steps of the wrapper, with mu_ taken when the caller does
  // not hold it; such a caller waits for mu_ with its stop and gives the
  // step up (false) when the stop comes first, since the holder of mu_ may
  // be waiting for it to end.
  bool refreshForRetry(const ManagerCall& call, std::optional<std::string>& token);
  // endTunnel: sessionLostLocked as well.
  bool dropSessionForExpiredToken(const ManagerCall& call, bool endTunnel);
  // The session is gone (a refused refresh, tokens still refused) with mu_
  // held: a tunnel that is up ends as at the manager's refusal of a
  // reconnect. A caller that holds no mu_ of its own (a monitor's report)
  // has it done by a task of its own, since the tear-down stops monitors.
  void sessionLostLocked(const ManagerCall& call);
  void startDisconnectAndLogout();

  // ---- Manager address and history (info.cc) ----
  corelib::Result<void> setManagerAddr(const std::string& managerAddr);
  void loadDefaultValues();
  void loadFirstHistory();
  // Signs back in with a history entry's tokens: reads the user record,
  // applies it, sends the manager this device's record and selects the
  // entry's network and node where the manager still lists them (the node
  // choice automatic otherwise). No tokens, one unfit for call metadata or a
  // failed user record leaves the daemon signed out.
  void restoreSessionLocked(const std::string& accessToken, const std::string& refreshToken,
                            const std::string& networkName, const std::string& serviceNodeName);

  // ---- Sign-in and account (auth.cc, auth_account.cc) ----
  corelib::Result<std::optional<mgr::GlobalConfig_LoginMethods>> getSupportedLoginMethods();
  // Fails with "not logged in yet" while signed out.
  corelib::Result<mgr::User_Info> getUserInfo();
  // User name, access rule and subscription of a user record into authInfo_.
  void applyUserInfo(const mgr::User_Info& info);
  // nullptr: the record has no subscription.
  void applySubscriptionFields(const mgr::Subscription_Info* sub);
  // This device as the manager knows it.
  mgr::Device_Info deviceInfo() const;
  void syncDeviceInfo();
  corelib::Result<void> logout();
  // authInfo_ and loginFlow_ absent, selection emptied and automatic,
  // disconnectReason_ empty.
  void clearSessionState();
  // Init, challenge (only when the manager asks for one) and verify of a
  // first factor, within one call deadline.
  corelib::Result<mgr::Auth_FlowResult> runCredentialFlow(mgr::Auth_CredentialMethod method,
                                                          const std::string& username,
                                                          const std::optional<mgr::Auth_Phone>& phone,
                                                          const std::string& email,
                                                          mgr::Auth_FlowVerifyReq verifyProof);
  corelib::Result<mgr::Auth_FlowResult> handleFlowResult(const mgr::Auth_FlowResult& res);
  // What a sign-in operation returns, once it has let go of mu_: a
  // completed sign-in gives back the code pages first.
  corelib::Result<mgr::Auth_FlowResult> afterSignIn(corelib::Result<mgr::Auth_FlowResult> res);
  corelib::Result<void> finalizeLogin(const std::string& accessToken, const std::string& refreshToken);
  // The caller's token when non-empty, else the session's.
  corelib::Result<std::string> bindAccessToken(const std::string& given) const;
  // The pattern of the account calls that need a session.
  template <typename Req>
  corelib::Result<void> sessionCall(UnaryMethod<Req, mgr::Empty> method, const Req& req);

  // ---- Networks and selection (network.cc) ----
  corelib::Result<NetworkListing> listNetworkAndServiceNodes();
  corelib::Result<std::vector<mgr::ServiceNode_Info>> getServiceNodesUnderNetwork(const std::string& networkID);
  // The node lists of `networks`, in their order, asked for side by side:
  // the answer of getServiceNodesUnderNetwork for one network after
  // another, the first failure in that order failing the whole.
  corelib::Result<std::vector<std::vector<mgr::ServiceNode_Info>>> getServiceNodesOfNetworks(
      const std::vector<mgr::Network_Info>& networks);
  // The selection into the history; a failure is only logged.
  void saveSelectionHistory();

  // ---- Tunnel (tunnel.cc, tunnel_util.cc) ----
  // fromReconnect: called by the full reconnect loop (refusals then give
  // errDisconnectedByServer, see tunnel_util.h).
  corelib::Result<void> connectTunnelLocked(bool fromReconnect);
  // Provider, device, allowed networks, routes and rules, DNS, monitors.
  // After a failure the caller runs clearTunnel.
  corelib::Result<void> establishTunnel(const mgr::Connection_Stream_OnlineConfig& onlineCfg);
  // The node's endpoint of a configuration that passes the checks of every
  // tunnel build: no node on this host for routed networks, no overlay
  // address that is the manager's or the node's own.
  corelib::Result<::utils::AddressPort> checkOnlineConfig(const mgr::Connection_Stream_OnlineConfig& cfg,
                                                          const std::optional<corelib::IPAddr>& managerIP);
  // The provider record of a configuration, with this device's keys.
  corelib::Result<structs::Provider> providerRecord(const mgr::Connection_Stream_OnlineConfig& cfg,
                                                    const ::utils::AddressPort& node) const;
  // The network's DNS servers onto the system (a failure is only logged)
  // and the DNS monitor, for a network that has any.
  void applyTunnelDNS(const mgr::Connection_Stream_OnlineConfig& onlineCfg);
  // The DNS servers of a new order for the live tunnel (on the live stream
  // or the first message of a reconnected one), applied as those of a
  // connect are when they differ from the ones in force; called before
  // networkConf_ takes the new order.
  void applyOrderDNSLocked(const mgr::Connection_Stream_OnlineConfig& onlineCfg);
  // AddDNS of the configurator with the connect's log lines; true when the
  // servers are in force.
  bool addTunnelDNSLocked(::utils::dns::Configurator& cfg, const mgr::Connection_Stream_OnlineConfig& onlineCfg);
  // Takes the tunnel's DNS settings off (a failure is logged).
  void removeTunnelDNSLocked();
  // What the DNS configurator found worth telling, at info.
  void logDNSNotesLocked();
  // Moves the live tunnel to a new endpoint or node key and rebuilds the
  // routes; DNS, monitors and networkConf_ are the caller's.
  corelib::Result<void> changePort(const mgr::Connection_Stream_OnlineConfig& onlineCfg);
  // A tunnel up without a session: stops both loops, forgets the stream and
  // clears the tunnel with `reason` kept for the user.
  void endTunnelForLostSessionLocked(const std::string& reason);
  // How a new online configuration for the live tunnel is taken, on the
  // live stream and on a reconnected one alike.
  enum class ConfigVerdict { NodeChanged, Apply, Unchanged };
  ConfigVerdict judgeOnlineConfigLocked(const mgr::Connection_Stream_OnlineConfig& onlineCfg) const;
  // What changed of the routed configuration onto the live tunnel:
  // endpoint, peer and routes (changePort), and the network's DNS servers.
  corelib::Result<void> applyOnlineConfigLocked(const mgr::Connection_Stream_OnlineConfig& onlineCfg);
  // Undoes establishTunnel; keeps networkConf_, dnsConfigurator_,
  // disconnectReason_ and the stream. Failures are logged and skipped.
  void clearTunnel();
  // After sign-in and a user's connect, which run much code that the idle
  // daemon does not, gives back the program's resident code pages (see
  // utils::ReleaseCodePages). Never with mu_ held: it takes long, and the
  // monitors just started wait for mu_.
  void releaseCodePages();
  // After a large piece of transient work (a reconnect, a transfer, a log
  // collection, a feedback): the freed blocks of every arena and the code
  // pages that work touched go back to the system, so the daemon returns to
  // its resting size. Never with mu_ held, as releaseCodePages.
  void releaseMemory();
  // Stops both reconnect loops, ends the control stream and takes a live
  // tunnel down with its monitors.
  corelib::Result<void> disconnectTunnel();
  bool tunnelUpLocked() const { return tunnelConnected_ != std::chrono::system_clock::time_point{}; }
  // Cancels the open control stream and waits for its handler, at most 5 s.
  void cancelStreamAndWaitLocked();


  // ---- Control stream and reconnect (control_stream.cc, reconnect.cc) ----
  // Keeps the control stream whose first message was handled: stores its
  // cancel function in streamCancel_ and starts the receiver and handler.
  void startGrpcStreamLocked(std::shared_ptr<ManagerStream<mgr::Connection_Stream>> stream);
  // The receiver reads the stream into the queue; the handler acts on it
  // under mu_, one event at a time. `cancelled` is the stream's own stop.
  static void streamReceiver(std::shared_ptr<ManagerStream<mgr::Connection_Stream>> stream,
                             std::shared_ptr<BoundedQueue<tunnelStreamEvent>> queue, std::stop_token cancelled);
  void streamHandler(std::shared_ptr<BoundedQueue<tunnelStreamEvent>> queue, std::stop_token cancelled,
                     std::stop_token task);
  // One message of the stream, mu_ held; false ends the handler.
  bool handleStreamMessageLocked(const mgr::Connection_Stream& msg);
  // Applies the order's figure and marks a read of the user record due;
  // statsRefreshTask makes the reads, coalesced (statsRefreshPause).
  void handleUpdateStatsLocked(const mgr::Connection_Stream& msg);
  // Takes mu_ itself: one read of the user record while one is due, then
  // the pause; ends when none was asked for meanwhile.
  void statsRefreshTask(std::stop_token st);
  // One gRPC-only attempt: a new stream for the live tunnel.
  corelib::Result<void> reconnectGrpcOnlyLocked();
  // How a new control stream began, for the connect and the gRPC-only
  // reconnect alike. Only Connect keeps the stream (its first message has an
  // online configuration); every other outcome has let the stream go.
  struct TunnelOpening {
    enum Outcome { Connect, TimedOut, Failed, Ended, NoConfig, Disconnect, Unexpected };
    Outcome outcome = Failed;
    // Connect: the stream, kept.
    std::shared_ptr<ManagerStream<mgr::Connection_Stream>> stream;
    std::optional<corelib::Err> err;  // Failed: the opening's error
    bool unreadable = false;          // Ended: the first message did not parse
    int64_t messageCode = 0;          // Disconnect
    int action = 0;                   // Unexpected
    std::string reason;               // Disconnect, Unexpected: the text for the user
  };
  // mu_ held. Opens the tunnel stream for the selected network and node and
  // awaits its first message at most `firstTimeout` as `clock` counts (a
  // silent manager must not hold mu_ for ever).
  TunnelOpening openTunnelStreamLocked(ManagerCall& call, const std::shared_ptr<Clock>& clock,
                                       std::chrono::seconds firstTimeout);
  // mu_ held. Starts the gRPC-only loop unless a loop runs.
  void startGrpcOnlyReconnect();
  // Takes mu_ itself: run it as a task of its own (spawnContinuousReconnect,
  // mu_ held). Starts no loop once the user has connected or disconnected
  // since the spawn (userTunnelRequests_ is no longer userRequestsSeen).
  void startContinuousReconnect(std::stop_token st, uint64_t userRequestsSeen);
  void spawnContinuousReconnect();
  void grpcOnlyReconnectLoop(std::stop_token st, std::chrono::nanoseconds interval);
  void continuousReconnectLoop(std::stop_token st, std::chrono::nanoseconds interval);


  // ---- Monitors and same-host guard (monitor.cc, loopguard.cc) ----
  // Started by establishTunnel (the DNS monitor only for a network with DNS
  // servers), stopped by clearTunnel; each stop waits for its task.
  void startMonitorDNS();
  void stopMonitorDNS();
  void startPeerMonitor();
  void stopPeerMonitor();
  void startPortHealthMonitor();
  void stopPortHealthMonitor();
  void resetPortHealthThreshold();
  // Whether the service node runs on this machine; the reason names why.
  struct SameHostVerdict {
    std::string reason;
    bool hit = false;
  };
  SameHostVerdict detectSameHostServiceNode(const mgr::Connection_Stream_OnlineConfig& onlineCfg,
                                            const std::string& serviceIP, int servicePort);
  void dnsMonitorTask(std::stop_token st);
  // Takes the tunnel's split DNS out while another link uses its resolver
  // and puts it back once that ends; mu_ held.
  void enforceResolverConflictGuard();
  // AddDNS of the tunnel's configurator, recorded for crash recovery on success.
  corelib::Result<std::string> reapplyDNSLocked();
  void peerMonitorTask(std::stop_token st, std::chrono::nanoseconds interval);
  void portHealthTask(std::shared_ptr<portHealthMonitor> mon, std::stop_token st);
  void checkPortHealth(portHealthMonitor& mon, std::stop_token st);
  // The UDP echo of the node's overlay address; takes no lock.
  static bool probeGateway(const structs::NetworkConfig* conf);

  // ---- Feedback and files (feedback.cc, file.cc) ----
  // The stream counterpart of prepareUnaryClientCtx: no deadline.
  corelib::Result<ManagerCall> prepareStreamClientCtx(std::stop_token parent);
  // The transfers; uploadFile and DownloadFile run them and then give their
  // memory back (releaseMemory).
  corelib::Result<std::string> uploadFile(std::stop_token stop, const std::string& path, const Caller* caller);
  corelib::Result<std::string> uploadFileFrames(std::stop_token stop, const std::string& path, const Caller* caller);
  corelib::Result<std::string> downloadFile(std::stop_token stop, mgr::File_DownloadReq_Module module,
                                            const std::string& moduleID, const std::string& fileID,
                                            const std::string& savePath, bool compressed,
                                            const std::optional<Caller>& caller);

  // ---- Lock ----
  Mutex mu_;

  // ---- Manager link ----
  std::string managerAddr_;                  // "host:port" of the connection; empty without one
  std::optional<corelib::IPAddr> managerIP_;  // absent when the host did not resolve
  std::shared_ptr<corelib::rpc::Channel> managerConn_;
  std::shared_ptr<ManagerStub> managerClient_;  // bound to managerConn_
  bool managerTls_ = false;
  // From the manager's global configuration.
  bool subscriptionEnabled_ = false;
  // The file limits, written with mu_ held and read under fileConfigMu_
  // alone: `show config` reads them, and must not wait a second time behind
  // a hold of mu_ (a dial holds it up to its deadline).
  mutable std::mutex fileConfigMu_;
  FileConfig fileConfig_;
  // The ping task of the connection (closeClientDaemonPingLocked stops it).
  Task clientDaemonPing_;

  // ---- Identity (fixed after Init) ----
  std::string version_;
  std::string deviceID_;
  std::string deviceName_;
  std::array<uint8_t, 32> wgPrivateKey_{};
  std::array<uint8_t, 32> wgPublicKey_{};
  std::string sshPrivateKey_;  // PEM, OpenSSH format, unencrypted
  std::string sshPublicKey_;   // "ssh-ed25519 <base64>"

  // ---- Session ----
  std::shared_ptr<authInfo> authInfo_;    // absent while signed out
  std::shared_ptr<loginFlow> loginFlow_;  // absent without a flow in progress

  // ---- Selection ----
  std::string selectedNetworkID_;
  std::string selectedNetworkName_;
  std::string selectedServiceNodeID_;  // empty: the manager's choice
  std::string selectedServiceNodeName_;
  bool isAutoSelected_ = false;
  // While a stored session is being restored: the history entry's network
  // and service-node names, which a token refresh saved meanwhile keeps.
  std::optional<std::pair<std::string, std::string>> restoringSelection_;

  // ---- Control stream ----
  std::function<void()> streamCancel_;  // empty while no stream is open
  WaitGroup streamWg_;                  // the stream's receiver and handler
  // The reads of the user record that update-stats orders ask for: at most
  // one task, which reads while one is due and pauses after each read.
  Task statsRefresh_;
  bool statsRefreshRunning_ = false;  // the task is on and will see a due read
  bool statsRefreshDue_ = false;
  int64_t statsTrafficUsed_ = 0;  // the latest order's figure (0: none), re-applied after the read

  // ---- Tunnel ----
  std::shared_ptr<provider::CTunnelProvider> provider_;
  std::shared_ptr<structs::NetworkConfig> networkConf_;  // kept after tear-down
  std::chrono::system_clock::time_point tunnelConnected_{};  // the zero value while down
  bool proactive_ = false;
  std::string disconnectReason_;
  // DNS servers of the connected network.
  bool dnsEnabled_ = false;
  std::shared_ptr<::utils::dns::Configurator> dnsConfigurator_;

  // ---- Reconnect loops ----
  Task reconnecting_;                            // the full loop (tunnel and stream)
  std::atomic<int32_t> reconnectSuppressed_{0};  // 1 while suppressed; read without mu_
  Task grpcOnlyReconnecting_;                    // the loop that opens a new stream for the live tunnel
  // Counts the user's connects and disconnects (ConnectTunnel,
  // disconnectTunnel): a full loop decided before one of them never starts.
  uint64_t userTunnelRequests_ = 0;

  // ---- Monitors ----
  Task dnsMonitor_;
  Task peerMonitor_;
  bool peerUnhealthy_ = false;
  std::shared_ptr<portHealthMonitor> portHealthMon_;  // its own lock inside
  bool portUnhealthy_ = false;

  // ---- DNS bypass ----
  // The process-wide resolver the bypass replaced (an empty function is the
  // system resolver); absent when nothing was replaced.
  std::optional<::utils::Resolver> originalResolver_;

  // ---- Time and tasks ----
  std::shared_ptr<Clock> clock_;
  // Every thread of the core; Destroy joins them. Declared last so that it
  // is destroyed first, while the fields its tasks use still exist.
  TaskRegistry tasks_;
};

}  // namespace client::daemon::server
