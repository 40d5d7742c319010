/*
 * Drives the structured members against a fake store that records each call, then checks the
 * recorded operations, points and queries. Every test builds its own Fixture with a separate store
 * and switch, so none depends on another's order or leftovers. Failures are planted in the store
 * by operation name, which also serves to prove that a call never reached it.
 */
#include "corelib/log/structured.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "corelib/db/src/tsdb/testing/fake_provider.h"

namespace corelib::log {
namespace {

namespace fake = corelib::db::tsdb::fake;
using std::chrono::seconds;

// A fixed time, so the expected windows and timestamps compare exactly.
const tsdb::TimePoint kStart = tsdb::TimePoint{} + seconds(1'700'000'000);

// Opens a fake database on a fresh store and builds the seven members on a switch that the test
// can flip through enabled.
struct Fixture {
  explicit Fixture(const std::string& name, bool on = true)
      : store(std::make_shared<fake::Store>()), enabled(std::make_shared<std::atomic<bool>>(on)) {
    corelib::db::dbconfig::DBConf conf;
    conf.DBType = "fake";
    conf.DBName = name;
    conf.Url = "mem://" + name;
    auto opened = fake::OpenDatabase(conf, store);
    EXPECT_TRUE(opened.has_value());
    db = *opened;
    // Done after opening, so that Ops() lists only what the members themselves did.
    store->Clear();
    m = newStructuredMembers(enabled);
  }
  std::vector<std::string> Ops() { return store->Ops(); }
  // Tag names of the query of the last call, in order.
  std::vector<std::string> LastTags() {
    // Needs at least one recorded call, and the last one must carry a query. The list is held in a
    // local so the query outlives the expression.
    auto calls = store->Calls();
    return calls.back().query->TagNames();
  }

  std::shared_ptr<fake::Store> store;
  Switch enabled;
  std::shared_ptr<tsdb::Database> db;
  StructuredMembers m;
};

TEST(Structured, SwitchOffRefusesEverything) {
  Fixture f("off", /*on=*/false);
  const std::string write = "log write failed, db for logger is not successfully init or not enabled";
  const std::string query = "log query failed, db for logger is not successfully init or not enabled";
  tsdb::Database& db = *f.db;
  const Indexes idx;
  // Folds the different result types into one string, so that success and the exact error text can
  // be compared in the same way.
  auto msg = [](const auto& r) { return r.has_value() ? std::string("ok") : r.error().Message(); };
  EXPECT_EQ(msg(f.m.Write->A(db, idx, {})), write);
  EXPECT_EQ(msg(f.m.Write->As(db, idx, {})), write) << "even an empty list";
  EXPECT_EQ(msg(f.m.Write->E(db, idx, {})), write);
  EXPECT_EQ(msg(f.m.Write->Es(db, idx, {})), write);
  EXPECT_EQ(msg(f.m.Find->A(db, idx, {})), query);
  EXPECT_EQ(msg(f.m.ComplexFind->E(db, idx, {})), query);
  EXPECT_EQ(msg(f.m.PivotFind->A(db, idx, {})), query);
  EXPECT_EQ(msg(f.m.ComplexPivotFind->E(db, idx, {})), query);
  EXPECT_EQ(msg(f.m.Count->A(db, idx, {})), query);
  EXPECT_EQ(msg(f.m.ComplexCount->E(db, idx, {})), query);
  // Shows that the refusal comes before the collection lookup, not after it.
  EXPECT_TRUE(f.Ops().empty());

  f.enabled->store(true);  // the members read the shared switch on every call
  EXPECT_EQ(msg(f.m.Write->As(db, idx, {})), "ok");
  EXPECT_TRUE(f.Ops().empty()) << "an empty list touches no collection";
}

TEST(Structured, WritesPointsIntoTheirCollections) {
  Fixture f("write");
  APILogWritePara a;
  a.Timestamp = kStart;
  a.Tags = {"GetStatus", "alice", "dev1"};
  a.Fields = {"true", "", "kelmarc", "127.0.0.1", "r"};
  ASSERT_TRUE(f.m.Write->A(*f.db, {"ApiName"}, a).has_value());
  EntityLogWritePara e;
  e.Timestamp = kStart;
  e.Tags = {"s", "st", "op", "o", "ot", "d", "yes"};
  e.Fields = {"none", "r"};
  // The same record twice, to show that a batch makes one addDataPoints call with two points and
  // only one lookup.
  ASSERT_TRUE(f.m.Write->Es(*f.db, {}, {e, e}).has_value());

  auto calls = f.store->Calls();
  // The lookup is repeated for the second write: members do not keep a collection between calls.
  ASSERT_EQ(f.Ops(), (std::vector<std::string>{"createCollection", "addDataPoint", "createCollection", "addDataPoints"}));
  EXPECT_EQ(calls[0].text, "APIColl");
  ASSERT_TRUE(calls[0].opts.has_value());
  EXPECT_EQ(calls[0].opts->MongoTsOpts.TimeField, "timestamp");
  EXPECT_EQ(calls[0].opts->MongoTsOpts.MetaField, "metadata");
  EXPECT_EQ(calls[0].opts->MongoTsOpts.Granularity, "seconds");
  EXPECT_EQ(calls[0].opts->MongoTsOpts.Indexes, std::vector<std::string>{"ApiName"});
  EXPECT_EQ(calls[0].opts->TsFileDBOpts.Retention, 60);
  const tsdb::Point& p = calls[1].points.at(0);
  EXPECT_EQ(p.Measurement, "");
  EXPECT_EQ(p.RPName, "");
  EXPECT_EQ(p.Timestamp, kStart);
  // Compares the whole map, so an extra tag would fail as well as a missing one.
  EXPECT_EQ(p.Tags, (std::map<std::string, std::string>{{"ApiName", "GetStatus"}, {"Account", "alice"}, {"Entity", "dev1"}}));
  EXPECT_EQ(p.Fields.at("CallerIP"), "127.0.0.1");
  EXPECT_EQ(p.Fields.size(), 5u);
  EXPECT_EQ(calls[2].text, "EntityColl");
  ASSERT_EQ(calls[3].points.size(), 2u);
  EXPECT_EQ(calls[3].points[0].Tags.at("ObjectType"), "ot");
  EXPECT_EQ(calls[3].points[0].Fields.at("ErrInfo"), "none");
}

TEST(Structured, FindBuildsTheQuery) {
  Fixture f("find");
  tsdb::Database& db = *f.db;

  EntityLogFindPara e;
  e.StartTime = kStart;
  e.StopTime = kStart + seconds(60);
  // The three empty values, SubjectType, ObjectType and Data, must vanish from the query, leaving
  // four of seven tags.
  e.Tags = {"s", "", "op", "o", "", "", "yes"};
  e.Field = "ErrInfo";
  e.WithPage = true;
  e.PageSize = 10;
  e.PageNumber = 3;
  ASSERT_TRUE(f.m.Find->E(db, {}, e).has_value());
  auto q = *f.store->Calls().back().query;
  EXPECT_EQ(f.store->Calls().back().op, "findDataPoints");
  // The plain finder is the only member that puts the subject ahead of the object.
  EXPECT_EQ(q.TagNames(), (std::vector<std::string>{"Subject", "Operation", "Object", "Success"}));
  EXPECT_EQ(q.Field(), "ErrInfo");
  EXPECT_EQ(q.Limit(), 10u);
  EXPECT_EQ(q.Page(), 3);
  EXPECT_EQ(q.Range().start, e.StartTime);
  EXPECT_EQ(q.Range().stop, e.StopTime);

  // Every other entity member puts the object first.
  EntityLogComplexFindPara ce;
  // StartTime stays at its default, the epoch, so the window is still in order and the query is
  // made.
  ce.StopTime = kStart;
  ce.Tags.Subject = {"s1", "s2"};
  ce.Tags.Object = {"o"};
  ce.WithRegex = true;
  ce.WithPage = true;  // page size 0: no paging
  ASSERT_TRUE(f.m.ComplexPivotFind->E(db, {}, ce).has_value());
  EXPECT_EQ(f.store->Calls().back().op, "findPivotDataPointsWithRegex");
  EXPECT_EQ(f.LastTags(), (std::vector<std::string>{"Object", "Subject"}));
  q = *f.store->Calls().back().query;
  EXPECT_EQ(q.Limit(), 0u);
  // What the query reports when no page was set.
  EXPECT_EQ(q.Page(), -1);
  // Index 1 is Subject because Object was added first. std::get throws unless the value is held as
  // a list, so this also checks that it was not reduced to one string.
  EXPECT_EQ(std::get<std::vector<std::string>>(q.TagValues()[1]), (std::vector<std::string>{"s1", "s2"}));

  APILogFindPara a;
  a.StopTime = kStart;
  a.Tags = {"", "bob", "x"};
  a.WithPage = true;
  a.PageSize = 5;
  a.PageNumber = -1;  // refused by the query, not reported
  ASSERT_TRUE(f.m.PivotFind->A(db, {}, a).has_value());
  EXPECT_EQ(f.store->Calls().back().op, "findPivotDataPoints");
  EXPECT_EQ(f.LastTags(), (std::vector<std::string>{"Account", "Entity"}));
  EXPECT_EQ(f.store->Calls().back().query->Page(), -1);
  // The limit is set before the page is tried, so it stays at 5 although the page was turned down.
  EXPECT_EQ(f.store->Calls().back().query->Limit(), 5u);
}

TEST(Structured, EmptyWindowAndFailures) {
  Fixture f("fail");
  // Planted before the backwards calls, so that their success proves they never asked for the
  // collection.
  f.store->Fail("createCollection", Err("store down"));
  APILogFindPara backwards;
  backwards.StartTime = kStart + seconds(1);
  backwards.StopTime = kStart;
  auto r = f.m.Find->A(*f.db, {}, backwards);
  ASSERT_TRUE(r.has_value()) << "no lookup for a window that ends before it starts";
  EXPECT_TRUE(r->Results.empty());
  APILogCountPara cb;
  cb.StartTime = backwards.StartTime;
  cb.StopTime = backwards.StopTime;
  auto c = f.m.Count->A(*f.db, {}, cb);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->TotalVisits, 0u);
  EXPECT_TRUE(f.Ops().empty());

  // The same planted failure now shows, with the store's own text behind the fixed prefix.
  auto w = f.m.Write->A(*f.db, {}, {});
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), "connect logDB failed,please check your logDB config: store down");
}

TEST(Structured, CountGivesRates) {
  Fixture f("count");
  // The number the fake returns for a count, whatever the query.
  f.store->count = 120;
  APILogComplexCountPara p;
  p.StartTime = kStart;
  // Half a second past the minute, so that rounding the window to 60 s would give 2 per second and
  // fail.
  p.StopTime = kStart + std::chrono::milliseconds(60500);
  p.Tags.ApiName = {"Login"};
  auto s = f.m.ComplexCount->A(*f.db, {}, p);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->TotalVisits, 120u);
  EXPECT_DOUBLE_EQ(s->Frequency.VisitsPerSecond, 120 / 60.5);
  EXPECT_DOUBLE_EQ(s->Frequency.VisitsPerMinute, 120 / 60.5 * 60);
  // Compared with a small tolerance, as multiplying by 60 twice may differ from 3600 in the last
  // bit.
  EXPECT_DOUBLE_EQ(s->Frequency.VisitsPerHour, 120 / 60.5 * 3600);
  auto q = *f.store->Calls().back().query;
  EXPECT_EQ(q.Field(), "Reserved");
  EXPECT_EQ(q.TagNames(), std::vector<std::string>{"ApiName"});

  EntityLogCountPara zero;
  // Start equals stop, which does not count as backwards, so the count runs and is divided by zero
  // seconds: 120 / 0 is infinite.
  zero.StartTime = zero.StopTime = kStart;
  zero.Tags.Subject = "s";
  zero.Tags.Object = "o";
  s = f.m.Count->E(*f.db, {}, zero);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(std::isinf(s->Frequency.VisitsPerSecond));
  EXPECT_EQ(f.LastTags(), (std::vector<std::string>{"Object", "Subject"}));
  f.store->count = 0;
  s = f.m.Count->E(*f.db, {}, zero);
  // 0 / 0 is NaN, and it stays NaN through the multiplications for the hourly rate.
  EXPECT_TRUE(std::isnan(s->Frequency.VisitsPerHour));

  // An error of the count itself comes back with its text unchanged, unlike a failed lookup, which
  // gets a prefix.
  f.store->Fail("countDataPoints", Err("count broke"));
  s = f.m.Count->E(*f.db, {}, zero);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "count broke");
}

}  // namespace
}  // namespace corelib::log
