// Opening the authorization page in a web browser, as the desktop user when
// kelmarc runs as root.
#pragma once

#include <string>
#include <vector>

#include "corelib/base/err.h"

namespace client::cli::oauth {

// Starts `path` with `args` and does not wait for it: no input, output
// discarded, no other descriptor of kelmarc's. Fails when the program cannot
// be started.
corelib::Result<void> startDetached(const std::string& path, const std::vector<std::string>& args);

// As root with a display owner, through sudo as that user; otherwise directly.
corelib::Result<void> openBrowser(const std::string& url);
// SUDO_USER, else the first user `who` lists, else "".
std::string findDisplayOwner();
corelib::Result<void> openBrowserAsSudoUser(const std::string& url, const std::string& user);
corelib::Result<void> openBrowserDirect(const std::string& url);

}  // namespace client::cli::oauth
