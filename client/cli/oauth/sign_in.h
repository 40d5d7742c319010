// What `login google` and `login apple` call: the client setting for the
// manager, the provider and its flow, within the sign-in's time limit.
#pragma once

#include <chrono>
#include <string>

#include "client/cli/oauth/oauth.h"
#include "corelib/base/err.h"

namespace client::cli::oauth {

// How long a user has to finish a sign-in in the browser or on the other device.
inline constexpr std::chrono::seconds kSignInTimeout{600};

// The Google identity token for the manager at `managerAddr` (as the daemon
// reports it, host:port; may be empty). `mode` is the resolved or automatic
// mode. The deadline of `ctx` is set to kSignInTimeout from now unless it is
// already earlier; its output, input watcher and stop are used as given.
corelib::Result<std::string> GoogleSignIn(AuthMode mode, const std::string& managerAddr, Context ctx = {});
// The same for Apple; the browser flow only.
corelib::Result<std::string> AppleSignIn(AuthMode mode, const std::string& managerAddr, Context ctx = {});

}  // namespace client::cli::oauth
