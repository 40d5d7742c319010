// "set": changes of the signed-in account (name, password, second factors,
// bound addresses) and of the daemon's configuration (manager, network,
// service node). Nothing is printed on success but what a step shows.
#include <iostream>

#include <fmt/format.h>

#include "client/cli/headerless/login.h"
#include "client/cli/headerless/shown.h"
#include "client/cli/headerless/totp.h"

namespace client::cli::headerless {

using corelib::Err;
using corelib::Fail;

namespace {

// A failed read comes back with its own error and an empty answer fails with the caller's text, so
// callers can use the value untested. h.readLine trims the line, so an answer of blanks alone
// counts as empty too.
Result<std::string> lineOrFail(Headerless& h, const char* prompt, const char* empty) {
  auto typed = h.readLine(prompt);
  if (!typed.has_value()) return Fail(typed.error());
  if (typed->empty()) return Fail(Err(empty));
  return *typed;
}

void addUsernameCmd(Headerless& h, Command& account) {
  Command& cmd = account.AddCommand("username", "Set Account Username");
  cmd.StringFlag("username", 'u', "", "Username");
  // h is captured by reference: h owns the command tree, so a run function does not outlive what
  // it refers to.
  cmd.run = [&h](const Invocation& inv) -> Result<void> {
    std::string name = inv.flags.String("username");
    if (name.empty()) {
      // Sent as answered, also when empty: the daemon and manager judge it.
      auto typed = h.readLine("Username: ");
      if (!typed.has_value()) return Fail(typed.error());
      name = *typed;
    }
    return h.handler().UserRename(name);
  };
}

// What the flags leave open is asked for, the old password before the new one, so the answers must
// come in that order. The change itself is the last call, made once both values are settled.
void addPasswordCmd(Headerless& h, Command& account) {
  Command& cmd = account.AddCommand("password", "Set Account Password");
  cmd.StringFlag("old-password", 'o', "", "Old Password");
  cmd.StringFlag("new-password", 'n', "", "New Password");
  cmd.run = [&h](const Invocation& inv) -> Result<void> {
    std::string oldPassword = inv.flags.String("old-password");
    std::string newPassword = inv.flags.String("new-password");
    // Changed tells a flag given as empty from one left out. Without these two checks an empty
    // --new-password would turn into a prompt; they come first so that such a call fails before
    // the daemon is asked.
    if (inv.flags.Changed("old-password") && oldPassword.empty()) return Fail(Err("old password is empty"));
    if (inv.flags.Changed("new-password") && newPassword.empty()) return Fail(Err("new password is empty"));
    auto user = h.handler().GetUserInfo();
    if (!user.has_value()) return Fail(user.error());
    // An account without a password is not asked for an old one; the update below then gets the
    // flag's value, or an empty string if the flag was left out.
    if (user->has_password() && oldPassword.empty()) {
      auto typed = readPassword(h, "Old Password: ");
      if (!typed.has_value()) return Fail(typed.error());
      if (typed->empty()) return Fail(Err("old password is empty"));
      oldPassword = *typed;
    }
    if (newPassword.empty()) {
      auto typed = readPassword(h, "New Password: ");
      if (!typed.has_value()) return Fail(typed.error());
      if (typed->empty()) return Fail(Err("new password is empty"));
      newPassword = *typed;
    }
    return h.handler().UserUpdatePassword(oldPassword, newPassword);
  };
}

void addMfaCmd(Headerless& h, Command& account) {
  Command& cmd = account.AddCommand("mfa", "Set Account MFA");
  cmd.BoolFlag("disable", 'd', "Disable MFA");
  cmd.run = [&h](const Invocation& inv) -> Result<void> {
    // Without --disable the command switches MFA on at once, with no prompt before it.
    return inv.flags.Bool("disable") ? h.handler().AuthDisableUserMfa() : h.handler().AuthEnableUserMfa();
  };
}

void addTotpCmd(Headerless& h, Command& account) {
  Command& cmd = account.AddCommand("totp", "Set Account TOTP");
  cmd.BoolFlag("disable", 'd', "Unbind TOTP");
  cmd.StringFlag("code", 'c', "", "TOTP code");
  cmd.run = [&h](const Invocation& inv) -> Result<void> {
    if (inv.flags.Bool("disable")) return h.handler().AuthUnbindTotp();
    auto key = h.handler().AuthGenerateTotpQrCode("");
    if (!key.has_value()) return Fail(key.error());
    // The URI takes the raw values, as an authenticator must get them unchanged; only the lines
    // for the terminal go through shown(). Issuer Example and display name ann give the label
    // Example:ann.
    const std::string uri =
        totpKeyURI(fmt::format("{}:{}", key->issuer(), key->display_name()), key->issuer(), key->secret());
    // A missing QR code is no failure: the issuer and secret printed next are enough to enter the
    // key by hand, so the binding goes on.
    if (auto qr = qrHalfBlocks(uri)) inv.out << *qr << "\n";
    inv.out << fmt::format("Issuer: {}\n", shown(key->issuer())) << fmt::format("Secret: {}\n", shown(key->secret()));
    std::string code = inv.flags.String("code");
    if (code.empty()) {
      auto typed = lineOrFail(h, "Enter TOTP code: ", "TOTP code is empty");
      if (!typed.has_value()) return Fail(typed.error());
      code = *typed;
    }
    return h.handler().AuthBindTotp(code, "");
  };
}

void addEmailCmd(Headerless& h, Command& account) {
  Command& cmd = account.AddCommand("email", "Set Account Email");
  cmd.StringFlag("email", 'e', "", "Email");
  cmd.BoolFlag("disable", 'd', "Unbind Email");
  cmd.run = [&h](const Invocation& inv) -> Result<void> {
    if (inv.flags.Bool("disable")) return h.handler().AuthUnbindEmail();
    std::string email = inv.flags.String("email");
    if (email.empty()) {
      auto typed = lineOrFail(h, "Email: ", "email is empty");
      if (!typed.has_value()) return Fail(typed.error());
      email = *typed;
    }
    // The address is used twice, here to send the code and below to bind, and both calls must name
    // the same one. A failed send ends the command before the code is asked for.
    auto sent = h.handler().SendEmailVerificationCode(email);
    if (!sent.has_value()) return Fail(sent.error());
    // Whatever the outcome: a code sent earlier may still be valid.
    printCode(inv.out, sent->result(), sent->code(), sent->next());
    // The verification code has no flag, so this step needs an answer on the input even when
    // --email is given.
    auto code = lineOrFail(h, "Verification Code: ", "verification code is empty");
    if (!code.has_value()) return Fail(code.error());
    return h.handler().AuthBindEmail(email, *code, "");
  };
}

void addPhoneCmd(Headerless& h, Command& account) {
  Command& cmd = account.AddCommand("phone", "Set Account Phone");
  cmd.StringFlag("country-code", 'c', "", "The country code of the phone number (86, 1, etc.)");
  cmd.StringFlag("number", 'n', "", "The phone number");
  cmd.BoolFlag("disable", 'd', "Unbind Phone");
  cmd.run = [&h](const Invocation& inv) -> Result<void> {
    if (inv.flags.Bool("disable")) return h.handler().AuthUnbindPhone();
    auto p = phoneFromFlagsOrPrompt(h, inv.flags.String("country-code"), inv.flags.String("number"));
    if (!p.has_value()) return Fail(p.error());
    auto sent = h.handler().SendPhoneVerificationCode(p->countryCode, p->number);
    if (!sent.has_value()) return Fail(sent.error());
    printCode(inv.out, sent->result(), sent->code(), sent->next());
    auto code = lineOrFail(h, "Verification Code: ", "verification code is empty");
    if (!code.has_value()) return Fail(code.error());
    // The number comes from the same p the code was sent to. A failed read or an empty code has
    // returned by now, so nothing is bound in those cases.
    return h.handler().AuthBindPhone(p->countryCode, p->number, *code, "");
  };
}

// Binding these needs the service's own app; here they can only be removed.
void addUnbindOnlyCmd(Headerless& h, Command& account, const char* name, const char* shortText,
                      const char* disableUsage, const char* what, Result<void> (handler::Handler::*unbind)()) {
  Command& cmd = account.AddCommand(name, shortText);
  cmd.BoolFlag("disable", 'd', disableUsage);
  // what and unbind are copied because they are parameters of a builder that has returned by the
  // time the command runs. what is only a pointer, so callers must pass text that outlives the
  // tree, as the literals in addSetCmd do.
  cmd.run = [&h, what, unbind](const Invocation& inv) -> Result<void> {
    if (!inv.flags.Bool("disable")) {
      return Fail(corelib::Errorf("binding {} requires the mobile/desktop app; use --disable to unbind", what));
    }
    return (h.handler().*unbind)();
  };
}

void addConfigCmd(Headerless& h, Command& set) {
  Command& cmd = set.AddCommand("config", "Set config");
  cmd.StringFlag("kelm-manager", 'm', "", "The KELM manager's address");
  cmd.StringFlag("network", 'n', "", "The network name");
  cmd.StringFlag("service-node", 's', "",
                 fmt::format("The service node name, use {} to indicate auto-select", kAutoServiceNode));
  // The settings are applied one by one, manager, network, then service node, and the first
  // failure ends the run. Earlier steps are not undone: an accepted --kelm-manager followed by a
  // refused --network is not taken back.
  cmd.run = [&h](const Invocation& inv) -> Result<void> {
    bool ran = false;
    if (const std::string& manager = inv.flags.String("kelm-manager"); !manager.empty()) {
      ran = true;
      if (auto r = h.handler().SetManagerAddr(manager); !r.has_value()) return r;
    }
    // Given at all, even empty: an empty name is the daemon's to judge.
    if (inv.flags.Changed("network")) {
      ran = true;
      if (auto r = h.handler().SelectNetwork(inv.flags.String("network")); !r.has_value()) return r;
    }
    if (std::string node = inv.flags.String("service-node"); !node.empty()) {
      ran = true;
      // Auto-select is sent as an empty name. The match is exact, so "auto" in small letters goes
      // out as a node's name. An empty --service-node does not get here: it counts as not given.
      if (node == kAutoServiceNode) node.clear();
      if (auto r = h.handler().SelectServiceNode(node); !r.has_value()) return r;
    }
    // Reached when no setting was given, or only empty manager and node values. The usage goes to
    // standard error, apart from the program's normal output, and the command still succeeds.
    if (!ran) std::cerr << UsageText(inv.cmd) << std::flush;
    return {};
  };
}

}  // namespace

void addSetCmd(Headerless& h, Command& set) {
  Command& account = set.AddCommand("account", "Set account");
  addUsernameCmd(h, account);
  addPasswordCmd(h, account);
  addMfaCmd(h, account);
  addTotpCmd(h, account);
  addEmailCmd(h, account);
  addPhoneCmd(h, account);
  addUnbindOnlyCmd(h, account, "apple", "Manage Sign In with Apple binding", "Unbind Apple ID", "Apple ID",
                   &handler::Handler::AuthUnbindAppleId);
  addUnbindOnlyCmd(h, account, "wechat", "Manage WeChat binding", "Unbind WeChat", "WeChat",
                   &handler::Handler::AuthUnbindWeChat);
  addUnbindOnlyCmd(h, account, "google", "Manage Google Sign-In binding", "Unbind Google ID", "Google ID",
                   &handler::Handler::AuthUnbindGoogleId);
  addConfigCmd(h, set);
}

}  // namespace client::cli::headerless
