// Session and sign-in handlers: global configuration, token refresh and logout,
// verification codes, the sign-in flow and its second factor.

#include <algorithm>

#include <fmt/format.h>

#include "tools/devmanager/crypto.h"
#include "tools/devmanager/manager_impl.h"
#include "tools/devmanager/service.h"

namespace tools::devmanager {

// Answers the calls that take a client from no session to a pair of tokens, and those that renew
// or drop the pair. A sign-in lives in m_.flows under a random flow token: AuthFlowInit creates
// it, AuthFlowGetChallenge sends a code where the method needs one, and AuthFlowVerify checks the
// first factor. AfterFirstFactor then either finishes or sets the flow's mfa flag, which shuts
// AuthFlowVerify and opens the second-factor calls. Both ways end in SignedIn, which issues the
// tokens and removes the flow. Handlers run as lambdas given to Open or User, and refusals are
// built with Fail.
grpc::Status Service::Ping(grpc::ServerContext* ctx, const pb::Empty* req, pb::Empty* resp) {
  return Open("Ping", ctx, *req, resp, [] { return grpc::Status::OK; });
}

// Copies the global state into the reply field by field. The login_methods sent here are the same
// list AuthFlowInit checks, so a client that offers what it reads here is not refused as using a
// disabled method.
grpc::Status Service::GetGlobalConfiguration(grpc::ServerContext* ctx, const pb::Device::Type* req,
                                             pb::GlobalConfig* resp) {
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

// Trades a refresh token for a new pair. The old pair is removed first, so a refresh token works
// once, and a repeat of the same request gets UNAUTHENTICATED.
grpc::Status Service::AuthRefreshToken(grpc::ServerContext* ctx, const pb::Auth::Tokens* req, pb::Auth::Tokens* resp) {
  return Open("AuthRefreshToken", ctx, *req, resp, [&] {
    auto it = m_.refresh.find(req->refresh_token());
    // The end of the lifetime is exclusive: a token whose expiry equals the current time is
    // already refused. The iterator is tested against end() before it is dereferenced, so the
    // order of these conditions matters.
    if (req->refresh_token().empty() || it == m_.refresh.end() || Clock::now() >= it->second.expires) {
      return Fail(grpc::StatusCode::UNAUTHENTICATED, "shared.auth.refresh_token_invalid",
                  "refresh token is not valid");
    }
    // A copy, not a reference: the record is destroyed by the erase below, while its account and
    // device ids are still needed for Issue and the log line.
    const Impl::TokenRec rec = it->second;
    // In a refresh record, pair is the key of the access token issued with it. Dropping both
    // halves keeps the old access token from outliving its refresh token.
    m_.access.erase(rec.pair);
    m_.refresh.erase(it);
    Tokens t = m_.Issue(rec.account_id, rec.device_id);
    resp->set_access_token(t.access_token);
    resp->set_refresh_token(t.refresh_token);
    m_.Log(fmt::format("tokens refreshed for account {}", rec.account_id));
    return grpc::Status::OK;
  });
}

// Ends the session whose access token came with the call. Other sessions of the same account keep
// their own tokens.
grpc::Status Service::AuthLogout(grpc::ServerContext* ctx, const pb::Empty* req, pb::Empty* resp) {
  return User("AuthLogout", ctx, *req, resp, [&](Account& a, const std::string&) {
    const std::string tok = Impl::AuthOf(ctx);
    auto it = m_.access.find(tok);
    if (it != m_.access.end()) {
      // The refresh half goes first because its key is read through the iterator, which the erase
      // on the next line invalidates.
      m_.refresh.erase(it->second.pair);
      m_.access.erase(it);
    }
    m_.Log(fmt::format("{} logged out", a.username));
    return grpc::Status::OK;
  });
}

// Shared tail of the two send-code calls. The caller works out whether an account exists; this
// decides whether a code is sent and whether it is also put in the reply.
grpc::Status Service::CodeAnswer(const std::string& target, const std::string& what, bool exists, bool only_when_exists,
                                 pb::Auth::Code* resp) {
  // These defaults are set before the early return, so a target without an account gets the same
  // reply fields as one whose code was sent without being echoed.
  resp->set_next(60);
  resp->set_result(1);
  if (!exists && only_when_exists) return grpc::Status::OK;  // the caller is not told whether it exists
  const std::string code = m_.SendCode(target, what);
  if (m_.state.global.echo_codes) {
    // Result 2 goes together with a filled code field; result 1 means the reply carries no code.
    resp->set_result(2);
    resp->set_code(code);
  }
  return grpc::Status::OK;
}

// Sends a code to a phone outside any flow. Both parts of the number are required, since they form
// the key together.
grpc::Status Service::AuthSendCodeToPhone(grpc::ServerContext* ctx, const pb::Auth::Phone* req, pb::Auth::Code* resp) {
  return Open("AuthSendCodeToPhone", ctx, *req, resp, [&] {
    if (req->country_code().empty() || req->number().empty()) {
      return Fail(grpc::StatusCode::INVALID_ARGUMENT, "shared.auth.phone_invalid", "phone number is incomplete");
    }
    const bool exists = m_.FindBy([&](const Account& a) {
      return a.phone_country_code == req->country_code() && a.phone_number == req->number();
    }) != nullptr;
    // The key has to be built with PhoneKey exactly as AuthFlowInit builds f.identity, because
    // AuthFlowVerify looks the code up under that identity.
    return CodeAnswer(PhoneKey(req->country_code(), req->number()), "phone", exists, req->send_only_when_exists(),
                      resp);
  });
}

// The e-mail twin of AuthSendCodeToPhone. The address itself is the key, without any change of
// case, and it is compared with the accounts in the same exact way.
grpc::Status Service::AuthSendCodeToEmail(grpc::ServerContext* ctx, const pb::Auth::Email* req, pb::Auth::Code* resp) {
  return Open("AuthSendCodeToEmail", ctx, *req, resp, [&] {
    if (req->email().empty()) {
      return Fail(grpc::StatusCode::INVALID_ARGUMENT, "shared.auth.email_invalid", "e-mail address is empty");
    }
    const bool exists = m_.FindBy([&](const Account& a) { return a.email == req->email(); }) != nullptr;
    return CodeAnswer(req->email(), "e-mail", exists, req->send_only_when_exists(), resp);
  });
}

// Starts a flow. It finds the account the request names, refuses methods that are not offered, may
// register a new account, notes the device and hands out the flow token. No credential is checked
// here.
grpc::Status Service::AuthFlowInit(grpc::ServerContext* ctx, const pb::Auth::FlowInitReq* req,
                                   pb::Auth::FlowInitResult* resp) {
  return Open("AuthFlowInit", ctx, *req, resp, [&] {
    Impl::Flow f;
    f.method = req->method();
    Account* a = nullptr;
    switch (req->method()) {
      case pb::Auth::CREDENTIAL_USERNAME_PASSWORD:
        // The test for an empty name keeps a blank request from matching an account that has no
        // username. The phone and e-mail lookups below guard their fields in the same way.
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
      // These requests name no account at this stage. AuthFlowVerify finds it from the id token,
      // so the account stays null and account_id empty until then.
      case pb::Auth::CREDENTIAL_APPLE:
      case pb::Auth::CREDENTIAL_GOOGLE:
        break;
      default:
        return Fail(grpc::StatusCode::INVALID_ARGUMENT, "shared.auth.method_unsupported",
                    fmt::format("credential method {} is not supported", static_cast<int>(req->method())));
    }
    const auto& offered = m_.state.global.login_methods;
    // This check stands before the registration below, so a method that is switched off cannot
    // create an account.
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
      // The id is derived from the username: user-1a2b3c4d would get the id acct-user-1a2b3c4d.
      n.id = "acct-" + n.username;
      if (req->method() == pb::Auth::CREDENTIAL_PHONE_CODE) {
        n.phone_country_code = req->phone().country_code();
        n.phone_number = req->phone().number();
      } else {
        n.email = req->email();
      }
      m_.state.accounts.push_back(n);
      // Points at the stored element rather than the local n, which goes out of scope at the end
      // of this block.
      a = &m_.state.accounts.back();
      m_.Log(fmt::format("account {} registered", n.username));
    }
    // Password methods with no match end here, as do code methods when registration is closed.
    // Apple and Google pass with a null account.
    if (by_identity && a == nullptr) {
      return Fail(grpc::StatusCode::NOT_FOUND, "shared.auth.account_not_found", "no account matches");
    }
    if (a) f.account_id = a->id;
    if (req->has_device_info()) {
      const auto& di = req->device_info();
      // With a serial number the id is stable: serial SN42 gives dev-SN42 at each sign-in, so the
      // same device record is reused. Without one, a random id makes a new record.
      f.device_id = "dev-" + (di.serial_number().empty() ? RandomHex(4) : di.serial_number());
      Impl::Device& d = m_.devices[f.device_id];
      d.info = di;
      // Has to follow the copy of di, which would otherwise put the client's own id field back
      // over the derived one.
      d.info.set_id(f.device_id);
    }
    const std::string token = "flow_" + RandomHex(16);
    const bool code = req->method() == pb::Auth::CREDENTIAL_PHONE_CODE || req->method() == pb::Auth::CREDENTIAL_EMAIL_CODE;
    // Code methods tell the client to ask for a challenge first, while the others can go straight
    // to AuthFlowVerify.
    resp->set_state(code ? pb::Auth::LOGIN_FLOW_CHALLENGE_REQUIRED : pb::Auth::LOGIN_FLOW_VERIFY_REQUIRED);
    resp->set_flow_token(token);
    // Stored last, so none of the refusals above leaves a flow behind.
    m_.flows[token] = f;
    return grpc::Status::OK;
  });
}

// Sends the code for the step the flow is at. An unspecified method means the first factor; a
// named one means the second. Calling it again replaces a second-factor code, so the earlier one
// stops matching.
grpc::Status Service::AuthFlowGetChallenge(grpc::ServerContext* ctx, const pb::Auth::FlowChallengeReq* req,
                                           pb::Auth::FlowChallengeResult* resp) {
  return Open("AuthFlowGetChallenge", ctx, *req, resp, [&] {
    auto it = m_.flows.find(req->flow_token());
    if (it == m_.flows.end()) {
      return Fail(grpc::StatusCode::INVALID_ARGUMENT, "shared.auth.flow_token_invalid", "unknown sign-in flow");
    }
    Impl::Flow& f = it->second;
    resp->set_result(1);
    resp->set_next(60);
    std::string code;
    // Can be null for an Apple or Google flow that is not verified yet. The branches that use the
    // account test for that.
    Account* a = m_.FindAccount(f.account_id);
    switch (req->mfa_method()) {
      case pb::Auth::MFA_METHOD_UNSPECIFIED:
        // For password, Apple and Google flows there is nothing to send, and the call still
        // succeeds with an empty code.
        if (f.method == pb::Auth::CREDENTIAL_PHONE_CODE || f.method == pb::Auth::CREDENTIAL_EMAIL_CODE) {
          code = m_.SendCode(f.identity, f.method == pb::Auth::CREDENTIAL_PHONE_CODE ? "phone" : "e-mail");
        }
        break;
      // Nothing is sent for TOTP, as the code is computed on the client's side from the shared
      // secret.
      case pb::Auth::MFA_METHOD_TOTP:
        break;
      case pb::Auth::MFA_METHOD_EMAIL:
        // The mfa flag is set by AfterFirstFactor, so a second-factor code cannot be requested
        // before the first factor has passed.
        if (!f.mfa || a == nullptr || a->email.empty()) {
          return Fail(grpc::StatusCode::FAILED_PRECONDITION, "shared.auth.mfa.method_unavailable", "no e-mail bound");
        }
        // Kept in the flow itself, unlike first-factor codes, which go through SendCode and are
        // filed under the identity. AuthFlowMfaVerify compares with this field.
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
grpc::Status Service::AfterFirstFactor(const std::string& token, Impl::Flow& f, pb::Auth::FlowResult* resp) {
  // Used without a null test: the caller has just set f.account_id from an account it found.
  Account* a = m_.FindAccount(f.account_id);
  if (a->mfa_enabled) {
    // From here on AuthFlowVerify refuses this flow token and the second-factor calls accept it.
    f.mfa = true;
    resp->set_flow_token(token);
    // The second factor is required but none is set up yet, so the client is sent to set-up. TOTP
    // can be offered to anyone; e-mail and SMS need a target on the account.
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
        // Any name other than totp and email is taken as SMS. AuthFlowMfaSetupConfirm stores the
        // names totp, email and sms, so a new method needs a branch here as well as there.
        info->set_method(pb::Auth::MFA_METHOD_SMS);
        info->set_masked_target(Mask(a->phone_number));
        info->set_country_code(a->phone_country_code);
      }
    }
    return grpc::Status::OK;
  }
  return SignedIn(token, f, resp);
}

// The one place where a flow turns into tokens, reached with or without a second factor. The flow
// must have its account_id filled in by now.
grpc::Status Service::SignedIn(const std::string& token, const Impl::Flow& f, pb::Auth::FlowResult* resp) {
  Tokens t = m_.Issue(f.account_id, f.device_id);
  // A flow started without device info has an empty device_id. Using find rather than operator[]
  // avoids adding a blank device record for it.
  if (auto it = m_.devices.find(f.device_id); it != m_.devices.end()) it->second.account_id = f.account_id;
  resp->set_state(pb::Auth::LOGIN_FLOW_AUTHENTICATED);
  resp->mutable_token()->set_access_token(t.access_token);
  resp->mutable_token()->set_refresh_token(t.refresh_token);
  Account* a = m_.FindAccount(f.account_id);
  m_.Log(fmt::format("{} signed in", a ? a->username : f.account_id));
  // Must stay the last use of the flow: f refers to the entry in m_.flows, so it dangles after
  // this erase.
  m_.flows.erase(token);
  return grpc::Status::OK;
}

// Checks the first factor by the method fixed in AuthFlowInit, not by whichever fields the request
// fills. A failed check leaves the flow in place, so the client can try again with the same flow
// token.
grpc::Status Service::AuthFlowVerify(grpc::ServerContext* ctx, const pb::Auth::FlowVerifyReq* req,
                                     pb::Auth::FlowResult* resp) {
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
        // An account with no password set cannot sign in this way, even when the request's
        // password is empty too.
        ok = a && !a->password.empty() && req->password() == a->password;
        break;
      case pb::Auth::CREDENTIAL_PHONE_CODE:
      case pb::Auth::CREDENTIAL_EMAIL_CODE:
        // The account is tested first, so TakeCode is not called when there is nobody to sign in.
        ok = a && m_.TakeCode(f.identity, req->code());
        break;
      case pb::Auth::CREDENTIAL_APPLE:
        // The token is compared as plain text with the one stored on the account. The empty test
        // keeps accounts without a token from matching a request that omits it.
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
    // Needed for Apple and Google, whose account is known only now; for the other methods it
    // writes the same id back.
    f.account_id = a->id;
    return AfterFirstFactor(req->flow_token(), f, resp);
  });
}

// Finishes a flow waiting on its second factor. It accepts either the code last stored in the flow
// or, if the account has TOTP set up, a current TOTP code.
grpc::Status Service::AuthFlowMfaVerify(grpc::ServerContext* ctx, const pb::Auth::FlowMfaReq* req,
                                        pb::Auth::FlowResult* resp) {
  return Open("AuthFlowMfaVerify", ctx, *req, resp, [&] {
    auto it = m_.flows.find(req->flow_token());
    if (it == m_.flows.end() || !it->second.mfa) {
      return Fail(grpc::StatusCode::INVALID_ARGUMENT, "shared.auth.flow_token_invalid", "no second factor pending");
    }
    Impl::Flow& f = it->second;
    Account* a = m_.FindAccount(f.account_id);
    // Without the empty test, a request with no code would match a flow for which no code was ever
    // made.
    bool ok = !f.mfa_code.empty() && req->code() == f.mfa_code;
    if (!ok && a && Has(a->mfa_methods, "totp")) ok = m_.TotpMatches(a->totp_secret, req->code());
    if (!ok) return Fail(grpc::StatusCode::UNAUTHENTICATED, "shared.auth.mfa.code_invalid", "wrong code");
    return SignedIn(req->flow_token(), f, resp);
  });
}

// Begins set-up of a second factor inside a flow. The choice and its secret or code are held in
// the flow, and the account is not changed until AuthFlowMfaSetupConfirm.
grpc::Status Service::AuthFlowMfaSetupInitiate(grpc::ServerContext* ctx, const pb::Auth::FlowMfaSetupInitReq* req,
                                               pb::Auth::FlowMfaSetupInitResult* resp) {
  return Open("AuthFlowMfaSetupInitiate", ctx, *req, resp, [&] {
    auto it = m_.flows.find(req->flow_token());
    if (it == m_.flows.end() || !it->second.mfa) {
      return Fail(grpc::StatusCode::INVALID_ARGUMENT, "shared.auth.flow_token_invalid", "no set-up pending");
    }
    Impl::Flow& f = it->second;
    Account* a = m_.FindAccount(f.account_id);
    // Tells AuthFlowMfaSetupConfirm how to check the code; it treats zero as no set-up started.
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

// Completes the set-up: the code must prove that the client holds the secret or receives messages
// at the target. Then the method is saved on the account and the sign-in finishes without a
// further check.
grpc::Status Service::AuthFlowMfaSetupConfirm(grpc::ServerContext* ctx, const pb::Auth::FlowMfaReq* req,
                                              pb::Auth::FlowResult* resp) {
  return Open("AuthFlowMfaSetupConfirm", ctx, *req, resp, [&] {
    auto it = m_.flows.find(req->flow_token());
    if (it == m_.flows.end() || !it->second.mfa || it->second.setup_method == 0) {
      return Fail(grpc::StatusCode::INVALID_ARGUMENT, "shared.auth.flow_token_invalid", "no set-up started");
    }
    Impl::Flow& f = it->second;
    Account* a = m_.FindAccount(f.account_id);
    const bool totp = f.setup_method == pb::Auth::MFA_METHOD_TOTP;
    // TOTP is checked against the secret in the flow, as the account does not have it yet. The
    // empty test matters because setup_method is recorded even when the initiate call then fails
    // for lack of a target.
    const bool ok = totp ? m_.TotpMatches(f.setup_secret, req->code()) : (!f.mfa_code.empty() && req->code() == f.mfa_code);
    if (!ok) return Fail(grpc::StatusCode::UNAUTHENTICATED, "shared.auth.mfa.code_invalid", "wrong code");
    const char* name = totp ? "totp" : f.setup_method == pb::Auth::MFA_METHOD_EMAIL ? "email" : "sms";
    // Setting up a method a second time must not list it twice, since AfterFirstFactor sends one
    // entry for each name.
    if (!Has(a->mfa_methods, name)) a->mfa_methods.push_back(name);
    if (totp) a->totp_secret = f.setup_secret;
    return SignedIn(req->flow_token(), f, resp);
  });
}

}  // namespace tools::devmanager
