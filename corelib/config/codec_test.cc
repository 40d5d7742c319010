/*
 * Checks the YAML, JSON and TOML readers and writers, mostly by writing a tree, reading it back
 * and comparing the two. Round trips alone would miss a change of layout or a wrong reading shared
 * by both sides, so other tests pin exact output, a golden file and the value of single scalars.
 * The rest feed in malformed, oversized or unsupported input and expect an error. The tricky texts
 * above the first test are used as both keys and values.
 */
#include "corelib/config/codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "corelib/config/errors.h"
#include "corelib/config/loader.h"

namespace corelib::config {
namespace {

// Texts that a careless writer turns into another type, another text or
// broken YAML.
const std::vector<std::string> kTrickyTexts = {
    "", "20", "-7", "1.5", "1e3", ".5", "true", "True", "yes", "No", "on", "OFF", "y", "null",
    "Null", "~", "0x1F", "0o17", "0b101", "0123", "1_000", "10:30", "2024-01-02", "[::1]:7926",
    "a: b", "a:b", "#x", "x #y", "x#y", " lead", "trail ", "a\nb", "a\nb\n", "\nlead", "a\n\nb",
    "line \nx", "  indented\nblock", "tab\there", "quote\"s", "back\\slash", "'single'", "-",
    "- item", "?", ":", "{a}", "[a]", "a,b", "&anchor", "*alias", "!tag", "|", ">", "%x", "@x",
    "`x`", "<<", ".inf", "-.inf", ".nan", "=", "é ünïcode", "\x01ctl", "\x7f", "\xff\xfe bytes",
    "\xe2\x80\xa8sep", "\t", "\n", "\n\n", "a\n\n\n", "\r\n", "/var/log/kelm/clientnode.log",
    "info", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig-_x"};

TEST(YAMLTest, TrickyTextsRoundTripAsValuesAndKeys) {
  for (const std::string& t : kTrickyTexts) {
    Value tree = Value::NewMap();
    // Each text is placed as a top-level value, a top-level key, a nested key and a list item,
    // since a writer may have to quote it differently in each place.
    tree.AsMap().Set("v", Value(t));
    tree.AsMap().Set(t, Value(t));
    Value nested = Value::NewMap();
    nested.AsMap().Set(t, Value(List{Value(t), Value(t)}));
    tree.AsMap().Set("n", nested);
    auto text = EmitYAML(tree);
    // text is dereferenced below, so a failed write must end the test here. Quote makes control
    // characters and bad bytes visible in the failure output.
    ASSERT_TRUE(text.has_value()) << Quote(t);
    auto back = ParseYAML(*text);
    ASSERT_TRUE(back.has_value()) << Quote(t) << " -> " << *text << ": " << back.error().Message();
    EXPECT_TRUE(*back == tree) << Quote(t) << " written as:\n" << *text;
  }
}

TEST(YAMLTest, TypedScalarsRoundTrip) {
  Value tree(Map{{"i", Value(int64_t{-42})},
                 {"big", Value(uint64_t{18446744073709551615u})},
                 {"f", Value(20.0)},
                 {"g", Value(1e300)},
                 {"small", Value(-2.5e-8)},
                 {"inf", Value(-INFINITY)},
                 {"t", Value(true)},
                 {"null", Value()},
                 {"empty_map", Value::NewMap()},
                 {"empty_list", Value(List{})},
                 {"lists", Value(List{Value(List{Value(1), Value(List{})}), Value(Map{{"a", Value(1)}}),
                                      Value::NewMap(), Value("x\ny")})}});
  auto text = EmitYAML(tree);
  ASSERT_TRUE(text.has_value());
  auto back = ParseYAML(*text);
  ASSERT_TRUE(back.has_value()) << *text;
  EXPECT_TRUE(*back == tree) << *text;
}

TEST(YAMLTest, PlainScalarResolution) {
  struct Case {
    std::string text;
    Value want;
  } cases[] = {
      {"~", Value()},          {"null", Value()},        {"true", Value(true)},
      {"FALSE", Value(false)}, {"yes", Value("yes")},    {"20", Value(20)},
      {"-0x10", Value(-16)},   {"010", Value(8)},        {"0o17", Value(15)},
      {"0b11", Value(3)},      {"1_000", Value(1000)},   {"1.5", Value(1.5)},
      {"1e3", Value(1000.0)},  {".inf", Value(INFINITY)}, {"10:30", Value("10:30")},
      {"18446744073709551615", Value(uint64_t{18446744073709551615u})},
  };
  // This calls the resolver directly, with no document around the scalar. 010 is octal and gives
  // 8, -0x10 gives -16, while yes and 10:30 stay text instead of becoming a flag or a base-60
  // number.
  for (const auto& c : cases) {
    EXPECT_TRUE(ResolvePlainScalar(c.text) == c.want) << c.text;
  }
  // Quotes keep 20 and ~ as text. An explicit tag overrides the look of the scalar both ways:
  // !!str keeps 1.5 as text, and !!int turns the quoted 7 into a number.
  auto quoted = ParseYAML("a: \"20\"\nb: '~'\nc: !!str 1.5\nd: !!int \"7\"\n");
  ASSERT_TRUE(quoted.has_value());
  EXPECT_TRUE(*quoted == Value(Map{{"a", Value("20")}, {"b", Value("~")}, {"c", Value("1.5")},
                                   {"d", Value(7)}}));
}

TEST(YAMLTest, RejectsWhatIsNoConfigMap) {
  // In turn: a list at the top, a bare scalar at the top, a repeated key, an unclosed flow list,
  // and a key repeated in a nested map.
  for (const char* text : {"- a\n- b\n", "just text\n", "a: 1\na: 2\n", "a: [1\n", "a:\n  b: 1\n  b: 2\n"}) {
    EXPECT_FALSE(ParseYAML(text).has_value()) << text;
  }
  // A document with no content and one that is only null both count as an empty map, not as an
  // error.
  for (const char* text : {"", "# only a comment\n", "~\n"}) {
    auto v = ParseYAML(text);
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_TRUE(v->IsMap() && v->AsMap().empty()) << text;
  }
}

// Each level lists the one before it ten times. a0 holds 10 items, a1 stands for 100, and a8 for
// 10 to the ninth, from about 500 bytes of text. The reader has to refuse this instead of
// expanding it.
TEST(YAMLTest, AliasesCannotExplode) {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    // The first item goes without a comma. i - 1 names the anchor defined on the line before, so
    // each alias points backwards to one that already exists.
    for (int j = 0; j < 10; ++j) text += (j ? ", *a" : "*a") + std::to_string(i - 1);
    text += "]\n";
  }
  EXPECT_FALSE(ParseYAML(text).has_value());
}

TEST(YAMLTest, KeyOrderIsNaturalAndRecordsKeepTheirOrder) {
  // Natural order compares digit runs as numbers, so a2 comes before a10. a2 and a02 have equal
  // numbers, and the expected text puts the shorter first. Upper-case A sorts ahead of the
  // lower-case keys.
  Value tree(Map{{"a10", Value(1)}, {"b", Value(2)}, {"a2", Value(3)}, {"A", Value(4)}, {"a02", Value(5)}});
  Value rec(Map{{"zeta", Value(1)}, {"alpha", Value(2)}});
  // The record flag makes the writer keep insertion order for this map: zeta stays ahead of alpha,
  // where sorting would swap them.
  rec.AsMap().record = true;
  tree.AsMap().Set("r", Value(List{rec}));
  auto text = EmitYAML(tree);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "A: 4\n"
            "a2: 3\n"
            "a02: 5\n"
            "a10: 1\n"
            "b: 2\n"
            "r:\n"
            "    - zeta: 1\n"
            "      alpha: 2\n");
}

// A tree shaped like the daemon's file, written exactly as the golden file.
TEST(YAMLTest, DaemonShapedTreeMatchesGoldenFile) {
  Value history(Map{{"kelm_manager", Value("manager.example.net:443")},
                    {"network", Value("office")},
                    {"service_node", Value("")},
                    {"access_token", Value("eyJhbGciOi.J9x-_")},
                    {"refresh_token", Value("r+/t==")}});
  // Without the flag access_token would be sorted to the front; the golden file expects the order
  // given above.
  history.AsMap().record = true;
  Value tree(Map{
      {"log", Value(Map{{"file", Value("/var/log/kelm/clientnode.log")}, {"level", Value("info")}})},
      {"grpc", Value(Map{{"timeout", Value(20)},
                         {"keep_alive", Value(Map{{"time", Value(10)},
                                                  {"timeout", Value(15)},
                                                  {"permit_without_stream", Value(true)}})}})},
      {"monitor", Value(Map{{"peer_check_interval", Value(60)}, {"reconnect_interval", Value("10")}})},
      {"history", Value(List{history})},
      {"ifaces", Value(List{})},
      {"dns", Value(List{Value("10.0.0.53"), Value("fd00::53")})},
      {"kelm_table", Value(0)},
      {"local_rules", Value(List{Value(Map{{"table_id", Value(51820)}, {"priority", Value(32764)}})})},
      {"note", Value("first line\nsecond line\n")},
      {"unknown", Value(Map{{"empty", Value::NewMap()}, {"nothing", Value()}})},
  });
  auto text = EmitYAML(tree);
  ASSERT_TRUE(text.has_value());
  // KELM_CONFIG_TESTDATA must be defined by the build as the directory of the golden file. If the
  // file cannot be opened, want stays empty and the comparison fails, so a missing file is not
  // mistaken for a match.
  std::ifstream golden(std::string(KELM_CONFIG_TESTDATA) + "/daemon.yaml");
  std::stringstream want;
  want << golden.rdbuf();
  EXPECT_EQ(*text, want.str());
  auto back = ParseYAML(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(*back == tree);
}

TEST(FormatsTest, JSONAndTOMLRoundTrip) {
  Value tree(Map{{"b", Value(1)},
                 {"a", Value(Map{{"x", Value("y")}, {"f", Value(1.5)}, {"t", Value(false)}})},
                 {"l", Value(List{Value("p"), Value("q")})},
                 {"rs", Value(List{Value(Map{{"k", Value(1)}})})}});
  auto json = EmitJSON(tree);
  ASSERT_TRUE(json.has_value());
  // The first 30 characters are enough to show two-space indentation and sorted keys: a comes
  // before b, and f comes first inside it, though the tree lists neither first.
  EXPECT_EQ(json->substr(0, 30), "{\n  \"a\": {\n    \"f\": 1.5,\n    \"");
  auto jback = ParseJSON(*json);
  ASSERT_TRUE(jback.has_value());
  EXPECT_TRUE(*jback == tree) << *json;

  auto toml = EmitTOML(tree);
  ASSERT_TRUE(toml.has_value());
  auto tback = ParseTOML(*toml);
  ASSERT_TRUE(tback.has_value()) << *toml;
  EXPECT_TRUE(*tback == tree) << *toml;

  // Valid JSON whose top level is a list is refused just like broken JSON, because the readers
  // give only maps.
  EXPECT_FALSE(ParseJSON("[1]").has_value());
  EXPECT_FALSE(ParseJSON("{").has_value());
  EXPECT_FALSE(ParseTOML("a = ").has_value());
  // A key too long for an implicit key reads back too.
  {
    // YAML limits a key written without the explicit ? form to 1024 characters. 3000 is well past
    // that, and the key is tried both at the top level and in a map inside a list.
    const std::string longKey(3000, 'k');
    Value tree(Map{{longKey, Value(Map{{"a", Value(1)}})}, {"list", Value(List{Value(Map{{longKey, Value(2)}})})}});
    auto text = EmitYAML(tree);
    ASSERT_TRUE(text.has_value());
    auto back = ParseYAML(*text);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_TRUE(*back == tree);
  }
  // A table header cut by a line end: an error, not an abort.
  EXPECT_FALSE(ParseTOML("[\n").has_value());
  EXPECT_FALSE(ParseTOML("[[\n").has_value());
  // Characters the library's whitespace table does not cover.
  EXPECT_FALSE(ParseTOML("\xef\xbb\xb7" "ces").has_value());
  // The counterpart to the refusal above: non-ASCII text inside a quoted string is still accepted
  // and keeps its bytes.
  auto text = ParseTOML("k = 'caf\xc3\xa9'\n");
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(*text == Value(Map{{"k", Value(std::string("caf\xc3\xa9"))}}));
  // JSON has no notation for NaN, so the writer must report an error.
  EXPECT_FALSE(EmitJSON(Value(Map{{"n", Value(NAN)}})).has_value());
  // Trees the TOML printer would write in a form that does not load again, or
  // loads as another tree: each is refused or reads back the same.
  struct Case {
    const char* name;
    Value tree;
  };
  const Case cases[] = {
      {"key of one single quote", Value(Map{{"'", Value(Map{})}})},
      {"key in single quotes", Value(Map{{"'1'", Value(Map{})}})},
      {"key with a tab", Value(Map{{"\t1mk", Value(Map{})}})},
      {"value starting with a line end", Value(Map{{"", Value("\nf gp_\"")}})},
      {"value of several lines", Value(Map{{"k", Value("\nmanager = \"m\"\n i\f \"")}})},
      {"value with single quotes and a line end", Value(Map{{"k", Value("a'b\n'c")}})},
      {"numbers the printer's width estimate mishandled",
       Value(Map{{"l", Value(List{Value(0.5), Value(INT64_MIN), Value(-0.25), Value(1e300), Value("s")})}})},
      {"nested tables, a list of tables and an empty table",
       Value(Map{{"a", Value(Map{{"b.c", Value(Map{{"x", Value(1)}})}, {"e", Value(Map{})}})},
                 {"rs", Value(List{Value(Map{{"k", Value(1)}, {"t", Value(Map{{"d", Value(true)}})}}),
                                   Value(Map{{"k", Value(2)}})})},
                 {"mixed", Value(List{Value(Map{{"q", Value("r")}}), Value(3)})}})},
  };
  for (const Case& c : cases) {
    auto written = EmitTOML(c.tree);
    // This loop accepts a refusal and checks only that whatever was written reads back the same.
    // The loop after it is stricter and requires that each of these trees is written.
    if (!written.has_value()) continue;
    auto back = ParseTOML(*written);
    ASSERT_TRUE(back.has_value()) << c.name << ": " << *written;
    EXPECT_TRUE(*back == c.tree) << c.name << ": " << *written;
  }
  // All of those are written; what TOML cannot hold (text that is not UTF-8)
  // is refused.
  for (const Case& c : cases) EXPECT_TRUE(EmitTOML(c.tree).has_value()) << c.name;
  // The byte FF never occurs in valid UTF-8, and a TOML document must be UTF-8.
  EXPECT_FALSE(EmitTOML(Value(Map{{"k", Value("\xff")}})).has_value());
}

TEST(FormatsTest, FileTypeNames) {
  EXPECT_EQ(FileTypeString(FileTypeYAML), "yaml");
  EXPECT_EQ(FileTypeString(FileTypeJSON), "json");
  EXPECT_EQ(FileTypeString(FileTypeTOML), "toml");
  // 3 stands for an unknown type: its name is the empty string, and Marshal reports an error that
  // Is can match, even for an empty map.
  EXPECT_EQ(FileTypeString(static_cast<FileType>(3)), "");
  auto r = Marshal(static_cast<FileType>(3), Value::NewMap());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrConfigFileTypeNotSupported));
}

}  // namespace
}  // namespace corelib::config
