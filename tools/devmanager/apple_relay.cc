#include "tools/devmanager/apple_relay.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "corelib/base/base64.h"
#include "corelib/base/fd.h"
#include "corelib/base/quote.h"

namespace tools::devmanager {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr auto kConnectionTimeout = std::chrono::seconds(10);
constexpr size_t kMaxBody = 64 << 10;

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded; the first value of each key.
std::map<std::string, std::string> ParseForm(const std::string& body) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  // The bound is inclusive, and the last pair moves i past it: for a=1&b=2 (7 characters) i goes
  // 0, 4, 8. An empty body makes one pass with an empty pair.
  while (i <= body.size()) {
    size_t amp = body.find('&', i);
    if (amp == std::string::npos) amp = body.size();
    std::string pair = body.substr(i, amp - i);
    i = amp + 1;
    if (pair.empty()) continue;
    // The split comes before the decoding, so an encoded %26 or %3D stays part of its value. A
    // pair without = becomes a key with an empty value.
    size_t eq = pair.find('=');
    std::string kv[2] = {pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1)};
    for (auto& part : kv) {
      std::string dec;
      for (size_t j = 0; j < part.size(); ++j) {
        if (part[j] == '+') {
          dec += ' ';
        } else if (part[j] == '%' && j + 2 < part.size() && Unhex(part[j + 1]) >= 0 && Unhex(part[j + 2]) >= 0) {
          dec += static_cast<char>(Unhex(part[j + 1]) * 16 + Unhex(part[j + 2]));
          j += 2;
        } else {
          dec += part[j];
        }
      }
      part = dec;
    }
    out.emplace(kv[0], kv[1]);
  }
  return out;
}

}  // namespace

AppleRelay::Page AppleRelay::Answer(const std::string& method, const std::string& path,
                                    const std::string& content_type, const std::string& body) {
  if (path.substr(0, path.find('?')) != "/apple/redirect") return {404, "not found"};
  if (method != "POST") return {405, "Apple posts its result here"};
  if (content_type.rfind("application/x-www-form-urlencoded", 0) != 0) return {400, "not a form"};
  auto form = ParseForm(body);
  auto text = corelib::Base64Decode(form["state"]);
  // With exceptions off, bad JSON yields a discarded value, which fails the is_object test below
  // and gets a 400 instead of throwing.
  nlohmann::json state = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
  if (!state.is_object() || !state.contains("port") || !state["port"].is_number_integer()) {
    return {400, "bad state"};
  }
  // Read as 64 bits so that a number such as 65616 meets the range check instead of being cut down
  // to port 80.
  const int64_t port = state["port"].get<int64_t>();
  if (port <= 0 || port > 65535) return {400, "bad state"};
  form["state"] = corelib::Base64Encode(*text, true, false);
  // The values come from the request, so they are escaped to stay inside the attribute's quotes.
  // Fields absent from the form are left out.
  std::string inputs;
  for (const char* key : {"code", "state", "id_token", "user", "error", "error_description"}) {
    auto it = form.find(key);
    if (it == form.end()) continue;
    inputs += fmt::format(R"(<input type="hidden" name="{}" value="{}"/>)", key, corelib::HtmlEscape(it->second));
  }
  return {200, fmt::format(R"x(<html><body onload="document.forms[0].submit()">)x"
                           R"x(<form method="post" action="http://127.0.0.1:{}/callback">{}</form></body></html>)x",
                           port, inputs)};
}

class AppleRelay::Impl {
 public:
  class Session;

  void Accept();

  asio::io_context ioc;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  int port = 0;
};

// One connection. Its handlers hold a shared pointer to the session, so it lives as long as an
// operation is pending; a handler that returns without starting another drops it, which closes the
// socket.
class AppleRelay::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket sock, ssl::context& tls) : stream_(std::move(sock), tls) {}

  void Start() {
    // Set once, before the handshake, so it bounds the whole exchange and not the single steps.
    beast::get_lowest_layer(stream_).expires_after(kConnectionTimeout);
    stream_.async_handshake(ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      // A larger body makes the read fail, and OnRead then drops the connection without an answer.
      self->parser_.body_limit(kMaxBody);
      bhttp::async_read(self->stream_, self->buf_, self->parser_,
                        [self](beast::error_code ec2, size_t) { self->OnRead(ec2); });
    });
  }

 private:
  void OnRead(beast::error_code ec) {
    if (ec) return;
    const auto& req = parser_.get();
    Page p = AppleRelay::Answer(std::string(req.method_string()), std::string(req.target()),
                                std::string(req[bhttp::field::content_type]), req.body());
    res_.version(11);
    res_.result(static_cast<unsigned>(p.status));
    res_.set(bhttp::field::content_type, p.status == 200 ? "text/html; charset=utf-8" : "text/plain");
    res_.set(bhttp::field::connection, "close");
    res_.body() = std::move(p.body);
    res_.prepare_payload();
    bhttp::async_write(stream_, res_, [self = shared_from_this()](beast::error_code, size_t) {
      self->stream_.async_shutdown([self](beast::error_code) {});
    });
  }

  beast::ssl_stream<beast::tcp_stream> stream_;
  beast::flat_buffer buf_;
  bhttp::request_parser<bhttp::string_body> parser_;
  bhttp::response<bhttp::string_body> res_;
};

void AppleRelay::Impl::Accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket sock) {
    if (ec) return;  // closed by Stop
    ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
    std::make_shared<Session>(std::move(sock), tls)->Start();
    Accept();
  });
}

AppleRelay::AppleRelay() = default;

AppleRelay::~AppleRelay() { Stop(); }

corelib::Result<int> AppleRelay::Start(const std::string& listen, const std::string& cert_pem,
                                       const std::string& key_pem) {
  if (impl_) return corelib::Fail(corelib::Err("apple relay: already serving"));
  // Kept local until the setup has worked: an early return discards it and leaves impl_ null, so
  // Start can be called again.
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  impl->tls.use_certificate_chain(asio::buffer(cert_pem), ec);
  if (!ec) impl->tls.use_private_key(asio::buffer(key_pem), ssl::context::pem, ec);
  if (ec) return corelib::Fail(corelib::Errorf("apple relay: certificate: {}", ec.message()));
  // The last colon parts off the port, so ::1:443 reads as address ::1 and port 443.
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return corelib::Fail(corelib::Errorf("apple relay: bad address {}", listen));
  tcp::endpoint ep(asio::ip::make_address(listen.substr(0, colon), ec),
                   static_cast<uint16_t>(std::stoi(listen.substr(colon + 1))));
  if (ec) return corelib::Fail(corelib::Errorf("apple relay: bad address {}", listen));
  // Made by hand so that close-on-exec is set from creation; fd keeps ownership until assign
  // succeeds.
  corelib::Fd fd(::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return corelib::Fail(corelib::ErrnoError(errno));
  impl->acceptor.assign(ep.protocol(), fd.get(), ec);
  if (!ec) (void)fd.release();  // the acceptor owns it now
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return corelib::Fail(corelib::Errorf("apple relay: listen on {}: {}", listen, ec.message()));
  impl->port = impl->acceptor.local_endpoint().port();
  // Has to come before run, which returns at once when no work is pending.
  impl->Accept();
  // Stays valid after the move into impl_, which moves the pointer and not the object.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    try {
      raw->ioc.run();
    } catch (const std::exception&) {
      // A broken connection ends only this page's service; the tests see it.
    }
  });
  impl_ = std::move(impl);
  return impl_->port;
}

void AppleRelay::Stop() {
  if (!impl_) return;
  // Makes run return without waiting for open connections; their handlers are destroyed with the
  // io_context. Only after the join may the Impl be freed.
  impl_->ioc.stop();
  impl_->thread.join();
  impl_.reset();
}

}  // namespace tools::devmanager
