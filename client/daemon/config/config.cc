/*
 * Loads the client's YAML configuration and keeps it in one process-wide state, along with records
 * of what a run changes on the system. GetLinuxClientConfig must succeed first: it creates or
 * repairs the file, fills in defaults, undoes what an earlier run recorded and then publishes the
 * model. Getters read that model under a shared lock, while writers take the lock exclusively,
 * change the model and the loader's key tree together, and save. A failed save keeps the change in
 * memory and marks it unsaved, for RetryUnsaved, SaveUnsaved or the next writer to write.
 */
#include "client/daemon/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "client/daemon/utils/address.h"
#include "client/daemon/utils/route.h"
#include "corelib/base/fd.h"
#include "corelib/config/files.h"
#include "corelib/config/loader.h"
#include "corelib/log/log.h"
#include "utils/dns/dns.h"
#include "utils/netlink/netlink.h"

namespace client::daemon::config {

using corelib::Err;
using corelib::Fail;
using corelib::Ok;
using corelib::Result;
using corelib::log::R;

// Written as it stands when no file exists. Its values equal the kDefault constants below;
// changing one side alone would make a new file behave differently from a file that lacks the key.
const std::string_view FileContent = R"(
# general configurations for KELM Client
log:
  file: "/var/log/kelm/clientnode.log" # log file path of the client node, Default: /var/log/kelm/clientnode.log
  level: "info" # log level: info, debug, error, Default: info

# gRPC connection with the Manager.
grpc:
  timeout: 20 # Manager gRPC access timeout duration, in seconds, Default: 20
  keep_alive: # gRPC keep-alive configuration
    time: 10 # time interval to check idle connection, in seconds, Default: 10s
    timeout: 15 # client wait time before closing a connection, in seconds, Default: 15s
    permit_without_stream: true # allow keep-alive without a stream connected, Default: true

# Tunnel status monitoring.
monitor:
  peer_check_interval: 60 # Check tunnel status every 1 minute, Default: 60
  reconnect_interval: 10 # Tunnel rebuild interval, in seconds, Default: 10

history:

)";

// Order matters: loadConfigPresence takes the first file it can read. The second entry is
// relative, so it depends on the process's working directory.
std::vector<std::string> defaultConfigPath() { return {std::string(configDir), "./config/"}; }

namespace {

// These serve twice: at load they replace missing or non-positive values in the model and the key
// tree, and in the getters they stand in while the model holds no positive value.
constexpr int64_t kDefaultGrpcTimeout = 20;
constexpr int64_t kDefaultKeepAliveTime = 10;
constexpr int64_t kDefaultKeepAliveTimeout = 15;
constexpr int64_t kDefaultPeerCheckInterval = 60;
constexpr int64_t kDefaultReconnectInterval = 10;
constexpr std::string_view kDefaultLogFile = "/var/log/kelm/clientnode.log";
constexpr std::string_view kDefaultLogLevel = "info";

using Loader = corelib::config::Loader<LinuxClientConfig>;

// The module's state: the model in force and the loader that holds the
// file's key tree and writes it.
struct Config {
  // Guards every field below: shared for the getters, exclusive for whatever changes or saves the
  // model.
  std::shared_mutex mu;
  bool loaded = false;
  LinuxClientConfig conf;
  // Null until a load succeeds, which is why writers test loaded before they touch it.
  std::unique_ptr<Loader> base;
  // A change is in memory (conf and the loader's tree) but not in the file.
  bool unsaved = false;
  // The _any kind, because it waits on a shared_mutex and with a stop token, neither of which the
  // plain condition_variable supports.
  std::condition_variable_any unsavedChanged;
};

Config& c() {
  static Config* cfg = new Config;  // never destroyed: tasks may still read at exit
  return *cfg;
}

const Err ErrNotLoaded("configuration not loaded");

std::string configFile() { return std::string(configDir) + "/" + std::string(configName); }

Err permissionDenied() { return corelib::ErrnoError(EACCES); }

// A file name no longer resolves through a link once O_NOFOLLOW refused it.
bool isLinkRefusal(int err) { return err == ELOOP || err == EMLINK; }

Result<bool> isConfigFileExist() {
  struct stat st;
  // lstat: a dangling link is an entry, refused by the permission repair
  // instead of being written through.
  if (lstat(configFile().c_str(), &st) == 0) return true;
  // Only a missing entry leads to a new file. Other failures, such as a folder that may not be
  // searched, end the load instead of being taken for a first start.
  if (errno == ENOENT) return false;
  // Something other than a folder is in the folder's place: the permission
  // repair refuses it.
  if (errno == ENOTDIR) return true;
  return Fail(corelib::OsError("lstat", configFile(), errno));
}

// Creates each missing folder along the path: "/a/b" gives an empty prefix, which is skipped, then
// "/a", then "/a/b". The mode applies to new folders only; those already there keep theirs.
Result<void> mkdirAll(const std::string& path, mode_t mode) {
  std::string cur;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    cur = path.substr(0, next);
    pos = next + 1;
    if (cur.empty()) continue;
    if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(corelib::OsError("mkdir", cur, errno));
    }
  }
  // mkdir reports EEXIST for a plain file too, so the loop alone does not prove that the path is a
  // folder.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return Fail(corelib::OsError("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(corelib::OsError("mkdir", path, ENOTDIR));
  return Ok();
}

// Writes the built-in text as a new file; never through a link or over an
// entry that appeared since the existence check.
Result<void> createDefaultFile() {
  const std::string path = configFile();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(corelib::OsError("open", path, errno));
  corelib::Fd guard(fd);
  const char* p = FileContent.data();
  size_t left = FileContent.size();
  while (left > 0) {
    // write may take fewer bytes than asked, so the loop goes on from where it stopped, and a
    // signal that interrupts it before any byte is written just repeats the call.
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(corelib::OsError("write", path, errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) return Fail(corelib::OsError("sync", path, errno));
  return Ok();
}

// The file's own key tree, for telling an absent key from a zero value.
class yamlPresence {
 public:
  explicit yamlPresence(corelib::config::Value tree) : tree_(std::move(tree)) {}

  // Walks one map level per dotted part. For "grpc.keep_alive.time" the parts start at 0, 5 and
  // 16: "grpc" and "keep_alive" must be maps, and "time" only has to exist. Its value is not
  // looked at, so an explicit false counts as set.
  bool IsSet(std::string_view dotted) const {
    const corelib::config::Value* v = &tree_;
    size_t start = 0;
    while (true) {
      // A plain value where a map is needed, such as "grpc: 5", means the deeper key is absent.
      if (!v->IsMap()) return false;
      size_t dot = dotted.find('.', start);
      std::string_view part = dotted.substr(start, dot == std::string_view::npos ? dot : dot - start);
      v = v->AsMap().Find(part);
      if (v == nullptr) return false;
      if (dot == std::string_view::npos) return true;
      start = dot + 1;
    }
  }

 private:
  corelib::config::Value tree_;
};

Result<yamlPresence> loadConfigPresence() {
  for (const std::string& dir : defaultConfigPath()) {
    auto text = corelib::config::ReadWholeFile(corelib::config::JoinPath(dir, configName));
    // A file that cannot be read passes the search on to the next folder, but one that is read and
    // does not parse ends it with that error.
    if (!text.has_value()) continue;
    auto tree = corelib::config::Unmarshal(corelib::config::FileTypeYAML, *text);
    if (!tree.has_value()) return Fail(tree.error());
    return yamlPresence(std::move(*tree));
  }
  return Fail(corelib::config::ErrConfigFileNotFound);
}

// Fills gaps in the model and in the loader's tree alike, so the next save also writes the
// defaults to the file. A "timeout: 0" under grpc becomes 20 in both. The helpers share r: after
// the first failed Set the remaining ones do nothing, and that error is returned.
Result<void> applyLinuxClientConfigDefaults(Loader& base, LinuxClientConfig& conf,
                                            const yamlPresence& presence) {
  Result<void> r = Ok();
  auto text = [&](const char* key, std::string& field, std::string_view def) {
    if (!r.has_value() || !field.empty()) return;
    field = std::string(def);
    r = base.Set(key, field);
  };
  auto positive = [&](const char* key, int64_t& field, int64_t def) {
    if (!r.has_value() || field > 0) return;
    field = def;
    r = base.Set(key, field);
  };
  text("log.file", conf.Log.File, kDefaultLogFile);
  text("log.level", conf.Log.Level, kDefaultLogLevel);
  positive("grpc.timeout", conf.Grpc.Timeout, kDefaultGrpcTimeout);
  positive("grpc.keep_alive.time", conf.Grpc.KeepAlive.Time, kDefaultKeepAliveTime);
  positive("grpc.keep_alive.timeout", conf.Grpc.KeepAlive.Timeout, kDefaultKeepAliveTimeout);
  positive("monitor.peer_check_interval", conf.Monitor.PeerCheckInterval, kDefaultPeerCheckInterval);
  positive("monitor.reconnect_interval", conf.Monitor.ReconnectInterval, kDefaultReconnectInterval);
  // An explicit false stays; only a missing key means "allowed".
  if (r.has_value() && !presence.IsSet("grpc.keep_alive.permit_without_stream")) {
    conf.Grpc.KeepAlive.PermitWithoutStream = true;
    r = base.Set("grpc.keep_alive.permit_without_stream", true);
  }
  return r;
}

// Best effort: an interface that is already gone or cannot be removed is only logged, so it does
// not stop the start. A failure to set it down does not prevent the attempt to delete it.
void deleteLinkInterface(const std::string& name) {
  auto link = ::utils::netlink::LinkByName(name);
  if (!link.has_value()) {
    R.Debugf("Interface {} not found or error occurred: {}", name, link.error());
    return;
  }
  if (auto r = ::utils::netlink::LinkSetDown(link->index); !r.has_value()) {
    R.Warnf("Failed to set interface {} down: {}", name, r.error());
  }
  if (auto r = ::utils::netlink::LinkDel(link->index); !r.has_value()) {
    R.Warnf("Failed to delete interface {}: {}", name, r.error());
    return;
  }
  R.Infof("Successfully deleted interface {}", name);
}

// The entries whose address the manager link can use, in order, at most
// maxHistory. An address without a port is completed with the default port,
// the port the address check already reads it with, so the start-up
// connection can use it.
std::vector<History> trimHistory(const std::vector<History>& in) {
  std::vector<History> out;
  for (const History& h : in) {
    auto normal = client::daemon::utils::HandleManagerAddress(h.KELMManager);
    if (!normal.has_value()) continue;
    // Tested after the address check, so unusable entries take none of the maxHistory places.
    if (out.size() == maxHistory) break;
    History kept = h;
    // Only an address without a port is replaced by its normal form; one that has a port stays
    // exactly as written, as later lookups compare the text.
    if (!client::daemon::utils::SplitHostPort(h.KELMManager).has_value()) kept.KELMManager = *normal;
    out.push_back(std::move(kept));
  }
  return out;
}

Result<void> secureClientConfigFile();

// Repairs the permissions after each write and counts a failed repair as a failed save, so
// saveLocked then treats the change as unsaved even if the text was written.
Result<void> saveClientConfig(Loader& base) {
  if (auto r = base.Save(); !r.has_value()) return r;
  return secureClientConfigFile();
}

// Root-only permissions on every existing search folder and its file; a
// symbolic link or a non-folder in their place fails with "permission denied".
Result<void> secureClientConfigFile() {
  for (std::string dir : defaultConfigPath()) {
    // A trailing slash would make the kernel follow a link in the last place.
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) {
      // Copied at once, because a later library call may overwrite errno before the checks are
      // done with it.
      const int e = errno;
      if (e == ENOENT) continue;
      if (isLinkRefusal(e) || e == ENOTDIR) return Fail(permissionDenied());
      return Fail(corelib::OsError("open", dir, e));
    }
    corelib::Fd d(dfd);
    // O_NONBLOCK: a FIFO in the file's place must not hang the start.
    int ffd = openat(dfd, std::string(configName).c_str(),
                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (ffd < 0) {
      const int e = errno;
      // A search folder without the configuration file is left as it is; its owner and mode change
      // only when the file is there too.
      if (e == ENOENT) continue;
      if (isLinkRefusal(e)) return Fail(permissionDenied());
      return Fail(corelib::OsError("open", corelib::config::JoinPath(dir, configName), e));
    }
    corelib::Fd f(ffd);
    // On the open descriptors, so a path swapped for a link meanwhile is
    // never followed.
    const std::string file = corelib::config::JoinPath(dir, configName);
    // Giving the folder and file to root needs the right to change owners, so a process without it
    // fails here, and the load or save fails with it.
    if (fchown(dfd, 0, 0) != 0) return Fail(corelib::OsError("chown", dir, errno));
    if (fchown(ffd, 0, 0) != 0) return Fail(corelib::OsError("chown", file, errno));
    if (fchmod(dfd, 0700) != 0) return Fail(corelib::OsError("chmod", dir, errno));
    if (fchmod(ffd, 0600) != 0) return Fail(corelib::OsError("chmod", file, errno));
  }
  return Ok();
}

// The save of every writer, with the module's lock held exclusively: it
// writes the whole tree, so one that lands also writes whatever an earlier
// failed save left in memory.
Result<void> saveLocked(Config& cfg) {
  auto r = saveClientConfig(*cfg.base);
  if (r.has_value()) {
    // Logged only when this save ends a run of failures, so ordinary saves stay silent.
    if (cfg.unsaved) {
      cfg.unsaved = false;
      R.Infof("Saved the configuration file {} again, with the changes an earlier save could not write",
              corelib::config::JoinPath(cfg.base->GetConfigPathUsed(), configName));
    }
    return r;
  }
  // The first failure of a run returns the plain error below. Later ones return the same text with
  // ErrStillUnsaved among the causes, which lets FirstOfFault tell a repeat from a new fault. The
  // original error comes first in that list, and SaveUnsaved relies on this order.
  if (cfg.unsaved) return Fail(Err(r.error().Message(), {r.error(), ErrStillUnsaved}));
  cfg.unsaved = true;
  // Wakes RetryUnsaved. Later failures need no wake-up, since unsaved is already set and the retry
  // loop runs until it is cleared.
  cfg.unsavedChanged.notify_all();
  return r;
}

}  // namespace

const Err ErrStillUnsaved("the configuration file still holds an older state");

// True for any error without the marker, so a caller can report a lasting fault once instead of on
// every write.
bool FirstOfFault(const Err& err) { return !corelib::Is(err, ErrStillUnsaved); }

bool Unsaved() {
  std::shared_lock lock(c().mu);
  return c().unsaved;
}

// Runs until a stop is requested: it sleeps while everything is saved, and after a failure tries
// again with growing pauses of 1, 2, 4, 8, 16 and then 30 seconds. The pauses start again at 1
// second with the next fault.
void RetryUnsaved(std::stop_token st, const corelib::task::Clock& clock) {
  Config& cfg = c();
  constexpr std::chrono::seconds kFirst{1}, kMost{30};
  while (!st.stop_requested()) {
    {
      std::unique_lock lock(cfg.mu);
      // Returns false only when a stop came while nothing was unsaved. The inner scope then
      // releases the lock, so the pauses below do not hold up readers or writers.
      if (!cfg.unsavedChanged.wait(lock, st, [&] { return cfg.unsaved; })) return;
    }
    for (std::chrono::seconds wait = kFirst;; wait = std::min(wait * 2, kMost)) {
      if (!clock.Sleep(wait, st)) return;
      std::unique_lock lock(cfg.mu);
      // Another writer may have saved during the pause; that save wrote the whole tree, so nothing
      // is left to do.
      if (!cfg.unsaved) break;
      if (saveLocked(cfg).has_value()) break;
    }
  }
}

Result<void> SaveUnsaved() {
  Config& cfg = c();
  std::unique_lock lock(cfg.mu);
  // Also Ok before any load, when there is no loader to save with.
  if (!cfg.loaded || !cfg.unsaved) return Ok();
  auto r = saveLocked(cfg);
  if (r.has_value()) return r;
  // The one cause worth showing at the stop is the file system's.
  return Fail(r.error().Causes().empty() ? r.error() : r.error().Causes().front());
}

// Works on a local model and loader, and publishes them only once every step has passed, so a
// failed load leaves the module's state as it was. Whatever an earlier run recorded (interfaces,
// route table, rules, DNS) is undone on the system first and then cleared from the record. A run
// that breaks off in between therefore finds the record again at the next start.
Result<LinuxClientConfig> GetLinuxClientConfig() {
  auto exists = isConfigFileExist();
  if (!exists.has_value()) return Fail(exists.error());
  // Looks at configDir alone: a file in "./config/" does not stop the default from being created,
  // and configDir comes first in the search.
  if (!*exists) {
    if (auto r = mkdirAll(std::string(configDir), 0700); !r.has_value()) return Fail(r.error());
    if (auto r = createDefaultFile(); !r.has_value()) return Fail(r.error());
  }
  // Comes before the reads, so a link in place of the file or its folder stops the load before any
  // content is used.
  if (auto r = secureClientConfigFile(); !r.has_value()) return Fail(r.error());
  // Must be read before the first save: the defaults are written to the file then, and a missing
  // key could no longer be told from an explicit one.
  auto presence = loadConfigPresence();
  if (!presence.has_value()) return Fail(presence.error());

  auto loader = corelib::config::Init<LinuxClientConfig>(std::string(configName),
                                                         corelib::config::FileTypeYAML,
                                                         defaultConfigPath());
  if (!loader.has_value()) return Fail(loader.error());
  Loader& base = **loader;
  // A copy: each change to conf below needs its own Set on the loader, because a save writes the
  // loader's tree and not this model.
  LinuxClientConfig conf = base.Get();
  if (auto r = applyLinuxClientConfigDefaults(base, conf, *presence); !r.has_value()) {
    return Fail(r.error());
  }

  for (const std::string& name : conf.IFaces) deleteLinkInterface(name);
  conf.IFaces.clear();
  if (auto r = base.Set("ifaces", conf.IFaces); !r.has_value()) return Fail(r.error());

  conf.History = trimHistory(conf.History);
  if (auto r = base.Set("history", conf.History); !r.has_value()) return Fail(r.error());
  // Saves the defaults, the emptied interface list and the trimmed history now, so they are kept
  // even if a later clean-up step ends the load.
  if (auto r = saveClientConfig(base); !r.has_value()) return Fail(r.error());

  // Zero means no table was recorded. The rules that point to the table go before its routes.
  // Results are ignored because either may already be gone, for example after a reboot.
  if (conf.KelmTableID != 0) {
    const int table = static_cast<int>(conf.KelmTableID);
    (void)client::daemon::utils::FlushIPRuleForTable(table);
    (void)client::daemon::utils::RemoveRouteTable(table);
    conf.KelmTableID = 0;
    if (auto r = base.Set("kelm_table", conf.KelmTableID); !r.has_value()) return Fail(r.error());
  }
  if (!conf.LocalRules.empty()) {
    for (const RuleConfig& rule : conf.LocalRules) {
      (void)client::daemon::utils::DeleteIPRule(static_cast<int>(rule.TableID),
                                                static_cast<int>(rule.Priority));
    }
    conf.LocalRules.clear();
    if (auto r = base.Set("local_rules", conf.LocalRules); !r.has_value()) return Fail(r.error());
  }
  // A recorded server list means that an earlier run ended without clearing its DNS settings. A
  // failed restore is a warning only, so the client can still start.
  if (!conf.DNS.empty()) {
    std::vector<std::string> notes;
    if (auto r = ::utils::dns::RemoveDNS(std::string(tunnelInterfaceName), &notes); !r.has_value()) {
      R.Warnf("restore system dns left behind by a previous daemon run: {}", r.error());
    }
    for (const std::string& n : notes) R.Infof("restore system dns left behind by a previous daemon run: {}", n);
    conf.DNS.clear();
    if (auto r = base.Set("dns", conf.DNS); !r.has_value()) return Fail(r.error());
  } else {
    ::utils::dns::RemoveStaleRecordTemps();
  }
  if (auto r = saveClientConfig(base); !r.has_value()) return Fail(r.error());

  Config& cfg = c();
  // Taken only now, so the slow system work above does not block the getters, which answer from
  // the previous state until this point.
  std::unique_lock lock(cfg.mu);
  cfg.conf = conf;
  cfg.base = std::move(*loader);
  cfg.loaded = true;
  cfg.unsaved = false;  // the file was just written whole
  return conf;
}

namespace {

// Keeps zero or negative values away from timers: 0 with a default of 60 gives 60 seconds, while 5
// stays 5.
std::chrono::seconds orDefault(int64_t v, int64_t def) {
  return std::chrono::seconds(v > 0 ? v : def);
}

}  // namespace

std::chrono::seconds GetPeerCheckInterval() {
  std::shared_lock lock(c().mu);
  return orDefault(c().conf.Monitor.PeerCheckInterval, kDefaultPeerCheckInterval);
}

std::chrono::seconds GetReconnectInterval() {
  std::shared_lock lock(c().mu);
  return orDefault(c().conf.Monitor.ReconnectInterval, kDefaultReconnectInterval);
}

std::chrono::seconds GetGrpcTimeout() {
  std::shared_lock lock(c().mu);
  return orDefault(c().conf.Grpc.Timeout, kDefaultGrpcTimeout);
}

std::chrono::seconds GetGrpcKeepAliveTime() {
  std::shared_lock lock(c().mu);
  return orDefault(c().conf.Grpc.KeepAlive.Time, kDefaultKeepAliveTime);
}

std::chrono::seconds GetGrpcKeepAliveTimeout() {
  std::shared_lock lock(c().mu);
  return orDefault(c().conf.Grpc.KeepAlive.Timeout, kDefaultKeepAliveTimeout);
}

bool GetGrpcKeepAlivePermitWithoutStream() {
  std::shared_lock lock(c().mu);
  // A bool has no value that means "not set", so the loaded flag decides: true until a load,
  // afterwards what the model says, including an explicit false.
  return c().loaded ? c().conf.Grpc.KeepAlive.PermitWithoutStream : true;
}

std::vector<History> GetManagerHistory() {
  std::shared_lock lock(c().mu);
  // The copy is made while the lock is still held, so the caller can use it freely while writers
  // change the original.
  return c().conf.History;
}

// Puts the manager just used at the front. A known address changes places with the first entry
// instead of shifting the rest: using C in [A, B, C] gives [C, B, A]. A new D goes in front of
// them all, and the end of the list is cut at maxHistory. A known entry's names and tokens are
// replaced by those given here. An empty address changes nothing and succeeds.
Result<void> UpdateManagerHistory(const std::string& managerAddr, const std::string& networkName,
                                  const std::string& serviceNodeName,
                                  const std::string& accessToken,
                                  const std::string& refreshToken) {
  if (managerAddr.empty()) return Ok();
  Config& cfg = c();
  std::unique_lock lock(cfg.mu);
  if (!cfg.loaded) return Fail(ErrNotLoaded);
  History entry{managerAddr, networkName, serviceNodeName, accessToken, refreshToken};
  std::vector<History>& list = cfg.conf.History;
  // The list's size stands for "not found", as no valid index can equal it.
  size_t found = list.size();
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].KELMManager == managerAddr) {
      found = i;
      break;
    }
  }
  if (found < list.size()) {
    list[found] = list[0];
    list[0] = std::move(entry);
  } else {
    list.insert(list.begin(), std::move(entry));
  }
  if (list.size() > maxHistory) list.resize(maxHistory);
  if (auto r = cfg.base->Set("history", list); !r.has_value()) return r;
  return saveLocked(cfg);
}

bool ManagerSpokeTls(const std::string& managerAddr) {
  std::shared_lock lock(c().mu);
  const std::vector<std::string>& list = c().conf.TlsManagers;
  // Compares the exact text, so the same host with and without a port counts as two managers.
  return std::find(list.begin(), list.end(), managerAddr) != list.end();
}

Result<void> RememberManagerTls(const std::string& managerAddr) {
  Config& cfg = c();
  std::unique_lock lock(cfg.mu);
  if (!cfg.loaded) return Fail(ErrNotLoaded);
  std::vector<std::string>& list = cfg.conf.TlsManagers;
  // Reconnecting to the latest manager is answered here without rewriting the file.
  if (!list.empty() && list.front() == managerAddr) return Ok();
  // Removing and reinserting keeps the order of use, unlike the swap in the history: C in [A, B,
  // C] gives [C, A, B]. The address unused for longest falls off the end past maxTlsManagers.
  std::erase(list, managerAddr);
  list.insert(list.begin(), managerAddr);
  if (list.size() > maxTlsManagers) list.resize(maxTlsManagers);
  if (auto r = cfg.base->Set("tls_managers", list); !r.has_value()) return r;
  return saveLocked(cfg);
}

// Records an interface so that the next start can delete it if this run does not. A name already
// listed returns Ok without a save, even when its earlier save failed; that write is left to
// RetryUnsaved or the next writer.
Result<void> AddIFace(const std::string& name) {
  Config& cfg = c();
  std::unique_lock lock(cfg.mu);
  if (!cfg.loaded) return Fail(ErrNotLoaded);
  std::vector<std::string>& list = cfg.conf.IFaces;
  for (const std::string& n : list) {
    if (n == name) return Ok();
  }
  list.push_back(name);
  if (auto r = cfg.base->Set("ifaces", list); !r.has_value()) return r;
  return saveLocked(cfg);
}

Result<void> DelIFace(const std::string& name) {
  Config& cfg = c();
  std::unique_lock lock(cfg.mu);
  if (!cfg.loaded) return Fail(ErrNotLoaded);
  // An unknown name is no error, and the file is saved even if nothing was removed, unlike in the
  // setters below.
  std::erase(cfg.conf.IFaces, name);
  if (auto r = cfg.base->Set("ifaces", cfg.conf.IFaces); !r.has_value()) return r;
  return saveLocked(cfg);
}

Result<void> SetDNS(const std::vector<std::string>& servers) {
  Config& cfg = c();
  std::unique_lock lock(cfg.mu);
  if (!cfg.loaded) return Fail(ErrNotLoaded);
  // The comparison includes order, so the same servers in another order are saved again. An empty
  // list clears the record, and the next start then has no DNS to restore.
  if (cfg.conf.DNS == servers) return Ok();
  cfg.conf.DNS = servers;
  if (auto r = cfg.base->Set("dns", cfg.conf.DNS); !r.has_value()) return r;
  return saveLocked(cfg);
}

Result<void> SetKelmTable(int64_t table) {
  Config& cfg = c();
  std::unique_lock lock(cfg.mu);
  if (!cfg.loaded) return Fail(ErrNotLoaded);
  // Skips the write for an unchanged table; setting 0 clears the record, which the next start
  // reads as nothing to flush.
  if (cfg.conf.KelmTableID == table) return Ok();
  cfg.conf.KelmTableID = table;
  if (auto r = cfg.base->Set("kelm_table", cfg.conf.KelmTableID); !r.has_value()) return r;
  return saveLocked(cfg);
}

Result<void> AddLocalRules(const std::vector<RuleConfig>& rules) {
  Config& cfg = c();
  std::unique_lock lock(cfg.mu);
  if (!cfg.loaded) return Fail(ErrNotLoaded);
  std::vector<RuleConfig>& list = cfg.conf.LocalRules;
  bool changed = false;
  for (const RuleConfig& rule : rules) {
    // Checks against the growing list, so a rule given twice in one call is also added once. The
    // batch is saved in a single write, and not at all if every rule was known.
    if (std::find(list.begin(), list.end(), rule) != list.end()) continue;
    list.push_back(rule);
    changed = true;
  }
  if (!changed) return Ok();
  if (auto r = cfg.base->Set("local_rules", list); !r.has_value()) return r;
  return saveLocked(cfg);
}

Result<void> DelLocalRules(const std::vector<RuleConfig>& rules) {
  Config& cfg = c();
  std::unique_lock lock(cfg.mu);
  if (!cfg.loaded) return Fail(ErrNotLoaded);
  std::vector<RuleConfig>& list = cfg.conf.LocalRules;
  const size_t before = list.size();
  // Removes each recorded rule that equals a given one as a whole. Rules that were not recorded
  // are ignored, and if none matched the file is left alone.
  std::erase_if(list, [&](const RuleConfig& r) { return std::find(rules.begin(), rules.end(), r) != rules.end(); });
  if (list.size() == before) return Ok();
  if (auto r = cfg.base->Set("local_rules", list); !r.has_value()) return r;
  return saveLocked(cfg);
}

}  // namespace client::daemon::config
