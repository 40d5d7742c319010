/*
 * Identifies the process behind a control connection and counts connections per user. Admit takes
 * the credentials that ReadPeerCred found and returns either a refusal or a Peer, whose place
 * gives the count back when its last holder lets go. Counts and budgets live in a shared state
 * under one mutex.
 */
#include "client/daemon/api/peer.h"

#include <sys/socket.h>

#include <cstdint>

#include "client/daemon/api/admission.h"

namespace client::daemon::api {

using corelib::rpc::Budget;

std::optional<server::Caller> ReadPeerCred(int fd) {
  sockaddr_storage addr{};
  socklen_t addr_len = sizeof(addr);
  // The family is checked first, because Linux may answer SO_PEERCRED on other sockets too, with
  // ids that identify nobody.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0 || addr.ss_family != AF_UNIX) {
    return std::nullopt;
  }
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) {
    return std::nullopt;
  }
  return server::Caller{cred.uid, cred.gid, cred.pid};
}

PeerTable::PeerTable(size_t memoryPerUser, size_t memoryAllUsers)
    : memoryPerUser_(memoryPerUser),
      allUsersBudget_(std::make_shared<Budget>(memoryAllUsers)),
      rootBudget_(std::make_shared<Budget>(SIZE_MAX)) {}

std::variant<std::shared_ptr<Peer>, ConnectionVerdict> PeerTable::Admit(const std::optional<server::Caller>& cred,
                                                                        size_t perUser, size_t allUsers) {
  auto peer = std::make_shared<Peer>();
  peer->cred = cred;
  const User user = UserOf(cred);
  // Missing credentials are nullopt, which does not equal 0, so they never pass as root.
  if (user == 0u) {
    peer->budget = rootBudget_;
    return peer;
  }
  std::lock_guard lock(state_->mu);
  Held& held = state_->users[user];
  if (held.connections >= perUser || state_->allUsers >= allUsers) {
    const bool mine = held.connections >= perUser;
    // The lookup above may have just created this entry; a refused newcomer must not leave it
    // behind.
    if (held.connections == 0) state_->users.erase(user);
    return mine ? ConnectionVerdict::kUserFull : ConnectionVerdict::kAllUsersFull;
  }
  ++held.connections;
  ++state_->allUsers;
  // The table holds the budget weakly, so it lives only as long as something else uses it.
  peer->budget = held.budget.lock();
  if (peer->budget == nullptr) {
    peer->budget = std::make_shared<Budget>(memoryPerUser_, allUsersBudget_);
    held.budget = peer->budget;
  }
  // The pointer only carries the deleter, whose copy of state_ keeps the mutex and the map alive.
  peer->place = std::shared_ptr<void>(state_.get(), [state = state_, user](void*) {
    std::lock_guard lock(state->mu);
    --state->allUsers;
    auto it = state->users.find(user);
    if (it != state->users.end() && --it->second.connections == 0) state->users.erase(it);
  });
  return peer;
}

size_t PeerTable::OpenOf(std::optional<uint32_t> user) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->users.find(user);
  return it == state_->users.end() ? 0 : it->second.connections;
}

}  // namespace client::daemon::api
