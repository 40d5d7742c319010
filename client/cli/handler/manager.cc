/*
 * Puts the address into a request as given and returns callEmpty's Result unchanged.
 */
#include "client/cli/handler/call.h"

namespace client::cli::handler {

Result<void> Handler::SetManagerAddr(const std::string& managerAddr) {
  ManagerAddr req;
  req.set_address(managerAddr);
  return callEmpty(&stub::CLI::Stub::SetManagerAddr, req);
}

}  // namespace client::cli::handler
