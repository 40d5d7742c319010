/*
 * Tests how Decode fills records from Value trees and how ToValue turns them back. Each record
 * lists its keys, members and optional default texts in ConfFields(), and Decode works from that
 * table. Before decoding, a walk adds missing defaults and sections to the input tree, so several
 * tests check the tree as well as the record. The tests share no state, and each one builds its
 * own input and targets.
 */
#include "corelib/config/record.h"

#include <gtest/gtest.h>

#include <cmath>

#include "corelib/config/codec.h"

namespace corelib::config {
namespace {

// One member for each target type the conversion cases use. The table gives no defaults, so a case
// that supplies one key shows the conversion of that key alone.
struct AllKinds {
  bool B = false;
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::string S;
  std::vector<std::string> L;
  std::map<std::string, int> M;

  static constexpr auto ConfFields() {
    return std::tuple{Field("b", &AllKinds::B),     Field("i8", &AllKinds::I8),
                      Field("i16", &AllKinds::I16), Field("i32", &AllKinds::I32),
                      Field("i64", &AllKinds::I64), Field("u8", &AllKinds::U8),
                      Field("u16", &AllKinds::U16), Field("u32", &AllKinds::U32),
                      Field("u64", &AllKinds::U64), Field("f32", &AllKinds::F32),
                      Field("f64", &AllKinds::F64), Field("s", &AllKinds::S),
                      Field("l", &AllKinds::L),     Field("m", &AllKinds::M)};
  }
};

// The largest uint64, one bit too wide for int64. It must fail for "i64" and come back unchanged
// through "u64".
constexpr uint64_t kU64Max = 18446744073709551615u;

// Each case decodes a one-key map, writes the record back with ToValue and compares that key's
// value. The wanted value must therefore have the kind ToValue produces, not the kind of the
// input. For "u8" that is Value(uint64_t{255}), because operator== compares kinds first and a
// signed 255 would not match.
TEST(DecodeTest, WeakConversions) {
  struct Case {
    const char* key;
    Value in;
    Value want;  // null: decoding must fail
  } cases[] = {
      {"s", Value(true), Value("1")},
      {"s", Value(false), Value("0")},
      {"s", Value(42), Value("42")},
      {"s", Value(1.5), Value("1.5")},
      {"s", Value(1e21), Value("1000000000000000000000")},
      {"s", Value(List{Value("x")}), Value()},
      {"i64", Value(true), Value(1)},
      {"i64", Value("0x1F"), Value(31)},
      {"i64", Value("010"), Value(8)},
      {"i64", Value("0b11"), Value(3)},
      {"i64", Value("0o17"), Value(15)},
      {"i64", Value("1_000"), Value(1000)},
      {"i64", Value("-5"), Value(-5)},
      {"i64", Value(""), Value(0)},
      {"i64", Value(2.0), Value(2)},
      {"i64", Value("abc"), Value()},
      {"i64", Value("1__0"), Value()},
      {"i64", Value("10s"), Value()},
      {"i64", Value(2.5), Value()},
      {"i64", Value(kU64Max), Value()},
      {"i64", Value::NewMap(), Value()},
      {"i8", Value(-128), Value(-128)},
      {"i8", Value(300), Value()},
      {"i8", Value("128"), Value()},
      {"i16", Value(40000), Value()},
      {"i32", Value(int64_t{1} << 31), Value()},
      {"u8", Value(255), Value(uint64_t{255})},
      {"u8", Value(300), Value()},
      {"u8", Value(-1), Value()},
      {"u16", Value(1e5), Value()},
      {"u32", Value("-1"), Value()},
      {"u64", Value(kU64Max), Value(kU64Max)},
      {"u64", Value("0xffffffffffffffff"), Value(kU64Max)},
      {"b", Value(1), Value(true)},
      {"b", Value(0), Value(false)},
      {"b", Value(2.5), Value(true)},
      {"b", Value("T"), Value(true)},
      {"b", Value("False"), Value(false)},
      {"b", Value(""), Value(false)},
      {"b", Value("yes"), Value()},
      {"f32", Value(1e39), Value()},
      {"f32", Value("0.5"), Value(0.5)},
      {"f64", Value("1.5"), Value(1.5)},
      {"f64", Value(true), Value(1.0)},
      {"f64", Value(3), Value(3.0)},
      {"f64", Value("x"), Value()},
      {"l", Value("one"), Value(List{Value("one")})},
      {"l", Value::NewMap(), Value(List{})},
      {"l", Value(List{Value(1), Value(true)}), Value(List{Value("1"), Value("1")})},
      {"m", Value(Map{{"a", Value("5")}}), Value(Map{{"a", Value(5)}})},
      {"m", Value("x"), Value()},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so a value decoded earlier cannot make a later case pass.
    AllKinds rec;
    auto r = Decode(Value(Map{{c.key, c.in}}), &rec);
    // Null is the failure marker, so the table cannot express a case that succeeds with null. The
    // record's contents after a failed decode are not looked at.
    if (c.want.IsNull()) {
      EXPECT_FALSE(r.has_value()) << c.key << " <- " << EmitYAML(Value(Map{{"v", c.in}})).value();
      continue;
    }
    // ASSERT leaves the whole test, so the first unexpected failure also stops the remaining
    // cases. Going on would read an error result as a success.
    ASSERT_TRUE(r.has_value()) << c.key << ": " << r.error().Message();
    // The value is copied out because ToValue returns a temporary tree, and the pointer from Find
    // would dangle once this statement ends.
    Value got = *ToValue(rec).AsMap().Find(c.key);
    // Two floats are compared with a tolerance of a few units in the last place. If only one side
    // is a float, the exact comparison below runs and fails on the differing kinds.
    if (got.kind() == Value::Kind::Float && c.want.kind() == Value::Kind::Float) {
      EXPECT_DOUBLE_EQ(got.AsFloat(), c.want.AsFloat()) << c.key;
    } else {
      EXPECT_TRUE(got == c.want) << c.key << " got " << EmitYAML(Value(Map{{"v", got}})).value();
    }
  }
}

// Pins the exact messages: a failed field puts its key in front of the conversion error, while a
// wrong top-level input or target has no field to name. Reusing the record is harmless because
// only results are checked.
TEST(DecodeTest, ErrorTextsNameTheField) {
  AllKinds rec;
  auto r = Decode(Value(Map{{"u8", Value(300)}}), &rec);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "field \"u8\": 300 does not fit in uint8");
  r = Decode(Value(Map{{"i64", Value("abc")}}), &rec);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "field \"i64\": parsing \"abc\": invalid syntax");

  EXPECT_EQ(Decode(Value(List{}), &rec).error().Message(), "input data is not a compatible map");
  // The record type is spelled out because nullptr gives the compiler nothing to deduce it from.
  EXPECT_EQ(Decode<AllKinds>(Value::NewMap(), nullptr).error().Message(),
            "target must be a pointer to a struct");
  // A null tree counts as an empty configuration and succeeds, unlike the list above.
  EXPECT_TRUE(Decode(Value(), &rec).has_value());
}

// "time" has a default, written as text and converted like any other input. "mode" has none, so a
// missing "mode" is left out of the tree and the member keeps its initial value.
struct Inner {
  int64_t Time = 0;
  std::string Mode;
  static constexpr auto ConfFields() {
    return std::tuple{Field("time", &Inner::Time, "10"), Field("mode", &Inner::Mode)};
  }
};
struct Section {
  int64_t Timeout = 0;
  Inner KeepAlive;
  static constexpr auto ConfFields() {
    return std::tuple{Field("timeout", &Section::Timeout, "20"),
                      Field("keep_alive", &Section::KeepAlive)};
  }
};
// Nests Inner in three ways: by value inside Section, behind a shared_ptr, and as list elements.
// The walk treats them differently, which the tests below rely on.
struct Top {
  std::string Name;
  Section Grpc;
  std::shared_ptr<Inner> Extra;
  std::vector<Inner> Items;
  static constexpr auto ConfFields() {
    return std::tuple{Field("name", &Top::Name, "client"), Field("grpc", &Top::Grpc),
                      Field("extra", &Top::Extra), Field("items", &Top::Items)};
  }
};

// Copies of a Value share the same Map, so a default written into a nested map shows up in every
// tree that holds it. The test pins which maps are written to and which are not.
TEST(DecodeTest, DefaultsBelowTheTopLandInTheCallersTree) {
  // Kept in its own variable so the map can be inspected after Decode. The copy placed in the
  // input refers to the same map.
  Value grpc(Map{{"timeout", Value(5)}});
  Value items(List{Value(Map{{"mode", Value("x")}}), Value(Map{{"time", Value(3)}})});
  Value in(Map{{"grpc", grpc}, {"items", items}});
  Top t;
  ASSERT_TRUE(Decode(in, &t).has_value());
  EXPECT_EQ(t.Name, "client");
  EXPECT_EQ(t.Grpc.Timeout, 5);
  EXPECT_EQ(t.Grpc.KeepAlive.Time, 10);
  ASSERT_TRUE(t.Extra);  // created because the top-level walk creates references
  EXPECT_EQ(t.Extra->Time, 10);
  ASSERT_EQ(t.Items.size(), 2u);
  EXPECT_EQ(t.Items[0].Time, 10);
  // The element already has "time" 3, so the default of 10 is not applied. Defaults are decided
  // for each element separately.
  EXPECT_EQ(t.Items[1].Time, 3);
  EXPECT_EQ(t.Items[0].Mode, "x");

  // Top-level defaults and sections went to a copy; nested ones did not.
  EXPECT_FALSE(in.AsMap().Contains("name"));
  EXPECT_FALSE(in.AsMap().Contains("extra"));
  // The added default is the string "10", not the integer 10, because the default's text is stored
  // before conversion. The supplied timeout of 5 stays, and "mode" does not appear because it has
  // no default.
  EXPECT_TRUE(grpc == Value(Map{{"timeout", Value(5)},
                                   {"keep_alive", Value(Map{{"time", Value("10")}})}}));
  EXPECT_TRUE(in.AsMap().Find("items")->AsList()[0] ==
              Value(Map{{"mode", Value("x")}, {"time", Value("10")}}));
}

// Fixes the order of events: defaults are stored under the exact key first, and only then are keys
// matched without regard to case. A differently cased key therefore loses whenever the walk has
// filled in the exact one.
TEST(DecodeTest, PresentKeysKeepDefaultsOutAndCaseFallback) {
  Top t;
  // null keeps the default out; the exact key wins over a differently cased one.
  ASSERT_TRUE(Decode(Value(Map{{"name", Value()}, {"Grpc", Value(Map{{"Timeout", Value(7)}})}}), &t)
                  .has_value());
  EXPECT_EQ(t.Name, "");
  // "Grpc" is not the exact key, so the walk adds an empty "grpc" section
  // with its defaults, and that one is decoded.
  EXPECT_EQ(t.Grpc.Timeout, 20);

  Section s;
  // Both supplied keys differ in case from the table. The walk adds "timeout" as "20" and an empty
  // "keep_alive" section beside them, and the decoder takes those exact matches.
  ASSERT_TRUE(Decode(Value(Map{{"Timeout", Value(7)}, {"KEEP_ALIVE", Value(Map{{"Mode", Value("m")}})}}), &s)
                  .has_value());
  EXPECT_EQ(s.Timeout, 20);  // the default was stored under "timeout" first
  EXPECT_EQ(s.KeepAlive.Mode, "");

  Inner i;
  // "mode" has no default, so nothing is stored under the exact key and "MODE" is accepted as its
  // match.
  ASSERT_TRUE(Decode(Value(Map{{"MODE", Value("m")}}), &i).has_value());
  EXPECT_EQ(i.Mode, "m");
}

// The default is not a number at all, so it fails to parse.
struct BadDefault {
  int64_t Port = 0;
  static constexpr auto ConfFields() { return std::tuple{Field("port", &BadDefault::Port, "abc")}; }
};
// The default parses as a number, but 300 is above the uint8 maximum of 255.
struct SmallDefault {
  uint8_t Level = 0;
  static constexpr auto ConfFields() {
    return std::tuple{Field("level", &SmallDefault::Level, "300")};
  }
};

// A default is checked when it is applied, not when the table is declared. The two records
// separate the syntax error from the range error.
TEST(DecodeTest, InvalidDefaults) {
  BadDefault b;
  auto r = Decode(Value::NewMap(), &b);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "invalid default value \"abc\" for field \"port\": parsing \"abc\": invalid syntax");
  // A present key skips the default and its check.
  EXPECT_TRUE(Decode(Value(Map{{"port", Value(1)}}), &b).has_value());

  SmallDefault s;
  r = Decode(Value::NewMap(), &s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "invalid default value \"300\" for field \"level\": parsing \"300\": value out of range");
}

// A chain of N records nested by value, which gives an exact depth to test against the limit.
template <int N>
struct Level {
  Level<N - 1> Next;
  static constexpr auto ConfFields() { return std::tuple{Field("next", &Level::Next)}; }
};
// Ends the recursion. Without this specialization the compiler would go on instantiating Level<0>,
// Level<-1> and so on.
template <>
struct Level<1> {
  int64_t X = 0;
  static constexpr auto ConfFields() { return std::tuple{Field("x", &Level::X, "1")}; }
};

// Refers to itself through a pointer. A walk that creates missing references would never finish on
// it without a depth limit.
struct Node {
  int64_t V = 0;
  std::shared_ptr<Node> Next;
  static constexpr auto ConfFields() {
    return std::tuple{Field("v", &Node::V), Field("next", &Node::Next)};
  }
};
struct Holder {
  std::vector<Node> Nodes;
  static constexpr auto ConfFields() { return std::tuple{Field("nodes", &Holder::Nodes)}; }
};

// The limit is 50 records deep, counting the outermost one: 50 levels load and 51 fail.
TEST(DecodeTest, DepthLimit) {
  Level<50> ok;
  ASSERT_TRUE(Decode(Value::NewMap(), &ok).has_value());
  // There are 49 steps from Level<50> down to Level<1>. The pointer type checks the count, since
  // one step more or fewer would not compile.
  const Level<1>* leaf = &ok.Next.Next.Next.Next.Next.Next.Next.Next.Next.Next.Next.Next.Next.Next
                              .Next.Next.Next.Next.Next.Next.Next.Next.Next.Next.Next.Next.Next.Next
                              .Next.Next.Next.Next.Next.Next.Next.Next.Next.Next.Next.Next.Next.Next
                              .Next.Next.Next.Next.Next.Next.Next;
  EXPECT_EQ(leaf->X, 1);  // the default of the 50th level was applied

  Level<51> deep;
  auto r = Decode(Value::NewMap(), &deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrConfigMaxDepthExceeded));

  // Even an empty input fails, because each created Node has another "next" to create until the
  // limit is reached.
  Node n;
  r = Decode(Value::NewMap(), &n);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrConfigMaxDepthExceeded));

  // Inside list elements references are not created, so the same type loads.
  Holder h;
  Value in(Map{{"nodes", Value(List{Value(Map{{"v", Value(1)}, {"next", Value(Map{{"v", Value(2)}})}})})}});
  ASSERT_TRUE(Decode(in, &h).has_value());
  ASSERT_EQ(h.Nodes.size(), 1u);
  ASSERT_TRUE(h.Nodes[0].Next);
  EXPECT_EQ(h.Nodes[0].Next->V, 2);
  // The input gives the second node no "next", and none is created inside a list element, so the
  // chain ends here.
  EXPECT_FALSE(h.Nodes[0].Next->Next);
}

// A shared plain record gets its table from a free function.
namespace plain {
struct Rule {
  int64_t TableID = 0;
  int64_t Priority = 0;
};
// The type_identity argument selects the table by type without needing a Rule object. Its template
// argument also makes this namespace part of argument-dependent lookup, so an unqualified call
// finds the function.
constexpr auto ConfFields(std::type_identity<Rule>) {
  return std::tuple{Field("table_id", &Rule::TableID), Field("priority", &Rule::Priority)};
}
}  // namespace plain

// Takes records to a tree, to YAML text, and from the tree back to records.
TEST(DecodeTest, RecordsToTreesAndBack) {
  std::vector<plain::Rule> rules = {{51820, 32764}, {7, 1}};
  Value v = ToValue(rules);
  ASSERT_TRUE(v.IsList());
  // The record mark makes the writer keep table order. Without it the keys would be sorted, and
  // "priority" would come before "table_id" in the text below.
  ASSERT_TRUE(v.AsList()[0].AsMap().record);
  auto text = EmitYAML(Value(Map{{"rules", v}}));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "rules:\n    - table_id: 51820\n      priority: 32764\n    - table_id: 7\n      priority: 1\n");
  struct Wrapper {
    std::vector<plain::Rule> Rules;
    static constexpr auto ConfFields() { return std::tuple{Field("rules", &Wrapper::Rules)}; }
  } w;
  ASSERT_TRUE(Decode(Value(Map{{"rules", v}}), &w).has_value());
  ASSERT_EQ(w.Rules.size(), 2u);
  EXPECT_EQ(w.Rules[1].TableID, 7);
  EXPECT_TRUE(detail::DeepEqual(w.Rules, rules));
  // Changes one nested number from 1 to 2 to show that DeepEqual compares the contents of the
  // elements.
  w.Rules[1].Priority = 2;
  EXPECT_FALSE(detail::DeepEqual(w.Rules, rules));
}

}  // namespace
}  // namespace corelib::config
