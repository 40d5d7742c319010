/*
 * Receives the redirect that ends a browser login and hands its result to the waiting flow. A
 * serving thread runs the io_context: it accepts, reads one request per connection, calls
 * HandleCallback, writes the page and closes. HandleCallback puts a code or an error into the
 * CallbackSlots, on which the flow waits in its own thread. Once serving has begun, the acceptor
 * and the sessions belong to the serving thread, so Shutdown posts its work there and then joins.
 * The slots are held by reference and must outlive the server.
 */
#include "client/cli/oauth/callback_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "client/cli/oauth/http.h"
#include "corelib/base/fd.h"
#include "corelib/base/quote.h"

namespace client::cli::oauth {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using corelib::Err;
using corelib::Fail;
using corelib::Result;

constexpr const char* kPageBadForm =
    "<html><body><h1>Authorization Failed</h1><p>Failed to parse form data</p></body></html>";
constexpr const char* kPageSuccess =
    "<html><body><h1>Authorization Successful</h1><p>You can close this window and return to the "
    "terminal.</p></body></html>";
constexpr const char* kPageNoCode =
    "<html><body><h1>Authorization Failed</h1><p>No authorization code received</p><p>You can close this "
    "window.</p></body></html>";

// A connection that never sends its request is dropped after this.
constexpr auto kConnectionTimeout = std::chrono::seconds(30);
// How long a shut-down waits for answers that are still being written.
constexpr auto kShutdownBound = std::chrono::seconds(5);

// Drops the parameters, trims blanks and lowers the case, so " Text/HTML ; charset=x" becomes
// "text/html". A header of blanks alone gives an empty text.
std::string MediaType(const std::string& content_type) {
  std::string t = content_type.substr(0, content_type.find(';'));
  size_t b = t.find_first_not_of(" \t");
  size_t e = t.find_last_not_of(" \t");
  t = b == std::string::npos ? "" : t.substr(b, e - b + 1);
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

}  // namespace

void CallbackSlots::OfferCode(CallbackCode c) {
  {
    std::lock_guard lock(mu_);
    if (result_) return;
    result_ = std::move(c);
  }
  cv_.notify_all();
}

void CallbackSlots::OfferError(Err e) {
  {
    std::lock_guard lock(mu_);
    if (result_) return;
    result_ = std::move(e);
  }
  cv_.notify_all();
}

// The cancel is a flag beside the result, not a result itself. Wait looks at result_ first, so a
// code that arrived before the waiter woke still wins over the cancel.
void CallbackSlots::Cancel() {
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  cv_.notify_all();
}

CallbackOutcome CallbackSlots::Wait(const Context& ctx) {
  std::unique_lock lock(mu_);
  auto ready = [this] { return result_.has_value() || cancelled_; };
  while (!ready()) {
    // Asked only while there is neither a result nor a cancel, so an outcome that is already there
    // is returned even after the context has ended.
    if (ctx.Done()) return CallbackTimeout{};
    // A deadline of max() means none: a wait of that length could overflow once added to a clock's
    // present time. The stop token ends either wait early, and the loop then asks ctx.Done()
    // again.
    if (ctx.deadline == Clock::TimePoint::max()) {
      cv_.wait(lock, ctx.stop, ready);
    } else {
      cv_.wait_for(lock, ctx.stop, ctx.deadline - ctx.clock->Now(), ready);
    }
  }
  if (result_) {
    if (auto* c = std::get_if<CallbackCode>(&*result_)) return *c;
    return std::get<Err>(*result_);
  }
  return CallbackCancelled{};
}

CallbackAnswer HandleCallback(const std::string& method, const std::string& target, const std::string& content_type,
                              const std::string& body, CallbackSlots& slots) {
  size_t q = target.find('?');
  std::string query = q == std::string::npos ? "" : target.substr(q + 1);
  Values form;
  if (method == "POST") {
    // The body's values come before those of the query.
    Result<void> parsed;
    // Any other content type leaves parsed a success without values, so that only the query
    // counts.
    if (MediaType(content_type) == "application/x-www-form-urlencoded") parsed = ParseQuery(body, form);
    Values from_query;
    Result<void> parsed_query = ParseQuery(query, from_query);
    if (parsed.has_value() && !parsed_query.has_value()) parsed = parsed_query;
    if (!parsed.has_value()) {
      slots.OfferError(corelib::Wrap(parsed.error(), "failed to parse form"));
      return {400, kPageBadForm};
    }
    // Appending keeps the body's value in front for Get: a body of code=b with a query of
    // code=q&state=qs yields code "b" and state "qs".
    for (auto& [key, values] : from_query) {
      auto& dst = form[key];
      dst.insert(dst.end(), values.begin(), values.end());
    }
  } else {
    (void)ParseQuery(query, form);  // what cannot be decoded is left out
  }

  std::string code = Get(form, "code");
  std::string error = Get(form, "error");
  // An error wins even when a code came along. The flow gets the plain text, the page an escaped
  // one, because the text comes from the request and would otherwise be read as markup.
  if (!error.empty()) {
    std::string text = "OAuth error: " + error;
    std::string description = Get(form, "error_description");
    if (!description.empty()) text += " - " + description;
    slots.OfferError(Err(text));
    return {400, "<html><body><h1>Authorization Failed</h1><p>" + corelib::HtmlEscape(text) +
                     "</p><p>You can close this window.</p></body></html>"};
  }
  if (!code.empty()) {
    slots.OfferCode({code, Get(form, "state"), Get(form, "id_token")});
    return {200, kPageSuccess};
  }
  slots.OfferError(Err("no authorization code received"));
  return {400, kPageNoCode};
}

struct CallbackServer::Impl {
  class Session;

  explicit Impl(CallbackSlots& s) : slots(s) {}

  void Accept();

  CallbackSlots& slots;
  // Must stand before the acceptor, which is built from it and has to be destroyed first.
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  int port = 0;
  std::map<Session*, std::weak_ptr<Session>> sessions;  // touched on the serving thread only
  std::thread thread;
  std::promise<void> served;
  bool stopped = false;
};

// A session is kept alive by the shared_ptr in its pending read or write handler; the server's map
// holds only a weak one. It is gone once its last handler has finished.
class CallbackServer::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Impl* server, tcp::socket sock) : server_(server), stream_(std::move(sock)) {}

  void Start() {
    // Set once and not renewed, so the read and the answer share the 30 seconds.
    stream_.expires_after(kConnectionTimeout);
    bhttp::async_read(stream_, buf_, parser_,
                      [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  // Closes the connection unless an answer is being written to it.
  void CloseIfIdle() {
    if (!writing_) Close();
  }

 private:
  void OnRead(beast::error_code ec) {
    if (ec) return Close();
    // The hand-over below may wake the flow, which may call Shutdown while the page is still going
    // out. This mark keeps CloseIfIdle from cutting it off.
    writing_ = true;
    const auto& req = parser_.get();
    CallbackAnswer a = HandleCallback(std::string(req.method_string()), std::string(req.target()),
                                      std::string(req[bhttp::field::content_type]), req.body(), server_->slots);
    res_.version(11);
    res_.result(static_cast<unsigned>(a.status));
    res_.set(bhttp::field::content_type, "text/html; charset=utf-8");
    res_.set(bhttp::field::connection, "close");
    res_.body() = std::move(a.page);
    res_.prepare_payload();
    bhttp::async_write(stream_, res_, [self = shared_from_this()](beast::error_code, size_t) { self->Close(); });
  }

  // May run twice for one session: closing an idle connection makes its pending read fail, and
  // OnRead then calls this again. Socket errors are ignored and erasing an absent key does
  // nothing.
  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
    server_->sessions.erase(this);
  }

  Impl* server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  bhttp::request_parser<bhttp::string_body> parser_;
  bhttp::response<bhttp::string_body> res_;
  bool writing_ = false;
};

void CallbackServer::Impl::Accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket sock) {
    if (ec) return;  // closed by the shut-down
    ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);  // accept() does not mark it
    auto s = std::make_shared<Session>(this, std::move(sock));
    sessions[s.get()] = s;
    s->Start();
    Accept();
  });
}

CallbackServer::CallbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CallbackServer::~CallbackServer() { Shutdown(); }

Result<std::unique_ptr<CallbackServer>> CallbackServer::Start(CallbackSlots& slots) {
  auto impl = std::make_unique<Impl>(slots);
  beast::error_code ec;
  // Loopback only: the redirect comes from this machine's browser.
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  // Close-on-exec from the start: a program kelmarc starts must not keep the
  // port listening.
  corelib::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(corelib::Wrap(corelib::ErrnoError(errno), "failed to find available port"));
  impl->acceptor.assign(ep.protocol(), fd.get(), ec);
  // Until assign succeeds, the Fd closes the socket on an early return. After that the acceptor
  // does, and without the release it would be closed twice.
  if (!ec) (void)fd.release();  // the acceptor owns it now
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(corelib::Wrap(Err(ec.message()), "failed to find available port"));
  tcp::endpoint bound = impl->acceptor.local_endpoint(ec);
  if (ec) return Fail(corelib::Wrap(Err(ec.message()), "failed to find available port"));
  impl->port = bound.port();
  // Has to come before the thread starts, since run() returns at once when the io_context has no
  // work.
  impl->Accept();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    try {
      raw->ioc.run();
    } catch (const std::exception&) {
      // A failure of serving is of no consequence to the flow, which waits
      // for its own end (the user's cancel or the deadline).
    }
    raw->served.set_value();
  });
  return std::unique_ptr<CallbackServer>(new CallbackServer(std::move(impl)));
}

int CallbackServer::Port() const { return impl_->port; }

void CallbackServer::Shutdown() {
  // A promise gives out its future only once, and the destructor calls this again after an
  // explicit Shutdown.
  if (impl_->stopped) return;
  impl_->stopped = true;
  Impl* raw = impl_.get();
  asio::post(raw->ioc, [raw] {
    beast::error_code ignored;
    raw->acceptor.close(ignored);
    auto sessions = raw->sessions;  // closing erases from the map
    for (auto& [ptr, weak] : sessions) {
      if (auto s = weak.lock()) s->CloseIfIdle();
    }
  });
  // With the acceptor closed and the sessions finished, run() is out of work and returns, which
  // sets served. If an answer still hangs after 5 seconds, stop() makes run() return, so that the
  // join does not wait for that client.
  if (raw->served.get_future().wait_for(kShutdownBound) != std::future_status::ready) raw->ioc.stop();
  raw->thread.join();
}

}  // namespace client::cli::oauth
