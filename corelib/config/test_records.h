// Records shaped like the daemon's configuration, shared by the store's tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "corelib/config/loader.h"
#include "tests/lib/testlib.h"

namespace corelib::config::testing_records {

// Neither key has a default, so a file without them leaves both strings empty.
struct LogConfig {
  std::string File;
  std::string Level;
  static constexpr auto ConfFields() {
    return std::tuple{Field("file", &LogConfig::File), Field("level", &LogConfig::Level)};
  }
};
// Only "time" has a default. When the section is missing, Time becomes 10 while Timeout stays 0
// and PermitWithoutStream stays false.
struct KeepAliveConfig {
  int64_t Time = 0;
  int64_t Timeout = 0;
  bool PermitWithoutStream = false;
  static constexpr auto ConfFields() {
    return std::tuple{Field("time", &KeepAliveConfig::Time, "10"),
                      Field("timeout", &KeepAliveConfig::Timeout),
                      Field("permit_without_stream", &KeepAliveConfig::PermitWithoutStream)};
  }
};
// "timeout" has no default here, but "keep_alive" still brings in the default of its own "time".
struct GrpcConfig {
  int64_t Timeout = 0;
  KeepAliveConfig KeepAlive;
  static constexpr auto ConfFields() {
    return std::tuple{Field("timeout", &GrpcConfig::Timeout),
                      Field("keep_alive", &GrpcConfig::KeepAlive)};
  }
};
struct History {
  std::string KELMManager;
  std::string Network;
  std::string ServiceNode;
  std::string AccessToken;
  std::string RefreshToken;
  static constexpr auto ConfFields() {
    return std::tuple{Field("kelm_manager", &History::KELMManager),
                      Field("network", &History::Network),
                      Field("service_node", &History::ServiceNode),
                      Field("access_token", &History::AccessToken),
                      Field("refresh_token", &History::RefreshToken)};
  }
};
// Some keys differ from their member names: Histories is stored under "history" and KelmTableID
// under "kelm_table". Test files must use the keys.
struct ClientConfig {
  LogConfig Log;
  GrpcConfig Grpc;
  std::vector<History> Histories;
  std::vector<std::string> IFaces;
  int64_t KelmTableID = 0;
  std::vector<std::string> DNS;
  static constexpr auto ConfFields() {
    return std::tuple{Field("log", &ClientConfig::Log),         Field("grpc", &ClientConfig::Grpc),
                      Field("history", &ClientConfig::Histories), Field("ifaces", &ClientConfig::IFaces),
                      Field("kelm_table", &ClientConfig::KelmTableID), Field("dns", &ClientConfig::DNS)};
  }
};

// A fresh folder under the test temp dir, removed with the object.
using testlib::TempDir;

// Creates missing parent folders first, since opening a file does not, and replaces any earlier
// contents. The stream is a temporary, so the file is flushed and closed before the function
// returns and can be read at once.
inline void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << text;
}

// Returns the contents unchanged, line ends included. A file that cannot be opened gives an empty
// string, the same as an empty file.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace corelib::config::testing_records
