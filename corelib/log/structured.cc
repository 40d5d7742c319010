/*
 * Turns API and entity log records into time-series points, and find or count parameters into
 * queries, keeping the two kinds in separate collections. Each call on a member first reads the
 * shared switch, then builds its points or query, then finds or creates the collection and hands
 * the work over; an error ends the call at that step. An empty batch or a backwards window returns
 * early, before the database is touched. The finder and counter classes only pick a collection
 * getter, a tag order and a result kind for RunFind and RunCount. newStructuredMembers gives all
 * of them one switch, so flipping it affects them together.
 */
#include "corelib/log/structured.h"

#include <chrono>
#include <utility>

namespace corelib::log {

namespace {

const char* const kWriteOff = "log write failed, db for logger is not successfully init or not enabled";
const char* const kQueryOff = "log query failed, db for logger is not successfully init or not enabled";

// Fills the settings of both MongoTsOpts and TsFileDBOpts, because nothing here knows which store
// stands behind the database. Only the indexes vary from call to call.
tsdb::CollOptions CollectionOptions(const Indexes& indexes) {
  tsdb::CollOptions o;
  o.MongoTsOpts.TimeField = "timestamp";
  o.MongoTsOpts.MetaField = "metadata";
  o.MongoTsOpts.Granularity = "seconds";
  o.MongoTsOpts.Indexes = indexes;
  o.TsFileDBOpts.Retention = 60;
  return o;
}

Result<std::shared_ptr<tsdb::Collection>> getColl(tsdb::Database& db, const std::string& name,
                                                  const Indexes& indexes) {
  // Finds and counts come through here as well as writes, so a read can be what creates a
  // collection, with the indexes that reader passed.
  auto c = db.FindOrCreateCollection(name, CollectionOptions(indexes));
  if (!c.has_value()) {
    // The cause goes into the text and is also passed on as an error value of its own.
    return Fail(Err(fmt::format("connect logDB failed,please check your logDB config: {}", c.error()), {c.error()}));
  }
  return *c;
}

// Has the same signature as getEColl, so RunFind and RunCount can take either one as their getter.
Result<std::shared_ptr<tsdb::Collection>> getAColl(tsdb::Database& db, const Indexes& indexes) {
  // Writers and readers meet only through this name; with another one, the records already stored
  // under it would no longer be found.
  return getColl(db, "APIColl", indexes);
}

Result<std::shared_ptr<tsdb::Collection>> getEColl(tsdb::Database& db, const Indexes& indexes) {
  return getColl(db, "EntityColl", indexes);
}

// Success is a field here but a tag in EntityPoint, so entity records can be filtered by it and
// API records cannot. The tag names must stay equal to those in AddAPITags, or a filter would ask
// for a tag that no point carries.
tsdb::Point APIPoint(const APILogWritePara& p) {
  tsdb::Point pt;
  pt.Timestamp = p.Timestamp;
  pt.Tags = {{"ApiName", p.Tags.ApiName}, {"Account", p.Tags.Account}, {"Entity", p.Tags.Entity}};
  pt.Fields = {{"Success", p.Fields.Success},
               {"ErrInfo", p.Fields.ErrInfo},
               {"CallerName", p.Fields.CallerName},
               {"CallerIP", p.Fields.CallerIP},
               {"Reserved", p.Fields.Reserved}};
  return pt;
}

// The tag names must match both AddEntityTags functions, which filter on these same seven.
tsdb::Point EntityPoint(const EntityLogWritePara& p) {
  tsdb::Point pt;
  pt.Timestamp = p.Timestamp;
  pt.Tags = {{"Subject", p.Tags.Subject},       {"SubjectType", p.Tags.SubjectType},
             {"Operation", p.Tags.Operation},   {"Object", p.Tags.Object},
             {"ObjectType", p.Tags.ObjectType}, {"Data", p.Tags.Data},
             {"Success", p.Tags.Success}};
  pt.Fields = {{"ErrInfo", p.Fields.ErrInfo}, {"Reserved", p.Fields.Reserved}};
  return pt;
}

// An empty value means "do not filter on this tag", so a single-value find cannot ask for records
// whose tag is empty.
void AddTag(tsdb::Query& q, const char* name, const std::string& v) {
  if (!v.empty()) (void)q.AddTag(name, tsdb::Value(v));
}
// Only the emptiness of the list itself counts: a list holding one empty string still adds the
// tag. Having both overloads lets the templates below serve the single-value and the multi-value
// tag structs alike.
void AddTag(tsdb::Query& q, const char* name, const std::vector<std::string>& v) {
  if (!v.empty()) (void)q.AddTag(name, tsdb::Value(v));
}

template <typename T>
void AddAPITags(tsdb::Query& q, const T& t) {
  AddTag(q, "ApiName", t.ApiName);
  AddTag(q, "Account", t.Account);
  AddTag(q, "Entity", t.Entity);
}

// The order of the plain entity finder.
template <typename T>
void AddEntityTagsSubjectFirst(tsdb::Query& q, const T& t) {
  AddTag(q, "Subject", t.Subject);
  AddTag(q, "SubjectType", t.SubjectType);
  AddTag(q, "Operation", t.Operation);
  AddTag(q, "Object", t.Object);
  AddTag(q, "ObjectType", t.ObjectType);
  AddTag(q, "Data", t.Data);
  AddTag(q, "Success", t.Success);
}

// The order of every other entity finder and counter.
template <typename T>
void AddEntityTagsObjectFirst(tsdb::Query& q, const T& t) {
  AddTag(q, "Object", t.Object);
  AddTag(q, "ObjectType", t.ObjectType);
  AddTag(q, "Operation", t.Operation);
  AddTag(q, "Subject", t.Subject);
  AddTag(q, "SubjectType", t.SubjectType);
  AddTag(q, "Data", t.Data);
  AddTag(q, "Success", t.Success);
}

// Works for every FindPara, since the caller supplies the function that knows the tags. That
// function's order of AddTag calls becomes the order of the tags in the query.
template <typename P, typename AddTags>
tsdb::Query FindQuery(const P& p, AddTags add) {
  tsdb::Query q;
  add(q, p.Tags);
  // With no field named, the query's own default stays in place.
  if (!p.Field.empty()) q.SetField(p.Field);
  q.SetStart(p.StartTime);
  q.SetStop(p.StopTime);
  // The size must be positive before the cast: -1 would turn into 18446744073709551615. Size 10
  // with page 3 sets both limit and page; size 0 sets neither, even with WithPage on.
  if (p.WithPage && p.PageSize > 0) {
    q.SetLimit(static_cast<uint64_t>(p.PageSize));
    (void)q.SetPage(p.PageNumber);  // a negative page is refused and left out
  }
  return q;
}

// Sets no limit or page, so the count covers the whole window.
template <typename P, typename AddTags>
tsdb::Query CountQuery(const P& p, AddTags add) {
  tsdb::Query q;
  add(q, p.Tags);
  // Both APIPoint and EntityPoint write a Reserved field, so one name serves either collection.
  q.SetField("Reserved");
  q.SetStart(p.StartTime);
  q.SetStop(p.StopTime);
  return q;
}

enum class Kind { kFind, kPivot };

// Ties the return type to the kind, so that a caller cannot ask for a pivot query and receive a
// plain result.
template <Kind K>
using FindResult = std::conditional_t<K == Kind::kFind, tsdb::QueryResult, tsdb::PivotQueryResult>;

// The shared path of all eight find methods. The checks run from cheapest to dearest: switch,
// window, then the collection lookup.
template <Kind K, typename P, typename GetColl, typename AddTags>
Result<FindResult<K>> RunFind(const Switch& on, tsdb::Database& db, const Indexes& indexes, const P& p,
                              GetColl getColl, AddTags add) {
  if (!on->load()) return Fail(Err(kQueryOff));
  // A start after the stop is answered with an empty result, not an error. Equal times pass and
  // are queried.
  if (p.StartTime > p.StopTime) return FindResult<K>{};
  tsdb::Query q = FindQuery(p, add);
  auto coll = getColl(db, indexes);
  if (!coll.has_value()) return Fail(coll.error());
  // Must be decided at compile time: the two branches return different types, and only one of them
  // fits FindResult<K>.
  if constexpr (K == Kind::kFind) {
    return p.WithRegex ? (*coll)->FindDataPointsWithRegex(q) : (*coll)->FindDataPoints(q);
  } else {
    return p.WithRegex ? (*coll)->FindPivotDataPointsWithRegex(q) : (*coll)->FindPivotDataPoints(q);
  }
}

// Follows the same order of checks as RunFind, then derives the rates from the count and the
// window length.
template <typename P, typename GetColl, typename AddTags>
Result<Statistic> RunCount(const Switch& on, tsdb::Database& db, const Indexes& indexes, const P& p,
                           GetColl getColl, AddTags add) {
  if (!on->load()) return Fail(Err(kQueryOff));
  // Also keeps a negative length out of the division below.
  if (p.StartTime > p.StopTime) return Statistic{};
  tsdb::Query q = CountQuery(p, add);
  auto coll = getColl(db, indexes);
  if (!coll.has_value()) return Fail(coll.error());
  auto n = (*coll)->CountDataPoints(q);
  if (!n.has_value()) return Fail(n.error());
  // Counts in fractions of a second. A window of 60.5 s with 120 visits gives about 1.983 per
  // second, 119.0 per minute and 7140.5 per hour; whole seconds would have given 2 per second.
  double secs = std::chrono::duration<double>(p.StopTime - p.StartTime).count();
  Statistic s;
  s.TotalVisits = *n;
  // A window of zero length gives infinite rates, or NaN without visits.
  double per_second = static_cast<double>(*n) / secs;
  s.Frequency.VisitsPerSecond = per_second;
  s.Frequency.VisitsPerMinute = per_second * 60;
  s.Frequency.VisitsPerHour = per_second * 60 * 60;
  return s;
}

// A function template cannot be passed as an argument without fixing its type, so these generic
// lambdas wrap the three tag functions and let the tag struct be deduced inside.
auto kAPI = [](tsdb::Query& q, const auto& t) { AddAPITags(q, t); };
auto kEntitySubject = [](tsdb::Query& q, const auto& t) { AddEntityTagsSubjectFirst(q, t); };
auto kEntityObject = [](tsdb::Query& q, const auto& t) { AddEntityTagsObjectFirst(q, t); };

// Inherited privately by the classes below, so callers see only the QMX interface and not the
// switch.
class member {
 protected:
  member(std::string name, Switch on) : name_(std::move(name)), logDBEnabled_(std::move(on)) {}
  std::string name_;
  // Shared with whoever created the members and read anew at the start of each call. It must not
  // be null, as it is dereferenced unchecked.
  Switch logDBEnabled_;
};

class logWriter final : public QMXStructuredWriter, member {
 public:
  explicit logWriter(Switch on) : member("logWriter", std::move(on)) {}
  Result<void> A(tsdb::Database& db, const Indexes& indexes, const APILogWritePara& p) override {
    if (!logDBEnabled_->load()) return Fail(Err(kWriteOff));
    tsdb::Point pt = APIPoint(p);
    auto coll = getAColl(db, indexes);
    if (!coll.has_value()) return Fail(coll.error());
    return (*coll)->AddDataPoint(pt);
  }
  // Converts the whole batch, looks the collection up once and sends all points in a single call.
  Result<void> As(tsdb::Database& db, const Indexes& indexes, const std::vector<APILogWritePara>& ps) override {
    if (!logDBEnabled_->load()) return Fail(Err(kWriteOff));
    // Comes after the switch check, so an empty list still fails while logging is off; when it is
    // on, the list succeeds without a lookup.
    if (ps.empty()) return Ok();
    std::vector<tsdb::Point> pts;
    for (const auto& p : ps) pts.push_back(APIPoint(p));
    auto coll = getAColl(db, indexes);
    if (!coll.has_value()) return Fail(coll.error());
    return (*coll)->AddDataPoints(pts);
  }
  Result<void> E(tsdb::Database& db, const Indexes& indexes, const EntityLogWritePara& p) override {
    if (!logDBEnabled_->load()) return Fail(Err(kWriteOff));
    tsdb::Point pt = EntityPoint(p);
    auto coll = getEColl(db, indexes);
    if (!coll.has_value()) return Fail(coll.error());
    return (*coll)->AddDataPoint(pt);
  }
  // Mirrors As for entity records, including the success of an empty list.
  Result<void> Es(tsdb::Database& db, const Indexes& indexes, const std::vector<EntityLogWritePara>& ps) override {
    if (!logDBEnabled_->load()) return Fail(Err(kWriteOff));
    if (ps.empty()) return Ok();
    std::vector<tsdb::Point> pts;
    for (const auto& p : ps) pts.push_back(EntityPoint(p));
    auto coll = getEColl(db, indexes);
    if (!coll.has_value()) return Fail(coll.error());
    return (*coll)->AddDataPoints(pts);
  }
};

class logFinder final : public QMXStructuredFinder, member {
 public:
  explicit logFinder(Switch on) : member("logFinder", std::move(on)) {}
  Result<tsdb::QueryResult> A(tsdb::Database& db, const Indexes& idx, const APILogFindPara& p) override {
    return RunFind<Kind::kFind>(logDBEnabled_, db, idx, p, getAColl, kAPI);
  }
  Result<tsdb::QueryResult> E(tsdb::Database& db, const Indexes& idx, const EntityLogFindPara& p) override {
    // The one place that uses the subject-first order; the pivot, complex and count methods for
    // entities put the object first.
    return RunFind<Kind::kFind>(logDBEnabled_, db, idx, p, getEColl, kEntitySubject);
  }
};

// Differs from logFinder in its parameter types, whose tags are lists, and in the entity tag
// order.
class logComplexFinder final : public QMXStructuredComplexFinder, member {
 public:
  explicit logComplexFinder(Switch on) : member("logComplexFinder", std::move(on)) {}
  Result<tsdb::QueryResult> A(tsdb::Database& db, const Indexes& idx, const APILogComplexFindPara& p) override {
    return RunFind<Kind::kFind>(logDBEnabled_, db, idx, p, getAColl, kAPI);
  }
  Result<tsdb::QueryResult> E(tsdb::Database& db, const Indexes& idx, const EntityLogComplexFindPara& p) override {
    return RunFind<Kind::kFind>(logDBEnabled_, db, idx, p, getEColl, kEntityObject);
  }
};

class logPivotFinder final : public QMXStructuredPivotFinder, member {
 public:
  explicit logPivotFinder(Switch on) : member("logPivotFinder", std::move(on)) {}
  Result<tsdb::PivotQueryResult> A(tsdb::Database& db, const Indexes& idx, const APILogFindPara& p) override {
    return RunFind<Kind::kPivot>(logDBEnabled_, db, idx, p, getAColl, kAPI);
  }
  Result<tsdb::PivotQueryResult> E(tsdb::Database& db, const Indexes& idx, const EntityLogFindPara& p) override {
    // Takes the same parameters as logFinder's E, yet sends the tags in object-first order.
    return RunFind<Kind::kPivot>(logDBEnabled_, db, idx, p, getEColl, kEntityObject);
  }
};

class logComplexPivotFinder final : public QMXStructuredComplexPivotFinder, member {
 public:
  explicit logComplexPivotFinder(Switch on) : member("logComplexPivotFinder", std::move(on)) {}
  Result<tsdb::PivotQueryResult> A(tsdb::Database& db, const Indexes& idx, const APILogComplexFindPara& p) override {
    return RunFind<Kind::kPivot>(logDBEnabled_, db, idx, p, getAColl, kAPI);
  }
  Result<tsdb::PivotQueryResult> E(tsdb::Database& db, const Indexes& idx,
                                   const EntityLogComplexFindPara& p) override {
    return RunFind<Kind::kPivot>(logDBEnabled_, db, idx, p, getEColl, kEntityObject);
  }
};

class logCounter final : public QMXStructuredCounter, member {
 public:
  explicit logCounter(Switch on) : member("logCounter", std::move(on)) {}
  Result<Statistic> A(tsdb::Database& db, const Indexes& idx, const APILogCountPara& p) override {
    return RunCount(logDBEnabled_, db, idx, p, getAColl, kAPI);
  }
  Result<Statistic> E(tsdb::Database& db, const Indexes& idx, const EntityLogCountPara& p) override {
    return RunCount(logDBEnabled_, db, idx, p, getEColl, kEntityObject);
  }
};

class logComplexCounter final : public QMXStructuredComplexCounter, member {
 public:
  explicit logComplexCounter(Switch on) : member("logComplexCounter", std::move(on)) {}
  Result<Statistic> A(tsdb::Database& db, const Indexes& idx, const APILogComplexCountPara& p) override {
    return RunCount(logDBEnabled_, db, idx, p, getAColl, kAPI);
  }
  Result<Statistic> E(tsdb::Database& db, const Indexes& idx, const EntityLogComplexCountPara& p) override {
    return RunCount(logDBEnabled_, db, idx, p, getEColl, kEntityObject);
  }
};

}  // namespace

// Touches no database: each member only keeps a reference to the switch, so the set may be built
// while logging is still off and turned on later.
StructuredMembers newStructuredMembers(const Switch& on) {
  StructuredMembers m;
  m.Write = std::make_shared<logWriter>(on);
  m.Find = std::make_shared<logFinder>(on);
  m.ComplexFind = std::make_shared<logComplexFinder>(on);
  m.PivotFind = std::make_shared<logPivotFinder>(on);
  m.ComplexPivotFind = std::make_shared<logComplexPivotFinder>(on);
  m.Count = std::make_shared<logCounter>(on);
  m.ComplexCount = std::make_shared<logComplexCounter>(on);
  return m;
}

}  // namespace corelib::log
