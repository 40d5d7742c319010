#include "client/cli/handler/call.h"

namespace client::cli::handler {

Result<InfoRes> Handler::FetchInfo() { return call(&stub::CLI::Stub::Info, Empty()); }

Handler::InfoAndFileConfig Handler::FetchInfoAndFileConfig() {
  Pending<InfoRes> info;
  Pending<File::Config> fileConfig;
  start(&stub::CLI::Stub::AsyncInfo, Empty(), &info);
  start(&stub::CLI::Stub::AsyncGetFileConfig, Empty(), &fileConfig);
  // Both answered (or failed) before either is looked at: the callbacks
  // write into these frames, and a reconnect after the first replaces the
  // channel the second ran on.
  await(&info);
  await(&fileConfig);
  // One that found no daemon (its connect failed, with the other's
  // connect between, or the connection went) is made again alone, through
  // the reconnect of a single call: both are reads.
  auto unavailable = [](const corelib::rpc::Status& st) {
    return st.error_code() == corelib::rpc::StatusCode::UNAVAILABLE;
  };
  auto infoRes = unavailable(*info.status) ? call(&stub::CLI::Stub::Info, Empty())
                                           : settle(&stub::CLI::Stub::Info, Empty(), &info);
  if (!infoRes.has_value()) {
    // The state's failure is the one told; the other is not asked again.
    return {std::move(infoRes), corelib::Fail(interceptError(*fileConfig.status))};
  }
  if (unavailable(*fileConfig.status)) return {std::move(infoRes), call(&stub::CLI::Stub::GetFileConfig, Empty())};
  return {std::move(infoRes), settle(&stub::CLI::Stub::GetFileConfig, Empty(), &fileConfig)};
}

Result<Stats> Handler::FetchStats() { return call(&stub::CLI::Stub::GetStats, Empty()); }

}  // namespace client::cli::handler
