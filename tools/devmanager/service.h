// The development manager's service KelmClient. The handlers live one file
// per family:
//   service_auth.cc      global configuration, tokens, codes, the sign-in flow
//   service_account.cc   second factors, bound identities, password, user, devices
//   service_tunnel.cc    networks, spaces, the tunnel control stream
//   service_feedback.cc  files and feedback
//   service.cc           methods the daemon does not call
// Every handler records its call, answers with a scripted answer when one is
// queued, and otherwise runs its body under the manager's lock.
#pragma once

#include <grpcpp/grpcpp.h>

#include <optional>
#include <string>
#include <vector>

#include "proto/manager/client/kelm_client.h"
#include "tools/devmanager/manager_impl.h"

namespace tools::devmanager {

// Methods the daemon does not call: recorded and scriptable, otherwise not
// implemented. X(method, request type, reply type).
#define DM_SCRIPTED_ONLY_METHODS(X) \
  X(AuthBindAppleId, Auth_BindApple, Empty) \
  X(AuthBindGoogleId, Auth_BindGoogle, Empty) \
  X(AuthBindPasskey, Auth_BindPasskey, Empty) \
  X(AuthBindWeChat, Auth_BindWeChat, Empty) \
  X(AuthFlowResume, Empty, Auth_FlowResult) \
  X(AuthGetPasskeyBindChallenge, Auth_PasskeyDomain, Auth_PasskeyChallenge) \
  X(AuthPasswordFlowSendCode, Auth_PasswordFlowSendCodeReq, Auth_Code) \
  X(AuthUnbindPasskey, Auth_UnbindPasskey, Empty) \
  X(DeviceRename, Device_RenameReq, Empty) \
  X(DeviceUnbind, Device_UnbindReq, Empty) \
  X(GetKelmClientProducts, Client_Params, Client_Artifacts) \
  X(GetStripeBillingPortalUrl, Subscription_PortalUrlReq, Subscription_PortUrl) \
  X(GetStripePaymentLink, Subscription_PaymentLinkReq, Subscription_PaymentLink) \
  X(GetStripeProductInfo, Empty, Subscription_StripeProducts) \
  X(GetSubscriptionProductIds, Subscription_Method, Subscription_ProductIds) \
  X(PreviewRestoreApplePurchaseToken, Subscription_PurchaseTokenReq, Subscription_RestorePreview) \
  X(PreviewRestoreGooglePurchaseToken, Subscription_PurchaseTokenReq, Subscription_RestorePreview) \
  X(ReportAnalyticsEvent, Analytics_Event, Empty) \
  X(RestoreApplePurchaseToken, Subscription_PurchaseTokenReq, Empty) \
  X(RestoreGooglePurchaseToken, Subscription_PurchaseTokenReq, Empty) \
  X(UserDelete, Empty, Empty) \
  X(UserSetPassword, User_SetPasswordReq, Empty)

// Serves the RPCs of the development manager on top of one shared Manager::Impl, which holds the
// accounts, tokens, devices and flows. A handler that goes through Open or User is first recorded,
// then offered a scripted answer, and then runs its body with the manager's mutex held. User also
// resolves the caller's session to an account and a device, and Unbind is a thin layer over User
// for calls that just clear fields. Handlers with several steps keep their progress in the maps of
// the Impl, keyed by token or account id, so the object itself holds no state between calls. The
// methods of the scripted-only list use neither wrapper.
class Service final : public pb::KelmClientServer {
 public:
  // Keeps a reference and does not own the Impl, so the Impl must outlive the service and any call
  // still running in it.
  explicit Service(Manager::Impl& m) : m_(m) {}

 private:
  using Impl = Manager::Impl;
  // State reached through this is shared by concurrent gRPC calls; Open and User take m_.mu before
  // their bodies touch it.
  Impl& m_;

  // A unary call that needs no session.
  template <typename Req, typename Resp, typename F>
  grpc::Status Open(const char* method, grpc::ServerContext* ctx, const Req& req, Resp* resp, F&& body) {
    // Recorded before anything can fail, so a call that is refused later still shows up in the
    // record.
    m_.Record(method, ctx, req);
    // Any scripted answer ends the call here, a scripted OK as much as an error, because the test
    // is whether there is an answer and not whether it succeeded. The body then does not run and
    // the manager's state stays as it was.
    if (auto s = m_.Scripted(method, ctx, resp, &req)) return *s;
    // Taken after Record and Scripted, which therefore run without this lock held by the wrapper.
    // It stays held until body has returned, so a body can check and change state as one step, but
    // it should not block or wait for another call.
    std::lock_guard lk(m_.mu);
    return body();
  }

  // A unary call of a signed-in user: body(account, device id).
  template <typename Req, typename Resp, typename F>
  grpc::Status User(const char* method, grpc::ServerContext* ctx, const Req& req, Resp* resp, F&& body) {
    m_.Record(method, ctx, req);
    // Comes before the session check, so a scripted answer reaches a caller with a missing or
    // expired token too. Scripting an UNAUTHENTICATED error for UserGet, for instance, hides the
    // real user record from a caller whose token is good.
    if (auto s = m_.Scripted(method, ctx, resp, &req)) return *s;
    std::lock_guard lk(m_.mu);
    // Session fills these two under the lock. The account is the stored one and not a copy, so
    // what a body writes to it lasts beyond the call, and a body must not keep the reference once
    // the lock is gone.
    Account* a = nullptr;
    std::string device;
    // The dereference below relies on this return: a null account is never reached as long as
    // Session sets the pointer whenever it answers OK.
    if (auto st = m_.Session(Impl::AuthOf(ctx), &a, &device); !st.ok()) return st;
    // The device id can be empty, for a session whose token has no device yet; DeviceUpdateInfo
    // handles that case.
    return body(*a, device);
  }

  // An unbinding of the signed-in user: clear(account).
  template <typename F>
  grpc::Status Unbind(const char* method, grpc::ServerContext* ctx, const pb::Empty* req, pb::Empty* resp, F&& clear) {
    // The lambda may capture clear by reference because User runs it before returning. There is no
    // failure path after the session check, so unbinding something that is not bound answers OK as
    // well, and repeating the call does no harm.
    return User(method, ctx, *req, resp, [&](Account& a, const std::string&) {
      clear(a);
      return grpc::Status::OK;
    });
  }

  // ---- global configuration, tokens, codes, sign-in (service_auth.cc) ----
  grpc::Status Ping(grpc::ServerContext* ctx, const pb::Empty* req, pb::Empty* resp) override;
  grpc::Status GetGlobalConfiguration(grpc::ServerContext* ctx, const pb::Device::Type* req,
                                      pb::GlobalConfig* resp) override;
  grpc::Status AuthRefreshToken(grpc::ServerContext* ctx, const pb::Auth::Tokens* req, pb::Auth::Tokens* resp) override;
  grpc::Status AuthLogout(grpc::ServerContext* ctx, const pb::Empty* req, pb::Empty* resp) override;
  grpc::Status CodeAnswer(const std::string& target, const std::string& what, bool exists, bool only_when_exists,
                          pb::Auth::Code* resp);
  grpc::Status AuthSendCodeToPhone(grpc::ServerContext* ctx, const pb::Auth::Phone* req, pb::Auth::Code* resp) override;
  grpc::Status AuthSendCodeToEmail(grpc::ServerContext* ctx, const pb::Auth::Email* req, pb::Auth::Code* resp) override;
  grpc::Status AuthFlowInit(grpc::ServerContext* ctx, const pb::Auth::FlowInitReq* req,
                            pb::Auth::FlowInitResult* resp) override;
  grpc::Status AuthFlowGetChallenge(grpc::ServerContext* ctx, const pb::Auth::FlowChallengeReq* req,
                                    pb::Auth::FlowChallengeResult* resp) override;
  // The answer once the first factor passed: signed in, or a second factor.
  grpc::Status AfterFirstFactor(const std::string& token, Impl::Flow& f, pb::Auth::FlowResult* resp);
  grpc::Status SignedIn(const std::string& token, const Impl::Flow& f, pb::Auth::FlowResult* resp);
  grpc::Status AuthFlowVerify(grpc::ServerContext* ctx, const pb::Auth::FlowVerifyReq* req,
                              pb::Auth::FlowResult* resp) override;
  grpc::Status AuthFlowMfaVerify(grpc::ServerContext* ctx, const pb::Auth::FlowMfaReq* req,
                                 pb::Auth::FlowResult* resp) override;
  grpc::Status AuthFlowMfaSetupInitiate(grpc::ServerContext* ctx, const pb::Auth::FlowMfaSetupInitReq* req,
                                        pb::Auth::FlowMfaSetupInitResult* resp) override;
  grpc::Status AuthFlowMfaSetupConfirm(grpc::ServerContext* ctx, const pb::Auth::FlowMfaReq* req,
                                       pb::Auth::FlowResult* resp) override;

  // ---- account settings and devices (service_account.cc) ----
  grpc::Status AuthGenerateTotpQrCode(grpc::ServerContext* ctx, const pb::Empty* req,
                                      pb::Auth::TotpQrCode* resp) override;
  // Second step of a TOTP binding: needs a secret from an earlier AuthGenerateTotpQrCode of the
  // same account, and puts it on the account once a code proves that the user has it.
  grpc::Status AuthBindTotp(grpc::ServerContext* ctx, const pb::Auth::BindTotp* req, pb::Empty* resp) override;
  grpc::Status AuthBindEmail(grpc::ServerContext* ctx, const pb::Auth::BindEmail* req, pb::Empty* resp) override;
  grpc::Status AuthBindPhone(grpc::ServerContext* ctx, const pb::Auth::BindPhone* req, pb::Empty* resp) override;
  // Takes the second factor `m` off the account.
  static void Drop(Account& a, const char* m);
  grpc::Status AuthUnbindTotp(grpc::ServerContext* c, const pb::Empty* q, pb::Empty* r) override;
  grpc::Status AuthUnbindEmail(grpc::ServerContext* c, const pb::Empty* q, pb::Empty* r) override;
  grpc::Status AuthUnbindPhone(grpc::ServerContext* c, const pb::Empty* q, pb::Empty* r) override;
  grpc::Status AuthUnbindWeChat(grpc::ServerContext* c, const pb::Empty* q, pb::Empty* r) override;
  grpc::Status AuthUnbindAppleId(grpc::ServerContext* c, const pb::Empty* q, pb::Empty* r) override;
  grpc::Status AuthUnbindGoogleId(grpc::ServerContext* c, const pb::Empty* q, pb::Empty* r) override;
  // First of three password steps. The token it returns must be passed to AuthPasswordFlowVerify
  // and then to AuthPasswordFlowComplete, by the same account; an account without a password can
  // go straight to the last step.
  grpc::Status AuthPasswordFlowInit(grpc::ServerContext* ctx, const pb::Auth::PasswordFlowInitReq* req,
                                    pb::Auth::PasswordFlowInitResult* resp) override;
  grpc::Status AuthPasswordFlowVerify(grpc::ServerContext* ctx, const pb::Auth::PasswordFlowVerifyReq* req,
                                      pb::Empty* resp) override;
  grpc::Status AuthPasswordFlowComplete(grpc::ServerContext* ctx, const pb::Auth::PasswordFlowCompleteReq* req,
                                        pb::Empty* resp) override;
  grpc::Status UserGet(grpc::ServerContext* ctx, const pb::Empty* req, pb::User::Info* resp) override;
  grpc::Status UserRename(grpc::ServerContext* ctx, const pb::User::RenameReq* req, pb::Empty* resp) override;
  // Switches the mfa_enabled flag of the account and leaves the list of bound methods alone.
  // Accounts with allow_update_mfa off are refused.
  grpc::Status UserUpdateMfa(grpc::ServerContext* ctx, const pb::User::UpdateMfaReq* req, pb::Empty* resp) override;
  grpc::Status DeviceList(grpc::ServerContext* ctx, const pb::Empty* req, pb::Device::List* resp) override;
  // Also the place where a device the manager does not know yet gets its record, so it can add an
  // entry and not just change one.
  grpc::Status DeviceUpdateInfo(grpc::ServerContext* ctx, const pb::Device::UpdateInfoReq* req,
                                pb::Empty* resp) override;

  // ---- networks, spaces and the tunnel stream (service_tunnel.cc) ----
  grpc::Status ClientListNetworks(grpc::ServerContext* ctx, const pb::Empty* req, pb::Network::List* resp) override;
  grpc::Status ClientListServiceNodes(grpc::ServerContext* ctx, const pb::Network::Id* req,
                                      pb::ServiceNode::List* resp) override;
  grpc::Status GetMySpace(grpc::ServerContext* ctx, const pb::Empty* req, pb::Space::List* resp) override;
  grpc::Status ClientReport(grpc::ServerContext* ctx, const pb::Connection::ReportReq* req, pb::Empty* resp) override;
  grpc::Status ClientConnectTunnel(grpc::ServerContext* ctx, const pb::Connection::CreateReq* req,
                                   grpc::ServerWriter<pb::Connection::Stream>* writer) override;
  // Takes first and end_after_first by value, so they belong to this call, while ctl is a
  // reference and must stay alive until it returns.
  grpc::Status RunStream(grpc::ServerContext* ctx, grpc::ServerWriter<pb::Connection::Stream>* writer,
                         Impl::StreamCtl& ctl, std::vector<pb::Connection::Stream> first,
                         std::optional<grpc::Status> end_after_first);

  // ---- files and feedback (service_feedback.cc) ----
  grpc::Status UploadFile(grpc::ServerContext* ctx, grpc::ServerReader<pb::File>* reader, pb::File::Id* resp) override;
  grpc::Status DownloadFile(grpc::ServerContext* ctx, const pb::File::DownloadReq* req,
                            grpc::ServerWriter<pb::File>* writer) override;
  void FillFiles(const google::protobuf::RepeatedPtrField<std::string>& ids,
                 google::protobuf::RepeatedPtrField<pb::File::Summary>* out);
  static void FillLog(const pb::Feedback::Log& in, pb::Feedback::LogRes* out);
  grpc::Status CreateFeedback(grpc::ServerContext* ctx, const pb::Feedback::CreateReq* req, pb::Empty* resp) override;
  Impl::FeedbackRec* FindFeedback(const std::string& id, const Account& a);
  grpc::Status ReplyFeedback(grpc::ServerContext* ctx, const pb::Feedback::CreateReq* req, pb::Empty* resp) override;
  grpc::Status GetFeedbackById(grpc::ServerContext* ctx, const pb::Feedback::Id* req, pb::Feedback* resp) override;
  grpc::Status ListFeedbacksUnderAccount(grpc::ServerContext* ctx, const pb::Empty* req,
                                         pb::Feedback::List* resp) override;
  grpc::Status DeleteFeedback(grpc::ServerContext* ctx, const pb::Feedback::Id* req, pb::Empty* resp) override;

  // ---- not served (service.cc) ----
#define DM_DECLARE(Method, Req, Resp) \
  grpc::Status Method(grpc::ServerContext* ctx, const pb::Req* req, pb::Resp* resp) override;
  // The same list is expanded here into declarations and in service.cc into definitions, so one
  // row keeps both in step. The row X(UserDelete, Empty, Empty) becomes a UserDelete override
  // taking a const pb::Empty* and filling a pb::Empty*. A method that gets a handler of its own
  // must lose its row, or it would be declared and defined twice.
  DM_SCRIPTED_ONLY_METHODS(DM_DECLARE)
#undef DM_DECLARE
};

}  // namespace tools::devmanager
