// The spaces of the signed-in user.
#include "client/daemon/server/server.h"

namespace client::daemon::server {

// Fetches the spaces from the manager under the server's lock and copies them into a vector. A
// failure to prepare the client is reported ahead of a missing sign-in.
corelib::Result<std::vector<mgr::Space_Summary>> Server::GetMySpace() {
  std::lock_guard lock(mu_);
  auto call = prepareUnaryClient();
  if (!call.has_value()) return corelib::Fail(call.error());
  if (!authInfo_) return corelib::Fail(corelib::Err("not logged in yet"));
  auto res = callManager(*call, &ManagerStub::GetMySpace, mgr::Empty());
  if (!res.has_value()) return corelib::Fail(res.error());
  return std::vector<mgr::Space_Summary>(res->spaces().begin(), res->spaces().end());
}

}  // namespace client::daemon::server
