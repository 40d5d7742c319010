/*
 * Checks the provider registry, the collection cache and the forwarding of calls against a fake
 * provider whose Store records calls and can be told to fail an operation. Tests set up a Store,
 * connect a provider to it, act through the public types and then compare the recorded operations,
 * targets and time-out flags. Because the registry outlives a single test, the addresses differ
 * and the tests end with their provider removed.
 */
#include "corelib/db/src/tsdb/tsdb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "corelib/db/src/tsdb/testing/fake_provider.h"

namespace corelib::db::tsdb {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using fake::Store;
using fake::OpenDatabase;

// The registry is process-wide: each test uses its own provider address.
dbconfig::DBConf Conf(const std::string& url, const std::string& db = "logs") {
  // Just the address and database name vary; since the provider name is built from type, address
  // and user, a new address is enough for a separate registry entry.
  dbconfig::DBConf c;
  c.DBType = "tsfile";
  c.DBName = db;
  c.Url = url;
  c.Username = "user";
  c.Password = "secret";
  return c;
}

TEST(ProviderRegistryTest, Errors) {
  // Nothing is registered at this address, so the lookup fails and the message shows the full
  // provider name, with single backslashes once the literal is read.
  auto missing = finishDBProvider(Conf("http://nowhere:1"), false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "failed to find provider <tsfile\\http://nowhere:1\\user>");

  auto no_db = NewDatabase(Conf("http://nowhere:1"), false);
  ASSERT_FALSE(no_db.has_value());
  EXPECT_EQ(no_db.error().Message(), "failed to find provider <tsfile\\http://nowhere:1\\user>");

  // A null handle is refused before the registry is touched.
  EXPECT_FALSE(RegisterDBProvider(Conf("http://nil:1"), nullptr).has_value());

  auto store = std::make_shared<Store>();
  auto conf = Conf("http://reg:1");
  ASSERT_TRUE(RegisterDBProvider(conf, std::make_shared<fake::Provider>(store)).has_value());
  EXPECT_FALSE(RegisterDBProvider(conf, std::make_shared<fake::Provider>(store)).has_value())
      << "a second provider under the same name";

  // A failing connect leaves no database behind.
  store->Fail("ConnectDB", Err("refused"));
  auto failed = NewDatabase(conf, true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "refused");
  // Drops the planned failure and the calls recorded so far, so the list checked below starts with
  // the second connect.
  store->Clear();

  auto db = NewDatabase(conf, true);
  ASSERT_TRUE(db.has_value());
  auto again = NewDatabase(conf, true);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(db->get(), again->get()) << "the open database is handed out again";
  // Two NewDatabase calls, one connect: the second was answered from the registry.
  EXPECT_THAT(store->Ops(), ElementsAre("ConnectDB"));

  // The refusal comes before any disconnect, which is why the list after Destroy holds a single
  // DisConnectDB.
  auto busy = finishDBProvider(conf, true);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().Message(), "cannot delete a db provider in use");

  // Destroy ends the provider once its last database is gone.
  ASSERT_TRUE((*db)->Destroy(false).has_value());
  EXPECT_THAT(store->Ops(), ElementsAre("ConnectDB", "DisConnectDB"));
  // The database was opened with true, but the disconnect carries the flag given to Destroy.
  EXPECT_FALSE(store->Calls().back().timeout);
  EXPECT_FALSE(finishDBProvider(conf, true).has_value()) << "already unregistered";
  // The provider is no longer in the registry, so this call finds nothing to detach.
  EXPECT_TRUE((*db)->Destroy(false).has_value()) << "destroying twice still succeeds";
}

// A provider whose disconnect fails has to stay registered, or its connection could not be ended
// by a later call.
TEST(ProviderRegistryTest, FailedDisconnectKeepsProvider) {
  auto store = std::make_shared<Store>();
  auto conf = Conf("http://disc:1");
  ASSERT_TRUE(RegisterDBProvider(conf, std::make_shared<fake::Provider>(store)).has_value());
  store->Fail("DisConnectDB", Err("socket closed"));
  auto r = finishDBProvider(conf, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "socket closed");
  store->Clear();
  // Succeeds just because the entry survived the failure; had it been erased, this would report a
  // provider that cannot be found.
  EXPECT_TRUE(finishDBProvider(conf, false).has_value());
}

TEST(DatabaseTest, Collections) {
  auto store = std::make_shared<Store>();
  auto opened = OpenDatabase(Conf("http://colls:1"), store, /*timeout=*/true);
  ASSERT_TRUE(opened.has_value());
  std::shared_ptr<Database> db = *opened;
  EXPECT_EQ(db->Name, "logs");
  EXPECT_EQ(db->Provider, "tsfile\\http://colls:1\\user");

  // Distinct values in both option groups, so the checks below can tell that they reached the
  // provider unchanged.
  CollOptions opts;
  opts.MongoTsOpts.TimeField = "timestamp";
  opts.MongoTsOpts.Indexes = {"ApiName"};
  opts.TsFileDBOpts.Retention = 60;
  auto c1 = db->FindOrCreateCollection("APIColl", opts);
  ASSERT_TRUE(c1.has_value());
  // Empty options on purpose: the cached collection is returned, and the call count below shows
  // that they were not sent on.
  auto c2 = db->FindOrCreateCollection("APIColl", CollOptions{});
  ASSERT_TRUE(c2.has_value());
  EXPECT_EQ(c1->get(), c2->get());
  auto calls = store->Calls();
  ASSERT_EQ(calls.size(), 2u);  // ConnectDB, one createCollection
  EXPECT_EQ(calls[1].op, "createCollection");
  EXPECT_EQ(calls[1].text, "APIColl");
  // The flag is the one given when the database was opened, as FindOrCreateCollection takes none.
  EXPECT_TRUE(calls[1].timeout);
  EXPECT_THAT(calls[1].opts->MongoTsOpts.Indexes, ElementsAre("ApiName"));
  EXPECT_EQ(calls[1].opts->TsFileDBOpts.Retention, 60);

  store->Fail("createCollection", Err("no space"));
  auto bad = db->FindOrCreateCollection("EntityColl", opts);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "no space");
  // The failed creation must not leave a name in the cache.
  EXPECT_THAT(*db->ListCollections(), ElementsAre("APIColl"));
  store->Clear();

  ASSERT_TRUE(db->FindOrCreateCollection("EntityColl", opts).has_value());
  EXPECT_THAT(*db->ListCollections(), UnorderedElementsAre("APIColl", "EntityColl"));

  store->Fail("deleteCollection", Err("locked"));
  EXPECT_FALSE(db->DeleteCollection("APIColl").has_value());
  // The provider refused, so the collection is still cached and listed.
  EXPECT_THAT(*db->ListCollections(), UnorderedElementsAre("APIColl", "EntityColl"));
  store->Clear();
  ASSERT_TRUE(db->DeleteCollection("APIColl").has_value());
  EXPECT_THAT(*db->ListCollections(), ElementsAre("EntityColl"));

  // After deletion the name is created anew.
  ASSERT_TRUE(db->FindOrCreateCollection("APIColl", opts).has_value());
  // The list starts at the last Clear. A createCollection after the deletion proves that the cache
  // entry was gone; a stale one would have been returned without a call.
  EXPECT_THAT(store->Ops(), ElementsAre("deleteCollection", "createCollection"));
  // Removes this test's provider from the process-wide registry.
  ASSERT_TRUE(db->Destroy(true).has_value());
}

// Sends one call through each forwarding method and compares the whole record at once, so a method
// wired to the wrong provider operation shows up as a wrong name in its place.
TEST(DatabaseTest, Forwarding) {
  auto store = std::make_shared<Store>();
  // Opened with false, so a recorded true can come just from a flag passed in a call.
  auto opened = OpenDatabase(Conf("http://fwd:1"), store, /*timeout=*/false);
  ASSERT_TRUE(opened.has_value());
  std::shared_ptr<Database> db = *opened;
  store->policies = {RetentionPolicy{"7d", "1d", "weekly", 1, "APIColl"}};
  // Canned answers for the fake to return, which the checks below recognise.
  store->count = 42;
  store->syntax = Value("raw");
  store->pivot = {{{"ApiName", Value("Login")}}};
  store->result.Results["Success"]["k"] = Samples{{{"ApiName", "Login"}}, {}};

  Point p;
  p.AddTag("ApiName", "Login");
  ASSERT_TRUE(db->AddDataPoint(p, true).has_value());  // the caller's flag
  // The same point twice, so that the size of the recorded list can be checked later.
  ASSERT_TRUE(db->AddDataPoints({p, p}, false).has_value());
  ASSERT_TRUE(db->AddRetentionPolicies(store->policies).has_value());
  ASSERT_TRUE(db->DeleteRetentionPolicies(store->policies).has_value());
  auto rps = db->GetRetentionPolicies("weekly");
  ASSERT_TRUE(rps.has_value());
  ASSERT_EQ(rps->size(), 1u);
  EXPECT_EQ((*rps)[0].Name, "weekly");

  auto coll = db->FindOrCreateCollection("APIColl", CollOptions{});
  ASSERT_TRUE(coll.has_value());
  // Borrowed from coll, which has to stay in scope while c is used.
  Collection& c = **coll;
  Query q;
  ASSERT_TRUE(q.AddTag("ApiName", "Login").has_value());
  ASSERT_TRUE(c.AddDataPoint(p).has_value());
  ASSERT_TRUE(c.AddDataPoints({p}).has_value());
  // Compared in text form, against the same text made from the canned result.
  EXPECT_EQ(c.FindDataPoints(q)->String(), store->result.String());
  EXPECT_TRUE(c.FindDataPointsWithRegex(q).has_value());
  EXPECT_TRUE(c.FindDataPointsFromJson(R"({"a":1})").has_value());
  EXPECT_TRUE(c.FindDataPointsWithRegexFromJson("{}").has_value());
  EXPECT_EQ(c.FindPivotDataPoints(q)->size(), 1u);
  EXPECT_TRUE(c.FindPivotDataPointsWithRegex(q).has_value());
  EXPECT_TRUE(c.FindPivotDataPointsFromJson("{}").has_value());
  EXPECT_TRUE(c.FindPivotDataPointsWithRegexFromJson("{}").has_value());
  EXPECT_EQ(*c.FindDataPointsBySyntax("from(x)"), Value("raw"));
  EXPECT_TRUE(c.FindInfluxv2PivotDataPoints("from(y)").has_value());
  EXPECT_EQ(*c.CountDataPoints(q), 42u);
  EXPECT_EQ(*c.CountDataPointsFromJson("{}"), 42u);

  auto calls = store->Calls();
  std::vector<std::string> ops;
  // Turns a call into one string: an addDataPoint on logs with the flag set becomes
  // addDataPoint@logs+t, and without it addDataPoint@logs.
  for (const auto& call : calls) ops.push_back(call.op + "@" + call.target + (call.timeout ? "+t" : ""));
  // The order is that of the calls above; adding or moving a call there shifts this list and the
  // indexes used after it.
  EXPECT_THAT(ops, ElementsAre("ConnectDB@logs", "addDataPoint@logs+t", "addDataPoints@logs",
                               "addRetentionPolicies@logs", "deleteRetentionPolicies@logs",
                               "getRetentionPolicies@logs", "createCollection@logs",
                               "addDataPoint@APIColl", "addDataPoints@APIColl",
                               "findDataPoints@APIColl", "findDataPointsWithRegex@APIColl",
                               "findDataPointsFromJson@APIColl",
                               "findDataPointsWithRegexFromJson@APIColl",
                               "findPivotDataPoints@APIColl", "findPivotDataPointsWithRegex@APIColl",
                               "findPivotDataPointsFromJson@APIColl",
                               "findPivotDataPointsWithRegexFromJson@APIColl",
                               "findDataPointsBySyntax@APIColl",
                               "findPivotDataPointsWithSyntax@APIColl", "countDataPoints@APIColl",
                               "countDataPointsFromJson@APIColl"));
  // Indexes count from 0 in the list above: 2 is the database's addDataPoints, 9 findDataPoints,
  // 11 findDataPointsFromJson and 18 findPivotDataPointsWithSyntax.
  EXPECT_EQ(calls[2].points.size(), 2u);
  EXPECT_EQ(calls[9].query->TagNames(), std::vector<std::string>{"ApiName"});
  EXPECT_EQ(calls[11].text, R"({"a":1})");
  EXPECT_EQ(calls[18].text, "from(y)");

  // Provider failures come back unchanged.
  Err boom("provider down");
  store->Fail("findDataPoints", boom);
  store->Fail("countDataPoints", boom);
  auto f = c.FindDataPoints(q);
  ASSERT_FALSE(f.has_value());
  // Checks for the provider's own error, so a new one with the same text is not what this asks
  // for.
  EXPECT_TRUE(f.error().SameAs(boom));
  ASSERT_FALSE(c.CountDataPoints(q).has_value());
  ASSERT_TRUE(db->Destroy(false).has_value());
}

TEST(TsdbTest, MetricNameRE) {
  // Underscore and colon are allowed next to letters.
  EXPECT_TRUE(RE2::FullMatch("http_requests:total", MetricNameRE()));
  EXPECT_TRUE(RE2::FullMatch("_a1", MetricNameRE()));
  // A digit cannot come first, a hyphen is in neither class, and the empty string lacks the
  // required first character.
  EXPECT_FALSE(RE2::FullMatch("1abc", MetricNameRE()));
  EXPECT_FALSE(RE2::FullMatch("a-b", MetricNameRE()));
  EXPECT_FALSE(RE2::FullMatch("", MetricNameRE()));
}

}  // namespace
}  // namespace corelib::db::tsdb
