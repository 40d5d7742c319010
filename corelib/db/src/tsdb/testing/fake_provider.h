// An in-memory point store provider for tests: it records every call it
// gets, answers with canned results, and fails the operations it is told to.
// The namespace is `fake`, not `testing`, so gtest's `testing` stays usable
// unqualified inside corelib::db::tsdb.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corelib/db/src/tsdb/tsdb.h"

namespace corelib::db::tsdb::fake {

struct Call {
  std::string op;      // the handle operation's name, e.g. "findDataPoints"
  std::string target;  // database or collection name
  bool timeout = false;
  std::optional<Query> query;
  std::vector<Point> points;
  std::vector<RetentionPolicy> rps;
  std::string text;  // JSON or syntax query, or the name argument
  std::optional<CollOptions> opts;
};

// Shared by the provider and every handle it gives out.
struct Store {
  std::mutex mu;
  std::vector<Call> calls;
  std::map<std::string, Err> failures;  // op name -> error it returns

  QueryResult result;
  PivotQueryResult pivot;
  uint64_t count = 0;
  Value syntax;
  std::vector<RetentionPolicy> policies;

  void Fail(const std::string& op, Err e);
  std::vector<Call> Calls();
  std::vector<std::string> Ops();
  void Clear();
};

class Provider : public dbProviderHandle {
 public:
  explicit Provider(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  Result<std::shared_ptr<dbHandle>> ConnectDB(const dbconfig::DBConf& conf, bool timeout) override;
  Result<void> DisConnectDB(bool timeout) override;
  Result<void> DropDB(const std::string& name, bool timeout) override;

 private:
  std::shared_ptr<Store> store_;
};

// Registers a Provider for conf and opens conf's database through it.
Result<std::shared_ptr<Database>> OpenDatabase(const dbconfig::DBConf& conf,
                                                   std::shared_ptr<Store> store,
                                                   bool timeout = true);

}  // namespace corelib::db::tsdb::fake
