// What the sign-in commands share with the account settings commands: the
// outcome of a code request, the hidden prompt, the country code test and
// the multi-factor dialogue.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "client/cli/headerless/root.h"
#include "client/proto/cli.pb.h"

namespace client::cli::headerless {

// The outcome of a request for a verification code.
void printCode(std::ostream& out, int64_t result, const std::string& code, int64_t next);

// Prints prompt, reads one line from standard input (on a terminal with
// echo off, otherwise through the prompts' shared reader), then prints a
// newline whatever happened.
Result<std::string> readPassword(Headerless& h, std::string_view prompt);

// A country code must read as a decimal integer of 64 bits (sign allowed);
// it is sent as typed.
Result<void> checkCountryCode(const std::string& countryCode);

// Country code (flag or prompt, checked) and phone number (flag or prompt).
struct Phone {
  std::string countryCode, number;
};
Result<Phone> phoneFromFlagsOrPrompt(Headerless& h, const std::string& countryCode, const std::string& number);

// The multi-factor dialogue after a first sign-in reply, until the daemon
// reports the user signed in.
Result<void> completeLogin(Headerless& h, Login::Res res, const std::string& mfaMethod, const std::string& mfaCode);

// "totp", "email", "sms" (lower case only).
Result<Login::MfaMethod> mfaMethodToProto(std::string_view word);

}  // namespace client::cli::headerless
