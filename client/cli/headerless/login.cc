// "login" and its sub-commands: the identity and credential from flags, the
// environment or prompts, the first sign-in call, then the multi-factor
// dialogue that the daemon's reply asks for.
#include "client/cli/headerless/login.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>

#include <fmt/format.h>

#include "client/cli/headerless/password.h"
#include "client/cli/headerless/shown.h"
#include "client/cli/headerless/totp.h"
#include "client/cli/oauth/oauth.h"
#include "client/cli/oauth/sign_in.h"

namespace client::cli::headerless {

using corelib::Err;
using corelib::Errorf;
using corelib::Fail;

namespace {

constexpr const char* kNotSupported = "selected login method not supported by this manager";

// The back quotes matter to the help text: they make -p the word shown after --password, and are
// then dropped from the sentence.
constexpr const char* kPasswordUsage =
    "The password. Use `-p` to read from stdin. Use --password=xxx to pass the password directly.";

// Only the first sign-in call of a command wraps its failure this way.
Err loginFailed(const Err& cause) { return Errorf("login failed: {}", cause.Message()); }

// A variable that is set and not empty, else "".
std::string envValue(const char* name) {
  // getenv gives a null pointer for an unset variable, which must not reach the std::string
  // constructor. Callers can't tell unset from empty, and treat both as not given.
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

using MethodTest = bool (Login::Methods::*)() const;

// Asks the daemon which methods the manager offers and applies the given accessor to the reply.
// Commands with one fixed method call it from preRun, before any prompt; phone and email call it
// only once they know whether a password or a code is used.
Result<void> requireMethod(Headerless& h, MethodTest offered) {
  auto methods = h.handler().SupportedLoginMethods();
  if (!methods.has_value()) return Fail(methods.error());
  if (!((*methods).*offered)()) return Fail(Err(kNotSupported));
  return {};
}

// "--password" alone stands for "-": ask with the hidden prompt; a value may
// follow as the next word.
void addPasswordFlag(Command& cmd) {
  Flag& f = cmd.StringFlag("password", 'p', "", kPasswordUsage);
  f.noOptDefVal.emplace(1, '-');
  f.joinsNextWord = true;
}

// Returns the word unchecked, whether it came from the flag or the prompt; mfaMethodToProto is
// what rejects a wrong one.
Result<std::string> promptMfaMethod(Headerless& h, const std::string& flag) {
  if (!flag.empty()) return flag;
  auto typed = h.readLine("MFA Method (totp | sms | email): ");
  if (!typed.has_value()) return Fail(typed.error());
  if (typed->empty()) return Fail(Err("MFA method is empty"));
  return *typed;
}

// A code from the flag skips the prompt. completeLogin empties that code after the first step,
// which is how later steps end up asking here.
Result<std::string> ensureMfaCode(Headerless& h, const std::string& flag) {
  if (!flag.empty()) return flag;
  auto typed = h.readLine("MFA Code: ");
  if (!typed.has_value()) return Fail(typed.error());
  if (typed->empty()) return Fail(Err("MFA code is empty"));
  return *typed;
}

// Settles the method first, then has a code sent if one is needed, and only then asks for it. It
// returns the daemon's next reply, which may call for a further step, so success here does not yet
// mean the user is signed in.
Result<Login::Res> handleMfaVerify(Headerless& h, const Login::Res& res, const std::string& mfaMethod,
                                   const std::string& mfaCode) {
  auto word = promptMfaMethod(h, mfaMethod);
  if (!word.has_value()) return Fail(word.error());
  auto method = mfaMethodToProto(*word);
  if (!method.has_value()) return Fail(method.error());
  // Points into res, which stays alive and unchanged until this function returns. Null after the
  // loop means the user does not have the chosen method.
  const Login::MfaMethodInfo* entry = nullptr;
  for (const auto& m : res.available_mfa_methods()) {
    if (m.method() == *method) {
      entry = &m;
      break;
    }
  }
  if (entry == nullptr) return Fail(Err("selected MFA method is not available for this user"));
  // A code given by flag is used as it is, without having another one sent. Codes for totp are not
  // sent by anyone, so that method goes straight to the prompt.
  if (mfaCode.empty() && (*method == Login::MFA_METHOD_EMAIL || *method == Login::MFA_METHOD_SMS)) {
    if (!entry->masked_target().empty()) {
      h.out() << fmt::format("Sending verification code to {}\n", shown(entry->masked_target()));
    }
    auto sent = h.handler().LoginMfaSendChallenge(*method);
    if (!sent.has_value()) return Fail(sent.error());
    // Only a failed call ends the step. Whatever outcome is printed here, the code prompt follows.
    printCode(h.out(), sent->result(), sent->code(), sent->next());
  }
  auto code = ensureMfaCode(h, mfaCode);
  if (!code.has_value()) return Fail(code.error());
  return h.handler().LoginMfaVerify(*method, *code);
}

// Enrols the user during sign-in: it gets a new secret from the daemon, shows it, and confirms it
// with a code made from it. As with handleMfaVerify, the reply goes back to completeLogin, which
// decides what comes next.
Result<Login::Res> handleMfaSetup(Headerless& h, const Login::Res& res, const std::string& mfaMethod,
                                  const std::string& mfaCode) {
  h.out() << "MFA is required, but no MFA method is available for this user, so set one up now\n";
  auto word = promptMfaMethod(h, mfaMethod);
  if (!word.has_value()) return Fail(word.error());
  auto method = mfaMethodToProto(*word);
  if (!method.has_value()) return Fail(method.error());
  bool offered = false;
  // The repeated enum field yields plain ints, hence the int loop variable. One match is enough to
  // set offered for good.
  for (int m : res.available_setup_methods()) offered = offered || m == *method;
  if (!offered) return Fail(Err("selected MFA method cannot be set up for this user"));
  // Comes after the test above so that the two cases get different messages: a method the user may
  // not set up, and one that is allowed but that this client can't handle.
  if (*method != Login::MFA_METHOD_TOTP) {
    return Fail(Err("setting up the selected MFA method is not supported by this client"));
  }
  auto init = h.handler().LoginMfaSetupInitiate(Login::MFA_METHOD_TOTP);
  if (!init.has_value()) return Fail(init.error());
  const std::string uri = totpKeyURI(init->totp_issuer(), init->totp_issuer(), init->totp_secret());
  // The QR code is optional. If none can be made, the issuer and secret printed below still let
  // the user enter the key by hand.
  if (auto qr = qrHalfBlocks(uri)) h.out() << *qr << "\n";
  h.out() << fmt::format("Issuer: {}\n", shown(init->totp_issuer()))
          << fmt::format("Secret: {}\n", shown(init->totp_secret()));
  auto code = ensureMfaCode(h, mfaCode);
  if (!code.has_value()) return Fail(code.error());
  return h.handler().LoginMfaSetupConfirm(Login::MFA_METHOD_TOTP, *code);
}

// Returns the flag's value if there is one, else a typed line; an empty line fails with the text
// in empty. A value from the flag is not checked further.
Result<std::string> requiredLine(Headerless& h, const std::string& flag, const char* prompt, const char* empty) {
  if (!flag.empty()) return flag;
  auto typed = h.readLine(prompt);
  if (!typed.has_value()) return Fail(typed.error());
  if (typed->empty()) return Fail(Err(empty));
  return *typed;
}

// The password and code of "login phone" and "login email" after the
// checks that come before any prompt.
struct Secret {
  std::string password, code;
};

// Tells three spellings apart: "--password=" is an error, "-" means ask later, and anything else
// is the password itself. The empty test must come before "-" is cleared, or asking for the prompt
// would be refused. With "--password=- --v-code=123456" the password is cleared, so the pair is
// accepted and the code is used without a prompt.
Result<Secret> passwordOrCodeFlags(const Invocation& inv) {
  Secret s{inv.flags.String("password"), inv.flags.String("v-code")};
  if (inv.flags.Changed("password") && s.password.empty()) return Fail(Err("password is empty"));
  if (s.password == "-") s.password.clear();
  if (!s.password.empty() && !s.code.empty()) {
    return Fail(Err("password and verification code cannot be used together"));
  }
  return s;
}

// On success exactly one of the two fields is filled, and the callers rely on this when they
// choose the method by testing the password alone. An empty password line is no error here: it
// moves on to the code prompt.
Result<void> askPasswordOrCode(Headerless& h, Secret& s) {
  if (!s.password.empty() || !s.code.empty()) return {};
  auto pw = readPassword(h, "Password: ");
  if (!pw.has_value()) return Fail(pw.error());
  s.password = *pw;
  if (!s.password.empty()) return {};
  auto code = h.readLine("Verification Code: ");
  if (!code.has_value()) return Fail(code.error());
  s.code = *code;
  if (s.code.empty()) return Fail(Err("password and verification code are both empty"));
  return {};
}

// The line the user types to cancel a sign-in may already sit in the
// prompts' shared buffer; otherwise it is read from standard input itself.
oauth::Context signInContext(Headerless& h) {
  oauth::Context ctx;
  ctx.out = &h.out();
  // The context holds a pointer to h's output and a reference to its reader, so it must not
  // outlive h. A line already in the buffer has left descriptor 0, and a watcher on the descriptor
  // alone would miss it.
  ctx.input = [&reader = h.stdinReader(), fromFd = oauth::FdLineWatcher(0)](std::stop_token stop) {
    if (reader.TakeBufferedLine()) return;
    fromFd(stop);
  };
  return ctx;
}

// A mode set through the environment wins; detection runs only when that setting is automatic.
oauth::AuthMode resolvedMode() {
  oauth::AuthMode mode = oauth::AuthModeFromEnvironment();
  return mode == oauth::AuthModeAuto ? oauth::DetectEnvironment() : mode;
}

// "send-code" itself gets no run function and serves as the parent of the two commands that do the
// work.
void addSendCodeCmd(Headerless& h, Command& login) {
  Command& sendCode = login.AddCommand("send-code", "Send verification code");

  Command& phone = sendCode.AddCommand("phone", "Send verification code to phone");
  phone.StringFlag("country-code", 'c', "", "The country code of the phone number (86, 1, etc.)");
  phone.StringFlag("number", 'n', "", "The phone number");
  phone.run = [&h](const Invocation& inv) -> Result<void> {
    auto p = phoneFromFlagsOrPrompt(h, inv.flags.String("country-code"), inv.flags.String("number"));
    if (!p.has_value()) return Fail(p.error());
    auto res = h.handler().SendPhoneVerificationCode(p->countryCode, p->number);
    if (!res.has_value()) return Fail(res.error());
    // The command succeeds whichever outcome is printed, including a refusal or a request to wait;
    // only a call that failed is an error.
    printCode(inv.out, res->result(), res->code(), res->next());
    return {};
  };

  Command& email = sendCode.AddCommand("email", "Send verification code to email");
  email.StringFlag("email", 'e', "", "The email address");
  email.run = [&h](const Invocation& inv) -> Result<void> {
    auto address = requiredLine(h, inv.flags.String("email"), "Email: ", "email is empty");
    if (!address.has_value()) return Fail(address.error());
    auto res = h.handler().SendEmailVerificationCode(*address);
    if (!res.has_value()) return Fail(res.error());
    printCode(inv.out, res->result(), res->code(), res->next());
    return {};
  };
}

void addLoginUsernameCmd(Headerless& h, Command& login) {
  Command& cmd = login.AddCommand("username", "Login with username and password");
  cmd.StringFlag("username", 'u', "", "The username");
  addPasswordFlag(cmd);
  // This command has a single method, so support can be checked before the user is asked for
  // anything.
  cmd.preRun = [&h](const Invocation&) { return requireMethod(h, &Login::Methods::username_and_password); };
  cmd.run = [&h](const Invocation& inv) -> Result<void> {
    // Must come before the lookups below, which treat an empty password as not given:
    // "--password=" would otherwise fall through to KELM_CLI_PASSWORD.
    if (inv.flags.Changed("password") && inv.flags.String("password").empty()) return Fail(Err("password is empty"));
    std::string username = inv.flags.String("username");
    if (username.empty()) username = envValue("KELM_CLI_USERNAME");
    if (username.empty()) {
      auto typed = h.readLine("Username: ");
      if (!typed.has_value()) return Fail(typed.error());
      if (typed->empty()) return Fail(Err("username is empty"));
      username = *typed;
    }
    std::string password = inv.flags.String("password");
    // Without the flag the environment is tried before the prompt. A "-" skips the environment, so
    // the user is asked even when KELM_CLI_PASSWORD is set.
    if (password.empty()) {
      password = envValue("KELM_CLI_PASSWORD");
    } else if (password == "-") {
      password.clear();
    }
    if (password.empty()) {
      auto typed = readPassword(h, "Password: ");
      if (!typed.has_value()) return Fail(typed.error());
      if (typed->empty()) return Fail(Err("password is empty"));
      password = *typed;
    }
    auto res = h.handler().LoginUsernamePassword(username, password);
    if (!res.has_value()) return Fail(loginFailed(res.error()));
    // The two MFA flags are declared on "login" as persistent flags and are read here through the
    // sub-command.
    return completeLogin(h, *res, inv.flags.String("mfa-method"), inv.flags.String("mfa-code"));
  };
}

void addLoginPhoneCmd(Headerless& h, Command& login) {
  Command& cmd = login.AddCommand("phone", "Login with phone number and password / verification code");
  cmd.StringFlag("country-code", 'c', "", "The country code of the phone number (86, 1, etc.)");
  cmd.StringFlag("number", 'n', "", "The phone number");
  addPasswordFlag(cmd);
  cmd.StringFlag("v-code", 'v', "", "The verification code");
  cmd.run = [&h](const Invocation& inv) -> Result<void> {
    // Conflicting flags are refused before the first prompt, so the user does not type a number in
    // vain.
    auto secret = passwordOrCodeFlags(inv);
    if (!secret.has_value()) return Fail(secret.error());
    auto p = phoneFromFlagsOrPrompt(h, inv.flags.String("country-code"), inv.flags.String("number"));
    if (!p.has_value()) return Fail(p.error());
    if (auto r = askPasswordOrCode(h, *secret); !r.has_value()) return r;
    const bool byPassword = !secret->password.empty();
    // Can't be done in preRun as for "username": which method to test is known only after the
    // password prompt has been answered or left empty.
    if (auto r = requireMethod(h, byPassword ? &Login::Methods::phone_and_password : &Login::Methods::phone_code);
        !r.has_value()) {
      return r;
    }
    // Only the chosen call is made. The code is sure to be filled when the password is empty,
    // because askPasswordOrCode fails otherwise.
    auto res = byPassword ? h.handler().LoginPhonePassword(p->countryCode, p->number, secret->password)
                          : h.handler().LoginPhoneVerificationCode(p->countryCode, p->number, secret->code);
    if (!res.has_value()) return Fail(loginFailed(res.error()));
    return completeLogin(h, *res, inv.flags.String("mfa-method"), inv.flags.String("mfa-code"));
  };
}

void addLoginEmailCmd(Headerless& h, Command& login) {
  Command& cmd = login.AddCommand("email", "Login with email and password / verification code");
  cmd.StringFlag("email", 'e', "", "The email address");
  addPasswordFlag(cmd);
  cmd.StringFlag("v-code", 'v', "", "The verification code");
  cmd.run = [&h](const Invocation& inv) -> Result<void> {
    auto secret = passwordOrCodeFlags(inv);
    if (!secret.has_value()) return Fail(secret.error());
    auto address = requiredLine(h, inv.flags.String("email"), "Email: ", "email is empty");
    if (!address.has_value()) return Fail(address.error());
    // Follows the same order as the phone command: flags, address, secret, support check, then the
    // sign-in call.
    if (auto r = askPasswordOrCode(h, *secret); !r.has_value()) return r;
    const bool byPassword = !secret->password.empty();
    if (auto r = requireMethod(h, byPassword ? &Login::Methods::email_and_password : &Login::Methods::email_code);
        !r.has_value()) {
      return r;
    }
    auto res = byPassword ? h.handler().LoginEmailPassword(*address, secret->password)
                          : h.handler().LoginEmailVerificationCode(*address, secret->code);
    if (!res.has_value()) return Fail(loginFailed(res.error()));
    return completeLogin(h, *res, inv.flags.String("mfa-method"), inv.flags.String("mfa-code"));
  };
}

void addLoginGoogleCmd(Headerless& h, Command& login) {
  Command& cmd = login.AddCommand("google", "Google Sign-In");
  cmd.preRun = [&h](const Invocation&) { return requireMethod(h, &Login::Methods::google); };
  cmd.run = [&h](const Invocation& inv) -> Result<void> {
    const oauth::AuthMode mode = resolvedMode();
    auto info = h.handler().FetchInfo();
    if (!info.has_value()) return Fail(info.error());
    // The browser or headless flow runs against the manager's address, which is why FetchInfo
    // comes first. It yields a token that the daemon then exchanges for a login reply.
    auto token = oauth::GoogleSignIn(mode, info->manager_addr(), signInContext(h));
    if (!token.has_value()) return Fail(token.error());
    auto res = h.handler().LoginWithGoogle(*token);
    if (!res.has_value()) return Fail(loginFailed(res.error()));
    return completeLogin(h, *res, inv.flags.String("mfa-method"), inv.flags.String("mfa-code"));
  };
}

void addLoginAppleCmd(Headerless& h, Command& login) {
  Command& cmd = login.AddCommand("apple", "Sign In with Apple");
  cmd.preRun = [&h](const Invocation&) { return requireMethod(h, &Login::Methods::apple); };
  cmd.run = [&h](const Invocation& inv) -> Result<void> {
    const oauth::AuthMode mode = resolvedMode();
    // Tested on the resolved mode, so a headless environment that was only detected is refused
    // too, before any further request is made.
    if (mode == oauth::AuthModeHeadless) {
      return Fail(Err("'Sign In with Apple' requires a browser, please use alternative login methods"));
    }
    auto info = h.handler().FetchInfo();
    if (!info.has_value()) return Fail(info.error());
    auto token = oauth::AppleSignIn(mode, info->manager_addr(), signInContext(h));
    if (!token.has_value()) return Fail(token.error());
    auto res = h.handler().LoginWithApple(*token);
    if (!res.has_value()) return Fail(loginFailed(res.error()));
    return completeLogin(h, *res, inv.flags.String("mfa-method"), inv.flags.String("mfa-code"));
  };
}

}  // namespace

void addLoginCmd(Headerless& h, Command& login) {
  // Persistent, so every command below "login" accepts them. Their letters t and o must stay
  // unused there; the sub-commands take c, n, e, u, p and v.
  login.PersistentStringFlag("mfa-method", 't', "",
                             "The MFA method (totp, sms, email). It will be ignored if MFA is not required.");
  login.PersistentStringFlag("mfa-code", 'o', "", "The MFA code. It will be ignored if MFA is not required.");
  login.MarkFlagsRequiredTogether({"mfa-method", "mfa-code"});
  addSendCodeCmd(h, login);
  addLoginUsernameCmd(h, login);
  addLoginPhoneCmd(h, login);
  addLoginEmailCmd(h, login);
  addLoginGoogleCmd(h, login);
  addLoginAppleCmd(h, login);
}

void addLogoutCmd(Headerless& h, Command& cmd) {
  cmd.run = [&h](const Invocation&) { return h.handler().Logout(); };
}

// The meaning of the other arguments depends on result: code is read only for 2, and next only for
// 4, as a number of seconds. A result of 4 with next 30 prints "please wait for 30 seconds".
void printCode(std::ostream& out, int64_t result, const std::string& code, int64_t next) {
  switch (result) {
    case 1:
      out << "Verification code sent successfully\n";
      break;
    case 2:
      out << fmt::format("Your code is: {}\n", shown(code));
      break;
    case 3:
      out << "You (or the number/address you are sending to) have been temporarily forbidden from receiving "
             "verification codes\n";
      break;
    case 4:
      out << fmt::format("You requested verification code too frequently, please wait for {} seconds\n", next);
      break;
    default:
      out << fmt::format("Unknown error occurred: {}\n", result);
  }
}

Result<std::string> readPassword(Headerless& h, std::string_view prompt) {
  Result<std::string> line;
  // On a terminal ReadPassword is given the prompt to print; in the other branch it is printed
  // here.
  if (isatty(STDIN_FILENO) == 1) {
    line = ReadPassword(STDIN_FILENO, h.out(), prompt);
  } else {
    // Piped in (`echo pw | kelmarc login ... -p`): no echo to turn off, and
    // the line may already sit in the buffer an earlier prompt read into.
    h.out() << prompt << std::flush;
    line = h.stdinReader().ReadLastLine();
  }
  // With echo off the user's Enter does not show, so without this the next output would continue
  // on the prompt's line.
  h.out() << "\n" << std::flush;
  return line;
}

Result<void> checkCountryCode(const std::string& countryCode) {
  const Err invalid("country code is invalid, should be numeric (86, 1, etc.)");
  // Skips one leading sign. "+86" is then checked from index 1 and passes, while "+" and the empty
  // string leave no digits and fail on the next test.
  size_t i = (!countryCode.empty() && (countryCode[0] == '+' || countryCode[0] == '-')) ? 1 : 0;
  if (i == countryCode.size() || countryCode.find_first_not_of("0123456789", i) != std::string::npos) {
    return Fail(invalid);
  }
  // strtoll sets errno only on failure, so an old ERANGE would be mistaken for a new one. The
  // number itself is dropped; the call is made just for its range check, which refuses
  // 9223372036854775808.
  errno = 0;
  std::strtoll(countryCode.c_str(), nullptr, 10);
  if (errno == ERANGE) return Fail(invalid);
  return {};
}

Result<Phone> phoneFromFlagsOrPrompt(Headerless& h, const std::string& countryCode, const std::string& number) {
  Phone p;
  auto cc = requiredLine(h, countryCode, "Country Code: ", "country code is empty");
  if (!cc.has_value()) return Fail(cc.error());
  // Checked before the number is asked for, so a bad country code fails at once.
  if (auto r = checkCountryCode(*cc); !r.has_value()) return Fail(r.error());
  p.countryCode = *cc;
  auto n = requiredLine(h, number, "Phone Number: ", "phone number is empty");
  if (!n.has_value()) return Fail(n.error());
  p.number = *n;
  return p;
}

// The match is exact, so "TOTP" or a word with a space after it is an error.
Result<Login::MfaMethod> mfaMethodToProto(std::string_view word) {
  if (word == "totp") return Login::MFA_METHOD_TOTP;
  if (word == "email") return Login::MFA_METHOD_EMAIL;
  if (word == "sms") return Login::MFA_METHOD_SMS;
  return Fail(Err("invalid MFA method"));
}

Result<void> completeLogin(Headerless& h, Login::Res res, const std::string& mfaMethod, const std::string& mfaCode) {
  // Only the first multi-factor step gets the code from the flag; a later
  // one asks for a fresh code.
  std::string code = mfaCode;
  // Each pass handles one reply and takes the next one from the handler, so a setup step may be
  // followed by a verify step. The loop ends on the authenticated state, a failed step or a state
  // it does not know.
  for (;;) {
    Result<Login::Res> next;
    switch (res.state()) {
      case Login::FLOW_STATE_AUTHENTICATED:
        h.out() << "Login successful!\n";
        return {};
      case Login::FLOW_STATE_MFA_VERIFY:
        next = handleMfaVerify(h, res, mfaMethod, code);
        break;
      case Login::FLOW_STATE_MFA_SETUP:
        next = handleMfaSetup(h, res, mfaMethod, code);
        break;
      default:
        return Fail(Err("unexpected login flow state"));
    }
    if (!next.has_value()) return Fail(next.error());
    // Replaced only after the handler has returned, since handlers read their method lists from
    // res.
    res = std::move(*next);
    // The method from the flag is kept for later steps. An empty code also makes a later sms or
    // email step have a new one sent.
    code.clear();
  }
}

}  // namespace client::cli::headerless
