#include "client/cli/headerless/password.h"

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace client::cli::headerless {
namespace {

// The hidden prompt edits the line itself (the terminal hands it each byte
// as typed): the terminal's erase, kill, word-erase, literal-next and
// end-of-file characters, read from its settings.
TEST(ReadPassword, EditsTheLineAsTheTerminalWould) {
  struct Case {
    const char* name;
    std::string typed;
    std::string want;  // "<EOF>": fails with EOF
    bool utf8 = false;
  };
  const std::vector<Case> cases = {
      {"plain line, blanks kept", " a b \n", " a b "},
      {"the carriage return of Enter ends the line", "ab\rc\n", "ab"},
      {"backspace and erase take one byte each", "pa\bss\x7fs\n", "pss"},
      {"erase on an empty line", "\x7f\x7fok\n", "ok"},
      {"kill empties the line", "wrong\x15right\n", "right"},
      {"word erase takes the last word and its blanks", "one two  \x17three\n", "one three"},
      {"literal next keeps a control character", "a\x16\x15\x16\x7f\n", "a\x15\x7f"},
      {"end of file on an empty line", "\x04", "<EOF>"},
      {"end of file twice after text ends the line", "ab\x04\x04", "ab"},
      {"end of file once after text goes on", "ab\004c\n", "abc"},
      {"erase takes a whole UTF-8 character", "x\xc3\xa9\x7f\n", "x", true},
      {"erase takes one byte without UTF-8", "x\xc3\xa9\x7f\n", "x\xc3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios t{};
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    // Typed ahead: without the line discipline's own editing, so each byte
    // reaches the prompt as it would one by one.
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    t.c_lflag |= IEXTEN | ISIG;
    if (c.utf8) {
      t.c_iflag |= IUTF8;
    } else {
      t.c_iflag &= ~static_cast<tcflag_t>(IUTF8);
    }
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
    ASSERT_EQ(write(master, c.typed.data(), c.typed.size()), static_cast<ssize_t>(c.typed.size()));
    std::ostringstream out;
    auto got = ReadPassword(slave, out, "Password: ");
    EXPECT_EQ(out.str(), "Password: ");
    if (c.want == "<EOF>") {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), "EOF");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, t.c_lflag) << "the terminal was not put back";
    close(master);
    close(slave);
  }
}

}  // namespace
}  // namespace client::cli::headerless
