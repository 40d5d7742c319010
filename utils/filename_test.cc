#include "utils/filename.h"

#include <gtest/gtest.h>

#include <string>

namespace utils {
namespace {

TEST(IsSafeFilename, Names) {
  std::string cjk100;
  for (int i = 0; i < 100; ++i) cjk100 += "\xe4\xb8\xad";  // 300 bytes
  struct Case {
    std::string name;
    bool safe;
  } cases[] = {
      {"report.txt", true},
      {"my report (v2).txt", true},  // an ASCII blank inside is fine
      {".profile", true},
      {"\xe6\x8a\xa5\xe5\x91\x8a.png", true},  // non-ASCII letters
      {"e\xcc\x81t\xc3\xa9.log", true},         // a combining mark
      {"", false},
      {".", false},
      {"..", false},
      {"...", false},
      {"name.", false},
      {"name ", false},
      {"a/b", false},
      {"a\\b", false},
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {cjk100, false},
      {"bad\xff.txt", false},            // invalid UTF-8
      {"tab\there", false},
      {"new\nline", false},
      {"del\x7f", false},
      {"c1\xc2\x85", false},             // U+0085, a C1 control
      {"no\xc2\xa0" "break", false},     // no-break space
      {"zero\xe2\x80\x8djoiner", false}, // format character
      {"private\xee\x80\x80", false},    // private use
      {"unassigned\xf3\xb0\x80\x80x", false},
      {"a:b", false}, {"a*b", false}, {"a?b", false}, {"a\"b", false},
      {"a<b", false}, {"a>b", false}, {"a|b", false},
      // Reserved device names, whatever the case or extension.
      {"CON.txt", false}, {"con", false}, {"Com1.log", false}, {"aux.tar.gz", false},
      {" AUX", false}, {"nul .txt", false}, {"LPT9", false},
      {"COM0", true}, {"LPT10", true}, {"CONSOLE", true}, {"CON-notes", true}, {"xcon", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSafeFilename(c.name), c.safe) << "name: " << c.name;
}

}  // namespace
}  // namespace utils
