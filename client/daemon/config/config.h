// The daemon's configuration file /etc/kelm/client/client.conf: created from
// a built-in text when missing, kept at root-only permissions, loaded with
// defaults filled in and written back, and cleaned of what a crashed earlier
// run recorded in it (devices, DNS settings, the policy routing table and
// rules). While the daemon runs the module hands out the time settings
// and keeps the manager history and the crash records of the live tunnel,
// saving the file after every change.
//
// GetLinuxClientConfig runs once at start, before any other task; every other
// function may be called from any thread afterwards. The module's lock is
// always taken after the daemon core's lock, never before it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <stop_token>

#include "corelib/base/err.h"
#include "corelib/config/record.h"
#include "corelib/task/task.h"

namespace client::daemon::config {

using corelib::config::Field;

struct LogConfig {
  std::string File;
  std::string Level;
  static constexpr auto ConfFields() {
    return std::tuple{Field("file", &LogConfig::File), Field("level", &LogConfig::Level)};
  }
};

struct KeepAliveConfig {
  int64_t Time = 0;     // seconds
  int64_t Timeout = 0;  // seconds
  bool PermitWithoutStream = false;
  static constexpr auto ConfFields() {
    return std::tuple{Field("time", &KeepAliveConfig::Time),
                      Field("timeout", &KeepAliveConfig::Timeout),
                      Field("permit_without_stream", &KeepAliveConfig::PermitWithoutStream)};
  }
};

struct GrpcConfig {
  int64_t Timeout = 0;  // seconds
  KeepAliveConfig KeepAlive;
  static constexpr auto ConfFields() {
    return std::tuple{Field("timeout", &GrpcConfig::Timeout),
                      Field("keep_alive", &GrpcConfig::KeepAlive)};
  }
};

struct MonitorConfig {
  int64_t PeerCheckInterval = 0;  // seconds
  int64_t ReconnectInterval = 0;  // seconds
  static constexpr auto ConfFields() {
    return std::tuple{Field("peer_check_interval", &MonitorConfig::PeerCheckInterval),
                      Field("reconnect_interval", &MonitorConfig::ReconnectInterval)};
  }
};

// A policy rule of the live tunnel that looks up another table than
// kelm_table, by that table and its priority.
struct RuleConfig {
  int64_t TableID = 0;
  int64_t Priority = 0;
  static constexpr auto ConfFields() {
    return std::tuple{Field("table_id", &RuleConfig::TableID),
                      Field("priority", &RuleConfig::Priority)};
  }
  friend bool operator==(const RuleConfig&, const RuleConfig&) = default;
};

// One manager the user signed in to, with the selections made there by name.
struct History {
  std::string KELMManager;  // "host:port"
  std::string Network;      // empty: none selected
  std::string ServiceNode;  // empty: the manager's choice
  std::string AccessToken;  // empty: signed out
  std::string RefreshToken;
  static constexpr auto ConfFields() {
    return std::tuple{Field("kelm_manager", &History::KELMManager),
                      Field("network", &History::Network),
                      Field("service_node", &History::ServiceNode),
                      Field("access_token", &History::AccessToken),
                      Field("refresh_token", &History::RefreshToken)};
  }
  friend bool operator==(const History&, const History&) = default;
};

struct LinuxClientConfig {
  LogConfig Log;  // kept in the file only: the daemon's logging is fixed
  GrpcConfig Grpc;
  MonitorConfig Monitor;
  std::vector<config::History> History;  // newest first, at most maxHistory
  // Crash records: the live tunnel's devices and applied DNS servers, the
  // routing table it fills (every rule that looks it up goes with it) and
  // its rules to other tables.
  std::vector<std::string> IFaces;
  std::vector<std::string> DNS;
  int64_t KelmTableID = 0;
  std::vector<RuleConfig> LocalRules;
  // Manager addresses ("ip:port") where TLS once succeeded, newest first:
  // a non-TLS answer there is never taken for a manager without TLS.
  std::vector<std::string> TlsManagers;
  static constexpr auto ConfFields() {
    return std::tuple{Field("log", &LinuxClientConfig::Log),
                      Field("grpc", &LinuxClientConfig::Grpc),
                      Field("monitor", &LinuxClientConfig::Monitor),
                      Field("history", &LinuxClientConfig::History),
                      Field("ifaces", &LinuxClientConfig::IFaces),
                      Field("kelm_table", &LinuxClientConfig::KelmTableID),
                      Field("local_rules", &LinuxClientConfig::LocalRules),
                      Field("dns", &LinuxClientConfig::DNS),
                      Field("tls_managers", &LinuxClientConfig::TlsManagers)};
  }
};

inline constexpr std::string_view configDir = "/etc/kelm/client";
inline constexpr std::string_view configName = "client.conf";
// Where the file is looked for, in order; it is created only in the first.
std::vector<std::string> defaultConfigPath();
inline constexpr size_t maxHistory = 5;
// The device name and DNS scope of the tunnel, cleaned after a crash.
inline constexpr std::string_view tunnelInterfaceName = "kelm_client";

// The text a missing file is created with.
extern const std::string_view FileContent;

// Creates, repairs and loads the file and removes a crashed run's leftovers;
// the result is the model in force. Repairs done before a failure stay done.
corelib::Result<LinuxClientConfig> GetLinuxClientConfig();

// Settings of the model in force (the defaults before GetLinuxClientConfig).
std::chrono::seconds GetPeerCheckInterval();
std::chrono::seconds GetReconnectInterval();
std::chrono::seconds GetGrpcTimeout();
std::chrono::seconds GetGrpcKeepAliveTime();
std::chrono::seconds GetGrpcKeepAliveTimeout();
bool GetGrpcKeepAlivePermitWithoutStream();

// A copy of the manager history, newest first.
std::vector<History> GetManagerHistory();

// Puts the entry in front: an existing entry for managerAddr swaps places
// with the first one and is replaced; the list is cut to maxHistory. An
// empty address changes nothing. The caller holds the daemon core's lock.
corelib::Result<void> UpdateManagerHistory(const std::string& managerAddr,
                                           const std::string& networkName,
                                           const std::string& serviceNodeName,
                                           const std::string& accessToken,
                                           const std::string& refreshToken);

// The addresses that once answered in TLS, kept across restarts. The list
// holds the newest maxTlsManagers; only a person sets manager addresses, so
// the bound is far above use and only stops the file from growing forever.
inline constexpr size_t maxTlsManagers = 64;
bool ManagerSpokeTls(const std::string& managerAddr);
// Puts managerAddr in front; writes only on a change of the list.
corelib::Result<void> RememberManagerTls(const std::string& managerAddr);

// Crash records of the live tunnel. AddIFace and SetDNS write only on a
// change; DelIFace writes always. On a failed save the record in memory
// already holds the new value and the next save writes it. Before
// GetLinuxClientConfig every writer fails with "configuration not loaded".
corelib::Result<void> AddIFace(const std::string& name);
corelib::Result<void> DelIFace(const std::string& name);
corelib::Result<void> SetDNS(const std::vector<std::string>& servers);
// The policy routing of the live tunnel, recorded before it is made and
// dropped once it is gone: the routing table (0: none) and the rules that
// look up other tables. Each writes only on a change.
corelib::Result<void> SetKelmTable(int64_t table);
corelib::Result<void> AddLocalRules(const std::vector<RuleConfig>& rules);
corelib::Result<void> DelLocalRules(const std::vector<RuleConfig>& rules);

// A change the file could not take (a full or read-only disk) stays in
// memory and is written by the first save that lands afterwards: the next
// change, a retry of RetryUnsaved, or SaveUnsaved at the stop. Until then a
// restart loses it. A writer's failure while an earlier change is still
// unwritten carries ErrStillUnsaved: the fault was reported already.
extern const corelib::Err ErrStillUnsaved;
// Whether a failure is the first of its fault, the one worth a warning.
bool FirstOfFault(const corelib::Err& err);
// Whether a change is waiting to be written.
bool Unsaved();
// Runs until st is stopped: while a change is unwritten, saves again after
// 1 s, then at doubling intervals of at most 30 s; the save that lands is
// logged at info.
void RetryUnsaved(std::stop_token st, const corelib::task::Clock& clock);
// One more save of an unwritten change (at the stop); Ok when nothing waits.
corelib::Result<void> SaveUnsaved();

}  // namespace client::daemon::config
