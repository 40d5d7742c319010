// The sign-in and account conversions: flow results without tokens, the
// method translations, the offered sign-in methods and the user record with
// absent parts.

#include "client/daemon/api/convert_account.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <string>
#include <vector>

#include "client/daemon/api/service.h"

namespace client::daemon::api {
namespace {

using ::google::protobuf::util::MessageDifferencer;

// Raw numbers are cast into the manager's enum, so the table can also cover states the control
// interface has no name for. The second half repeats the idea for the two method lists, where an
// unknown value must keep its place.
TEST(ConvertLoginRes, StatesAndMethodsOutsideTheCliRangeReadAsUnspecified) {
  struct Case {
    int state;
    cli::Login_FlowState want;
  };
  // States 1, 2 and 3 keep their meaning, while 0, 4, 5 and 99 all collapse to unspecified. A
  // client switching on the result therefore meets no number it wasn't built for.
  const std::vector<Case> cases = {
      {0, cli::Login::FLOW_STATE_UNSPECIFIED},       {1, cli::Login::FLOW_STATE_AUTHENTICATED},
      {2, cli::Login::FLOW_STATE_MFA_VERIFY},        {3, cli::Login::FLOW_STATE_MFA_SETUP},
      {4, cli::Login::FLOW_STATE_UNSPECIFIED},       {5, cli::Login::FLOW_STATE_UNSPECIFIED},
      {99, cli::Login::FLOW_STATE_UNSPECIFIED},
  };
  for (const auto& c : cases) {
    // A fresh message for each case leaves the state as the one field set, so nothing carries over
    // from the case before.
    mgr::Auth_FlowResult in;
    in.set_state(static_cast<mgr::Auth_LoginFlowState>(c.state));
    EXPECT_EQ(toProtoLoginRes(in).state(), c.want) << "state " << c.state;
  }

  mgr::Auth_FlowResult in;
  in.set_state(mgr::Auth::LOGIN_FLOW_MFA_VERIFY);
  auto* totp = in.add_available_mfa_methods();
  totp->set_method(mgr::Auth::MFA_METHOD_TOTP);
  auto* odd = in.add_available_mfa_methods();
  // Method 7 lies outside 1 to 3, yet the entry carries a target and a country code. That shows
  // the conversion replaces the method alone and still passes the rest of the entry on.
  odd->set_method(static_cast<mgr::Auth_MfaMethod>(7));
  odd->set_masked_target("a***@example.test");
  odd->set_country_code("44");
  auto* sms = in.add_available_mfa_methods();
  sms->set_method(mgr::Auth::MFA_METHOD_SMS);
  sms->set_masked_target("*** 123");
  // Known and unknown numbers are mixed on purpose: 2, 0, 9, 3 must come out as 2, 0, 0, 3.
  // Dropping the 9 would shorten the list, and passing it through would leak a number the client
  // can't name.
  for (int m : {2, 0, 9, 3}) in.add_available_setup_methods(static_cast<mgr::Auth_MfaMethod>(m));

  const cli::Login_Res out = toProtoLoginRes(in);
  EXPECT_EQ(out.state(), cli::Login::FLOW_STATE_MFA_VERIFY);
  // This must be an ASSERT, because the indexed reads below would run past the end of a shorter
  // list.
  ASSERT_EQ(out.available_mfa_methods_size(), 3);
  EXPECT_EQ(out.available_mfa_methods(0).method(), cli::Login::MFA_METHOD_TOTP);
  EXPECT_EQ(out.available_mfa_methods(1).method(), cli::Login::MFA_METHOD_UNSPECIFIED);
  EXPECT_EQ(out.available_mfa_methods(1).masked_target(), "a***@example.test");
  EXPECT_EQ(out.available_mfa_methods(1).country_code(), "44");
  EXPECT_EQ(out.available_mfa_methods(2).method(), cli::Login::MFA_METHOD_SMS);
  EXPECT_EQ(out.available_mfa_methods(2).masked_target(), "*** 123");
  // Protobuf stores a repeated enum field as plain ints, so copying it into a vector of int lets
  // the matcher compare numbers, order and length in one step.
  EXPECT_THAT(std::vector<int>(out.available_setup_methods().begin(), out.available_setup_methods().end()),
              ::testing::ElementsAre(2, 0, 0, 3));
}

TEST(ConvertLoginRes, NoTokenLeavesTheDaemon) {
  mgr::Auth_FlowResult in;
  in.set_state(mgr::Auth::LOGIN_FLOW_AUTHENTICATED);
  in.mutable_token()->set_access_token("access-secret");
  in.mutable_token()->set_refresh_token("refresh-secret");
  in.set_flow_token("flow-secret");
  // Searching the serialized bytes covers the whole message instead of chosen fields. Protobuf
  // writes string contents verbatim, so a token copied into any string field, even one added
  // later, would be found here.
  const std::string wire = toProtoLoginRes(in).SerializeAsString();
  for (const char* secret : {"access-secret", "refresh-secret", "flow-secret"}) {
    EXPECT_EQ(wire.find(secret), std::string::npos) << secret;
  }
}

TEST(ConvertMfaMethod, OnlyTheThreeKnownMethodsPass) {
  struct Case {
    int in;
    bool ok;
    mgr::Auth_MfaMethod want;
  };
  // The empty `want` of a failing case is just a filler: the loop reads it only when `ok` is true.
  // The value -1 checks that the lower bound holds as well as the upper one.
  const std::vector<Case> cases = {
      {0, false, {}}, {1, true, mgr::Auth::MFA_METHOD_TOTP}, {2, true, mgr::Auth::MFA_METHOD_EMAIL},
      {3, true, mgr::Auth::MFA_METHOD_SMS}, {4, false, {}}, {-1, false, {}},
  };
  for (const auto& c : cases) {
    auto r = fromProtoMfaMethod(static_cast<cli::Login_MfaMethod>(c.in));
    // An ASSERT stops the test before the wrong branch can read a value from a failed result, or
    // an error from a good one.
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_EQ(r.error().Message(), "unknown MFA method");
      // The error must also survive the step to an RPC status: StatusFromErr turns it into
      // UNKNOWN, so a client can't tell it apart by code and has to look at the message.
      EXPECT_EQ(StatusFromErr(r.error()).error_code(), StatusCode::UNKNOWN);
    }
  }
}

TEST(ConvertLoginMethods, EachCredentialMethodSetsItsFlag) {
  struct Case {
    std::vector<int> methods;
    bool selfRegistration;
    std::string want;  // the flags set, in field order
  };
  // Turning the flags into one string lets a single comparison catch both a missing flag and an
  // extra one. The names follow the order of this table, not the order of the input, and each
  // brings its own trailing space.
  auto flags = [](const cli::Login_Methods& m) {
    std::string s;
    const std::vector<std::pair<const char*, bool>> all = {
        {"user/pw ", m.username_and_password()}, {"email/pw ", m.email_and_password()},
        {"phone/pw ", m.phone_and_password()},   {"email/code ", m.email_code()},
        {"phone/code ", m.phone_code()},         {"wechat ", m.wechat()},
        {"apple ", m.apple()},                   {"google ", m.google()},
        {"self ", m.self_registration()},
    };
    for (const auto& [name, on] : all) {
      if (on) s += name;
    }
    return s;
  };
  // In the first row 1 gives "user/pw ", 5 gives "email/code " and 9 gives nothing. In the third,
  // the doubled 8 sets google once, while 0 and 42 are ignored without disturbing their
  // neighbours.
  const std::vector<Case> cases = {
      {{1, 5, 9}, false, "user/pw email/code "},
      {{2, 3, 4}, true, "email/pw phone/pw phone/code self "},
      {{6, 7, 8, 8, 0, 42}, false, "wechat apple google "},
      {{}, false, ""},
  };
  for (const auto& c : cases) {
    mgr::GlobalConfig_LoginMethods in;
    in.set_self_registration(c.selfRegistration);
    for (int m : c.methods) in.add_methods(static_cast<mgr::Auth_CredentialMethod>(m));
    EXPECT_EQ(flags(toProtoLoginMethods(in)), c.want) << ::testing::PrintToString(c.methods);
  }
  // An absent record must give the same answer as an empty one, so callers need no check of their
  // own before converting.
  EXPECT_EQ(flags(toProtoLoginMethods(std::nullopt)), "");
}

// The input fills more than the result may hold, and the whole message is compared at the end. A
// value that is lost, changed or passed on without being listed in `want` fails the test.
TEST(ConvertUserInfo, EveryFieldOfAFullRecord) {
  mgr::User_Info in;
  in.set_created_at(1700000000);
  in.set_updated_at(1700000100);
  in.set_account_id("acc-1");
  in.set_username("alice");
  in.set_display_name("Alice A.");
  in.set_has_password(true);
  in.mutable_phone()->set_country_code("44");
  in.mutable_phone()->set_number("7700900123");
  in.set_email("alice@example.test");
  in.set_totp(true);
  in.mutable_wechat()->set_bound(true);
  in.mutable_wechat()->set_nickname("wx");
  in.mutable_wechat()->set_img_url("https://img/wx");
  in.mutable_apple()->set_bound(true);
  in.mutable_apple()->set_email("a@privaterelay.test");
  in.mutable_apple()->set_email_verified(true);
  in.mutable_apple()->set_private_email(true);
  in.mutable_google()->set_bound(true);
  in.mutable_google()->set_email("alice@gmail.test");
  in.mutable_google()->set_email_verified(true);
  in.mutable_google()->set_nickname("ali");
  in.mutable_google()->set_img_url("https://img/g");
  // The passkey ids don't appear in the expected record: two entries become a `passkey_count` of
  // 2.
  in.add_passkeys()->set_passkey_id("p1");
  in.add_passkeys()->set_passkey_id("p2");
  in.set_mfa_enabled(true);
  in.set_device_limit(7);
  auto* access = in.mutable_access();
  access->set_traffic_used(555);
  // The remaining traffic and the start time get values here but have no line in `want`; of the
  // access record's own fields, only the used traffic, 555, is expected back.
  access->set_traffic_left(1);
  access->set_start_time("2026-01-01");
  // The plan is a nested message on the manager's side and is flattened: its numbers are expected
  // beside `traffic_used`, directly in the access message.
  auto* plan = access->mutable_plan();
  plan->set_unlimited(false);
  plan->set_repeat(true);
  plan->set_time_num(30);
  plan->set_time_unit(3);
  plan->set_traffic_num(100);
  plan->set_traffic_unit(4);
  auto* sub = in.mutable_subscription();
  sub->set_has_subscription(true);
  sub->set_subscription_method("stripe");
  sub->set_subscription_start("2026-01-01T00:00:00Z");
  sub->set_subscription_end("2027-01-01T00:00:00Z");
  sub->set_subscription_type("monthly");
  // The product name is set but not expected back, unlike the other subscription fields, which
  // arrive under shorter names.
  sub->set_product_name("Pro");
  in.set_allow_rename(true);
  in.set_allow_update_mfa(true);
  in.set_is_network_admin(true);
  in.set_is_user_admin(false);
  // Among the three admin flags, only the network one has a line in `want`.
  in.set_is_super_admin(true);

  const cli::User_Info out = toProtoUserInfo(in);
  cli::User_Info want;
  want.set_created_at(1700000000);
  want.set_updated_at(1700000100);
  want.set_username("alice");
  want.set_phone_country_code("44");
  want.set_phone_number("7700900123");
  want.set_email("alice@example.test");
  want.set_totp(true);
  want.mutable_wechat()->set_bound(true);
  want.mutable_wechat()->set_nickname("wx");
  want.mutable_wechat()->set_img_url("https://img/wx");
  want.mutable_apple()->set_bound(true);
  want.mutable_apple()->set_email("a@privaterelay.test");
  want.mutable_apple()->set_email_verified(true);
  want.mutable_apple()->set_private_email(true);
  want.set_mfa_enabled(true);
  auto* wa = want.mutable_access();
  wa->set_repeat(true);
  wa->set_time_num(30);
  wa->set_time_unit(3);
  wa->set_traffic_num(100);
  wa->set_traffic_unit(4);
  wa->set_traffic_used(555);
  want.set_has_password(true);
  // The manager's `account_id` arrives under another name, `user_id`.
  want.set_user_id("acc-1");
  auto* ws = want.mutable_subscription();
  ws->set_method("stripe");
  ws->set_start("2026-01-01T00:00:00Z");
  ws->set_end("2027-01-01T00:00:00Z");
  ws->set_has_subscription(true);
  ws->set_type("monthly");
  want.mutable_google()->set_bound(true);
  want.mutable_google()->set_email("alice@gmail.test");
  want.mutable_google()->set_email_verified(true);
  want.mutable_google()->set_nickname("ali");
  want.mutable_google()->set_img_url("https://img/g");
  want.set_rename_allowed(true);
  want.set_display_name("Alice A.");
  want.set_passkey_count(2);
  want.set_device_limit(7);
  want.set_is_network_admin(true);
  want.set_allow_update_mfa(true);
  EXPECT_TRUE(MessageDifferencer::Equals(out, want)) << out.DebugString() << "\nwant:\n" << want.DebugString();
}

TEST(ConvertUserInfo, AbsentPartsReadAsEmptyButTheFourSubRecordsArePresent) {
  mgr::User_Info bare;
  bare.set_username("bob");
  const cli::User_Info out = toProtoUserInfo(bare);
  EXPECT_EQ(out.username(), "bob");
  EXPECT_TRUE(out.has_wechat());
  EXPECT_TRUE(out.has_apple());
  EXPECT_TRUE(out.has_google());
  EXPECT_TRUE(out.has_subscription());
  // Presence and content are checked apart: the message exists, yet has no bytes to send. A reader
  // can thus use the sub-record without a presence check and finds defaults in it.
  EXPECT_EQ(out.wechat().ByteSizeLong(), 0u);
  EXPECT_EQ(out.apple().ByteSizeLong(), 0u);
  EXPECT_EQ(out.google().ByteSizeLong(), 0u);
  EXPECT_EQ(out.subscription().ByteSizeLong(), 0u);
  EXPECT_FALSE(out.has_access());
  EXPECT_EQ(out.phone_country_code(), "");
  EXPECT_EQ(out.phone_number(), "");
  EXPECT_EQ(out.passkey_count(), 0);

  // An access record without a plan is still passed on. Reading an unset protobuf sub-message
  // yields its defaults, so the plan's fields stay at zero and 42 is the only value left.
  mgr::User_Info noPlan;
  noPlan.mutable_access()->set_traffic_used(42);
  const cli::User_Info withAccess = toProtoUserInfo(noPlan);
  ASSERT_TRUE(withAccess.has_access());
  cli::AccessControl_Info want;
  want.set_traffic_used(42);
  EXPECT_TRUE(MessageDifferencer::Equals(withAccess.access(), want)) << withAccess.access().DebugString();
}

TEST(ConvertAccountResults, CodeSetupAndQrDataPassUnchanged) {
  // The braces fill the struct by position: result, code, then next.
  const cli::VerificationCode_Res code = toProtoCodeResult({2, "123456", 60});
  EXPECT_EQ(code.result(), 2);
  EXPECT_EQ(code.code(), "123456");
  EXPECT_EQ(code.next(), 60);

  mgr::Auth_FlowMfaSetupInitResult setup;
  setup.set_totp_image("data:image/png;base64,AAAA");
  setup.set_totp_issuer("kelm-dev");
  setup.set_totp_secret("JBFHX9CSUMMI2IFV");
  // The code is given to the conversion only to prove that it doesn't come out again; the search
  // below runs over all serialized bytes.
  setup.set_code("999999");
  const cli::Login_MfaSetupInit s = toProtoMfaSetupInit(setup);
  EXPECT_EQ(s.totp_image(), "data:image/png;base64,AAAA");
  EXPECT_EQ(s.totp_issuer(), "kelm-dev");
  EXPECT_EQ(s.totp_secret(), "JBFHX9CSUMMI2IFV");
  EXPECT_EQ(s.SerializeAsString().find("999999"), std::string::npos);

  // The explicit length keeps the embedded NUL and the byte after it. Without it the string would
  // end after four bytes, and the test couldn't show that binary data survives.
  const std::string png("\x89PNG\0\x01", 6);
  const cli::Login_TotpQrCode qr = toProtoTotpQrCode({png, "otpauth://totp/x", "kelm", "SECRET", "Alice"});
  EXPECT_EQ(qr.qr_png(), png);
  EXPECT_EQ(qr.auth_uri(), "otpauth://totp/x");
  EXPECT_EQ(qr.issuer(), "kelm");
  EXPECT_EQ(qr.secret(), "SECRET");
  EXPECT_EQ(qr.display_name(), "Alice");
}

}  // namespace
}  // namespace client::daemon::api
