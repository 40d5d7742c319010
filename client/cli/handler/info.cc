#include "client/cli/handler/call.h"

namespace client::cli::handler {

Result<InfoRes> Handler::FetchInfo() { return call(&stub::CLI::Stub::Info, Empty()); }

Result<Stats> Handler::FetchStats() { return call(&stub::CLI::Stub::GetStats, Empty()); }

}  // namespace client::cli::handler
