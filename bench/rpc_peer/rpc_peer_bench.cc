// The client's connection management against gRPC core's (Python's grpcio,
// tests/interop/py_server.py), at full scale:
//   keepalive: the manager link's settings (keepalive 10 s, time-out 15 s,
//     pings without calls) and a long-lived stream, against a server with
//     gRPC's default ping policy (one ping in 5 min, three strikes); once
//     with the stream alone, once beside a call every 10 s as the daemon's
//     ping task makes. Prints when a stream dropped, if it did.
//   aging: calls one after another against a server that ages its
//     connections (GOAWAY) every AGE_MS; prints how many failed.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corelib/rpc/client.h"
#include "tests/interop/line_child.h"

namespace {

using namespace std::chrono_literals;
using corelib::rpc::Channel;
using corelib::rpc::ChannelOptions;
using corelib::rpc::ClientContext;
using corelib::rpc::Status;
using Clock = std::chrono::steady_clock;

const std::string kServer = std::string(KELM_SOURCE_DIR) + "/tests/interop/py_server.py";

struct Server {
  Server(const std::string& dir, std::vector<std::string> args)
      : socket(dir + "/s.sock"), child(Argv(socket, std::move(args)), dir + "/server.err", 3s) {}
  // Static because the constructor calls it while the members are still being initialised. The
  // extra arguments follow the listening address on the script's command line.
  static std::vector<std::string> Argv(const std::string& socket, std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/python3", kServer, "unix:" + socket};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  // Skips other output until the line that announces listening. The 30 s limit applies to each
  // line, not to the whole wait, and a read that yields no line counts as failure.
  bool Ready() {
    for (;;) {
      auto line = child.ReadLine(30s);
      if (!line.has_value()) return false;
      if (line->starts_with("listening")) return true;
    }
  }
  // Must stay declared before `child`: members are initialised in declaration order, and the
  // child's arguments are built from this path.
  std::string socket;
  testlib::LineChild child;
};

// Makes one complete call: send a message, close the sending side, read replies until none are
// left, then collect the status. The 20 s deadline keeps a stuck call from blocking the caller's
// loop for good.
Status Echo(Channel& ch) {
  ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 20s);
  auto call = ch.StartCall(&ctx, "/t/Echo");
  call->Write("ping");
  call->WritesDone();
  std::string m;
  while (call->Read(&m)) {}
  return call->Finish();
}

int Keepalive(const std::string& dir, int seconds) {
  Server server(dir, {});
  if (!server.Ready()) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  struct Run {
    const char* name;
    bool calls;
    std::shared_ptr<Channel> ch;
    std::unique_ptr<ClientContext> ctx;
    std::unique_ptr<corelib::rpc::ClientCall> stream;
    // Seconds from the start until the stream ended; -1 means it is still open.
    std::atomic<double> droppedAt{-1};
    std::string why;
    std::atomic<int> failedCalls{0}, backoffs{0};
    std::thread reader;
  };
  // A fixed array, because the reader threads and back-off callbacks hold references to its
  // elements, which must not move.
  Run runs[2];
  runs[0].name = "stream alone";
  runs[1].name = "stream and a call every 10 s";
  runs[1].calls = true;
  const auto start = Clock::now();
  for (Run& r : runs) {
    ChannelOptions o;
    o.keepaliveTime = 10s;
    o.keepaliveTimeout = 15s;
    o.keepaliveWithoutCalls = true;
    o.onKeepaliveBackoff = [&r](std::chrono::milliseconds) { r.backoffs.fetch_add(1); };
    r.ch = Channel::Create("unix:" + server.socket, o);
    r.ctx = std::make_unique<ClientContext>();
    r.stream = r.ch->StartCall(r.ctx.get(), "/t/Watch");
    r.stream->Write("");
    r.stream->WritesDone();
    r.reader = std::thread([&r, start] {
      std::string m;
      while (r.stream->Read(&m)) {}
      // Stored before `droppedAt`, and the main thread reads it only after seeing a time there.
      // That atomic store is what publishes the string without a lock.
      r.why = r.stream->Finish().error_message();
      r.droppedAt = std::chrono::duration<double>(Clock::now() - start).count();
    });
  }
  const auto end = start + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    // Sleeps in whole steps of 10 s, so the run is rounded up: 25 seconds asked for ends after
    // about 30.
    std::this_thread::sleep_for(10s);
    // Calls stop once this run's stream has dropped, so the failures counted are those of calls
    // begun while it still looked open.
    if (runs[1].droppedAt < 0 && !Echo(*runs[1].ch).ok()) runs[1].failedCalls.fetch_add(1);
  }
  for (Run& r : runs) {
    // Read once and before the cancel below, which itself ends the stream and makes the reader
    // store a time; a stream that was kept would otherwise look dropped.
    const double at = r.droppedAt.load();
    if (at < 0) {
      std::printf("%s: kept for %d s, %d calls failed, %d back-offs\n", r.name, seconds, r.failedCalls.load(),
                  r.backoffs.load());
    } else {
      std::printf("%s: dropped at %.1f s (%s), %d calls failed, %d back-offs\n", r.name, at, r.why.c_str(),
                  r.failedCalls.load(), r.backoffs.load());
    }
    // Cancelling releases a reader blocked in Read. The join must follow, since destroying a
    // thread that is still joinable terminates the program.
    r.ctx->TryCancel();
    r.reader.join();
  }
  return 0;
}

// Makes the calls strictly one after another on a single channel, so they keep meeting connections
// that the server is retiring. Failures are tallied by error text, so repeats of one cause share a
// line.
int Aging(const std::string& dir, int calls, int ageMs) {
  Server server(dir, {"grpc.max_connection_age_ms=" + std::to_string(ageMs)});
  if (!server.Ready()) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  auto ch = Channel::Create("unix:" + server.socket, {});
  std::map<std::string, int> failures;
  int failed = 0;
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    const Status st = Echo(*ch);
    if (!st.ok()) {
      ++failed;
      ++failures[st.error_message()];
    }
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%d of %d calls failed across connections aged every %d ms (%.1f s)\n", failed, calls, ageMs, took);
  for (const auto& [text, n] : failures) std::printf("  %d: %s\n", n, text.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  char tmpl[] = "/tmp/rpc-peer-bench-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (dir == nullptr) return 1;
  // Stays 2 when the mode is unknown; the usage text is printed and the temporary directory is
  // still removed.
  int rc = 2;
  if (mode == "keepalive") {
    rc = Keepalive(dir, argc > 2 ? std::atoi(argv[2]) : 600);
  } else if (mode == "aging") {
    rc = Aging(dir, argc > 2 ? std::atoi(argv[2]) : 5000, argc > 3 ? std::atoi(argv[3]) : 200);
  } else {
    std::fprintf(stderr, "usage: rpc_peer_bench keepalive [SECONDS] | aging [CALLS] [AGE_MS]\n");
  }
  // Runs after the mode's function has returned and its Server object is gone, because the
  // directory holds that server's socket and error output.
  std::string cleanup = std::string("rm -rf ") + dir;
  (void)!std::system(cleanup.c_str());
  return rc;
}
