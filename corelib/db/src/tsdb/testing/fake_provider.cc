/*
 * Answers database and collection operations from one shared Store instead of a real server. Each
 * operation builds a Call, and Answer passes it to Record, which logs it and looks up a configured
 * failure; without one, a copy of the canned result goes back. Database and collection handles
 * share the provider's Store, so the log holds calls from all of them in the order recorded. The
 * Store's mutex is not recursive, so canned values must be copied out and the lock released before
 * Answer is called.
 */
#include "corelib/db/src/tsdb/testing/fake_provider.h"

namespace corelib::db::tsdb::fake {

void Store::Fail(const std::string& op, Err e) {
  std::lock_guard lock(mu);
  // A second failure for the same op replaces the first. It is not used up by a call but keeps
  // applying until Clear.
  failures.insert_or_assign(op, std::move(e));
}

std::vector<Call> Store::Calls() {
  std::lock_guard lock(mu);
  // Returns a copy, so the caller can inspect it after the lock is released while handles go on
  // recording.
  return calls;
}

std::vector<std::string> Store::Ops() {
  std::lock_guard lock(mu);
  std::vector<std::string> ops;
  // Reads calls directly; going through Calls() here would lock the same mutex twice.
  for (const Call& c : calls) ops.push_back(c.op);
  return ops;
}

void Store::Clear() {
  std::lock_guard lock(mu);
  // Only the log and the failures are dropped; the canned result, pivot, count, syntax and
  // policies stay.
  calls.clear();
  failures.clear();
}

namespace {

// Records c; returns the configured failure for its op, if any.
std::optional<Err> Record(Store& s, Call c) {
  std::lock_guard lock(s.mu);
  // Copied out first, because c is moved into the log before the failure lookup needs the name.
  std::string op = c.op;
  // Logged before the failure is looked up, so a call that is told to fail still appears in the
  // log.
  s.calls.push_back(std::move(c));
  // The lookup is by op name alone. Handles for a database and a collection share names such as
  // "addDataPoint", so one configured failure hits both; only target in the log tells them apart.
  if (auto it = s.failures.find(op); it != s.failures.end()) return it->second;
  return std::nullopt;
}

// The value is ready before the call is recorded, and is simply discarded when a failure is
// configured for the op.
template <typename T>
Result<T> Answer(Store& s, Call c, T value) {
  if (auto e = Record(s, std::move(c))) return corelib::Fail(*e);
  return value;
}

Result<void> Answer(Store& s, Call c) {
  if (auto e = Record(s, std::move(c))) return corelib::Fail(*e);
  return Ok();
}

// Fills what each call has; query, opts, text and the lists keep their empty defaults unless the
// caller adds them.
Call Make(std::string op, std::string target, bool timeout) {
  Call c;
  c.op = std::move(op);
  c.target = std::move(target);
  c.timeout = timeout;
  return c;
}

// Takes and returns the Call by value so that it can wrap Make in one expression. The query is
// copied, so later changes to the caller's object don't alter the log.
Call WithQuery(Call c, const Query& q) {
  c.query = q;
  return c;
}

Call WithText(Call c, std::string_view t) {
  c.text = std::string(t);
  return c;
}

// Checks and stores nothing: points added here are only logged and never turn up in a later find
// or count, which return the Store's canned values.
class FakeCollection : public collectionHandle {
 public:
  FakeCollection(std::shared_ptr<Store> s, std::string name)
      : s_(std::move(s)), name_(std::move(name)) {}

  Result<void> addDataPoint(const Point& p, bool t) override {
    Call c = Make("addDataPoint", name_, t);
    c.points = {p};
    return Answer(*s_, std::move(c));
  }
  Result<void> addDataPoints(const std::vector<Point>& ps, bool t) override {
    Call c = Make("addDataPoints", name_, t);
    c.points = ps;
    return Answer(*s_, std::move(c));
  }
  Result<uint64_t> countDataPoints(const Query& q, bool t) override {
    // Count() takes and releases the lock while the arguments are evaluated, before Answer runs
    // and Record locks again.
    return Answer(*s_, WithQuery(Make("countDataPoints", name_, t), q), Count());
  }
  Result<uint64_t> countDataPointsFromJson(std::string_view q, bool t) override {
    return Answer(*s_, WithText(Make("countDataPointsFromJson", name_, t), q), Count());
  }
  Result<QueryResult> findDataPoints(const Query& q, bool t) override {
    return Answer(*s_, WithQuery(Make("findDataPoints", name_, t), q), Res());
  }
  Result<Value> findDataPointsBySyntax(std::string_view q, bool t) override {
    Value v;
    {
      // The inner block ends the lock before Answer; holding it any longer would lock the mutex
      // twice on one thread.
      std::lock_guard lock(s_->mu);
      v = s_->syntax;
    }
    return Answer(*s_, WithText(Make("findDataPointsBySyntax", name_, t), q), v);
  }
  Result<QueryResult> findDataPointsFromJson(std::string_view q, bool t) override {
    return Answer(*s_, WithText(Make("findDataPointsFromJson", name_, t), q), Res());
  }
  Result<QueryResult> findDataPointsWithRegex(const Query& q, bool t) override {
    return Answer(*s_, WithQuery(Make("findDataPointsWithRegex", name_, t), q), Res());
  }
  Result<QueryResult> findDataPointsWithRegexFromJson(std::string_view q, bool t) override {
    return Answer(*s_, WithText(Make("findDataPointsWithRegexFromJson", name_, t), q), Res());
  }
  Result<PivotQueryResult> findPivotDataPoints(const Query& q, bool t) override {
    return Answer(*s_, WithQuery(Make("findPivotDataPoints", name_, t), q), Pivot());
  }
  Result<PivotQueryResult> findPivotDataPointsFromJson(std::string_view q, bool t) override {
    return Answer(*s_, WithText(Make("findPivotDataPointsFromJson", name_, t), q), Pivot());
  }
  Result<PivotQueryResult> findPivotDataPointsWithRegex(const Query& q, bool t) override {
    return Answer(*s_, WithQuery(Make("findPivotDataPointsWithRegex", name_, t), q), Pivot());
  }
  Result<PivotQueryResult> findPivotDataPointsWithRegexFromJson(std::string_view q,
                                                                bool t) override {
    return Answer(*s_, WithText(Make("findPivotDataPointsWithRegexFromJson", name_, t), q),
                  Pivot());
  }
  Result<PivotQueryResult> findPivotDataPointsWithSyntax(std::string_view q, bool t) override {
    return Answer(*s_, WithText(Make("findPivotDataPointsWithSyntax", name_, t), q), Pivot());
  }

 private:
  // This and the next two helpers return copies made under the lock, so no reference into the
  // Store outlives it.
  uint64_t Count() {
    std::lock_guard lock(s_->mu);
    return s_->count;
  }
  QueryResult Res() {
    std::lock_guard lock(s_->mu);
    return s_->result;
  }
  PivotQueryResult Pivot() {
    std::lock_guard lock(s_->mu);
    return s_->pivot;
  }

  // Shared ownership keeps the Store alive for as long as a handle exists, even after the provider
  // is gone.
  std::shared_ptr<Store> s_;
  std::string name_;
};

// Works like FakeCollection but logs the database name as target; a collection name passed as an
// argument goes into text.
class FakeDB : public dbHandle {
 public:
  FakeDB(std::shared_ptr<Store> s, std::string name) : s_(std::move(s)), name_(std::move(name)) {}

  Result<void> addDataPoint(const Point& p, bool t) override {
    Call c = Make("addDataPoint", name_, t);
    c.points = {p};
    return Answer(*s_, std::move(c));
  }
  Result<void> addDataPoints(const std::vector<Point>& ps, bool t) override {
    Call c = Make("addDataPoints", name_, t);
    c.points = ps;
    return Answer(*s_, std::move(c));
  }
  Result<void> addRetentionPolicies(const std::vector<RetentionPolicy>& rps, bool t) override {
    Call c = Make("addRetentionPolicies", name_, t);
    c.rps = rps;
    return Answer(*s_, std::move(c));
  }
  Result<std::shared_ptr<collectionHandle>> createCollection(const std::string& name,
                                                             const CollOptions& opts,
                                                             bool t) override {
    Call c = Make("createCollection", name_, t);
    c.text = name;
    c.opts = opts;
    // Declared with the base type so that Answer deduces the type this method returns. The new
    // handle gets the same Store, so its calls join this log, and it is dropped if the operation
    // is told to fail.
    std::shared_ptr<collectionHandle> h = std::make_shared<FakeCollection>(s_, name);
    return Answer(*s_, std::move(c), h);
  }
  Result<void> deleteCollection(const std::string& name, bool t) override {
    // Only logs the request; collection handles given out earlier go on answering.
    return Answer(*s_, WithText(Make("deleteCollection", name_, t), name));
  }
  Result<void> deleteRetentionPolicies(const std::vector<RetentionPolicy>& rps, bool t) override {
    Call c = Make("deleteRetentionPolicies", name_, t);
    c.rps = rps;
    return Answer(*s_, std::move(c));
  }
  Result<PivotQueryResult> findPivotDataPointsWithSyntax(std::string_view q, bool t) override {
    PivotQueryResult r;
    {
      // Scoped for the same reason as in the collection handle: Record needs the mutex next.
      std::lock_guard lock(s_->mu);
      r = s_->pivot;
    }
    return Answer(*s_, WithText(Make("findPivotDataPointsWithSyntax", name_, t), q), r);
  }
  Result<std::vector<RetentionPolicy>> getRetentionPolicies(const std::string& name,
                                                            bool t) override {
    std::vector<RetentionPolicy> r;
    {
      std::lock_guard lock(s_->mu);
      r = s_->policies;
    }
    return Answer(*s_, WithText(Make("getRetentionPolicies", name_, t), name), r);
  }

 private:
  std::shared_ptr<Store> s_;
  std::string name_;
};

}  // namespace

Result<std::shared_ptr<dbHandle>> Provider::ConnectDB(const dbconfig::DBConf& conf,
                                                          bool timeout) {
  // The database name becomes the handle's target, so its later calls are logged under that name.
  std::shared_ptr<dbHandle> h = std::make_shared<FakeDB>(store_, conf.DBName);
  return Answer(*store_, Make("ConnectDB", conf.DBName, timeout), h);
}

Result<void> Provider::DisConnectDB(bool timeout) {
  // There is no name to log here, so target is empty.
  return Answer(*store_, Make("DisConnectDB", "", timeout));
}

Result<void> Provider::DropDB(const std::string& name, bool timeout) {
  return Answer(*store_, Make("DropDB", name, timeout));
}

Result<std::shared_ptr<Database>> OpenDatabase(const dbconfig::DBConf& conf,
                                                   std::shared_ptr<Store> store,
                                                   bool timeout) {
  // Registration comes first so that the provider is in place when the database is opened; if it
  // fails, nothing is opened and its error is returned. A test that wants to read the log keeps
  // its own shared_ptr to the Store, since this one is moved into the provider.
  if (auto r = RegisterDBProvider(conf, std::make_shared<Provider>(std::move(store)));
      !r.has_value()) {
    return corelib::Fail(r.error());
  }
  return NewDatabase(conf, timeout);
}

}  // namespace corelib::db::tsdb::fake
