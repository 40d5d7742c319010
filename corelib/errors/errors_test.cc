/*
 * Feeds text or error values to Instance and checks the stamped record that comes back, the
 * record's text and JSON forms, and which registered callbacks run. Most tests walk a table of
 * cases, so a new case is a new row. Every Instance here is named "kelm", so that name at the end
 * of a chain shows that the record was stamped. New trace identifiers are random and can be
 * checked only by shape, given ones by value.
 */
#include "corelib/errors/errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corelib::errors {
namespace {

using ::testing::ElementsAre;
using Chain = std::vector<std::string>;

// Tests the shape alone: 36 characters, dashes at 8, 13, 18 and 23, lower-case hexadecimal digits
// elsewhere. The digits that carry the UUID's version and variant are not looked at, so a UUID of
// another version passes too.
bool IsCanonicalUUID(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Comparing the two booleans rejects both a missing dash and a stray one, such as a dash at
    // index 9.
    if (dash != (s[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    if (!dash && std::isupper(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// A text is adopted when it is one JSON object, white space around it allowed, with a code, chain
// or trace_id that is not null and with values of the expected types. A lone reason is not enough,
// and one wrong type, as in a chain of numbers, makes the whole text the reason of a new record.
TEST(ErrorTest, FromErrorStringAdoptsOrWraps) {
  struct Case {
    const char* name;
    std::string text;
    bool adopted;  // false: a new internal record whose reason is text
    std::string code;
    std::string reason;
    Chain chain;
    std::string trace;  // "" when a new one is expected
  };
  // Stamping looks only at the end of the chain: svc1, kelm stays as it is, while kelm, svc1
  // becomes kelm, svc1, kelm. An empty or missing code is replaced by the internal one, and a
  // missing trace_id gets a new identifier.
  const Case cases[] = {
      {"code and reason", R"({"code":"shared.auth.mfa.needed","reason":"x"})", true,
       "shared.auth.mfa.needed", "x", {"kelm"}, ""},
      {"service already last", R"({"code":"a","chain":["svc1","kelm"],"trace_id":"T"})", true, "a",
       "", {"svc1", "kelm"}, "T"},
      {"service earlier in chain", R"({"code":"a","chain":["kelm","svc1"],"trace_id":"T"})", true,
       "a", "", {"kelm", "svc1", "kelm"}, "T"},
      {"empty code", R"({"code":""})", true, "shared.system.internal", "", {"kelm"}, ""},
      {"empty chain counts as present", R"({"chain":[]})", true, "shared.system.internal", "",
       {"kelm"}, ""},
      {"trace only", R"({"trace_id":"T","meta":{"k":"v"}})", true, "shared.system.internal", "",
       {"kelm"}, "T"},
      {"surrounding white space", " \n\t{\"code\":\"a\"}\r\n ", true, "a", "", {"kelm"}, ""},
      {"unknown keys ignored", R"({"code":"a","extra":[1,2],"reason":"r"})", true, "a", "r",
       {"kelm"}, ""},
      {"reason only", R"({"reason":"x"})", false, "", "", {}, ""},
      {"all three null", R"({"code":null,"chain":null,"trace_id":null})", false, "", "", {}, ""},
      {"numeric code", R"({"code":5})", false, "", "", {}, ""},
      {"chain of numbers", R"({"code":"a","chain":[1]})", false, "", "", {}, ""},
      {"meta not texts", R"({"code":"a","meta":{"k":1}})", false, "", "", {}, ""},
      {"meta not an object", R"({"code":"a","meta":"k"})", false, "", "", {}, ""},
      {"json array", R"([{"code":"a"}])", false, "", "", {}, ""},
      {"plain text", "connection refused", false, "", "", {}, ""},
      {"words before the brace", R"(rpc error: {"code":"a"})", false, "", "", {}, ""},
      {"trailing data", R"({"code":"a"} x)", false, "", "", {}, ""},
      {"invalid json", R"({"code":"a")", false, "", "", {}, ""},
      {"empty text", "", false, "", "", {}, ""},
      {"only white space", "  \n", false, "", "", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Instance inst("kelm");
    std::shared_ptr<Error> e = inst.FromErrorString(c.text);
    ASSERT_NE(e, nullptr);
    if (c.adopted) {
      EXPECT_EQ(e->Code, c.code);
      EXPECT_EQ(e->Reason, c.reason);
      ASSERT_TRUE(e->Chain.has_value());
      EXPECT_EQ(*e->Chain, c.chain);
    } else {
      EXPECT_EQ(e->Code, "shared.system.internal");
      EXPECT_EQ(e->Reason, c.text);  // untrimmed, whole
      // An optional equals a plain vector only when it holds one with the same elements, so this
      // also fails on an absent chain.
      EXPECT_EQ(e->Chain, Chain{"kelm"});
      EXPECT_TRUE(e->Meta.empty());
    }
    if (c.trace.empty()) {
      EXPECT_TRUE(IsCanonicalUUID(e->TraceID)) << e->TraceID;
    } else {
      EXPECT_EQ(e->TraceID, c.trace);
    }
  }
}

// Meta is a sorted map, so z and k entered in that order print as k=v,z=1. An empty chain prints
// nothing, like an absent one, and each part brings its own leading space, hence " trace=T" for an
// empty code.
TEST(ErrorTest, TextForm) {
  struct Case {
    Error e;
    std::string want;
  };
  const Case cases[] = {
      {{"a.b", {{"z", "1"}, {"k", "v"}}, "boom", Chain{"svc1", "kelm"}, "T"},
       "a.b {k=v,z=1} [svc1>kelm] trace=T: boom"},
      {{"c", {{"a", "1"}, {"b", "2"}}, "", std::nullopt, ""}, "c {a=1,b=2}"},
      {{"c", {}, "", Chain{}, ""}, "c"},
      {{"c", {}, "r: \"q\"", std::nullopt, ""}, "c: r: \"q\""},
      {{"", {}, "", std::nullopt, "T"}, " trace=T"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.e.Message(), c.want);
    EXPECT_EQ(fmt::format("{}", c.e), c.want);
  }
  EXPECT_EQ(Error{}.Origin(), "");
  EXPECT_EQ((Error{"c", {}, "", Chain{}, ""}).Origin(), "");
  EXPECT_EQ((Error{"c", {}, "", Chain{"svc1", "kelm"}, ""}).Origin(), "svc1");
}

TEST(ErrorTest, JSONForm) {
  struct Case {
    const char* name;
    Error e;
    std::string want;
  };
  const Case cases[] = {
      {"absent chain, empty meta", {"c", {}, "", std::nullopt, ""},
       R"({"code":"c","chain":null,"trace_id":""})"},
      {"empty chain", {"c", {}, "", Chain{}, "T"}, R"({"code":"c","chain":[],"trace_id":"T"})"},
      {"every key in order", {"c", {{"z", "1"}, {"a", "x\"y"}}, "why", Chain{"s1", "kelm"}, "T"},
       R"({"code":"c","meta":{"a":"x\"y","z":"1"},"reason":"why","chain":["s1","kelm"],"trace_id":"T"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = c.e.MarshalJSON();
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ(*j, c.want);
    EXPECT_EQ(c.e.Marshal(), c.want);

    // Reading starts from a default record: keys left out of the JSON, such as an empty meta or
    // reason, keep their empty values and still compare equal.
    Error back;
    ASSERT_TRUE(back.UnmarshalJSON(*j).has_value());
    EXPECT_EQ(back.Code, c.e.Code);
    EXPECT_EQ(back.Meta, c.e.Meta);
    EXPECT_EQ(back.Reason, c.e.Reason);
    EXPECT_EQ(back.Chain, c.e.Chain);
    EXPECT_EQ(back.TraceID, c.e.TraceID);
  }

  // Invalid UTF-8 is written as U+FFFD rather than failing.
  Error bad{"c\xff", {}, "", std::nullopt, ""};
  EXPECT_EQ(bad.Marshal(), "{\"code\":\"c\xef\xbf\xbd\",\"chain\":null,\"trace_id\":\"\"}");

  Error e;
  EXPECT_FALSE(e.UnmarshalJSON(R"({"code":1})").has_value());
  EXPECT_FALSE(e.UnmarshalJSON("not json").has_value());
}

TEST(ErrorTest, FromErrorStampsTheCarriedRecord) {
  Instance inst("kelm");
  EXPECT_EQ(inst.FromError(std::nullopt), nullptr);

  // ToErr copies the record, so the stamping below happens on the copy inside wrapped, and
  // original keeps its one-element chain and empty trace.
  Error original{"shared.auth.access_token_expired", {}, "expired", Chain{"svc1"}, ""};
  Err wrapped = Wrap(Wrap(original.ToErr(), "refresh"), "call");
  std::shared_ptr<Error> got = inst.FromError(wrapped);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got.get(), As<Error>(wrapped)) << "must be the very record inside the error";
  EXPECT_EQ(got->Code, "shared.auth.access_token_expired");
  EXPECT_THAT(*got->Chain, ElementsAre("svc1", "kelm"));
  EXPECT_TRUE(IsCanonicalUUID(got->TraceID));
  // The change is visible through the error value as well.
  EXPECT_EQ(As<Error>(wrapped)->TraceID, got->TraceID);

  // Stamping again changes nothing: the service is already last.
  std::string trace = got->TraceID;
  inst.FromError(wrapped);
  EXPECT_THAT(*As<Error>(wrapped)->Chain, ElementsAre("svc1", "kelm"));
  EXPECT_EQ(As<Error>(wrapped)->TraceID, trace);

  // The record outlives the error value it came from.
  std::shared_ptr<Error> kept;
  {
    // temp is destroyed at the closing brace, so kept must share ownership of the record for the
    // read after the block to be valid.
    Err temp = Error{"x", {}, "", std::nullopt, ""}.ToErr();
    kept = inst.FromError(temp);
  }
  EXPECT_EQ(kept->Code, "x");

  // Without a record inside, the error's text is examined.
  auto plain = inst.FromError(Err("dial tcp: connection refused"));
  EXPECT_EQ(plain->Code, "shared.system.internal");
  EXPECT_EQ(plain->Reason, "dial tcp: connection refused");
  auto json_text = inst.FromError(Err(R"({"code":"shared.auth.mfa.needed"})"));
  EXPECT_EQ(json_text->Code, "shared.auth.mfa.needed");
}

TEST(ErrorTest, CallbacksChosenByCode) {
  Instance inst("kelm");
  std::vector<std::string> calls;
  auto tag = [&](std::string name) {
    return [&calls, name](const std::vector<std::any>& vals) {
      ASSERT_EQ(vals.size(), 1u);
      // The cast needs exactly a shared pointer to Error and throws std::bad_any_cast for anything
      // else, so it also checks what the callback is given.
      auto rec = std::any_cast<std::shared_ptr<Error>>(vals[0]);
      calls.push_back(name + ":" + rec->Code);
    };
  };
  std::vector<std::string> stacks;
  auto stack = [&](const std::vector<std::any>& vals) {
    ASSERT_EQ(vals.size(), 1u);
    stacks.push_back(std::any_cast<std::string>(vals[0]));
  };
  inst.SetDefaultLog({tag("default"), stack});
  inst.AddWildcardLog("shared.", {tag("shared"), nullptr});
  inst.AddWildcardLog("shared.auth.", {tag("auth1"), nullptr});
  inst.AddWildcardLog("shared.auth.", {tag("auth2"), nullptr});
  inst.SetExactLog("shared.auth.mfa.needed", {nullptr, nullptr});

  struct Case {
    std::string code;
    std::string want;  // "" when no err callback runs
  };
  // The first code matches shared. (7 characters) and shared.auth. (12, filed twice): the longer
  // prefix wins, and auth1 was added before auth2.
  const Case cases[] = {
      {"shared.auth.access_token_invalid", "auth1:shared.auth.access_token_invalid"},
      {"shared.net.down", "shared:shared.net.down"},
      {"other.thing", "default:other.thing"},
      {"shared.auth.mfa.needed", ""},  // exact entry wins even though it is empty
  };
  for (const Case& c : cases) {
    calls.clear();
    // Doubled braces are fmt's escape for single ones: the code other.thing gives
    // {"code":"other.thing"}.
    inst.FromErrorString(fmt::format(R"({{"code":"{}"}})", c.code));
    if (c.want.empty()) {
      EXPECT_TRUE(calls.empty()) << c.code;
    } else {
      EXPECT_THAT(calls, ElementsAre(c.want));
    }
  }
  // The stack callback runs only for records made from plain failures.
  EXPECT_TRUE(stacks.empty());
  calls.clear();
  // A plain text gets the code shared.system.internal, which the shared. prefix matches. That
  // entry is taken as a whole, so its missing stack callback is not filled in from the default
  // entry.
  inst.FromErrorString("plain failure");
  EXPECT_THAT(calls, ElementsAre("shared:shared.system.internal"));
  EXPECT_TRUE(stacks.empty()) << "the shared. prefix has no stack callback";

  Instance other("kelm");
  other.SetDefaultLog({nullptr, stack});
  // Every code begins with the empty prefix, so this entry is chosen ahead of the default one.
  other.AddWildcardLog("", {tag("empty-prefix"), stack});
  calls.clear();
  other.FromErrorString("boom");
  EXPECT_THAT(calls, ElementsAre("empty-prefix:shared.system.internal"));
  ASSERT_EQ(stacks.size(), 1u);
  EXPECT_FALSE(stacks[0].empty());
}

}  // namespace
}  // namespace corelib::errors
