#include "client/cli/handler/call.h"

namespace client::cli::handler {

Result<InfoRes> Handler::FetchInfo() { return call(&CLI::Stub::Info, Empty()); }

Result<Stats> Handler::FetchStats() { return call(&CLI::Stub::GetStats, Empty()); }

}  // namespace client::cli::handler
