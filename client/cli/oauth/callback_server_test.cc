/*
 * Tests the callback in three layers: HandleCallback called directly with made-up requests,
 * CallbackSlots driven by helper threads, and a running server spoken to over plain sockets. The
 * results of requests are read with a deadline already reached, which works because the hand-over
 * has happened before Wait is called. In the server test this holds because the reply, written
 * after the hand-over, has been read first.
 */
#include "client/cli/oauth/callback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace client::cli::oauth {
namespace {

using namespace std::chrono_literals;

// A result that was handed over still comes out, as Wait looks for one before it looks at the
// context. A missing one shows as CallbackTimeout instead of a hanging test.
Context Immediate() {
  Context ctx;
  ctx.deadline = ctx.clock->Now();  // Wait returns at once when nothing arrived
  return ctx;
}

TEST(HandleCallback, AnswersAndHandOver) {
  const std::string no_code =
      "<html><body><h1>Authorization Failed</h1><p>No authorization code received</p><p>You can close this "
      "window.</p></body></html>";
  // A filled error picks the first branch of the check below, and code, state and id_token are
  // then not compared. With an empty error the row expects a code.
  struct Case {
    const char* name;
    std::string method, target, type, body;
    int status;
    std::string page;           // empty: not checked
    std::string code, state, id_token, error;  // what the flow receives
  } cases[] = {
      {"redirect with code", "GET", "/callback?code=c1&state=s1", "", "", 200,
       "<html><body><h1>Authorization Successful</h1><p>You can close this window and return to the "
       "terminal.</p></body></html>",
       "c1", "s1", "", ""},
      {"any path", "GET", "/?code=c%2F2&state=s+2", "", "", 200, "", "c/2", "s 2", "", ""},
      {"error without description", "GET", "/callback?error=access_denied", "", "", 400,
       "<html><body><h1>Authorization Failed</h1><p>OAuth error: access_denied</p><p>You can close this "
       "window.</p></body></html>",
       "", "", "", "OAuth error: access_denied"},
      {"error wins over code, escaped on the page", "GET",
       "/callback?code=c&error=bad&error_description=%3Cb%3E+%26+more", "", "", 400,
       "<html><body><h1>Authorization Failed</h1><p>OAuth error: bad - &lt;b&gt; &amp; more</p><p>You can close "
       "this window.</p></body></html>",
       "", "", "", "OAuth error: bad - <b> & more"},
      {"no code", "GET", "/favicon.ico", "", "", 400, no_code, "", "", "", "no authorization code received"},
      {"form post with id token", "POST", "/callback", "application/x-www-form-urlencoded",
       "code=ac&state=st&id_token=tok", 200, "", "ac", "st", "tok", ""},
      {"form values before the query", "POST", "/callback?code=q&state=qs",
       "application/x-www-form-urlencoded; charset=UTF-8", "code=b", 200, "", "b", "qs", "", ""},
      {"post without a form body reads the query", "POST", "/callback?code=q&state=qs", "text/plain", "code=b",
       200, "", "q", "qs", "", ""},
      {"bad form", "POST", "/callback", "application/x-www-form-urlencoded", "code=%zz", 400,
       "<html><body><h1>Authorization Failed</h1><p>Failed to parse form data</p></body></html>", "", "", "",
       "failed to parse form: invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    // Each row needs slots of its own: they keep their first outcome and would give it back for
    // every later row.
    CallbackSlots slots;
    CallbackAnswer a = HandleCallback(c.method, c.target, c.type, c.body, slots);
    EXPECT_EQ(a.status, c.status) << c.name;
    if (!c.page.empty()) {
      EXPECT_EQ(a.page, c.page) << c.name;
    }
    CallbackOutcome got = slots.Wait(Immediate());
    if (!c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<corelib::Err>(got)) << c.name;
      EXPECT_EQ(std::get<corelib::Err>(got).Message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<CallbackCode>(got)) << c.name;
      const auto& code = std::get<CallbackCode>(got);
      EXPECT_EQ(code.code, c.code) << c.name;
      EXPECT_EQ(code.state, c.state) << c.name;
      EXPECT_EQ(code.id_token, c.id_token) << c.name;
    }
  }
}

TEST(HandleCallback, LaterRequestsNeverReplaceTheFirstOutcome) {
  CallbackSlots slots;
  EXPECT_EQ(HandleCallback("GET", "/callback?code=first&state=s", "", "", slots).status, 200);
  // The browser's icon request and a repeated redirect are answered, and dropped.
  EXPECT_EQ(HandleCallback("GET", "/favicon.ico", "", "", slots).status, 400);
  // The answer depends on the request alone: a second code still gets the success page, although
  // the slots drop it.
  EXPECT_EQ(HandleCallback("GET", "/callback?code=second&state=s", "", "", slots).status, 200);
  EXPECT_EQ(HandleCallback("GET", "/callback?error=access_denied", "", "", slots).status, 400);
  CallbackOutcome got = slots.Wait(Immediate());
  ASSERT_TRUE(std::holds_alternative<CallbackCode>(got));
  EXPECT_EQ(std::get<CallbackCode>(got).code, "first");
}

TEST(CallbackSlots, CancelAndTimeout) {
  CallbackSlots slots;
  // A wait that timed out leaves nothing behind in the slots, so the same object serves for the
  // cancel below.
  EXPECT_TRUE(std::holds_alternative<CallbackTimeout>(slots.Wait(Immediate())));
  Context ctx;
  // The 30 seconds only bound a failure. The cancel comes after about 20 ms; if it did not wake
  // the waiter, Wait would end as CallbackTimeout and the check would fail.
  ctx.deadline = ctx.clock->Now() + 30s;
  // Declared after the slots it refers to, so its destructor joins the thread before they are
  // destroyed.
  std::jthread canceller([&slots] {
    std::this_thread::sleep_for(20ms);
    slots.Cancel();
  });
  EXPECT_TRUE(std::holds_alternative<CallbackCancelled>(slots.Wait(ctx)));

  std::stop_source stop;
  CallbackSlots other;
  Context stopped;
  // Here the test sets only the stop token and no deadline; Wait reports both kinds of end as
  // CallbackTimeout.
  stopped.stop = stop.get_token();
  std::jthread stopper([&stop] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_TRUE(std::holds_alternative<CallbackTimeout>(other.Wait(stopped)));
}

// Returns a connected socket that the caller must close, or -1 with nothing left open, as when the
// port refuses.
int Connect(const char* addr, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr, &sa.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until the server closes the connection, so it relies on one answer per connection; a
// server that kept it open would block the loop. An empty text means that no connection came
// about.
std::string Exchange(int port, const std::string& request) {
  int fd = Connect("127.0.0.1", port);
  if (fd < 0) return "";
  [[maybe_unused]] ssize_t w = write(fd, request.data(), request.size());
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

TEST(CallbackServer, ServesOnLoopbackOnlyAndShutsDownWithIdleConnections) {
  CallbackSlots slots;
  auto server = CallbackServer::Start(slots);
  ASSERT_TRUE(server.has_value());
  int port = (*server)->Port();
  ASSERT_GT(port, 0);

  // Another loopback address of this host does not reach it.
  EXPECT_EQ(Connect("127.0.0.2", port), -1);

  std::string reply = Exchange(port, "GET /callback?code=abc&state=xyz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_NE(reply.find("HTTP/1.1 200"), std::string::npos) << reply;
  EXPECT_NE(reply.find("Content-Type: text/html"), std::string::npos) << reply;
  EXPECT_NE(reply.find("Authorization Successful"), std::string::npos) << reply;
  reply = Exchange(port, "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_NE(reply.find("HTTP/1.1 400"), std::string::npos) << reply;

  CallbackOutcome got = slots.Wait(Immediate());
  ASSERT_TRUE(std::holds_alternative<CallbackCode>(got));
  EXPECT_EQ(std::get<CallbackCode>(got).code, "abc");
  EXPECT_EQ(std::get<CallbackCode>(got).state, "xyz");

  // A connection that never sends a request does not hold the shut-down up.
  int idle = Connect("127.0.0.1", port);
  // No request is sent on this socket, so a session for it stays in its read with writing_ unset,
  // and CloseIfIdle closes it rather than waiting out the 30 seconds.
  ASSERT_GE(idle, 0);
  (*server)->Shutdown();
  EXPECT_EQ(Connect("127.0.0.1", port), -1);
  close(idle);
}

}  // namespace
}  // namespace client::cli::oauth
