// kelmarc's command line against its real command tree: finding the
// command, the password flag's rewrite, flag parsing, completion and help.
// Only commands that never reach the daemon (help, completion) are run.
#include <fcntl.h>

#include <memory>
#include <sstream>

#include "client/cli/headerless/root.h"
#include "tests/fuzz/fuzz.h"

using namespace client::cli;
using namespace client::cli::headerless;

namespace {

struct Tree {
  std::unique_ptr<handler::Handler> handler;
  std::unique_ptr<LineReader> in;
  std::ostringstream out;
  std::unique_ptr<Headerless> hl;
};

// Built on the first input and never freed, so every later input runs against the same tree and
// whatever state earlier ones left in it.
Tree& TheTree() {
  static Tree* t = [] {
    auto* t = new Tree;
    handler::Options opt;
    opt.socketPath = "/nonexistent/kelm-fuzz.sock";
    t->handler = std::move(*handler::Handler::Init(opt));
    // Reading /dev/null gives end of file at once, so a prompt cannot block the run.
    t->in = std::make_unique<LineReader>(open("/dev/null", O_RDONLY));
    t->hl = std::move(*Init(*t->handler, t->out, *t->in));
    return t;
  }();
  return *t;
}

// Climbs the parents, so a subcommand under completion counts as well; a null command gives false.
bool RunsLocally(const Command* c) {
  for (; c != nullptr; c = c->Parent()) {
    if (c->name == "help" || c->name == "completion" || c->name == "__complete") return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Tree& t = TheTree();
  Command& root = t.hl->rootCmd();
  kelm::fuzz::Input in(data, size);
  std::vector<std::string> args = in.Words();
  if (args.size() > 64) return 0;

  if (auto found = Find(root, args); found.has_value()) {
    KELM_FUZZ_CHECK(found->cmd != nullptr);
    std::vector<std::string> joined = JoinNextWords(*found->cmd, found->rest);
    // Joining may merge words but never add any: three words may become two, not four.
    KELM_FUZZ_CHECK(joined.size() <= found->rest.size());
    if (auto parsed = ParseFlags(*found->cmd, joined); parsed.has_value()) {
      for (const Flag* f : found->cmd->AllFlags()) {
        // Each declared flag is read by the getter of its own kind, whether or not the input set
        // it.
        switch (f->kind) {
          case FlagKind::kString: (void)parsed->flags.String(f->name); break;
          case FlagKind::kBool: (void)parsed->flags.Bool(f->name); break;
          case FlagKind::kInt64: (void)parsed->flags.Int64(f->name); break;
          case FlagKind::kStringArray: (void)parsed->flags.StringArray(f->name); break;
        }
      }
    }
    (void)HelpText(*found->cmd);
    // Execute takes the original args, not the joined ones, and so repeats the lookup and parsing
    // itself.
    if (found->cmd == &root || RunsLocally(found->cmd)) (void)Execute(root, args, t.out);
  }
  if (!args.empty()) (void)Complete(root, args);
  // The stream outlives the input, so without this its text would pile up from run to run.
  t.out.str({});
  return 0;
}
