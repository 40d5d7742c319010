// A thin facade over pluggable time-series database providers: a registry of
// providers, and database and collection handles that forward to them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "corelib/base/err.h"
#include "corelib/db/src/dbconfig/dbconfig.h"
#include "corelib/db/src/tsdb/point.h"
#include "corelib/db/src/tsdb/query.h"
#include "corelib/db/src/tsdb/result.h"
#include "corelib/db/src/tsdb/value.h"

namespace corelib::db::tsdb {

// Valid metric names.
const RE2& MetricNameRE();

struct MongoTSOptions {
  std::string TimeField;
  std::vector<std::string> Indexes;
  std::string MetaField;
  std::string Granularity;
  std::string Expired;
};

struct TsFileDBOptions {
  int64_t Retention = 0;
};

// Handed to the provider unchanged.
struct CollOptions {
  MongoTSOptions MongoTsOpts;
  TsFileDBOptions TsFileDBOpts;
};

// What a provider implements. Every operation also receives the time-out
// flag: whether the provider applies its time-out to the call.
class collectionHandle {
 public:
  virtual ~collectionHandle() = default;
  virtual Result<void> addDataPoint(const Point& p, bool timeout) = 0;
  virtual Result<void> addDataPoints(const std::vector<Point>& ps, bool timeout) = 0;
  virtual Result<uint64_t> countDataPoints(const Query& q, bool timeout) = 0;
  virtual Result<uint64_t> countDataPointsFromJson(std::string_view q, bool timeout) = 0;
  virtual Result<QueryResult> findDataPoints(const Query& q, bool timeout) = 0;
  virtual Result<Value> findDataPointsBySyntax(std::string_view q, bool timeout) = 0;
  virtual Result<QueryResult> findDataPointsFromJson(std::string_view q, bool timeout) = 0;
  virtual Result<QueryResult> findDataPointsWithRegex(const Query& q, bool timeout) = 0;
  virtual Result<QueryResult> findDataPointsWithRegexFromJson(std::string_view q, bool timeout) = 0;
  virtual Result<PivotQueryResult> findPivotDataPoints(const Query& q, bool timeout) = 0;
  virtual Result<PivotQueryResult> findPivotDataPointsFromJson(std::string_view q, bool timeout) = 0;
  virtual Result<PivotQueryResult> findPivotDataPointsWithRegex(const Query& q, bool timeout) = 0;
  virtual Result<PivotQueryResult> findPivotDataPointsWithRegexFromJson(std::string_view q,
                                                                        bool timeout) = 0;
  virtual Result<PivotQueryResult> findPivotDataPointsWithSyntax(std::string_view q,
                                                                 bool timeout) = 0;
};

class dbHandle {
 public:
  virtual ~dbHandle() = default;
  virtual Result<void> addDataPoint(const Point& p, bool timeout) = 0;
  virtual Result<void> addDataPoints(const std::vector<Point>& ps, bool timeout) = 0;
  virtual Result<void> addRetentionPolicies(const std::vector<RetentionPolicy>& rps,
                                            bool timeout) = 0;
  virtual Result<std::shared_ptr<collectionHandle>> createCollection(const std::string& name,
                                                                     const CollOptions& opts,
                                                                     bool timeout) = 0;
  virtual Result<void> deleteCollection(const std::string& name, bool timeout) = 0;
  virtual Result<void> deleteRetentionPolicies(const std::vector<RetentionPolicy>& rps,
                                               bool timeout) = 0;
  virtual Result<PivotQueryResult> findPivotDataPointsWithSyntax(std::string_view q,
                                                                 bool timeout) = 0;
  virtual Result<std::vector<RetentionPolicy>> getRetentionPolicies(const std::string& name,
                                                                    bool timeout) = 0;
};

class dbProviderHandle {
 public:
  virtual ~dbProviderHandle() = default;
  // Opens the database that conf names.
  virtual Result<std::shared_ptr<dbHandle>> ConnectDB(const dbconfig::DBConf& conf,
                                                      bool timeout) = 0;
  // Ends the provider's connection.
  virtual Result<void> DisConnectDB(bool timeout) = 0;
  virtual Result<void> DropDB(const std::string& name, bool timeout) = 0;
};

class Collection {
 public:
  Collection(std::string name, std::shared_ptr<collectionHandle> handle, bool timeout)
      : Name(std::move(name)), Handle(std::move(handle)), timeout_(timeout) {}

  const std::string Name;
  const std::shared_ptr<collectionHandle> Handle;

  Result<void> AddDataPoint(const Point& p);
  Result<void> AddDataPoints(const std::vector<Point>& ps);
  Result<QueryResult> FindDataPoints(const Query& q);
  Result<QueryResult> FindDataPointsWithRegex(const Query& q);
  Result<QueryResult> FindDataPointsFromJson(std::string_view q);
  Result<QueryResult> FindDataPointsWithRegexFromJson(std::string_view q);
  Result<PivotQueryResult> FindPivotDataPoints(const Query& q);
  Result<PivotQueryResult> FindPivotDataPointsWithRegex(const Query& q);
  Result<PivotQueryResult> FindPivotDataPointsFromJson(std::string_view q);
  Result<PivotQueryResult> FindPivotDataPointsWithRegexFromJson(std::string_view q);
  // q is in the provider's own query syntax.
  Result<Value> FindDataPointsBySyntax(std::string_view q);
  Result<PivotQueryResult> FindInfluxv2PivotDataPoints(std::string_view q);
  Result<uint64_t> CountDataPoints(const Query& q);
  Result<uint64_t> CountDataPointsFromJson(std::string_view q);

 private:
  const bool timeout_;
};

class Database {
 public:
  Database(std::string name, std::string provider, std::shared_ptr<dbHandle> handle,
           dbconfig::DBConf config, bool timeout)
      : Name(std::move(name)),
        Provider(std::move(provider)),
        Handle(std::move(handle)),
        Config(std::move(config)),
        timeout_(timeout) {}

  const std::string Name;
  const std::string Provider;  // internal name of the provider that opened it
  const std::shared_ptr<dbHandle> Handle;
  const dbconfig::DBConf Config;

  // Detaches the database from its provider and ends the provider when it
  // has no database left; always succeeds.
  Result<void> Destroy(bool timeout);
  Result<void> AddRetentionPolicies(const std::vector<RetentionPolicy>& rps);
  Result<void> DeleteRetentionPolicies(const std::vector<RetentionPolicy>& rps);
  Result<std::vector<RetentionPolicy>> GetRetentionPolicies(const std::string& name);
  // An existing collection is returned as it is (opts are then not used).
  Result<std::shared_ptr<Collection>> FindOrCreateCollection(const std::string& name,
                                                             const CollOptions& opts);
  Result<void> DeleteCollection(const std::string& name);
  // In no fixed order.
  Result<std::vector<std::string>> ListCollections();
  Result<void> AddDataPoint(const Point& p, bool timeout);
  Result<void> AddDataPoints(const std::vector<Point>& ps, bool timeout);

 private:
  std::map<std::string, std::shared_ptr<Collection>> colls_;
  std::shared_ptr<std::shared_mutex> lock_ = std::make_shared<std::shared_mutex>();
  const bool timeout_;
};

// The name a provider is known by: DBType, Url and Username joined by "\".
std::string DBProviderName(const dbconfig::DBConf& conf);

// Registers a provider under the internal name of conf.
Result<void> RegisterDBProvider(const dbconfig::DBConf& conf,
                                std::shared_ptr<dbProviderHandle> handle);

// Opens (or returns the already open) database conf.DBName through the
// provider registered for conf.
Result<std::shared_ptr<Database>> NewDatabase(const dbconfig::DBConf& conf, bool timeout);

// Disconnects and unregisters the provider for conf; refused while it still
// has databases.
Result<void> finishDBProvider(const dbconfig::DBConf& conf, bool timeout);

}  // namespace corelib::db::tsdb
