// A real client connection (Channel::Adopt of one end of a socketpair)
// whose peer, after the client's calls have started (a unary call, a server
// stream, a client stream), sends the frames the input makes and goes: each
// call ends with a code of gRPC's and a name for it, the connection's budget
// comes back to zero, and the heap never grows past the budget and a fixed
// allowance for what a connection holds outside it.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "corelib/rpc/client.h"
#include "corelib/rpc/wire.h"
#include "tests/fuzz/heap_peak.h"
#include "tests/fuzz/rpc_frames.h"

using namespace corelib::rpc;
using namespace std::chrono_literals;

namespace {

// A window as large as the budget: what the peer may send unread passes it
// only when what it holds costs more than its bytes.
constexpr size_t kBudget = 256 << 10;
// The connection's objects, its read buffers, its calls' states.
constexpr size_t kAllowance = 512 << 10;

void CheckStatus(const Status& st) {
  const int code = static_cast<int>(st.error_code());
  KELM_FUZZ_CHECK(code >= 0 && code <= 16);
  KELM_FUZZ_CHECK(!CodeName(st.error_code()).empty());
}

// Reads what the client sends until `headers` HEADERS frames have come
// (its calls have started) or a bound passes.
void AwaitHeaders(int fd, int headers) {
  std::string got;
  size_t at = 24;  // the preface
  int seen = 0;
  const auto until = std::chrono::steady_clock::now() + 1s;
  char buf[65536];
  while (seen < headers && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n <= 0) return;
    got.append(buf, static_cast<size_t>(n));
    while (got.size() >= at + 9) {
      const size_t len = (size_t{static_cast<uint8_t>(got[at])} << 16) |
                         (size_t{static_cast<uint8_t>(got[at + 1])} << 8) | static_cast<uint8_t>(got[at + 2]);
      if (got.size() < at + 9 + len) break;
      seen += got[at + 3] == kelm::fuzz::kHeaders;
      at += 9 + len;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelm::fuzz::Reader in(std::string_view(reinterpret_cast<const char*>(data), size));
  const uint8_t shape = in.Byte();
  std::string frames;
  {
    kelm::fuzz::FrameMaker maker(false, 512 << 10);
    frames = maker.Make(in);
  }
  auto budget = std::make_shared<Budget>(kBudget);
  int sv[2];
  KELM_FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
  kelm::fuzz::HeapPeak peak;
  {
    ChannelOptions o;
    o.budget = budget;
    o.streamWindow = kBudget;
    o.maxReceiveMessageBytes = (shape & 1) != 0 ? 1024 : 128 << 10;
    o.maxHeaderListBytes = 8192;
    auto ch = Channel::Adopt(sv[0], "unix:/nonexistent/kelm-fuzz", o);
    // The calls start in this order: streams 1, 3 and 5.
    ClientContext unaryCtx, streamCtx, sumCtx;
    for (ClientContext* c : {&unaryCtx, &streamCtx, &sumCtx}) c->set_deadline(std::chrono::system_clock::now() + 2s);
    std::mutex mu;
    std::condition_variable cv;
    bool unaryDone = false;
    ch->StartUnary(&unaryCtx, "/t/Unary", "request", [&](Status st, std::string) {
      CheckStatus(st);
      std::lock_guard l(mu);
      unaryDone = true;
      cv.notify_all();
    });
    auto stream = ch->StartCall(&streamCtx, "/t/Stream");
    stream->Write("go");
    stream->WritesDone();
    auto sum = ch->StartCall(&sumCtx, "/t/Sum");
    for (int i = 0; i < 3; ++i) sum->Write(std::string(static_cast<size_t>(i) * 100, 'w'));
    sum->WritesDone();

    AwaitHeaders(sv[1], 3);
    kelm::fuzz::Exchange(sv[1], frames);
    // Unread for a while, when asked, so that what came piles up.
    if ((shape & 2) != 0) std::this_thread::sleep_for(5ms);
    ::shutdown(sv[1], SHUT_RDWR);

    size_t messages = 0;
    for (std::string m; stream->Read(&m);) ++messages;
    CheckStatus(stream->Finish());
    for (std::string m; sum->Read(&m);) ++messages;
    CheckStatus(sum->Finish());
    // Every message the callers read came whole with its prefix.
    KELM_FUZZ_CHECK(messages <= frames.size() / kPrefixBytes);
    {
      std::unique_lock l(mu);
      KELM_FUZZ_CHECK(cv.wait_for(l, 10s, [&] { return unaryDone; }));
    }
    stream.reset();
    sum.reset();
    ch.reset();
  }
  ::close(sv[1]);
  KELM_FUZZ_CHECK(budget->Used() == 0);
  if (peak.Growth() > kBudget + kAllowance) {
    std::fprintf(stderr, "heap grew by %zu bytes against a budget of %zu\n", peak.Growth(), kBudget);
    KELM_FUZZ_CHECK(peak.Growth() <= kBudget + kAllowance);
  }
  return 0;
}
