/*
 * Both methods send an empty request and return callEmpty's Result as it comes.
 */
#include "client/cli/handler/call.h"

namespace client::cli::handler {

Result<void> Handler::ConnectTunnel() { return callEmpty(&stub::CLI::Stub::ConnectTunnel, Empty()); }

Result<void> Handler::DisconnectTunnel() { return callEmpty(&stub::CLI::Stub::DisconnectTunnel, Empty()); }

}  // namespace client::cli::handler
