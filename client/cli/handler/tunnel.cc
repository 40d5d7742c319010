#include "client/cli/handler/call.h"

namespace client::cli::handler {

Result<void> Handler::ConnectTunnel() { return callEmpty(&CLI::Stub::ConnectTunnel, Empty()); }

Result<void> Handler::DisconnectTunnel() { return callEmpty(&CLI::Stub::DisconnectTunnel, Empty()); }

}  // namespace client::cli::handler
