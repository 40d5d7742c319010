// A real server connection (Server::Serve on a socketpair) fed the frames
// the input makes, while its answers are read: the server never crashes,
// its connection ends once the peer has gone, the user's budget comes back
// to zero, and the heap never grows past the budget and a fixed allowance
// for what a connection holds outside it.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "corelib/rpc/server.h"
#include "tests/fuzz/heap_peak.h"
#include "tests/fuzz/rpc_frames.h"

using namespace corelib::rpc;
using namespace std::chrono_literals;

namespace {

constexpr size_t kUserBudget = 256 << 10;
constexpr size_t kAllUsers = 1 << 20;
// What a connection holds that no budget sees: its objects, its calls'
// objects, the request handed to the handler and its answer being made.
constexpr size_t kAllowance = 512 << 10;

// Echo answers its request; Stream answers with as many messages as its
// request has bytes (at most 64); Stall waits for its end; Refuse and
// unknown paths are refused at their headers.
class FuzzHandler : public Handler {
 public:
  std::optional<Status> Open(const CallPtr& call) override {
    const std::string& m = call->method();
    if (m == "/t/Echo" || m == "/t/Stream" || m == "/t/Stall") return std::nullopt;
    return Status(m == "/t/Refuse" ? StatusCode::RESOURCE_EXHAUSTED : StatusCode::UNIMPLEMENTED, "no");
  }
  void Request(const CallPtr& call, std::string message) override {
    if (call->method() == "/t/Echo") {
      call->Send(message);
      call->Finish(Status::OK);
    } else if (call->method() == "/t/Stream") {
      for (size_t i = 0; i < std::min<size_t>(message.size(), 64); ++i) call->Send(std::string(i * 64, 's'));
      call->Finish(Status(StatusCode::NOT_FOUND, "done \xff 100%"));
    }
  }
};

struct World {
  FuzzHandler handler;
  std::mutex mu;
  std::shared_ptr<Budget> budget;  // the current input's user
  int admitted = 0;                // connections the acceptor saw
  std::unique_ptr<Server> server;

  World() {
    // Connections come through Serve; the listening socket (abstract, so
    // nothing on disk) only has to exist.
    const int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string name = "kelm-fuzz-server-" + std::to_string(::getpid());
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    KELM_FUZZ_CHECK(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(sa_family_t) + 1 + name.size()) == 0);
    KELM_FUZZ_CHECK(::listen(lfd, 4) == 0);
    ServerOptions o;
    o.maxReceiveMessageBytes = 64 << 10;
    o.requestWait = 2000ms;
    auto s = Server::Start(
        lfd,
        [this](int) {
          std::lock_guard l(mu);
          admitted++;
          return Admitted{false, budget, nullptr, ""};
        },
        &handler, o);
    KELM_FUZZ_CHECK(s.has_value());
    server = std::move(*s);
  }
};

World& TheWorld() {
  static World* w = new World;
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = TheWorld();
  kelm::fuzz::Reader in(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string frames = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  {
    kelm::fuzz::FrameMaker maker(true, 512 << 10);
    frames += maker.Make(in);
  }
  auto all = std::make_shared<Budget>(kAllUsers);
  auto user = std::make_shared<Budget>(kUserBudget, all);
  {
    std::lock_guard l(w.mu);
    w.budget = user;
    w.admitted = 0;
  }
  int sv[2];
  KELM_FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) == 0);
  kelm::fuzz::HeapPeak peak;
  w.server->Serve(sv[0]);
  kelm::fuzz::Exchange(sv[1], frames);
  ::close(sv[1]);
  // Admitted (the acceptor ran), then gone.
  auto admitted = [&] {
    std::lock_guard l(w.mu);
    return w.admitted == 1;
  };
  const auto until = std::chrono::steady_clock::now() + 5s;
  while ((!admitted() || w.server->Connections() > 0 || all->Used() > 0) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  KELM_FUZZ_CHECK(admitted());
  KELM_FUZZ_CHECK(w.server->Connections() == 0);
  KELM_FUZZ_CHECK(all->Used() == 0);
  if (peak.Growth() > kUserBudget + kAllowance) {
    std::fprintf(stderr, "heap grew by %zu bytes against a budget of %zu\n", peak.Growth(), kUserBudget);
    KELM_FUZZ_CHECK(peak.Growth() <= kUserBudget + kAllowance);
  }
  {
    std::lock_guard l(w.mu);
    w.budget = nullptr;
  }
  return 0;
}
