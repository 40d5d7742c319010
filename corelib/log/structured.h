// Structured API and entity records kept as points of a time-series store,
// written and read back through the logger set's seven structured members.
// They work only while the set's switch is on (StructuredEnable of Init).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corelib/base/err.h"
#include "corelib/db/src/tsdb/tsdb.h"

namespace corelib::log {

namespace tsdb = corelib::db::tsdb;

// Becomes the tags of an API point, and in a find or count the filter, where an empty string
// leaves that tag out. The tests fill it by position, and as all members are strings, a reordering
// would compile and swap their meanings.
struct APILogDBTags {
  std::string ApiName;
  std::string Account;
  std::string Entity;
};

// These values cannot serve as filters, because finds and counts match on tags only.
// FindPara::Field can still name one of them.
struct APILogDBFields {
  std::string Success;
  std::string ErrInfo;
  std::string CallerName;
  std::string CallerIP;
  std::string Reserved;
};

struct APILogWritePara {
  // Copied to the point as given: a record that leaves it unset carries the default time point,
  // not the current time.
  tsdb::TimePoint Timestamp{};
  APILogDBTags Tags;
  APILogDBFields Fields;
};

// Success belongs to the tags here, unlike in the API records, so entity finds and counts can
// filter on it.
struct EntityLogDBTags {
  std::string Subject;
  std::string SubjectType;
  std::string Operation;
  std::string Object;
  std::string ObjectType;
  std::string Data;
  std::string Success;
};

struct EntityLogDBFields {
  std::string ErrInfo;
  std::string Reserved;
};

// Timestamp is taken over unchanged, as for API records.
struct EntityLogWritePara {
  tsdb::TimePoint Timestamp{};
  EntityLogDBTags Tags;
  EntityLogDBFields Fields;
};

// The member names must equal those of APILogDBTags, because one template reads both structs. Each
// list gives the values for one tag, and an empty list adds no filter.
struct APILogDBTagsWithMultiValues {
  std::vector<std::string> ApiName;
  std::vector<std::string> Account;
  std::vector<std::string> Entity;
};

// Pairs with EntityLogDBTags in the same way, name for name.
struct EntityLogDBTagsWithMultiValues {
  std::vector<std::string> Subject;
  std::vector<std::string> SubjectType;
  std::vector<std::string> Operation;
  std::vector<std::string> Object;
  std::vector<std::string> ObjectType;
  std::vector<std::string> Data;
  std::vector<std::string> Success;
};

// T is one of the four tag structs; the single-value and the multi-value finders differ only in
// this type.
template <typename T>
struct FindPara {
  // A start later than the stop gives an empty result without a query, while equal times are still
  // looked up. Left unset, the start is the clock's epoch.
  tsdb::TimePoint StartTime{};
  tsdb::TimePoint StopTime{};
  T Tags;
  // Empty means that the query names no field.
  std::string Field;
  // Selects the regex variant of the collection's find call; the query itself is built the same
  // way.
  bool WithRegex = false;
  // Takes effect only with a PageSize above zero; otherwise neither limit nor page is set.
  bool WithPage = false;
  int64_t PageSize = 0;
  // A negative number is dropped without an error, while PageSize still limits the result.
  int64_t PageNumber = 0;
};

using APILogFindPara = FindPara<APILogDBTags>;
using EntityLogFindPara = FindPara<EntityLogDBTags>;
using APILogComplexFindPara = FindPara<APILogDBTagsWithMultiValues>;
using EntityLogComplexFindPara = FindPara<EntityLogDBTagsWithMultiValues>;

// Has no field, regex or paging options, as a count always runs over the full window on a fixed
// field.
template <typename T>
struct CountPara {
  tsdb::TimePoint StartTime{};
  tsdb::TimePoint StopTime{};
  T Tags;
};

using APILogCountPara = CountPara<APILogDBTags>;
using EntityLogCountPara = CountPara<EntityLogDBTags>;
using APILogComplexCountPara = CountPara<APILogDBTagsWithMultiValues>;
using EntityLogComplexCountPara = CountPara<EntityLogDBTagsWithMultiValues>;

// All three come from the one per-second rate, multiplied by 60 and by 3600. They are averages
// over the window asked for, so 10 visits in a 5 s window show as 2 per second and 7200 per hour.
struct Frequency {
  double VisitsPerHour = 0;
  double VisitsPerMinute = 0;
  double VisitsPerSecond = 0;
};

// The type of the second member is written in full because the member has the same name, which
// would otherwise change its meaning inside the struct. A backwards window leaves everything at
// zero.
struct Statistic {
  uint64_t TotalVisits = 0;
  ::corelib::log::Frequency Frequency;
};

using Indexes = std::vector<std::string>;

// While the switch is off, each of these calls returns an error, even for an empty list. The
// collection is created on demand with the given indexes.
class QMXStructuredWriter {
 public:
  virtual ~QMXStructuredWriter() = default;
  virtual Result<void> A(tsdb::Database& db, const Indexes& indexes, const APILogWritePara& para) = 0;
  // An empty list succeeds without touching the database; otherwise all records go out in one
  // call.
  virtual Result<void> As(tsdb::Database& db, const Indexes& indexes, const std::vector<APILogWritePara>& paras) = 0;
  virtual Result<void> E(tsdb::Database& db, const Indexes& indexes, const EntityLogWritePara& para) = 0;
  virtual Result<void> Es(tsdb::Database& db, const Indexes& indexes,
                          const std::vector<EntityLogWritePara>& paras) = 0;
};

// Single-value tags in, plain results out. The complex interfaces take lists of values, and the
// pivot ones return PivotQueryResult.
class QMXStructuredFinder {
 public:
  virtual ~QMXStructuredFinder() = default;
  virtual Result<tsdb::QueryResult> A(tsdb::Database& db, const Indexes& indexes, const APILogFindPara& para) = 0;
  virtual Result<tsdb::QueryResult> E(tsdb::Database& db, const Indexes& indexes, const EntityLogFindPara& para) = 0;
};

class QMXStructuredComplexFinder {
 public:
  virtual ~QMXStructuredComplexFinder() = default;
  virtual Result<tsdb::QueryResult> A(tsdb::Database& db, const Indexes& indexes,
                                      const APILogComplexFindPara& para) = 0;
  virtual Result<tsdb::QueryResult> E(tsdb::Database& db, const Indexes& indexes,
                                      const EntityLogComplexFindPara& para) = 0;
};

class QMXStructuredPivotFinder {
 public:
  virtual ~QMXStructuredPivotFinder() = default;
  virtual Result<tsdb::PivotQueryResult> A(tsdb::Database& db, const Indexes& indexes,
                                           const APILogFindPara& para) = 0;
  virtual Result<tsdb::PivotQueryResult> E(tsdb::Database& db, const Indexes& indexes,
                                           const EntityLogFindPara& para) = 0;
};

class QMXStructuredComplexPivotFinder {
 public:
  virtual ~QMXStructuredComplexPivotFinder() = default;
  virtual Result<tsdb::PivotQueryResult> A(tsdb::Database& db, const Indexes& indexes,
                                           const APILogComplexFindPara& para) = 0;
  virtual Result<tsdb::PivotQueryResult> E(tsdb::Database& db, const Indexes& indexes,
                                           const EntityLogComplexFindPara& para) = 0;
};

// Returns the number of points in the window together with the rates derived from it.
class QMXStructuredCounter {
 public:
  virtual ~QMXStructuredCounter() = default;
  virtual Result<Statistic> A(tsdb::Database& db, const Indexes& indexes, const APILogCountPara& para) = 0;
  virtual Result<Statistic> E(tsdb::Database& db, const Indexes& indexes, const EntityLogCountPara& para) = 0;
};

class QMXStructuredComplexCounter {
 public:
  virtual ~QMXStructuredComplexCounter() = default;
  virtual Result<Statistic> A(tsdb::Database& db, const Indexes& indexes, const APILogComplexCountPara& para) = 0;
  virtual Result<Statistic> E(tsdb::Database& db, const Indexes& indexes,
                              const EntityLogComplexCountPara& para) = 0;
};

using Switch = std::shared_ptr<std::atomic<bool>>;

// The seven members of one logger set, all sharing its switch.
struct StructuredMembers {
  std::shared_ptr<QMXStructuredWriter> Write;
  std::shared_ptr<QMXStructuredFinder> Find;
  std::shared_ptr<QMXStructuredComplexFinder> ComplexFind;
  std::shared_ptr<QMXStructuredPivotFinder> PivotFind;
  std::shared_ptr<QMXStructuredComplexPivotFinder> ComplexPivotFind;
  std::shared_ptr<QMXStructuredCounter> Count;
  std::shared_ptr<QMXStructuredComplexCounter> ComplexCount;
};

// The caller keeps its own copy of the switch and flips it to turn all members on or off at once.
// It must not be null.
StructuredMembers newStructuredMembers(const Switch& logDBEnabled);

// The default set's members, for use anywhere in the process:
//   corelib::log::Write->A(db, indexes, record);
template <typename I>
class DefaultMember {
 public:
  constexpr explicit DefaultMember(int slot) : slot_(slot) {}
  // Looks the member up through get() on each use and stores nothing, so the object itself holds
  // only its slot number. It is const because the objects below are constexpr.
  I* operator->() const { return &get(); }
  I& get() const;

 private:
  int slot_;
};

// Keeps including files from instantiating these classes themselves, so another interface type
// needs its own line here and a matching explicit instantiation in a source file.
extern template class DefaultMember<QMXStructuredWriter>;
extern template class DefaultMember<QMXStructuredFinder>;
extern template class DefaultMember<QMXStructuredComplexFinder>;
extern template class DefaultMember<QMXStructuredPivotFinder>;
extern template class DefaultMember<QMXStructuredComplexPivotFinder>;
extern template class DefaultMember<QMXStructuredCounter>;
extern template class DefaultMember<QMXStructuredComplexCounter>;

// Slots 0 to 6 follow the order of the members in StructuredMembers. Being inline constexpr, these
// are one object each across the program and need no start-up code.
inline constexpr DefaultMember<QMXStructuredWriter> Write{0};
inline constexpr DefaultMember<QMXStructuredFinder> Find{1};
inline constexpr DefaultMember<QMXStructuredComplexFinder> ComplexFind{2};
inline constexpr DefaultMember<QMXStructuredPivotFinder> PivotFind{3};
inline constexpr DefaultMember<QMXStructuredComplexPivotFinder> ComplexPivotFind{4};
inline constexpr DefaultMember<QMXStructuredCounter> Count{5};
inline constexpr DefaultMember<QMXStructuredComplexCounter> ComplexCount{6};

}  // namespace corelib::log
