/*
 * Keeps a process-wide map from provider name to provider, with the databases opened through that
 * provider stored in the same entry, and passes database and collection calls on to the provider's
 * handles. A provider has to be registered before NewDatabase can open anything through it.
 * NewDatabase connects and Destroy undoes that, taking the provider down with its last database.
 * The registry mutex guards the provider map and the database maps in it, while a database's own
 * lock guards its cached collections.
 */
#include "corelib/db/src/tsdb/tsdb.h"

#include <mutex>

namespace corelib::db::tsdb {

namespace {

// A registry entry. Its shared_ptr in dbs keeps an open database alive until Destroy erases it,
// even if callers let go of theirs.
struct dbProvider {
  std::string Name;
  std::shared_ptr<dbProviderHandle> handle;
  bool active = false;
  std::map<std::string, std::shared_ptr<Database>> dbs;
};

// The registry is process-wide; its lock is always taken after a
// database's lock, never before.
std::mutex& RegistryMu() {
  static std::mutex mu;
  return mu;
}

std::map<std::string, dbProvider>& dbProviders() {
  static std::map<std::string, dbProvider> providers;
  return providers;
}

// The caller must hold RegistryMu, which is not recursive; this form exists so that Destroy can
// run it under the lock it already has.
Result<void> finishDBProviderLocked(const dbconfig::DBConf& conf, bool timeout) {
  auto& providers = dbProviders();
  std::string name = DBProviderName(conf);
  auto it = providers.find(name);
  if (it == providers.end()) return Fail(Errorf("failed to find provider <{}>", name));
  if (!it->second.dbs.empty()) return Fail(Err("cannot delete a db provider in use"));
  // The entry is erased after a successful disconnect, so a failure leaves the provider registered
  // and the call can be repeated.
  if (auto r = it->second.handle->DisConnectDB(timeout); !r.has_value()) return r;
  providers.erase(it);
  return Ok();
}

}  // namespace

const RE2& MetricNameRE() {
  // Built once, on first use. The first class demands one character, so the empty string does not
  // match, and digits are accepted from the second character on.
  static const RE2 re("^[a-zA-Z_:][a-zA-Z0-9_:]*$");
  return re;
}

// DBName and Password take no part, so configurations that differ just in those share one provider
// and its connection.
std::string DBProviderName(const dbconfig::DBConf& conf) {
  return conf.DBType + "\\" + conf.Url + "\\" + conf.Username;
}

Result<void> RegisterDBProvider(const dbconfig::DBConf& conf,
                                std::shared_ptr<dbProviderHandle> handle) {
  if (!handle) return Fail(Err("db provider handle is empty"));
  std::lock_guard lock(RegistryMu());
  std::string name = DBProviderName(conf);
  // try_emplace leaves an existing entry as it is, so a refused second registration does not
  // disturb the first handle or its databases.
  auto [it, inserted] = dbProviders().try_emplace(name);
  if (!inserted) return Fail(Errorf("db provider <{}> already exists", name));
  it->second.Name = name;
  it->second.handle = std::move(handle);
  it->second.active = true;
  return Ok();
}

Result<std::shared_ptr<Database>> NewDatabase(const dbconfig::DBConf& conf, bool timeout) {
  // Held across ConnectDB as well, so two callers asking for the same database cannot both open
  // it; other registry calls wait meanwhile.
  std::lock_guard lock(RegistryMu());
  std::string name = DBProviderName(conf);
  auto it = dbProviders().find(name);
  if (it == dbProviders().end()) return Fail(Errorf("failed to find provider <{}>", name));
  dbProvider& p = it->second;
  // The open database keeps the configuration and time-out flag of its first opening; those passed
  // now are ignored.
  if (auto db = p.dbs.find(conf.DBName); db != p.dbs.end()) return db->second;
  auto handle = p.handle->ConnectDB(conf, timeout);
  if (!handle.has_value()) return Fail(handle.error());
  // Database calls through its handle without a null check, so a successful connect with an empty
  // handle is turned into an error here.
  if (!*handle) return Fail(Errorf("provider <{}> gave no database handle", name));
  auto db = std::make_shared<Database>(conf.DBName, name, std::move(*handle), conf, timeout);
  p.dbs[conf.DBName] = db;
  return db;
}

Result<void> finishDBProvider(const dbconfig::DBConf& conf, bool timeout) {
  std::lock_guard lock(RegistryMu());
  return finishDBProviderLocked(conf, timeout);
}

Result<void> Database::Destroy(bool timeout) {
  std::unique_lock db_lock(*lock_);
  std::lock_guard lock(RegistryMu());
  auto it = dbProviders().find(Provider);
  if (it != dbProviders().end()) {
    // This drops the registry's reference, so the caller's own shared_ptr must keep the object,
    // and the lock held here, alive until the return.
    it->second.dbs.erase(Name);
    // Other databases may still use the provider; that refusal is expected.
    (void)finishDBProviderLocked(Config, timeout);
  }
  return Ok();
}

Result<void> Database::AddRetentionPolicies(const std::vector<RetentionPolicy>& rps) {
  // Uses the flag fixed when the database was opened, unlike the data point calls of Database,
  // which take one from the caller.
  return Handle->addRetentionPolicies(rps, timeout_);
}

Result<void> Database::DeleteRetentionPolicies(const std::vector<RetentionPolicy>& rps) {
  return Handle->deleteRetentionPolicies(rps, timeout_);
}

Result<std::vector<RetentionPolicy>> Database::GetRetentionPolicies(const std::string& name) {
  return Handle->getRetentionPolicies(name, timeout_);
}

Result<std::shared_ptr<Collection>> Database::FindOrCreateCollection(const std::string& name,
                                                                     const CollOptions& opts) {
  // Exclusive from the start, because the lookup and the creation must be one step: otherwise two
  // callers could both miss and create the collection twice.
  std::unique_lock lock(*lock_);
  if (auto it = colls_.find(name); it != colls_.end()) return it->second;
  auto handle = Handle->createCollection(name, opts, timeout_);
  if (!handle.has_value()) return Fail(handle.error());
  if (!*handle) return Fail(Errorf("provider gave no handle for collection {}", name));
  auto coll = std::make_shared<Collection>(name, std::move(*handle), timeout_);
  colls_[name] = coll;
  return coll;
}

Result<void> Database::DeleteCollection(const std::string& name) {
  std::unique_lock lock(*lock_);
  // The provider deletes first; if it fails, the cached collection stays and is still listed.
  if (auto r = Handle->deleteCollection(name, timeout_); !r.has_value()) return r;
  colls_.erase(name);
  return Ok();
}

Result<std::vector<std::string>> Database::ListCollections() {
  // Reports the collections cached by this object, without asking the provider which ones it
  // stores.
  std::shared_lock lock(*lock_);
  std::vector<std::string> names;
  names.reserve(colls_.size());
  for (const auto& [name, coll] : colls_) names.push_back(name);
  return names;
}

Result<void> Database::AddDataPoint(const Point& p, bool timeout) {
  return Handle->addDataPoint(p, timeout);
}

Result<void> Database::AddDataPoints(const std::vector<Point>& ps, bool timeout) {
  return Handle->addDataPoints(ps, timeout);
}

// Collection calls take no lock here and use the flag the collection got from its database.
Result<void> Collection::AddDataPoint(const Point& p) { return Handle->addDataPoint(p, timeout_); }

Result<void> Collection::AddDataPoints(const std::vector<Point>& ps) {
  return Handle->addDataPoints(ps, timeout_);
}

Result<QueryResult> Collection::FindDataPoints(const Query& q) {
  return Handle->findDataPoints(q, timeout_);
}

Result<QueryResult> Collection::FindDataPointsWithRegex(const Query& q) {
  return Handle->findDataPointsWithRegex(q, timeout_);
}

Result<QueryResult> Collection::FindDataPointsFromJson(std::string_view q) {
  return Handle->findDataPointsFromJson(q, timeout_);
}

Result<QueryResult> Collection::FindDataPointsWithRegexFromJson(std::string_view q) {
  return Handle->findDataPointsWithRegexFromJson(q, timeout_);
}

Result<PivotQueryResult> Collection::FindPivotDataPoints(const Query& q) {
  return Handle->findPivotDataPoints(q, timeout_);
}

Result<PivotQueryResult> Collection::FindPivotDataPointsWithRegex(const Query& q) {
  return Handle->findPivotDataPointsWithRegex(q, timeout_);
}

Result<PivotQueryResult> Collection::FindPivotDataPointsFromJson(std::string_view q) {
  return Handle->findPivotDataPointsFromJson(q, timeout_);
}

Result<PivotQueryResult> Collection::FindPivotDataPointsWithRegexFromJson(std::string_view q) {
  return Handle->findPivotDataPointsWithRegexFromJson(q, timeout_);
}

Result<Value> Collection::FindDataPointsBySyntax(std::string_view q) {
  return Handle->findDataPointsBySyntax(q, timeout_);
}

Result<PivotQueryResult> Collection::FindInfluxv2PivotDataPoints(std::string_view q) {
  return Handle->findPivotDataPointsWithSyntax(q, timeout_);
}

Result<uint64_t> Collection::CountDataPoints(const Query& q) {
  return Handle->countDataPoints(q, timeout_);
}

Result<uint64_t> Collection::CountDataPointsFromJson(std::string_view q) {
  return Handle->countDataPointsFromJson(q, timeout_);
}

}  // namespace corelib::db::tsdb
