// Account handlers of a signed-in user: second factors and identities bound
// and unbound, the password change, the user record, renaming, devices.

#include <algorithm>

#include <fmt/format.h>

#include "tools/devmanager/crypto.h"
#include "tools/devmanager/manager_impl.h"
#include "tools/devmanager/service.h"

namespace tools::devmanager {

// Lets a signed-in user read and change the account: second factors, bound identities, password,
// name and devices. Each handler passes its work to User or Unbind as a lambda, which runs under
// the manager's lock with the account already resolved, so edits go straight into the stored
// record. Two jobs span several calls and leave their progress in the manager: TOTP binding in
// pending_totp by account id, and the password change in password_flows by flow token. UserGet and
// DeviceList show what the other handlers have written.
grpc::Status Service::AuthGenerateTotpQrCode(grpc::ServerContext* ctx, const pb::Empty* req,
                                             pb::Auth::TotpQrCode* resp) {
  return User("AuthGenerateTotpQrCode", ctx, *req, resp, [&](Account& a, const std::string&) {
    const std::string secret = NewTotpSecret();
    // The secret waits here and does not touch a.totp_secret, so a factor already bound keeps its
    // secret until the new one is confirmed. A second request overwrites the first, after which
    // codes from the earlier QR code no longer match.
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

grpc::Status Service::AuthBindTotp(grpc::ServerContext* ctx, const pb::Auth::BindTotp* req, pb::Empty* resp) {
  return User("AuthBindTotp", ctx, *req, resp, [&](Account& a, const std::string&) {
    auto it = m_.pending_totp.find(a.id);
    // Covers both a binding that was never started and a wrong code, with the same answer. The
    // pending secret stays after a wrong code, so the user can try again without a new QR code.
    if (it == m_.pending_totp.end() || !m_.TotpMatches(it->second, req->code())) {
      return Fail(grpc::StatusCode::UNAUTHENTICATED, "shared.auth.code_invalid", "wrong code");
    }
    // Copied before the erase, which invalidates the iterator. Once erased, the same binding
    // cannot be confirmed twice.
    a.totp_secret = it->second;
    m_.pending_totp.erase(it);
    // Binding again over an existing factor must not list totp twice, hence the check.
    if (!Has(a.mfa_methods, "totp")) a.mfa_methods.push_back("totp");
    return grpc::Status::OK;
  });
}

grpc::Status Service::AuthBindEmail(grpc::ServerContext* ctx, const pb::Auth::BindEmail* req, pb::Empty* resp) {
  return User("AuthBindEmail", ctx, *req, resp, [&](Account& a, const std::string&) {
    // The code is checked against the new address from the request and not the one on the account,
    // which shows that the user can read mail there. On failure the old address stays.
    if (!m_.TakeCode(req->email(), req->code())) {
      return Fail(grpc::StatusCode::UNAUTHENTICATED, "shared.auth.code_invalid", "wrong code");
    }
    a.email = req->email();
    return grpc::Status::OK;
  });
}

grpc::Status Service::AuthBindPhone(grpc::ServerContext* ctx, const pb::Auth::BindPhone* req, pb::Empty* resp) {
  return User("AuthBindPhone", ctx, *req, resp, [&](Account& a, const std::string&) {
    // Codes for phones are looked up by a key made of country code and number together, so both
    // must be given as they were when the code was requested.
    if (!m_.TakeCode(PhoneKey(req->phone().country_code(), req->phone().number()), req->code())) {
      return Fail(grpc::StatusCode::UNAUTHENTICATED, "shared.auth.code_invalid", "wrong code");
    }
    a.phone_country_code = req->phone().country_code();
    a.phone_number = req->phone().number();
    return grpc::Status::OK;
  });
}

// std::remove shifts the kept entries forward and erase cuts off the rest; without the erase the
// list would keep its length. From totp, sms, dropping totp leaves sms. A name that is not listed
// changes nothing.
void Service::Drop(Account& a, const char* m) {
  a.mfa_methods.erase(std::remove(a.mfa_methods.begin(), a.mfa_methods.end(), m), a.mfa_methods.end());
}

grpc::Status Service::AuthUnbindTotp(grpc::ServerContext* c, const pb::Empty* q, pb::Empty* r) {
  // The secret and the list entry go together, since UserGet reports TOTP as bound just when both
  // are there.
  return Unbind("AuthUnbindTotp", c, q, r, [](Account& a) { a.totp_secret.clear(); Drop(a, "totp"); });
}

grpc::Status Service::AuthUnbindEmail(grpc::ServerContext* c, const pb::Empty* q, pb::Empty* r) {
  return Unbind("AuthUnbindEmail", c, q, r, [](Account& a) { a.email.clear(); Drop(a, "email"); });
}

grpc::Status Service::AuthUnbindPhone(grpc::ServerContext* c, const pb::Empty* q, pb::Empty* r) {
  return Unbind("AuthUnbindPhone", c, q, r, [](Account& a) {
    a.phone_country_code.clear();
    a.phone_number.clear();
    // The phone factor is listed as sms, not under the name of the field.
    Drop(a, "sms");
  });
}

grpc::Status Service::AuthUnbindWeChat(grpc::ServerContext* c, const pb::Empty* q, pb::Empty* r) {
  // The account gets no change here, and UserGet reports WeChat as unbound in every case. The call
  // still needs a valid session.
  return Unbind("AuthUnbindWeChat", c, q, r, [](Account&) {});
}

grpc::Status Service::AuthUnbindAppleId(grpc::ServerContext* c, const pb::Empty* q, pb::Empty* r) {
  // An empty token is what UserGet reads as not bound, so clearing it is the whole unbinding.
  return Unbind("AuthUnbindAppleId", c, q, r, [](Account& a) { a.apple_id_token.clear(); });
}

grpc::Status Service::AuthUnbindGoogleId(grpc::ServerContext* c, const pb::Empty* q, pb::Empty* r) {
  return Unbind("AuthUnbindGoogleId", c, q, r, [](Account& a) { a.google_id_token.clear(); });
}

grpc::Status Service::AuthPasswordFlowInit(grpc::ServerContext* ctx, const pb::Auth::PasswordFlowInitReq* req,
                                           pb::Auth::PasswordFlowInitResult* resp) {
  return User("AuthPasswordFlowInit", ctx, *req, resp, [&](Account& a, const std::string&) {
    // The username is optional: empty means the signed-in account, and any other value must match
    // it.
    if (!req->username().empty() && req->username() != a.username) {
      return Fail(grpc::StatusCode::PERMISSION_DENIED, "shared.auth.account_mismatch", "not this account");
    }
    const std::string token = "pwflow_" + RandomHex(16);
    // The second value is the flow's verified flag. It starts true for an account without a
    // password, because there is no old one to prove and AuthPasswordFlowVerify would refuse such
    // an account.
    m_.password_flows[token] = {a.id, a.password.empty()};
    resp->set_state(1);
    resp->set_flow_token(token);
    return grpc::Status::OK;
  });
}

grpc::Status Service::AuthPasswordFlowVerify(grpc::ServerContext* ctx, const pb::Auth::PasswordFlowVerifyReq* req,
                                             pb::Empty* resp) {
  return User("AuthPasswordFlowVerify", ctx, *req, resp, [&](Account& a, const std::string&) {
    auto it = m_.password_flows.find(req->flow_token());
    // A token of another account gets the same answer as an unknown one, so the caller does not
    // learn that it exists.
    if (it == m_.password_flows.end() || it->second.account_id != a.id) {
      return Fail(grpc::StatusCode::INVALID_ARGUMENT, "shared.auth.flow_token_invalid", "unknown password flow");
    }
    // Without the check for an empty stored password, an empty old_password would count as a
    // match. A wrong password leaves the flow in place for another try.
    if (a.password.empty() || req->old_password() != a.password) {
      return Fail(grpc::StatusCode::UNAUTHENTICATED, "shared.auth.invalid_credentials", "wrong password");
    }
    it->second.verified = true;
    return grpc::Status::OK;
  });
}

grpc::Status Service::AuthPasswordFlowComplete(grpc::ServerContext* ctx, const pb::Auth::PasswordFlowCompleteReq* req,
                                               pb::Empty* resp) {
  return User("AuthPasswordFlowComplete", ctx, *req, resp, [&](Account& a, const std::string&) {
    auto it = m_.password_flows.find(req->flow_token());
    if (it == m_.password_flows.end() || it->second.account_id != a.id) {
      return Fail(grpc::StatusCode::INVALID_ARGUMENT, "shared.auth.flow_token_invalid", "unknown password flow");
    }
    // Checked before the new password is looked at, so an unverified flow learns nothing about
    // whether that password would do. Neither refusal ends the flow.
    if (!it->second.verified) {
      return Fail(grpc::StatusCode::FAILED_PRECONDITION, "shared.auth.password_not_verified",
                  "the old password was not verified");
    }
    if (req->new_password().empty()) {
      return Fail(grpc::StatusCode::INVALID_ARGUMENT, "shared.auth.password_invalid", "the password is empty");
    }
    a.password = req->new_password();
    // Makes the flow token good for one change: a second call with it is answered as an unknown
    // password flow.
    m_.password_flows.erase(it);
    m_.Log(fmt::format("password of {} changed", a.username));
    return grpc::Status::OK;
  });
}

grpc::Status Service::UserGet(grpc::ServerContext* ctx, const pb::Empty* req, pb::User::Info* resp) {
  return User("UserGet", ctx, *req, resp, [&](Account& a, const std::string&) {
    // Accounts carry no times of their own here, so both fields show when the manager was created,
    // in seconds since the epoch, and a rename or other edit does not move updated_at.
    const auto created = std::chrono::duration_cast<std::chrono::seconds>(m_.created.time_since_epoch()).count();
    resp->set_created_at(created);
    resp->set_updated_at(created);
    resp->set_account_id(a.id);
    resp->set_username(a.username);
    resp->set_display_name(a.display_name.empty() ? a.username : a.display_name);
    resp->set_has_password(!a.password.empty());
    // Without a number the phone message stays unset, so a client can tell no phone from an empty
    // one.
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
    // A method without a running subscription is still reported, with has_subscription false; the
    // message is left out when there is neither.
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

grpc::Status Service::UserRename(grpc::ServerContext* ctx, const pb::User::RenameReq* req, pb::Empty* resp) {
  return User("UserRename", ctx, *req, resp, [&](Account& a, const std::string&) {
    if (!a.allow_rename) {
      return Fail(grpc::StatusCode::PERMISSION_DENIED, "shared.user.rename_denied", "renaming is not allowed");
    }
    // Comparing ids lets a user keep the current name without it counting as taken. An empty name
    // gets the same ALREADY_EXISTS answer. The lock held by User spans this test and the
    // assignment, so two users cannot both get one name.
    if (req->new_username().empty() ||
        m_.FindBy([&](const Account& x) { return x.username == req->new_username() && x.id != a.id; })) {
      return Fail(grpc::StatusCode::ALREADY_EXISTS, "shared.user.username_taken", "the name is taken or empty");
    }
    a.username = req->new_username();
    return grpc::Status::OK;
  });
}

grpc::Status Service::UserUpdateMfa(grpc::ServerContext* ctx, const pb::User::UpdateMfaReq* req, pb::Empty* resp) {
  return User("UserUpdateMfa", ctx, *req, resp, [&](Account& a, const std::string&) {
    if (!a.allow_update_mfa) {
      return Fail(grpc::StatusCode::PERMISSION_DENIED, "shared.user.mfa_update_denied", "not allowed");
    }
    a.mfa_enabled = req->enabled();
    return grpc::Status::OK;
  });
}

grpc::Status Service::DeviceList(grpc::ServerContext* ctx, const pb::Empty* req, pb::Device::List* resp) {
  return User("DeviceList", ctx, *req, resp, [&](Account& a, const std::string& current) {
    for (const auto& [id, d] : m_.devices) {
      if (d.account_id != a.id) continue;
      auto* info = resp->add_device_infos();
      *info = d.info;
      // Must follow the copy of d.info, which overwrites the whole entry. The flag depends on who
      // asks: with devices A and B, a session on A sees it on A, and one on B sees it on B.
      info->set_current(id == current);
    }
    return grpc::Status::OK;
  });
}

grpc::Status Service::DeviceUpdateInfo(grpc::ServerContext* ctx, const pb::Device::UpdateInfoReq* req,
                                       pb::Empty* resp) {
  return User("DeviceUpdateInfo", ctx, *req, resp, [&](Account& a, const std::string& current) {
    // Without an id in the request the session's own device is meant; a session without a device
    // then has to name one.
    const std::string id = req->device_id().empty() ? current : req->device_id();
    if (id.empty()) return Fail(grpc::StatusCode::INVALID_ARGUMENT, "shared.device.id_missing", "no device id");
    auto it = m_.devices.find(id);
    // Ownership is settled before anything is written, so a request cannot change or take over the
    // device of another account.
    if (it != m_.devices.end() && it->second.account_id != a.id) {
      return Fail(grpc::StatusCode::PERMISSION_DENIED, "shared.device.not_owned", "the device is another account's");
    }
    // A device the manager has not seen yet (a session from before its
    // start, or tokens made without a flow) is recorded now.
    if (it == m_.devices.end()) {
      // The iterator now points to the new record, so the field updates below serve both new and
      // known devices.
      it = m_.devices.emplace(id, Impl::Device{}).first;
      it->second.account_id = a.id;
      it->second.info.set_id(id);
      // Ties the access token to the new device, so later calls with it have a current device. A
      // token that already has one keeps it, even when the request names a different id.
      if (auto tok = m_.access.find(Impl::AuthOf(ctx)); tok != m_.access.end() && tok->second.device_id.empty()) {
        tok->second.device_id = id;
      }
    }
    // The description is replaced as a whole: a field left empty in the request clears the stored
    // value, so a client must send all of them. The id and the owner stay as they are.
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

}  // namespace tools::devmanager
