// Where the daemon serves its control socket and kelmarc dials it.
#pragma once

namespace client::utils {

inline constexpr char kSocketPath[] = "/run/kelmarc.sock";

}  // namespace client::utils
