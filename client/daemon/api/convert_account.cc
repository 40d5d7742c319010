/*
 * Translates account and login records between the manager's messages and those of the local CLI
 * service. The functions keep no state and build a new message from their input. Values the CLI
 * side does not know become UNSPECIFIED or are skipped on the way out, while an unknown MFA method
 * on the way in is an error.
 */
#include "client/daemon/api/convert_account.h"

namespace client::daemon::api {

namespace {

// Takes an int because a repeated enum field yields plain ints; this lets it serve both the single
// and the repeated fields below. A method added by a newer manager becomes UNSPECIFIED and does
// not fail the login.
cli::Login_MfaMethod toProtoMfaMethod(int method) {
  switch (method) {
    case mgr::Auth::MFA_METHOD_TOTP: return cli::Login::MFA_METHOD_TOTP;
    case mgr::Auth::MFA_METHOD_EMAIL: return cli::Login::MFA_METHOD_EMAIL;
    case mgr::Auth::MFA_METHOD_SMS: return cli::Login::MFA_METHOD_SMS;
    default: return cli::Login::MFA_METHOD_UNSPECIFIED;
  }
}

// Any other state of the manager's flow, including ones added later, reaches the client as
// UNSPECIFIED, so a new state needs a case here before the client can act on it.
cli::Login_FlowState toProtoFlowState(int state) {
  switch (state) {
    case mgr::Auth::LOGIN_FLOW_AUTHENTICATED: return cli::Login::FLOW_STATE_AUTHENTICATED;
    case mgr::Auth::LOGIN_FLOW_MFA_VERIFY: return cli::Login::FLOW_STATE_MFA_VERIFY;
    case mgr::Auth::LOGIN_FLOW_MFA_SETUP: return cli::Login::FLOW_STATE_MFA_SETUP;
    default: return cli::Login::FLOW_STATE_UNSPECIFIED;
  }
}

}  // namespace

cli::Login_Res toProtoLoginRes(const mgr::Auth_FlowResult& res) {
  cli::Login_Res out;
  out.set_state(toProtoFlowState(res.state()));
  // Order and number of the methods are kept. An unknown one still gets its entry, with its masked
  // target, so the client sees that it exists.
  for (const auto& m : res.available_mfa_methods()) {
    auto* e = out.add_available_mfa_methods();
    e->set_method(toProtoMfaMethod(m.method()));
    e->set_masked_target(m.masked_target());
    e->set_country_code(m.country_code());
  }
  for (int m : res.available_setup_methods()) out.add_available_setup_methods(toProtoMfaMethod(m));
  return out;
}

// Stricter than the other direction: the method was chosen by the client and goes on to the
// manager, so UNSPECIFIED is refused and not passed along.
corelib::Result<mgr::Auth_MfaMethod> fromProtoMfaMethod(cli::Login_MfaMethod method) {
  // The cast lets the switch treat the value as a plain number; an open enum can carry one that
  // has no name, and the default catches it.
  switch (static_cast<int>(method)) {
    case cli::Login::MFA_METHOD_TOTP: return mgr::Auth::MFA_METHOD_TOTP;
    case cli::Login::MFA_METHOD_EMAIL: return mgr::Auth::MFA_METHOD_EMAIL;
    case cli::Login::MFA_METHOD_SMS: return mgr::Auth::MFA_METHOD_SMS;
    default: return corelib::Fail(corelib::Err("unknown MFA method"));
  }
}

// The manager's list becomes one flag per method. Without a list the result is the default
// message, with every flag false and self registration off.
cli::Login_Methods toProtoLoginMethods(const std::optional<mgr::GlobalConfig_LoginMethods>& methods) {
  cli::Login_Methods out;
  if (!methods.has_value()) return out;
  out.set_self_registration(methods->self_registration());
  // Repeated entries do no harm, since each only sets its flag to true again.
  for (int m : methods->methods()) {
    switch (m) {
      case mgr::Auth::CREDENTIAL_USERNAME_PASSWORD: out.set_username_and_password(true); break;
      case mgr::Auth::CREDENTIAL_PHONE_PASSWORD: out.set_phone_and_password(true); break;
      case mgr::Auth::CREDENTIAL_EMAIL_PASSWORD: out.set_email_and_password(true); break;
      case mgr::Auth::CREDENTIAL_PHONE_CODE: out.set_phone_code(true); break;
      case mgr::Auth::CREDENTIAL_EMAIL_CODE: out.set_email_code(true); break;
      case mgr::Auth::CREDENTIAL_WECHAT: out.set_wechat(true); break;
      case mgr::Auth::CREDENTIAL_APPLE: out.set_apple(true); break;
      case mgr::Auth::CREDENTIAL_GOOGLE: out.set_google(true); break;
      default: break;  // passkeys and unknown methods have no flag
    }
  }
  return out;
}

cli::User_Info toProtoUserInfo(const mgr::User_Info& in) {
  cli::User_Info out;
  out.set_created_at(in.created_at());
  out.set_updated_at(in.updated_at());
  out.set_username(in.username());
  // Reading an absent sub-record yields its default instance: empty values.
  out.set_phone_country_code(in.phone().country_code());
  out.set_phone_number(in.phone().number());
  out.set_email(in.email());
  out.set_totp(in.totp());

  // Calling mutable_wechat creates the sub-record even when the account has none, so the client
  // finds it present with `bound` false. The Apple, subscription and Google records below behave
  // the same way.
  auto* wechat = out.mutable_wechat();
  wechat->set_bound(in.wechat().bound());
  wechat->set_nickname(in.wechat().nickname());
  wechat->set_img_url(in.wechat().img_url());

  auto* apple = out.mutable_apple();
  apple->set_bound(in.apple().bound());
  apple->set_email(in.apple().email());
  apple->set_email_verified(in.apple().email_verified());
  apple->set_private_email(in.apple().private_email());

  out.set_mfa_enabled(in.mfa_enabled());
  // Here absence is kept: without an access record the client gets none, and can tell that apart
  // from a plan whose values are all zero.
  if (in.has_access()) {
    const auto& plan = in.access().plan();
    auto* access = out.mutable_access();
    access->set_unlimited(plan.unlimited());
    access->set_repeat(plan.repeat());
    access->set_time_num(plan.time_num());
    access->set_time_unit(plan.time_unit());
    access->set_traffic_num(plan.traffic_num());
    access->set_traffic_unit(plan.traffic_unit());
    // The used traffic is stored beside the plan, not in it, unlike the other fields of this
    // block.
    access->set_traffic_used(in.access().traffic_used());
  }
  out.set_has_password(in.has_password());
  // The manager's account_id is what the CLI calls user_id.
  out.set_user_id(in.account_id());

  auto* sub = out.mutable_subscription();
  sub->set_method(in.subscription().subscription_method());
  sub->set_start(in.subscription().subscription_start());
  sub->set_end(in.subscription().subscription_end());
  sub->set_has_subscription(in.subscription().has_subscription());
  sub->set_type(in.subscription().subscription_type());

  auto* google = out.mutable_google();
  google->set_bound(in.google().bound());
  google->set_email(in.google().email());
  google->set_email_verified(in.google().email_verified());
  google->set_nickname(in.google().nickname());
  google->set_img_url(in.google().img_url());

  out.set_rename_allowed(in.allow_rename());
  out.set_display_name(in.display_name());
  // Only the number of passkeys is passed on: three entries give 3, and their details stay out of
  // the message.
  out.set_passkey_count(static_cast<int32_t>(in.passkeys_size()));
  out.set_device_limit(in.device_limit());
  out.set_is_user_admin(in.is_user_admin());
  out.set_is_network_admin(in.is_network_admin());
  out.set_allow_update_mfa(in.allow_update_mfa());
  return out;
}

// The three values are copied unchanged; what they mean is decided by the server that filled them.
cli::VerificationCode_Res toProtoCodeResult(const server::Server::CodeResult& res) {
  cli::VerificationCode_Res out;
  out.set_result(res.result);
  out.set_code(res.code);
  out.set_next(res.next);
  return out;
}

// The result includes the TOTP secret itself beside the image, so the message is as sensitive as
// the secret.
cli::Login_MfaSetupInit toProtoMfaSetupInit(const mgr::Auth_FlowMfaSetupInitResult& res) {
  cli::Login_MfaSetupInit out;
  out.set_totp_image(res.totp_image());
  out.set_totp_issuer(res.totp_issuer());
  out.set_totp_secret(res.totp_secret());
  return out;
}

// Carries the same kind of secret as the setup result above, but comes from the daemon's own
// struct and adds the authentication URI and a display name.
cli::Login_TotpQrCode toProtoTotpQrCode(const server::Server::TotpQrCode& qr) {
  cli::Login_TotpQrCode out;
  out.set_qr_png(qr.qrPng);
  out.set_auth_uri(qr.authUri);
  out.set_secret(qr.secret);
  out.set_issuer(qr.issuer);
  out.set_display_name(qr.displayName);
  return out;
}

}  // namespace client::daemon::api
