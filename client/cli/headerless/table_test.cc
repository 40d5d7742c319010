#include "client/cli/headerless/table.h"

#include <sstream>

#include <gtest/gtest.h>

#include "client/cli/headerless/width.h"

namespace client::cli::headerless {
namespace {

TEST(DisplayWidth, Characters) {
  struct Case {
    std::string text;
    size_t width;
  } cases[] = {
      {"abc", 3},
      {"\xe4\xb8\xad\xe6\x96\x87", 4},   // two CJK ideographs (wide)
      {"\xef\xbc\xa1", 2},               // fullwidth A
      {"e\xcc\x81", 1},                  // e + combining acute (Mn)
      {"\xe2\x83\x9d" "x", 1},           // enclosing circle (Me)
      {"a\xe2\x80\x8b" "b", 2},          // zero-width space (Cf)
      {"\xc2\xad", 0},                   // soft hyphen (Cf)
      {"\xce\xb1", 1},                   // Greek alpha: ambiguous counts as one
      {"\xff" "a", 2},                   // an invalid byte is one column
      {"\xf0\x9f\x98\x80", 2},           // an emoji of the wide class
  };
  for (const Case& c : cases) EXPECT_EQ(displayWidth(c.text), c.width) << c.text;
  EXPECT_EQ(padString("\xe4\xb8\xad", 4), "\xe4\xb8\xad  ");
  EXPECT_EQ(padString("abcdef", 4), "abcdef");
}

TEST(TabWriter, ColumnsByDisplayWidthAndBlocks) {
  std::ostringstream out;
  TabWriter w(out, 0, 2, ' ');
  // Column widths come from the widest cell in display columns, so the
  // wide and combining cells line up with the ASCII ones.
  w.Write("a\tb\tlast\n");
  w.Write("\xe4\xb8\xad\xe6\x96\x87\tx\ttail\n");
  w.Write("e\xcc\x81\t\tend\n");
  // A line without tabs ends the block: the next column starts afresh.
  w.Write("break\n");
  w.Write("longer cell\tz\n");
  w.Write("open");
  w.Flush();
  EXPECT_EQ(out.str(),
            "a     b  last\n"
            "\xe4\xb8\xad\xe6\x96\x87  x  tail\n"
            "e\xcc\x81        end\n"
            "break\n"
            "longer cell  z\n"
            "open");
}

}  // namespace
}  // namespace client::cli::headerless
