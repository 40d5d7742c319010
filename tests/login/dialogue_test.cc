// The sign-in and settings commands of the real kelmarc against a stand-in
// daemon on /run/kelmarc.sock: what each prints, which calls it makes with
// which fields, and where it stops; the hidden password prompt in a
// pseudo-terminal, echo back on after success, Ctrl-C and SIGTERM.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>

#include "client/utils/socket.h"
#include "tests/lib/testlib.h"
#include "tests/login/fake_daemon.h"
#include "tests/login/session.h"

namespace logintest {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// Taken from the client's own header, so the fake daemon listens where the real program connects.
const std::string kSocket = client::utils::kSocketPath;

// One fake daemon serves the whole suite, and SetUp resets it so that no test sees another's
// replies or calls. The socket path is fixed, so two runs of this suite on one machine at once
// would meet on it.
class Dialogue : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Stored before the start is asserted, so TearDownTestSuite deletes it also when Start fails.
    daemon_ = new FakeDaemon;
    ASSERT_TRUE(daemon_->Start(kSocket));
  }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
    unlink(kSocket.c_str());
  }
  void SetUp() override { daemon_->Reset(); }

  static FakeDaemon* daemon_;
};
FakeDaemon* Dialogue::daemon_ = nullptr;

// One run of kelmarc: what it is given, then what it must do. The tables fill the fields by
// position and leave off the last ones, so a new field belongs at the end with a default; put
// anywhere else it shifts every entry after it.
struct Case {
  std::string name;
  std::vector<std::string> args;
  std::string input;  // standard input (a pipe), closed after it
  // Replies by method name. A method left out, or called again once its replies are used up, gets
  // the fake's default answer: in MultiFactorSteps the second LoginMfaVerify has no scripted reply
  // and completes the login.
  std::map<std::string, std::vector<Reply>> script;
  // Holds the prompts too, but not the answers: a pipe has no echo, so two prompts answered in a
  // row read "Username: Password: ".
  std::string output;               // standard output, exact
  std::vector<std::string> calls;   // daemon calls, exact
  std::map<std::string, std::string> env = {};
  // The usage case gives 0, which -1 would yield as well, because errors can be set by position
  // only after it.
  int status = -1;  // -1: 1 when output holds a failure, else 0
  std::string errors = "";  // start of standard error
};

// Runs each case as a process of its own against the shared daemon. The checks are EXPECTs, so a
// case that fails does not keep the later ones from running, and the trace names it.
void RunCases(FakeDaemon& daemon, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp has reset the daemon for the first case only. The replies must be in place before the
    // session starts, since the program may call at once.
    daemon.Reset();
    for (const auto& [method, replies] : c.script) daemon.Script(method, replies);
    Session s(KELMARC_BIN, c.args, {.pty = false, .env = c.env});
    s.Type(c.input);
    // Closing the input before the wait means that a prompt with no answer left meets the end of
    // the input and fails with "EOF", instead of blocking the run.
    s.CloseInput();
    const int status = s.Wait();
    // The prefix is looked for anywhere, because a failure can follow a prompt: "Username: " +
    // Fails("username is empty") gives 1, "Login successful!\n" gives 0.
    const int want = c.status >= 0 ? c.status : (c.output.find(kPrefix) != std::string::npos ? 1 : 0);
    EXPECT_EQ(status, want);
    EXPECT_EQ(s.Output(), c.output);
    // Read after the exit, when no more calls can come. Order and number both count, so an empty
    // list demands that the command made no call at all.
    EXPECT_THAT(daemon.Calls(), ElementsAreArray(c.calls));
    // Compares just the first errors.size() characters. With the default empty string this holds
    // for whatever was printed, so a case that leaves errors out does not check standard error.
    EXPECT_EQ(s.Errors().substr(0, c.errors.size()), c.errors) << s.Errors();
  }
}

// Calls are compared as text: the method, then the request's fields that are set. An empty string
// does not appear, which is why `--network=` is expected as SelectNetwork() and not with an empty
// name.
const std::string kMethods = "GetSupportedLoginMethods()";
// Uses the same prefix that RunCases searches for, so an expected output built with this also sets
// the expected exit status to 1.
std::string Fails(const std::string& text) { return kPrefix + text + "\n"; }

// The call lists pin the order of the checks as much as the output does. An empty list means the
// command stopped before it asked the daemon for its login methods, as for a bad country code; a
// list of kMethods alone means that it asked and then refused. Moving a check in the client from
// one side of that call to the other fails these cases even if the message stays the same.
TEST_F(Dialogue, PasswordAndCodeSignIn) {
  // A hidden prompt is followed by a newline of the program's own, as the user's is not echoed; a
  // visible one is not. So name and password piped in give "Username: Password: \n". Of the two
  // bad country codes, "86a" is not a number, while 99999999999999999999 is one but lies above
  // 2^64 - 1, about 1.8e19.
  const std::vector<Case> cases = {
      {"empty password flag fails after the method check", {"login", "username", "--password="}, "", {},
       Fails("password is empty"), {kMethods}},
      {"method not offered", {"login", "username", "-u", "bob", "-p", "pw"}, "",
       {{"GetSupportedLoginMethods", {{"email_code: true"}}}}, Fails("selected login method not supported by this manager"),
       {kMethods}},
      {"password from the environment, no prompt", {"login", "username", "-u", "bob"}, "", {},
       "Login successful!\n", {kMethods, "LoginWithPassword(username: \"bob\" password: \" env pw \")"},
       {{"KELM_CLI_PASSWORD", " env pw "}, {"KELM_CLI_USERNAME", "envuser"}}},
      {"user name from the environment only when the flag is empty", {"login", "username", "-p", "x y"}, "", {},
       "Login successful!\n", {kMethods, "LoginWithPassword(username: \"envuser\" password: \"x y\")"},
       {{"KELM_CLI_USERNAME", "envuser"}}},
      {"-p asks although the environment has a password; a piped line is the password, untrimmed",
       {"login", "username", "-u", "bob", "-p"}, " pw \n", {},
       "Password: \nLogin successful!\n", {kMethods, "LoginWithPassword(username: \"bob\" password: \" pw \")"},
       {{"KELM_CLI_PASSWORD", "envpw"}}},
      {"user name and password piped in at once, the last line without its newline",
       {"login", "username", "-p"}, "carol\npw", {},
       "Username: Password: \nLogin successful!\n", {kMethods, "LoginWithPassword(username: \"carol\" password: \"pw\")"}},
      {"empty piped password", {"login", "username", "-u", "bob", "-p"}, "\n", {},
       "Password: \n" + Fails("password is empty"), {kMethods}},
      {"visible prompt for the user name, trimmed", {"login", "username", "-p", "pw"}, "  carol \t\n", {},
       "Username: Login successful!\n", {kMethods, "LoginWithPassword(username: \"carol\" password: \"pw\")"}},
      {"empty user name", {"login", "username", "-p", "pw"}, "\n", {}, "Username: " + Fails("username is empty"),
       {kMethods}},
      {"end of input at a prompt", {"login", "email", "-v", "1"}, "", {}, "Email: " + Fails("EOF"), {}},
      {"first call's failure is wrapped", {"login", "username", "-u", "bob", "-p", "bad"}, "",
       {{"LoginWithPassword", {Failure(grpc::StatusCode::UNKNOWN, "invalid username or password")}}},
       Fails("login failed: invalid username or password"),
       {kMethods, "LoginWithPassword(username: \"bob\" password: \"bad\")"}},
      {"the daemon gone", {"login", "username", "-u", "bob", "-p", "pw"}, "",
       {{"GetSupportedLoginMethods", {Failure(grpc::StatusCode::UNAVAILABLE, "x")}}},
       Fails("kelm-client-cli.service is not running"), {kMethods}},
      {"flags of the MFA group only together, checked after the method check",
       {"login", "username", "-u", "bob", "-p", "pw", "-t", "totp"}, "", {},
       Fails("if any flags in the group [mfa-method mfa-code] are set they must all be set; missing [mfa-code]"),
       {kMethods}},
      {"password and code together, before anything else", {"login", "phone", "-c", "44", "-n", "1", "-p", "pw", "-v", "9"},
       "", {}, Fails("password and verification code cannot be used together"), {}},
      {"country code with a letter, before the number prompt", {"login", "phone", "-c", "86a"}, "", {},
       Fails("country code is invalid, should be numeric (86, 1, etc.)"), {}},
      {"country code beyond 64 bits", {"login", "phone", "-c", "99999999999999999999", "-n", "1", "-p", "x"}, "", {},
       Fails("country code is invalid, should be numeric (86, 1, etc.)"), {}},
      {"signed country code sent as typed; -p without value and a code sign in by code",
       {"login", "phone", "-c", "+86", "-n", "138", "-p", "-v", "4321"}, "", {}, "Login successful!\n",
       {kMethods,
        "LoginWithVerificationCode(phone_country_code: \"+86\" phone_number: \"138\" verification_code: \"4321\")"}},
      {"phone prompts", {"login", "phone", "-v", "7"}, "1\n555 0100\n", {},
       "Country Code: Phone Number: Login successful!\n",
       {kMethods,
        "LoginWithVerificationCode(phone_country_code: \"1\" phone_number: \"555 0100\" verification_code: \"7\")"}},
      {"empty country code", {"login", "send-code", "phone"}, "\n", {}, "Country Code: " + Fails("country code is empty"),
       {}},
      {"code sign-in not offered for e-mail", {"login", "email", "-e", "a@b.test", "-v", "1"}, "",
       {{"GetSupportedLoginMethods", {{"email_and_password: true"}}}},
       Fails("selected login method not supported by this manager"), {kMethods}},
      {"e-mail with password", {"login", "email", "-e", "a@b.test", "--password=s3"}, "", {}, "Login successful!\n",
       {kMethods, "LoginWithPassword(email: \"a@b.test\" password: \"s3\")"}},
      {"logout", {"logout"}, "", {}, "", {"Logout()"}},
  };
  RunCases(*daemon_, cases);
}

// Each outcome is a plain message without the failure prefix, so RunCases expects status 0 even
// when the code was refused or the result is unknown. The request goes out without a
// GetSupportedLoginMethods call before it, unlike a sign-in. Result 9 stands for the values that
// have no text of their own: the number itself is printed.
TEST_F(Dialogue, CodeRequestOutcomes) {
  const std::vector<Case> cases = {
      {"sent", {"login", "send-code", "email", "-e", "a@b.test"}, "", {{"SendVerificationCode", {{"result: 1"}}}},
       "Verification code sent successfully\n", {"SendVerificationCode(email: \"a@b.test\")"}},
      {"shown", {"login", "send-code", "phone", "-c", "44", "-n", "7700"}, "",
       {{"SendVerificationCode", {{"result: 2 code: \"123456\""}}}}, "Your code is: 123456\n",
       {"SendVerificationCode(phone_country_code: \"44\" phone_number: \"7700\")"}},
      {"forbidden", {"login", "send-code", "email", "-e", "a@b.test"}, "", {{"SendVerificationCode", {{"result: 3"}}}},
       "You (or the number/address you are sending to) have been temporarily forbidden from receiving verification "
       "codes\n",
       {"SendVerificationCode(email: \"a@b.test\")"}},
      {"too often", {"login", "send-code", "email"}, "a@b.test\n", {{"SendVerificationCode", {{"result: 4 next: 60"}}}},
       "Email: You requested verification code too frequently, please wait for 60 seconds\n",
       {"SendVerificationCode(email: \"a@b.test\")"}},
      {"unknown", {"login", "send-code", "email", "-e", "a@b.test"}, "", {{"SendVerificationCode", {{"result: 9"}}}},
       "Unknown error occurred: 9\n", {"SendVerificationCode(email: \"a@b.test\")"}},
  };
  RunCases(*daemon_, cases);
}

// The call that the arguments in kBob must lead to; a change to one needs the same change in the
// other.
const std::string kSignIn = "LoginWithPassword(username: \"bob\" password: \"pw\")";
const std::vector<std::string> kBob = {"login", "username", "-u", "bob", "-p", "pw"};
// Appends to a copy, so kBob stays as it is for the next case. Bob({"-t", "sms", "-o", "1"}) gives
// the six arguments of kBob and then these four.
std::vector<std::string> Bob(std::vector<std::string> more) {
  std::vector<std::string> a = kBob;
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// The state in each reply picks the client's next step: a verify state asks for a method and a
// code, a setup state binds a method first, and the reply to that step is judged in the same way.
// The cases therefore steer the client through the reply to LoginWithPassword and, for longer
// paths, through the replies to the later calls.
TEST_F(Dialogue, MultiFactorSteps) {
  // Offers TOTP and e-mail but not SMS, so "sms" is a valid word that this user cannot use, while
  // "TOTP" in capitals is no valid word at all. The two give different errors. The masked target
  // is what the client must print when it sends a challenge.
  const Reply verifyTotpEmail{
      "state: FLOW_STATE_MFA_VERIFY available_mfa_methods { method: MFA_METHOD_TOTP } "
      "available_mfa_methods { method: MFA_METHOD_EMAIL masked_target: \"b***@example.test\" }"};
  // E-mail is on offer here although the client cannot set it up, and SMS is not on offer, so each
  // of the two refusals of the set-up has its own case.
  const Reply setupTotpEmail{
      "state: FLOW_STATE_MFA_SETUP available_setup_methods: MFA_METHOD_TOTP available_setup_methods: MFA_METHOD_EMAIL"};
  const Reply init{"totp_issuer: \"kelm-dev\" totp_secret: \"JBFHX9CSUMMI2IFV\""};
  // The same text whatever the reply offers: "sms" is listed even though the replies here do not
  // have it.
  const std::string methodPrompt = "MFA Method (totp | sms | email): ";
  // Printed before the chosen method is checked, so it also stands ahead of the error in both
  // cases where the set-up is refused.
  const std::string setupText = "MFA is required, but no MFA method is available for this user, so set one up now\n";

  // A code from the flags serves one step: after "111111" the second verification prompts and
  // takes "222222", while the method "totp" is kept. A typed code is trimmed, so " 424242 " is
  // sent as "424242". A challenge answered with result 4 does not end the login, since a code is
  // still asked for. A rejected code shows the daemon's text alone, where a failed first call has
  // "login failed: " before it.
  const std::vector<Case> cases = {
      {"without MFA the flags are never read", Bob({"-t", "TOTP", "-o", "1"}), "", {}, "Login successful!\n",
       {kMethods, kSignIn}},
      {"method word in lower case only", Bob({"-t", "TOTP", "-o", "1"}), "", {{"LoginWithPassword", {verifyTotpEmail}}},
       Fails("invalid MFA method"), {kMethods, kSignIn}},
      {"e-mail: challenge sent to the masked target, then the code asked for", kBob, "email\n 424242 \n",
       {{"LoginWithPassword", {verifyTotpEmail}}, {"LoginMfaSendChallenge", {{"result: 4 next: 30"}}}},
       methodPrompt +
           "Sending verification code to b***@example.test\nYou requested verification code too frequently, please "
           "wait for 30 seconds\nMFA Code: Login successful!\n",
       {kMethods, kSignIn, "LoginMfaSendChallenge(method: MFA_METHOD_EMAIL)",
        "LoginMfaVerify(method: MFA_METHOD_EMAIL code: \"424242\")"}},
      {"a code given: no challenge", Bob({"-t", "email", "-o", "999"}), "", {{"LoginWithPassword", {verifyTotpEmail}}},
       "Login successful!\n", {kMethods, kSignIn, "LoginMfaVerify(method: MFA_METHOD_EMAIL code: \"999\")"}},
      {"method not bound", Bob({"-t", "sms", "-o", "1"}), "", {{"LoginWithPassword", {verifyTotpEmail}}},
       Fails("selected MFA method is not available for this user"), {kMethods, kSignIn}},
      {"empty method", kBob, "\n", {{"LoginWithPassword", {verifyTotpEmail}}},
       methodPrompt + Fails("MFA method is empty"), {kMethods, kSignIn}},
      {"empty code", kBob, "totp\n\n", {{"LoginWithPassword", {verifyTotpEmail}}},
       methodPrompt + "MFA Code: " + Fails("MFA code is empty"), {kMethods, kSignIn}},
      {"a failed step is not wrapped", Bob({"-t", "totp", "-o", "000000"}), "",
       {{"LoginWithPassword", {verifyTotpEmail}}, {"LoginMfaVerify", {Failure(grpc::StatusCode::UNAUTHENTICATED, "wrong code")}}},
       Fails("wrong code"), {kMethods, kSignIn, "LoginMfaVerify(method: MFA_METHOD_TOTP code: \"000000\")"}},
      {"verification after verification asks for a new code", Bob({"-t", "totp", "-o", "111111"}), "222222\n",
       {{"LoginWithPassword", {verifyTotpEmail}}, {"LoginMfaVerify", {verifyTotpEmail}}},
       "MFA Code: Login successful!\n",
       {kMethods, kSignIn, "LoginMfaVerify(method: MFA_METHOD_TOTP code: \"111111\")",
        "LoginMfaVerify(method: MFA_METHOD_TOTP code: \"222222\")"}},
      {"set-up of a method the client cannot set up", Bob({"-t", "email", "-o", "1"}), "",
       {{"LoginWithPassword", {setupTotpEmail}}},
       setupText + Fails("setting up the selected MFA method is not supported by this client"), {kMethods, kSignIn}},
      {"set-up of a method not offered", Bob({"-t", "sms", "-o", "1"}), "", {{"LoginWithPassword", {setupTotpEmail}}},
       setupText + Fails("selected MFA method cannot be set up for this user"), {kMethods, kSignIn}},
      {"unnamed state", kBob, "", {{"LoginWithPassword", {{"state: FLOW_STATE_UNSPECIFIED"}}}},
       Fails("unexpected login flow state"), {kMethods, kSignIn}},
  };
  RunCases(*daemon_, cases);

  // The flag's code confirms the set-up; the verification after it prompts.
  daemon_->Reset();
  // Outside the table, which compares the whole output: here there is output between the set-up
  // text and the issuer line that is not checked, so the start and the end are compared on their
  // own.
  daemon_->Script("LoginWithPassword", {setupTotpEmail});
  daemon_->Script("LoginMfaSetupInitiate", {init});
  daemon_->Script("LoginMfaSetupConfirm", {verifyTotpEmail});
  Session s(KELMARC_BIN, Bob({"-t", "totp", "-o", "123456"}), {});
  // One line is enough, because the flags answer the method and the first code; a further prompt
  // would meet the end of the input.
  s.Type("654321\n");
  s.CloseInput();
  EXPECT_EQ(s.Wait(), 0) << s.Output();
  const std::string out = s.Output();
  // rfind from position 0 can match nowhere but at the start, so this tests that the output begins
  // with the text.
  EXPECT_EQ(out.rfind(setupText, 0), 0u) << out;
  const std::string tail = "\n\nIssuer: kelm-dev\nSecret: JBFHX9CSUMMI2IFV\nMFA Code: Login successful!\n";
  // Must stop the test, not merely record a failure: with a shorter output the unsigned
  // subtraction below would wrap round and substr would throw.
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
  // The two codes show who supplied them: 123456 from the flag confirms the set-up, 654321 from
  // the input answers the verification. TOTP needs no LoginMfaSendChallenge in between.
  EXPECT_THAT(daemon_->Calls(), ElementsAreArray(std::vector<std::string>{kMethods, kSignIn, "LoginMfaSetupInitiate(method: MFA_METHOD_TOTP)",
                                                  "LoginMfaSetupConfirm(method: MFA_METHOD_TOTP code: \"123456\")",
                                                  "LoginMfaVerify(method: MFA_METHOD_TOTP code: \"654321\")"}));
}

// Each case ends before a browser would be needed, and the calls show how far it got. Whether the
// method is offered is checked first: with Apple not offered, headless mode gives the "not
// supported" error and not the one about the browser. Google goes on to Info(), where the scripted
// failure stops it.
TEST_F(Dialogue, GoogleAndAppleModes) {
  const std::string headless = Fails("'Sign In with Apple' requires a browser, please use alternative login methods");
  // The mode is matched without regard to case, so "HEADLESS" counts, but it is not trimmed: "
  // gui" is no known mode, and the SSH session then decides. Were the blank ignored, that case
  // would not be refused as headless.
  const std::vector<Case> cases = {
      {"headless in capitals, refused before the manager address is read", {"login", "apple"}, "", {}, headless,
       {kMethods}, {{"KELM_OAUTH_MODE", "HEADLESS"}}},
      {"a leading blank means automatic: an SSH session without display is headless", {"login", "apple"}, "", {},
       headless, {kMethods}, {{"KELM_OAUTH_MODE", " gui"}, {"SSH_CONNECTION", "10.0.0.1 22 10.0.0.2 5000"}}},
      {"Apple not offered", {"login", "apple"}, "", {{"GetSupportedLoginMethods", {{"google: true"}}}},
       Fails("selected login method not supported by this manager"), {kMethods}, {{"KELM_OAUTH_MODE", "headless"}}},
      {"Google not offered", {"login", "google"}, "", {{"GetSupportedLoginMethods", {{"apple: true"}}}},
       Fails("selected login method not supported by this manager"), {kMethods}},
      {"manager address unreadable", {"login", "google"}, "",
       {{"Info", {Failure(grpc::StatusCode::UNKNOWN, "manager is not connected")}}}, Fails("manager is not connected"),
       {kMethods, "Info()"}},
  };
  RunCases(*daemon_, cases);
}

// None of these commands asks for the login methods first. `set config` applies manager, network
// and node in that order and undoes nothing: when the network fails, the manager address has
// already been sent and the node is not tried. An empty password given by flag is refused before
// any call, but the prompt for the old one comes after GetUserInfo, which tells whether there is
// an old password to ask for.
TEST_F(Dialogue, SettingsCommands) {
  // Short flags change meaning with the command: -n is the network in `set config`, the new
  // password in `set account password` and the number in `set account phone`; -c is a country code
  // there but the code in `set account totp`. The password cases without a script rely on the
  // fake's default user having a password, or no "Old Password: " would appear.
  const std::vector<Case> cases = {
      {"set config without flags: usage on standard error", {"set", "config"}, "", {}, "", {}, {}, 0,
       "Usage:\n  kelmarc set config [flags]\n"},
      {"set config: manager, empty network, AUTO as the empty node name",
       {"set", "config", "-m", "10.0.0.1:443", "--network=", "-s", "AUTO"}, "", {}, "",
       {"SetManagerAddr(address: \"10.0.0.1:443\")", "SelectNetwork()", "SelectServiceNode()"}},
      {"set config: empty manager does nothing, lower-case auto is a name",
       {"set", "config", "--kelm-manager=", "-s", "auto"}, "", {}, "", {"SelectServiceNode(name: \"auto\")"}},
      {"set config stops at the first failure", {"set", "config", "-m", "m:1", "-n", "lab", "-s", "n1"}, "",
       {{"SelectNetwork", {Failure(grpc::StatusCode::UNKNOWN, "network not found")}}}, Fails("network not found"),
       {"SetManagerAddr(address: \"m:1\")", "SelectNetwork(name: \"lab\")"}},
      {"empty old password flag before any call", {"set", "account", "password", "--old-password="}, "", {},
       Fails("old password is empty"), {}},
      {"empty new password flag before any call", {"set", "account", "password", "-o", "old", "--new-password="}, "", {},
       Fails("new password is empty"), {}},
      {"an account without a password is asked only for the new one", {"set", "account", "password", "-n", "new"}, "",
       {{"GetUserInfo", {{"has_password: false"}}}}, "", {"GetUserInfo()", "UserUpdatePassword(new_password: \"new\")"}},
      {"both passwords piped in", {"set", "account", "password"}, "old\nnew\n", {},
       "Old Password: \nNew Password: \n",
       {"GetUserInfo()", "UserUpdatePassword(old_password: \"old\" new_password: \"new\")"}},
      {"end of the piped input at the old password", {"set", "account", "password", "-n", "new"}, "", {},
       "Old Password: \n" + Fails("EOF"), {"GetUserInfo()"}},
      {"empty user name sent as answered", {"set", "account", "username"}, "\n", {}, "Username: ", {"UserRename()"}},
      {"mfa on", {"set", "account", "mfa"}, "", {}, "", {"AuthEnableUserMfa()"}},
      {"mfa off", {"set", "account", "mfa", "-d"}, "", {}, "", {"AuthDisableUserMfa()"}},
      {"totp unbound, the code ignored", {"set", "account", "totp", "-d", "-c", "123"}, "", {}, "", {"AuthUnbindTotp()"}},
      {"e-mail bound after a refused code request", {"set", "account", "email", "-e", "a@b.test"}, "777\n",
       {{"SendVerificationCode", {{"result: 3"}}}},
       "You (or the number/address you are sending to) have been temporarily forbidden from receiving verification "
       "codes\nVerification Code: ",
       {"SendVerificationCode(email: \"a@b.test\")", "AuthBindEmail(email: \"a@b.test\" code: \"777\")"}},
      {"phone with an invalid country code", {"set", "account", "phone", "-c", "86a", "-n", "1"}, "", {},
       Fails("country code is invalid, should be numeric (86, 1, etc.)"), {}},
      {"phone: empty verification code", {"set", "account", "phone", "-c", "+44", "-n", "7700"}, "\n", {},
       "Verification code sent successfully\nVerification Code: " + Fails("verification code is empty"),
       {"SendVerificationCode(phone_country_code: \"+44\" phone_number: \"7700\")"}},
      {"phone bound", {"set", "account", "phone", "-d"}, "", {}, "", {"AuthUnbindPhone()"}},
      {"google binding refused without a call", {"set", "account", "google"}, "", {},
       Fails("binding Google ID requires the mobile/desktop app; use --disable to unbind"), {}},
      {"apple binding refused", {"set", "account", "apple"}, "", {},
       Fails("binding Apple ID requires the mobile/desktop app; use --disable to unbind"), {}},
      {"wechat unbound", {"set", "account", "wechat", "-d"}, "", {}, "", {"AuthUnbindWeChat()"}},
  };
  RunCases(*daemon_, cases);
}

// As with the set-up during login, output ahead of the issuer line is left unchecked, so the test
// compares the end alone. A successful binding prints nothing more: the output ends with the
// prompt itself.
TEST_F(Dialogue, SetAccountTotpShowsKeyAndBinds) {
  daemon_->Script("AuthGenerateTotpQrCode", {{"issuer: \"Kelm Dev\" display_name: \"bob\" secret: \"ABCDEF\""}});
  Session s(KELMARC_BIN, {"set", "account", "totp"}, {});
  s.Type("314159\n");
  s.CloseInput();
  EXPECT_EQ(s.Wait(), 0) << s.Output();
  const std::string tail = "\n\nIssuer: Kelm Dev\nSecret: ABCDEF\nEnter TOTP code: ";
  // Keeps the subtraction in the next line from wrapping round when the output is too short.
  ASSERT_GE(s.Output().size(), tail.size());
  EXPECT_EQ(s.Output().substr(s.Output().size() - tail.size()), tail);
  EXPECT_THAT(daemon_->Calls(), ElementsAreArray(std::vector<std::string>{"AuthGenerateTotpQrCode()", "AuthBindTotp(code: \"314159\")"}));
}

// ---- In a terminal

bool EchoOn(const Session& s) { return (s.Terminal().c_lflag & ECHO) != 0; }

// In a pseudo-terminal the output holds what the terminal echoes as well as what the program
// prints, and each newline arrives as "\r\n". That makes a password that leaks onto the screen
// visible to the test.
TEST_F(Dialogue, HiddenPasswordInATerminal) {
  Session s(KELMARC_BIN, {"login", "username"}, {.pty = true, .env = {}});
  ASSERT_TRUE(s.WaitFor("Username: ")) << s.Output();
  s.Type("dave\n");
  // The password may be typed only once its prompt is out: bytes sent while echo is still on would
  // show on the screen.
  ASSERT_TRUE(s.WaitFor("Password: ")) << s.Output();
  // Marks the end of the prompt, so that the checks below look at nothing but what came after it.
  const size_t at = s.Output().size();
  // Needs no wait of its own, as echo has to be off by the time the prompt can be seen.
  EXPECT_FALSE(EchoOn(s));
  // Blanks are kept and a backspace takes back one byte.
  s.Type(" pa\bass w0rd \n");
  ASSERT_TRUE(s.WaitFor("Login successful!", at)) << s.Output();
  EXPECT_EQ(s.Wait(), 0);
  // The first "\r\n" is printed by the program in place of the Enter that was not echoed. The
  // exact match also proves that no typed character got through.
  EXPECT_EQ(s.Output().substr(at), "\r\nLogin successful!\r\n");
  EXPECT_THAT(s.Output(), HasSubstr("Username: dave\r\n"));  // the visible prompt echoes
  // Terminal settings outlive the process that changed them, so this is checked after the exit.
  EXPECT_TRUE(EchoOn(s));
  // Typed were " pa", a backspace and "ass w0rd ": the backspace takes the "a", which leaves " p"
  // + "ass w0rd ", with the blanks at both ends sent along.
  EXPECT_THAT(daemon_->Calls(),
              ElementsAreArray(std::vector<std::string>{kMethods, "LoginWithPassword(username: \"dave\" password: \" pass w0rd \")"}));
}

// With e-mail an empty password is not an error, as it is for a user name, but a switch to sign-in
// by code.
TEST_F(Dialogue, EmptyPasswordLeadsToTheCodePrompt) {
  Session s(KELMARC_BIN, {"login", "email", "-e", "e@x.test"}, {.pty = true, .env = {}});
  ASSERT_TRUE(s.WaitFor("Password: ")) << s.Output();
  s.Type("\n");
  ASSERT_TRUE(s.WaitFor("Verification Code: ")) << s.Output();
  // The code is not hidden, so echo has to be back by the time of this second prompt; the "5150"
  // in the output below comes from the terminal's echo.
  EXPECT_TRUE(EchoOn(s));
  s.Type("5150\n");
  EXPECT_EQ(s.Wait(), 0) << s.Output();
  EXPECT_THAT(s.Output(), HasSubstr("Verification Code: 5150\r\nLogin successful!"));
  EXPECT_THAT(daemon_->Calls(),
              ElementsAreArray(std::vector<std::string>{kMethods, "LoginWithVerificationCode(email: \"e@x.test\" verification_code: \"5150\")"}));
}

// Two hidden prompts in a row: echo must be off at each of them, and on again once the program has
// ended.
TEST_F(Dialogue, BothPasswordsOfTheSettingHidden) {
  Session s(KELMARC_BIN, {"set", "account", "password"}, {.pty = true, .env = {}});
  ASSERT_TRUE(s.WaitFor("Old Password: ")) << s.Output();
  EXPECT_FALSE(EchoOn(s));
  s.Type("old-one\n");
  ASSERT_TRUE(s.WaitFor("New Password: ")) << s.Output();
  EXPECT_FALSE(EchoOn(s));
  s.Type("new-one\n");
  EXPECT_EQ(s.Wait(), 0) << s.Output();
  // Both passwords end in "-one", so a single search covers them.
  EXPECT_THAT(s.Output(), Not(HasSubstr("-one")));
  EXPECT_TRUE(EchoOn(s));
  EXPECT_THAT(daemon_->Calls(), ElementsAreArray(std::vector<std::string>{"GetUserInfo()",
                                                  "UserUpdatePassword(old_password: \"old-one\" new_password: \"new-one\")"}));
}

// A program that dies at a hidden prompt would leave the user's terminal without echo, so it has
// to put the setting back on the way out, whichever way the stop arrives.
TEST_F(Dialogue, EchoBackAfterInterruptAndTermination) {
  struct Stop {
    const char* name;
    int signal;
    // Typing Ctrl-C also shows that the hidden prompt leaves the terminal's signal keys working; a
    // signal sent straight to the process would not.
    bool typed;  // Ctrl-C typed on the terminal, else the signal sent
  };
  // An ASSERT that fails in the body leaves the whole test, so a prompt that does not come in the
  // first round skips the second.
  for (const Stop& stop : {Stop{"Ctrl-C", SIGINT, true}, Stop{"SIGTERM", SIGTERM, false}}) {
    SCOPED_TRACE(stop.name);
    // Both rounds run in one test, so without this the second would find the calls of the first in
    // its list.
    daemon_->Reset();
    Session s(KELMARC_BIN, {"login", "username", "-u", "eve", "-p"}, {.pty = true, .env = {}});
    ASSERT_TRUE(s.WaitFor("Password: ")) << s.Output();
    const size_t at = s.Output().size();
    s.Type("half-typed");
    // The line discipline holds the bytes until the newline; give it a moment.
    usleep(200'000);
    EXPECT_FALSE(EchoOn(s));
    if (stop.typed) {
      // The terminal turns this byte into SIGINT for its foreground process group.
      s.Type("\x03");
    } else {
      kill(s.pid(), stop.signal);
    }
    // 128 plus the signal's number, as shells report it: 130 for SIGINT and 143 for SIGTERM.
    EXPECT_EQ(s.Wait(), 128 + stop.signal) << s.Output();
    EXPECT_TRUE(EchoOn(s));
    // Turning echo on again must not bring up the bytes typed before.
    EXPECT_THAT(s.Output().substr(at), Not(HasSubstr("half")));
    // Just the method check: the unfinished password is not sent.
    EXPECT_THAT(daemon_->Calls(), ElementsAreArray(std::vector<std::string>{kMethods}));
  }
}

// Bytes the process has read so far (all its reads), from /proc.
long long BytesRead(pid_t pid) {
  // Each line of this file is a name and a number, such as "rchar: 5120", which the loop reads in
  // pairs. If the process is gone the file does not open, the first read fails and the result is
  // -1.
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long long value = -1;
  while (io >> key >> value) {
    // Counts the bytes of all reads since the process started, files included, so the figure means
    // something only as a difference between two calls.
    if (key == "rchar:") return value;
  }
  return -1;
}

// Ctrl-Z at the prompts in a shell with job control, then `fg`: the terminal
// is the shell's while the job is stopped, the prompt shows again after, and
// the hidden one hides what is typed then and keeps what was typed before.
TEST_F(Dialogue, StopAndContinueAtThePrompts) {
  // Started with -i for job control. Without --noediting the shell's line editor would turn echo
  // off at its own prompt, and EchoOn would say nothing about kelmarc. The other options and PS1
  // keep the prompt at "sh> " whatever the user's start-up files set, and HISTFILE keeps the typed
  // lines out of the history.
  Session sh("/bin/bash", {"--norc", "--noprofile", "--noediting", "-i"},
             {.pty = true, .env = {{"PS1", "sh> "}, {"HISTFILE", "/dev/null"}}});
  ASSERT_TRUE(sh.WaitFor("sh> ")) << sh.Output();
  sh.Type(std::string(KELMARC_BIN) + " login username\n");
  ASSERT_TRUE(sh.WaitFor("Username: ")) << sh.Output();
  // The terminal's foreground process group. The shell gives the job a group named after its first
  // process, so the number also serves as kelmarc's pid in /proc.
  const pid_t job = sh.Foreground();
  // The negated value goes to kill below: with 0 that would signal the test's own process group.
  ASSERT_GT(job, 0);
  // Stops the job as the user does (Ctrl-Z, or a signal from elsewhere) and
  // brings it back; returns where the output after `fg` starts.
  auto stopAndContinue = [&](bool typed, int sig) {
    // Earlier rounds left "Stopped" and "sh> " in the output too, so the search starts from here.
    const size_t from = sh.Output().size();
    if (typed) {
      sh.Type("\x1a");
    } else {
      // A negative pid addresses the whole group, as the terminal does for Ctrl-Z.
      kill(-job, sig);
    }
    EXPECT_TRUE(sh.WaitFor("Stopped", from)) << sh.Output().substr(from);
    EXPECT_TRUE(sh.WaitFor("sh> ", from)) << sh.Output().substr(from);
    EXPECT_TRUE(EchoOn(sh));
    // Taken before `fg` is typed, so the prompt that a caller then waits for must have been shown
    // anew.
    const size_t back = sh.Output().size();
    sh.Type("fg\n");
    return back;
  };
  // Each byte the hidden prompt takes is read at once, so a stop finds it read.
  auto typeHidden = [&](const std::string& text) {
    // Read before the typing, so the bytes of the text are sure to lie above it: for "abc" the
    // loop waits until the count has grown by 3. Without this wait a stop could come while bytes
    // are still in the terminal's queue, and the test would not show that the program keeps what
    // it has read.
    const long long before = BytesRead(job);
    sh.Type(text);
    // Leaves time for a loaded machine; on an ordinary one the loop ends after a few rounds of 10
    // ms.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (BytesRead(job) < before + static_cast<long long>(text.size()) && std::chrono::steady_clock::now() < end) {
      usleep(10'000);
    }
    // Looks at the counter once more, so that a loop ended by the deadline is reported here with
    // the text that was not taken.
    EXPECT_GE(BytesRead(job), before + static_cast<long long>(text.size())) << "the prompt did not take " << text;
  };

  // The first stop is at the visible prompt, before anything is typed; the next two come in the
  // middle of the password.
  size_t at = stopAndContinue(true, 0);
  ASSERT_TRUE(sh.WaitFor("Username: ", at)) << sh.Output().substr(at);
  EXPECT_TRUE(EchoOn(sh));
  sh.Type("frank\n");
  ASSERT_TRUE(sh.WaitFor("Password: ", at)) << sh.Output().substr(at);
  // Start of the stretch in which no part of the password may be seen; it spans both later stops
  // and what is shown after each `fg`.
  const size_t hidden = sh.Output().size();
  typeHidden("abc");
  at = stopAndContinue(true, 0);
  ASSERT_TRUE(sh.WaitFor("Password: ", at)) << sh.Output().substr(at);
  EXPECT_FALSE(EchoOn(sh));
  typeHidden("def");
  // Sent from outside this time. SIGTTOU stops a process by default just as Ctrl-Z's SIGTSTP does,
  // so the program has to handle both alike.
  at = stopAndContinue(false, SIGTTOU);
  ASSERT_TRUE(sh.WaitFor("Password: ", at)) << sh.Output().substr(at);
  EXPECT_FALSE(EchoOn(sh));
  // The newline ends the prompt, so there is no stop to prepare for and no need to wait for the
  // bytes to be read.
  sh.Type("ghi\n");
  ASSERT_TRUE(sh.WaitFor("Login successful!", at)) << sh.Output().substr(at);
  ASSERT_TRUE(sh.WaitFor("sh> ", at)) << sh.Output().substr(at);
  EXPECT_TRUE(EchoOn(sh));
  sh.Type("exit\n");
  // A bare `exit` passes on the status of the last command, so 0 here also means that the resumed
  // kelmarc succeeded.
  EXPECT_EQ(sh.Wait(), 0) << sh.Output();
  for (const char* typed : {"abc", "def", "ghi"}) EXPECT_THAT(sh.Output().substr(hidden), Not(HasSubstr(typed)));
  // "abc", "def" and "ghi" from the three stretches arrive as one password, and a single pair of
  // calls shows that a stop does not start the login again.
  EXPECT_THAT(daemon_->Calls(), ElementsAreArray(std::vector<std::string>{
                                    kMethods, "LoginWithPassword(username: \"frank\" password: \"abcdefghi\")"}));
}

// A Ctrl-Z that lands the instant a prompt is on the screen, before kelmarc
// runs on (stop_after holds it there, whatever the machine's load): `fg`
// shows the prompt again, and the answer typed then is taken.
TEST_F(Dialogue, AStopRightAfterThePromptShowsIt) {
  // Serves both cases: one types the name and has the password in its arguments, the other the
  // reverse.
  const std::string signIn = "LoginWithPassword(username: \"frank\" password: \"pw\")";
  const struct {
    // The arguments start with a blank because they are joined straight onto the program's path.
    std::string name, args, prompt, answer;
  } cases[] = {
      {"visible", " login username -p pw", "Username: ", "frank\n"},
      {"hidden", " login username -u frank -p", "Password: ", "pw\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case to its end, whatever the other did.
    [&] {
      // An ASSERT that fails below returns from this lambda alone, so the loop still reaches the
      // next case.
      daemon_->Reset();
      // STOP_AFTER reaches the helper through the shell's environment and tells it which prompt to
      // stop at.
      Session sh("/bin/bash", {"--norc", "--noprofile", "--noediting", "-i"},
                 {.pty = true, .env = {{"PS1", "sh> "}, {"HISTFILE", "/dev/null"}, {"STOP_AFTER", c.prompt}}});
      ASSERT_TRUE(sh.WaitFor("sh> ")) << sh.Output();
      size_t at = sh.Output().size();
      sh.Type(std::string(STOP_AFTER_BIN) + " " + KELMARC_BIN + c.args + "\n");
      ASSERT_TRUE(sh.WaitFor(c.prompt, at)) << sh.Output().substr(at);
      // End of the prompt on the screen. Searching for "Stopped" from here proves that the prompt
      // came out before the stop. The echoed command line cannot be taken for it, as it holds
      // neither "Username: " nor "Password: ".
      const size_t shown = sh.Output().find(c.prompt, at) + c.prompt.size();
      ASSERT_TRUE(sh.WaitFor("Stopped", shown)) << sh.Output().substr(at);
      ASSERT_TRUE(sh.WaitFor("sh> ", shown)) << sh.Output().substr(at);
      EXPECT_TRUE(EchoOn(sh));
      // Moves past the first prompt, so the wait after `fg` is met by a second one and not by the
      // one already seen.
      at = sh.Output().size();
      sh.Type("fg\n");
      ASSERT_TRUE(sh.WaitFor(c.prompt, at)) << sh.Output().substr(at);
      sh.Type(c.answer);
      ASSERT_TRUE(sh.WaitFor("Login successful!", at)) << sh.Output().substr(at);
      ASSERT_TRUE(sh.WaitFor("sh> ", at)) << sh.Output().substr(at);
      sh.Type("exit\n");
      EXPECT_EQ(sh.Wait(), 0) << sh.Output();
      EXPECT_THAT(daemon_->Calls(), ElementsAreArray(std::vector<std::string>{kMethods, signIn}));
    }();
  }
}

// Started in the background, a prompt leaves the terminal to the shell: it
// stops (SIGTTOU) before it shows, where the terminal would stop it, and
// `fg` brings the prompt. The hidden prompt turns echo off first, which
// stops a background job always; the visible one writes only, which stops
// it with tostop set.
TEST_F(Dialogue, APromptInTheBackgroundWaitsForTheForeground) {
  const struct {
    // Each command ends in "&", which is what puts the job in the background; `stty tostop` acts
    // on the terminal and so must run before it.
    std::string name, command, prompt, answer;
    bool echo;  // while the prompt waits
  } cases[] = {
      {"hidden", std::string(KELMARC_BIN) + " login username -u gina -p &\n", "Password: ", "pw\n", false},
      {"visible with tostop", "stty tostop; " + std::string(KELMARC_BIN) + " login username -p pw &\n",
       "Username: ", "gina\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case to its end, whatever the other did.
    [&] {
      // As in the test above, the lambda confines a failed ASSERT to its own case.
      daemon_->Reset();
      Session sh("/bin/bash", {"--norc", "--noprofile", "--noediting", "-i"},
                 {.pty = true, .env = {{"PS1", "sh> "}, {"HISTFILE", "/dev/null"}}});
      ASSERT_TRUE(sh.WaitFor("sh> ")) << sh.Output();
      size_t at = sh.Output().size();
      sh.Type(c.command);
      // The shell prompts again at once, since it does not wait for a background job.
      ASSERT_TRUE(sh.WaitFor("sh> ", at)) << sh.Output().substr(at);
      std::smatch job;
      // A named copy, because the match keeps iterators into the string: job[1] is still read
      // after the search.
      const std::string started = sh.Output().substr(at);
      // The shell announces the job as "[1] 4242", number and pid; it is 1 because this shell is
      // new and has no other job.
      ASSERT_TRUE(std::regex_search(started, job, std::regex("\\[1\\] ([0-9]+)"))) << started;
      const pid_t pid = std::stoi(job[1]);
      auto stopped = [&] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The state letter comes two places after the bracket that closes the program's name: in
        // "4242 (kelmarc) T 1" the bracket is at 13 and the T at 15. The last bracket is taken,
        // since a name may contain brackets itself. A process that is gone gives an empty text and
        // counts as not stopped.
        const size_t paren = text.rfind(')');
        return paren != std::string::npos && text.size() > paren + 2 && text[paren + 2] == 'T';
      };
      // The shell reports a stopped background job no sooner than at its next prompt, so the state
      // is polled from /proc instead.
      const auto end = std::chrono::steady_clock::now() + 30s;
      while (!stopped() && std::chrono::steady_clock::now() < end) usleep(10'000);
      ASSERT_TRUE(stopped()) << "the job did not stop";
      // The job was stopped in its attempt to turn echo off, so the shell's terminal is unchanged
      // and the prompt is not on it yet.
      EXPECT_TRUE(EchoOn(sh));
      EXPECT_THAT(sh.Output().substr(at), Not(HasSubstr(c.prompt)));
      at = sh.Output().size();
      sh.Type("fg\n");
      ASSERT_TRUE(sh.WaitFor(c.prompt, at)) << sh.Output().substr(at);
      // Tells the prompts apart once they own the terminal: the hidden one now has echo off, the
      // visible one leaves it on.
      EXPECT_EQ(EchoOn(sh), c.echo);
      sh.Type(c.answer);
      ASSERT_TRUE(sh.WaitFor("Login successful!", at)) << sh.Output().substr(at);
      ASSERT_TRUE(sh.WaitFor("sh> ", at)) << sh.Output().substr(at);
      EXPECT_TRUE(EchoOn(sh));
      sh.Type("exit\n");
      EXPECT_EQ(sh.Wait(), 0) << sh.Output();
      // Either way the same sign-in results, once, although the job was stopped before its prompt.
      EXPECT_THAT(daemon_->Calls(), ElementsAreArray(std::vector<std::string>{
                                        kMethods, "LoginWithPassword(username: \"gina\" password: \"pw\")"}));
    }();
  }
}

}  // namespace
}  // namespace logintest
