/*
 * Checks what callers rely on in an error value: its exact text, its identity through layers of
 * wrapping, and the payload or code found by searching its causes. Two namespace-scope errors
 * serve as sentinels that the tests wrap, join or expect not to find.
 */
#include "corelib/base/err.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace corelib {
namespace {

const Err ErrSentinel("resolver conflict");
const Err ErrOther("split dns unsupported");

struct Record {
  std::string code;
};

TEST(Err, WrapTextsAndIdentity) {
  const Err one = Wrap(ErrSentinel, "add dns");
  const Err two = Wrapf(one, "connect tunnel {}", 3);
  const Err joined = Join2(ErrOther, Errorf("dns server {} unusable", "10.0.0.1"));
  const Err look_alike("resolver conflict");

  // `err` is a copy, yet it still matches its sentinel because copies share the node that Is
  // compares.
  struct Case {
    const char* name;
    Err err;
    const Err* target;
    bool is;
    const char* text;
  } cases[] = {
      {"sentinel itself", ErrSentinel, &ErrSentinel, true, "resolver conflict"},
      {"one layer", one, &ErrSentinel, true, "add dns: resolver conflict"},
      {"two layers", two, &ErrSentinel, true, "connect tunnel 3: add dns: resolver conflict"},
      {"two-cause form, first", joined, &ErrOther, true,
       "split dns unsupported: dns server 10.0.0.1 unusable"},
      {"two-cause form, not present", joined, &ErrSentinel, false,
       "split dns unsupported: dns server 10.0.0.1 unusable"},
      {"same text is not the same error", look_alike, &ErrSentinel, false, "resolver conflict"},
      {"wrapped inside two-cause form", Join2(Errorf("x"), two), &ErrSentinel, true,
       "x: connect tunnel 3: add dns: resolver conflict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Is(c.err, *c.target), c.is);
    EXPECT_EQ(c.err.Message(), c.text);
    // Formatting has to give the same text as Message(), since log calls and Errorf may take an
    // Err as an argument.
    EXPECT_EQ(fmt::format("{}", c.err), c.text);
  }
}

TEST(Err, PayloadFoundThroughWrappingAndShared) {
  const Err base = Err("manager failure").WithPayload(Record{"shared.system.internal"});
  // The payload now sits two layers down, below "login" and "get user".
  const Err outer = Wrap(Wrap(base, "get user"), "login");
  EXPECT_EQ(outer.Message(), "login: get user: manager failure");
  EXPECT_TRUE(Is(outer, base));
  Record* r = As<Record>(outer);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->code, "shared.system.internal");
  // Every copy sees a change made through one of them.
  r->code = "changed";
  EXPECT_EQ(As<Record>(base)->code, "changed");
  // Asking for a type that no node carries searches the whole tree and ends in null.
  EXPECT_EQ(As<int>(outer), nullptr);
  EXPECT_EQ(As<Record>(ErrSentinel), nullptr);
}

TEST(Err, StatusCodeSearchesTree) {
  const Err coded = Err("network unreachable").WithCode(13);
  EXPECT_EQ(StatusCode(Wrap(coded, "ping")), 13);
  // The first cause has no code, so the search must go on to the second.
  EXPECT_EQ(StatusCode(Join2(ErrOther, coded)), 13);
  EXPECT_FALSE(StatusCode(ErrSentinel).has_value());
  EXPECT_EQ(coded.Message(), "network unreachable");
}

TEST(Err, OsErrorTexts) {
  EXPECT_EQ(OsError("open", "/etc/kelm/x", EACCES).Message(), "open /etc/kelm/x: permission denied");
  EXPECT_EQ(OsError("open", "/nope", ENOENT).Message(), "open /nope: no such file or directory");
  // An empty path must leave no stray space before the colon.
  EXPECT_EQ(OsError("dial", "", ECONNREFUSED).Message(), "dial: connection refused");
  // The errno lies two wrappings down: "read config", then "open /nope", then the node with the
  // payload.
  EXPECT_TRUE(IsErrno(Wrap(OsError("open", "/nope", ENOENT), "read config"), ENOENT));
  EXPECT_FALSE(IsErrno(OsError("open", "/nope", ENOENT), EACCES));
}

TEST(Err, ResultUse) {
  auto f = [](bool fail) -> Result<int> {
    if (fail) return Fail(Wrap(ErrSentinel, "f"));
    return 7;
  };
  EXPECT_TRUE(f(false).has_value());
  EXPECT_EQ(*f(false), 7);
  ASSERT_FALSE(f(true).has_value());
  // Each call of f builds a new outer error, but the sentinel beneath is the same object.
  EXPECT_TRUE(Is(f(true).error(), ErrSentinel));
  Result<void> ok = Ok();
  EXPECT_TRUE(ok.has_value());
}

}  // namespace
}  // namespace corelib
