// kelmarc run as a user runs it: exit codes and output of the commands that
// need no daemon, the texts when the daemon is absent or too slow, and the
// bash completion script.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "client/proto/cli.grpc.pb.h"
#include "tests/lib/testlib.h"

namespace {

using namespace std::chrono_literals;

const std::string kPrefix = "failed to execute root command: ";

testlib::CommandResult kelmarc(std::vector<std::string> args) {
  // The list is taken by value, so this insert leaves the caller's case untouched and its args[0]
  // is still the first word after the program name.
  args.insert(args.begin(), KELMARC_BIN);
  return testlib::Exec(args);
}

TEST(Kelmarc, WithoutDaemon) {
  // An existing socket file could change the "is not running" rows, so the test stops here rather
  // than report misleading mismatches.
  ASSERT_NE(access("/run/kelmarc.sock", F_OK), 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;  // exact, or the start of it when prefixOnly
    bool prefixOnly = false;
  };
  // "--network=" carries an empty value and gets as far as the daemon check, while a bare
  // "--network" at the end already fails in flag parsing.
  const Case cases[] = {
      {{}, 0, "KELM Client CLI - Manage kelm-client-cli.service\n\nUsage:\n  kelmarc [command]\n\nInfo & Config:\n", true},
      // The version text changes with every commit, so a binary built at
      // another moment than this test may differ: its form is checked below.
      {{"version"}, 0, "CLI Version: ", true},
      {{"show"}, 0, "Show detailed info (account/config/spaces/networks/nodes)\n\nUsage:\n  kelmarc show [command]\n", true},
      {{"show", "config", "--help"}, 0, "Show current config, leave all parameters empty to show all\n", true},
      {{"help", "stats"}, 0, "Show tunnel traffic statistics\n\nUsage:\n  kelmarc stats [flags]\n", true},
      {{"stats"}, 1, kPrefix + "kelm-client-cli.service is not running\n"},
      {{"show", "config", "-t"}, 1, kPrefix + "kelm-client-cli.service is not running\n"},
      {{"connect", "--network="}, 1, kPrefix + "kelm-client-cli.service is not running\n"},
      {{"disconnect"}, 1, kPrefix + "kelm-client-cli.service is not running\n"},
      {{"nope"}, 1, kPrefix + "unknown command \"nope\" for \"kelmarc\"\n"},
      {{"connect", "-p", "x"}, 1, kPrefix + "unknown shorthand flag: 'p' in -p\n"},
      {{"connect", "extra"}, 1, kPrefix + "unknown command \"extra\" for \"kelmarc connect\"\n"},
      {{"show", "nodes", "--network"}, 1, kPrefix + "flag needs an argument: --network\n"},
  };
  auto version = kelmarc({"version"});
  // The first newline must be the last character, so the output is exactly one line. With empty
  // output both sides of that comparison would be npos, but the prefix check has failed by then.
  EXPECT_TRUE(version.output.rfind("CLI Version: 0.", 0) == 0 && version.output.find('\n') == version.output.size() - 1)
      << version.output;
  for (const auto& c : cases) {
    auto r = kelmarc(c.args);
    std::string name = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r.status, c.status) << name << "\n" << r.output;
    if (c.prefixOnly) {
      EXPECT_EQ(r.output.substr(0, c.output.size()), c.output) << name;
    } else {
      EXPECT_EQ(r.output, c.output) << name;
    }
  }
}

// A daemon whose calls outlast kelmarc's deadline.
class SlowDaemon final : public client::cli::CLI::Service {
 public:
  grpc::Status GetStats(grpc::ServerContext* ctx, const client::cli::Empty*, client::cli::Stats*) override {
    // Longer than the upper time bound in the test below, so a client that waited for the answer
    // would fail there. The cancellation check frees the handler soon after the client gives up.
    auto until = std::chrono::steady_clock::now() + 40s;
    while (std::chrono::steady_clock::now() < until && !ctx->IsCancelled()) std::this_thread::sleep_for(20ms);
    return grpc::Status::OK;
  }
};

TEST(Kelmarc, SlowDaemonHitsTheDeadline) {
  // Declared before the server, hence destroyed after it: the server keeps only a pointer to the
  // service.
  SlowDaemon daemon;
  grpc::ServerBuilder b;
  b.AddListeningPort("unix:/run/kelmarc.sock", grpc::InsecureServerCredentials());
  b.RegisterService(&daemon);
  auto server = b.BuildAndStart();
  ASSERT_NE(server, nullptr);
  auto start = std::chrono::steady_clock::now();
  auto r = kelmarc({"stats"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, kPrefix +
                          "the daemon did not respond in time (it may be busy, e.g. the manager is unreachable); "
                          "please check 'kelmarc show config' and retry if needed\n");
  // The lower bound shows that kelmarc really waited; the upper one, below the handler's 40 s,
  // that its own deadline ended the call.
  EXPECT_GE(took, 29s);
  EXPECT_LT(took, 39s);
  server->Shutdown(std::chrono::system_clock::now() + 1s);
  unlink("/run/kelmarc.sock");
}

TEST(Kelmarc, BashCompletionCompletesCommands) {
  testlib::TempDir dir;
  auto script = kelmarc({"completion", "bash"});
  ASSERT_EQ(script.status, 0) << script.output;
  {
    // The inner scope closes the stream, so the script is fully on disk before bash sources it.
    std::ofstream f(dir / "kelmarc.bash");
    f << script.output;
  }
  // The script calls the program by the name typed, found on PATH.
  std::string bin = KELMARC_BIN;
  std::string folder = bin.substr(0, bin.rfind('/'));
  auto complete = [&](const std::string& words, int cword) {
    // Sets by hand what bash sets on Tab. COMP_CWORD counts from 0, so index 2 in "kelmarc show n"
    // is "n". The closing "complete -p" gives the exit status and fails if nothing is registered
    // for kelmarc.
    return testlib::Exec({"bash", "-c",
                          "PATH=" + folder + ":$PATH; source " + (dir / "kelmarc.bash") + " && COMP_WORDS=(" + words +
                              "); COMP_CWORD=" + std::to_string(cword) +
                              "; _kelmarc_complete; echo \"${COMPREPLY[*]}\"; complete -p kelmarc"});
  };
  auto first = complete("kelmarc st", 1);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.output, "stats\ncomplete -o default -F _kelmarc_complete kelmarc\n");
  auto second = complete("kelmarc show n", 2);
  // Only the candidates' line is compared, joined by spaces; the registration line after it was
  // checked above.
  EXPECT_EQ(second.output.substr(0, second.output.find('\n')), "networks nodes");
  auto flag = complete("kelmarc connect --ser", 2);
  EXPECT_EQ(flag.output.substr(0, flag.output.find('\n')), "--service-node");
}

}  // namespace
