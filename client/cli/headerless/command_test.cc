/*
 * Runs argument lists through the parser, the help and completion writers and the line reader, and
 * compares the text that comes out. The parser cases build a fresh TestTree per row; its callbacks
 * write the command path and the changed flags into one string, so a single equality checks a
 * whole parse. The help and completion tests use the same tree, but must first add the help and
 * completion commands to it. The last two tests need a working handler: one walks the program's
 * own command tree, the other drives Headerless prompts through a pipe.
 */
#include "client/cli/headerless/command.h"

#include <unistd.h>

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "client/cli/handler/handler.h"
#include "client/cli/headerless/root.h"

namespace client::cli::headerless {
namespace {

// A tree with every kind of flag the command families use.
struct TestTree {
  // The root has no run function, so an empty argument list succeeds without setting ran, which
  // Run reports as "help".
  Command root{"prog", "Test program"};
  std::string ran;     // path of the command that ran
  std::string values;  // its flag values, "name=value;" for given flags
  std::vector<std::string> args;

  TestTree() {
    root.AddGroup("g", "Group:");
    Command& login = root.AddCommand("login", "Sign in");
    login.group = "g";
    // Persistent flags are inherited by sub-commands and may stand before or after the sub-command
    // word: "login -t totp username -o 1" sets both.
    login.PersistentStringFlag("mfa-method", 't', "", "The MFA method");
    login.PersistentStringFlag("mfa-code", 'o', "", "The MFA code");
    // Either both are given or neither; -t alone fails with a message that names the missing
    // mfa-code.
    login.MarkFlagsRequiredTogether({"mfa-method", "mfa-code"});
    Command& user = login.AddCommand("username", "Login with username and password");
    user.StringFlag("username", 'u', "", "The username");
    Flag& pw = user.StringFlag("password", 'p', "", "The password. Use `-p` to read from stdin.");
    // The value the flag gets when it is given bare, so "-p" at the end of the line yields
    // "password=-;".
    pw.noOptDefVal = "-";
    // Lets "-p secret" work as two words although -p may also stand alone. The pair is rewritten
    // to --password=secret before flags are parsed, unless the next word begins with a dash or
    // names a command.
    pw.joinsNextWord = true;
    user.run = record();

    Command& connect = root.AddCommand("connect", "Connect");
    connect.group = "g";
    connect.StringFlag("network", 'n', "", "The network name");
    connect.BoolFlag("verbose", 'v', "Talk more");
    connect.BoolFlag("quiet", 'q', "Talk less");
    // A zero shorthand means the flag has a long form only; help then indents it so that the long
    // names still line up.
    connect.Int64Flag("days", 0, 1, "Days to keep");
    connect.StringArrayFlag("attach", 0, "File to attach");
    connect.run = record();

    // No group is set, so help lists this command under "Additional Commands:".
    Command& submit = root.AddCommand("submit", "Submit");
    // The shorthand t does not clash with mfa-method, because that flag is inherited only below
    // login.
    submit.StringFlag("type", 't', "", "Type").required = true;
    submit.StringFlag("content", 'c', "", "Content").required = true;
    // A default does not count as given, so module stays out of the recorded values unless the
    // user types it.
    submit.StringFlag("module", 0, "feedback", "Owning module");
    submit.run = record();
  }

  // The callback captures this, so a TestTree must stay where it was built; a copy's callbacks
  // would still write to the first object.
  RunFunc record() {
    return [this](const Invocation& inv) -> corelib::Result<void> {
      ran = inv.cmd.CommandPath();
      values.clear();
      // The expected strings depend on iteration by flag name, not by order of typing: "-vq" gives
      // "quiet=true;verbose=true;".
      for (const auto& [name, v] : inv.flags.values_) {
        if (!v.changed) continue;
        values += name + "=";
        // Brackets keep empty elements visible: the values "a", "" and "c" become "[a][][c]".
        if (v.flag->kind == FlagKind::kStringArray) {
          for (const auto& e : v.list) values += "[" + e + "]";
        } else {
          values += v.text;
        }
        values += ";";
      }
      args = inv.args;
      return {};
    };
  }

  // "ok <path> <values>" or "error <text>"
  std::string Run(const std::vector<std::string>& argv) {
    std::ostringstream out;
    // An empty path after Execute is what tells help from a command that ran, so a path left by an
    // earlier call must not survive.
    ran.clear();
    auto r = Execute(root, argv, out);
    if (!r.has_value()) return "error " + r.error().Message();
    if (ran.empty()) return "help";
    return "ok " + ran + " " + values;
  }
};

// The error rows fix the wording and also the order of checks: "--nope -h" reports the unknown
// flag instead of printing help. Short flags in one word are taken letter by letter, so "-vx"
// accepts v and then complains about what is left, "-x". A letter that takes a value ends the
// cluster: in "-vn x", n gets the next word.
TEST(Parser, FlagFormsAndErrors) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  };
  // The twenty nines lie above the largest int64, 9223372036854775807, which separates "value out
  // of range" from "invalid syntax" for "ten".
  const Case cases[] = {
      {{"connect"}, "ok prog connect "},
      {{"connect", "--network", "home"}, "ok prog connect network=home;"},
      {{"connect", "--network=home"}, "ok prog connect network=home;"},
      {{"connect", "-n", "home"}, "ok prog connect network=home;"},
      {{"connect", "-nhome"}, "ok prog connect network=home;"},
      {{"connect", "-n=home"}, "ok prog connect network=home;"},
      // An explicit empty value is given, not absent.
      {{"connect", "--network="}, "ok prog connect network=;"},
      {{"connect", "-n", ""}, "ok prog connect network=;"},
      // A value that looks like a flag is still the value.
      {{"connect", "-n", "-v"}, "ok prog connect network=-v;"},
      {{"connect", "-vq"}, "ok prog connect quiet=true;verbose=true;"},
      {{"connect", "-vn", "x"}, "ok prog connect network=x;verbose=true;"},
      {{"connect", "--verbose=false"}, "ok prog connect verbose=false;"},
      {{"connect", "--days", "-3"}, "ok prog connect days=-3;"},
      {{"connect", "--attach", "a", "--attach=", "--attach", "c"}, "ok prog connect attach=[a][][c];"},
      // Command words are found between flags and their values.
      {{"login", "-t", "totp", "username", "-o", "1"}, "ok prog login username mfa-code=1;mfa-method=totp;"},
      {{"-n", "x", "connect"}, "error unknown shorthand flag: 'n' in -n"},
      {{"connect", "--", "-v"}, "error unknown command \"-v\" for \"prog connect\""},
      {{"connect", "extra"}, "error unknown command \"extra\" for \"prog connect\""},
      {{"connect", "--nope"}, "error unknown flag: --nope"},
      {{"connect", "--nope=1"}, "error unknown flag: --nope"},
      {{"connect", "-vx"}, "error unknown shorthand flag: 'x' in -x"},
      {{"connect", "--network"}, "error flag needs an argument: --network"},
      {{"connect", "-n"}, "error flag needs an argument: 'n' in -n"},
      {{"connect", "--days", "ten"}, "error invalid argument \"ten\" for \"--days\" flag: parsing \"ten\": invalid syntax"},
      {{"connect", "--days", "99999999999999999999"},
       "error invalid argument \"99999999999999999999\" for \"--days\" flag: parsing \"99999999999999999999\": value "
       "out of range"},
      {{"connect", "--verbose=maybe"},
       "error invalid argument \"maybe\" for \"-v, --verbose\" flag: parsing \"maybe\": invalid syntax"},
      {{"nothing"}, "error unknown command \"nothing\" for \"prog\""},
      {{"login", "nothing"}, "error unknown command \"nothing\" for \"prog login\""},
      {{"submit", "-t", "bug"}, "error required flag(s) \"content\" not set"},
      {{"submit"}, "error required flag(s) \"content\", \"type\" not set"},
      // A required flag given an empty value passes.
      {{"submit", "-t", "", "--content="}, "ok prog submit content=;type=;"},
      {{"login", "username", "-t", "totp"},
       "error if any flags in the group [mfa-method mfa-code] are set they must all be set; missing [mfa-code]"},
      {{"login", "username", "-t", "totp", "-o", "123"}, "ok prog login username mfa-code=123;mfa-method=totp;"},
      // Group commands print their help; so does -h anywhere.
      {{}, "help"},
      {{"login"}, "help"},
      {{"connect", "-h"}, "help"},
      {{"connect", "--nope", "-h"}, "error unknown flag: --nope"},
  };
  for (const auto& c : cases) {
    // A new tree for each row, so no row can depend on what an earlier one left behind.
    TestTree t;
    std::string joined;
    // The quotes make an empty argument show up as '' in the failure message.
    for (const auto& a : c.argv) joined += "'" + a + "' ";
    EXPECT_EQ(t.Run(c.argv), c.want) << joined;
  }
}

// These rows pin down when the word after -p is its value. An empty next word is joined and gives
// an empty password, not "-". In "-u -p x" the joining comes first, leaving "-u --password=x", so
// username takes that whole word as its value. In "login -p username" the next word is a command,
// so it is left alone and the password reads "-".
TEST(Parser, PasswordFlagForms) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  };
  // With "-p -- x", the "--" begins with a dash and is not joined; x is then a surplus positional
  // word and is refused as an unknown command.
  const Case cases[] = {
      {{"login", "username", "-u", "al", "-p", "secret"}, "ok prog login username password=secret;username=al;"},
      {{"login", "username", "--password", "secret"}, "ok prog login username password=secret;"},
      {{"login", "username", "-p", ""}, "ok prog login username password=;"},
      // Without a value the command prompts: the flag reads "-".
      {{"login", "username", "-u", "al", "-p"}, "ok prog login username password=-;username=al;"},
      {{"login", "username", "-p", "-u", "al"}, "ok prog login username password=-;username=al;"},
      {{"login", "username", "-psecret"}, "ok prog login username password=secret;"},
      {{"login", "username", "--password=-x"}, "ok prog login username password=-x;"},
      {{"login", "username", "-u", "x", "-p", "a b"}, "ok prog login username password=a b;username=x;"},
      // A word that begins with '-' is not joined: here the next flag.
      {{"login", "username", "-p", "-v"}, "error unknown shorthand flag: 'v' in -v"},
      // The word after it is joined before the value check of the flag before.
      {{"login", "username", "-u", "-p", "x"}, "ok prog login username username=--password=x;"},
      // A command word is never taken for the password.
      {{"login", "-p", "username"}, "ok prog login username password=-;"},
      {{"login", "username", "-p", "--", "x"}, "error unknown command \"x\" for \"prog login username\""},
      // Commands without the flag are not rewritten.
      {{"connect", "-p", "secret"}, "error unknown shorthand flag: 'p' in -p"},
  };
  for (const auto& c : cases) {
    TestTree t;
    std::string joined;
    for (const auto& a : c.argv) joined += "'" + a + "' ";
    EXPECT_EQ(t.Run(c.argv), c.want) << joined;
  }
}

// The expected texts fix the ordering too: commands appear in the order they were added, flags by
// name.
TEST(Help, LayoutOfGroupsFlagsAndInheritedFlags) {
  TestTree t;
  // Added after the tree's own commands, which puts help last in its section; completion is hidden
  // and must not appear at all.
  AddHelpCommand(t.root);
  AddCompletionCommand(t.root);
  EXPECT_EQ(HelpText(t.root),
            "Test program\n"
            "\n"
            "Usage:\n"
            "  prog [command]\n"
            "\n"
            "Group:\n"
            "  login       Sign in\n"
            "  connect     Connect\n"
            "\n"
            "Additional Commands:\n"
            "  submit      Submit\n"
            "  help        Help about any command\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for prog\n"
            "\n"
            "Use \"prog [command] --help\" for more information about a command.\n");
  // The backquoted word in the password usage text becomes the name of the flag's value and loses
  // its quotes, hence "--password -p". The part in brackets shows the value a bare flag gets.
  // Flags inherited from login move to "Global Flags:".
  EXPECT_EQ(HelpText(*t.root.Child("login")->Child("username")),
            "Login with username and password\n"
            "\n"
            "Usage:\n"
            "  prog login username [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help                help for username\n"
            "  -p, --password -p[=\"-\"]   The password. Use -p to read from stdin.\n"
            "  -u, --username string     The username\n"
            "\n"
            "Global Flags:\n"
            "  -o, --mfa-code string     The MFA code\n"
            "  -t, --mfa-method string   The MFA method\n");
  // UsageText leaves out the description that HelpText puts first. The unquoted "(default 1)" is
  // the form for numbers; empty string defaults are not shown.
  EXPECT_EQ(UsageText(*t.root.Child("connect")),
            "Usage:\n"
            "  prog connect [flags]\n"
            "\n"
            "Flags:\n"
            "      --attach stringArray   File to attach\n"
            "      --days int             Days to keep (default 1)\n"
            "  -h, --help                 help for connect\n"
            "  -n, --network string       The network name\n"
            "  -q, --quiet                Talk less\n"
            "  -v, --verbose              Talk more\n");
  // A string default is quoted. Four spaces follow "--module string" because "--content string",
  // one character longer, sets the column and has three.
  EXPECT_NE(UsageText(*t.root.Child("submit")).find("--module string    Owning module (default \"feedback\")"),
            std::string::npos);

  std::ostringstream out;
  ASSERT_TRUE(Execute(t.root, {"help", "login", "username"}, out).has_value());
  EXPECT_EQ(out.str(), HelpText(*t.root.Child("login")->Child("username")));
  // Empties the stream so that the next comparison sees just the second command's output.
  out.str("");
  // An unknown topic still counts as success; the complaint goes to the output together with the
  // root's usage.
  ASSERT_TRUE(Execute(t.root, {"help", "nope"}, out).has_value());
  EXPECT_EQ(out.str(), "Unknown help topic [`nope`]\n" + UsageText(t.root));
}

// The last word is the one being completed and the words before it select the command; an empty
// last word asks for everything that can follow.
TEST(Completion, CommandsAndFlags) {
  TestTree t;
  AddHelpCommand(t.root);
  AddCompletionCommand(t.root);
  using V = std::vector<std::string>;
  EXPECT_EQ(Complete(t.root, {""}), (V{"login", "connect", "submit", "help"}));
  // "completion" begins with "co" as well, but hidden commands are not offered.
  EXPECT_EQ(Complete(t.root, {"co"}), (V{"connect"}));
  EXPECT_EQ(Complete(t.root, {"login", "u"}), (V{"username"}));
  EXPECT_EQ(Complete(t.root, {"connect", "--n"}), (V{"--network"}));
  // The flag belongs to login, so this also checks that inherited flags are offered on a
  // sub-command.
  EXPECT_EQ(Complete(t.root, {"login", "username", "--mfa-c"}), (V{"--mfa-code"}));
  // The word after a flag that takes a value is that value.
  EXPECT_EQ(Complete(t.root, {"connect", "-n", ""}), V{});

  std::ostringstream out;
  // Goes through Execute as the shell scripts do; "--v" must reach the command as a plain word and
  // not be parsed as a flag.
  ASSERT_TRUE(Execute(t.root, {"__complete", "connect", "--v"}, out).has_value());
  EXPECT_EQ(out.str(), "--verbose\n");
}

// The real tree: every command has a help text that names its path, and
// commands with sub-commands end with the hint.
TEST(Tree, HelpOnEveryCommand) {
  auto h = handler::Handler::Init();
  ASSERT_TRUE(h.has_value());
  // Descriptor 0 is standard input; this test renders help texts and runs no command.
  LineReader in(0);
  std::ostringstream out;
  auto hl = Init(**h, out, in);
  ASSERT_TRUE(hl.has_value());
  // The pointers are borrowed from the tree in hl, which has to outlive the walk.
  std::vector<const Command*> todo{&(*hl)->rootCmd()};
  int seen = 0;
  while (!todo.empty()) {
    const Command* c = todo.back();
    todo.pop_back();
    ++seen;
    std::string help = HelpText(*c);
    EXPECT_NE(help.find("Usage:\n  " + c->CommandPath()), std::string::npos) << help;
    EXPECT_NE(help.find("-h, --help"), std::string::npos) << help;
    // Hidden children do not count: a command with nothing but hidden children must not show the
    // hint.
    bool listsChildren = std::any_of(c->Children().begin(), c->Children().end(),
                                     [](const auto& k) { return !k->hidden; });
    // Comparing the two booleans checks both directions, a missing hint as well as one that should
    // not be there.
    EXPECT_EQ(listsChildren,
              help.find("Use \"" + c->CommandPath() + " [command] --help\"") != std::string::npos)
        << help;
    // Hidden commands are walked too, so they also need a proper help text.
    for (const auto& child : c->Children()) todo.push_back(child.get());
  }
  // Guards against a walk that passes because it found almost nothing; a bare root would give 1.
  EXPECT_GT(seen, 10);
  // The root lists the groups in their order and leaves completion out.
  std::string root = HelpText((*hl)->rootCmd());
  // find returns npos, the largest size_t, for a missing heading. A missing earlier heading breaks
  // one of the comparisons below, but a missing last one would satisfy d < e, hence the separate
  // test of e.
  size_t a = root.find("Info & Config:"), b = root.find("Auth:"), c = root.find("Tunnel Commands:"),
         d = root.find("File Commands:"), e = root.find("Feedback Commands:");
  EXPECT_TRUE(a < b && b < c && c < d && d < e && e != std::string::npos) << root;
  EXPECT_EQ(root.find("completion"), std::string::npos);
}

TEST(LineReaderTest, SharedBufferAndEof) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Covers surrounding spaces, a carriage return before the newline, and a last line without a
  // newline, which must give an error and not the text "partial".
  std::string input = "  first  \nsecond\r\npartial";
  // These 25 bytes fit in the pipe's buffer, so the write finishes although nobody is reading yet.
  ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // With the write end still open, the third readLine would wait for more input instead of seeing
  // the end.
  close(fds[1]);
  // One read can return several lines at once, so what follows the first newline has to stay in
  // this reader for the next prompt.
  LineReader in(fds[0]);
  auto h = handler::Handler::Init();
  ASSERT_TRUE(h.has_value());
  std::ostringstream out;
  Headerless hl(**h, out, in);
  EXPECT_EQ(hl.readLine("A: ").value(), "first");
  EXPECT_EQ(hl.readLine("B: ").value(), "second");
  auto last = hl.readLine("C: ");
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().Message(), "EOF");
  // The prompt is written before reading, so even the call that fails leaves its "C: ".
  EXPECT_EQ(out.str(), "A: B: C: ");
  close(fds[0]);
}

}  // namespace
}  // namespace client::cli::headerless
