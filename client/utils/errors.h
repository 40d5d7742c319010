// Error values whose texts both programs share: the daemon returns them over
// the control socket and kelmarc recognises them by their text.
#pragma once

#include "corelib/base/err.h"

namespace client::utils {

// gRPC status codes the values travel with.
inline constexpr int kStatusInternal = 13;
inline constexpr int kStatusUnauthenticated = 16;

// The manager could not be reached.
inline const corelib::Err ErrNetworkUnreachable =
    corelib::Err("network unreachable").WithCode(kStatusInternal);
// The access token expired and could not be refreshed.
inline const corelib::Err ErrTokenExpired =
    corelib::Err("token has expired").WithCode(kStatusUnauthenticated);
// The manager demands multi-factor verification.
inline const corelib::Err ErrMfaNeeded =
    corelib::Err("MFA verification required").WithCode(kStatusUnauthenticated);

}  // namespace client::utils
