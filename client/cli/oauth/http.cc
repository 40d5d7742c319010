/*
 * Sends a form as one HTTP POST and reads the reply, with the form encoding, URL splitting and
 * JSON reading needed around it. PostForm splits the URL, works out a single deadline and builds
 * an Exchange, which resolves, connects, does TLS for https and transfers. Each of these steps
 * starts an asynchronous operation and waits for it before the next begins, so the caller sees a
 * plain blocking call. URL, TLS, write and read failures carry a kind that tells how far the
 * request got.
 */
#include "client/cli/oauth/http.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <cctype>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>

#include "corelib/base/fd.h"
#include "corelib/base/quote.h"

namespace client::cli::oauth {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using corelib::Err;
using corelib::Fail;
using corelib::Result;

// 10 MiB; a longer reply fails the read instead of being cut short.
constexpr size_t kMaxReplyBody = 10 << 20;
// Providers send long security and cookie headers; 8 KiB is too tight.
constexpr uint32_t kMaxReplyHeader = 64 << 10;

// `cause`'s text, recognisable as `kind`.
Err Tagged(const Err& cause, const Err& kind) { return Err(cause.Message(), {cause, kind}); }
Err Tagged(const std::string& text, const Err& kind) { return Err(text, {kind}); }

// Returns -1 for a character that is not a hex digit.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // A position past the end counts as a bad digit, so a cut-off "%4" fails just as "%zz" does.
      // For "%2F", hi is 2 and lo is 15, which gives 47, the slash.
      int hi = i + 1 < s.size() ? Unhex(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? Unhex(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Fail(corelib::Errorf("invalid URL escape \"{}\"", s.substr(i, 3)));
      }
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's own increment passes the percent sign.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// inet_pton takes only a complete numeric address, and 16 bytes hold the longer IPv6 form.
// StartTls uses the answer to choose how the certificate is matched.
bool IsIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// One request on a private I/O context, run on the calling thread; the
// deadline and a stop of the caller's context close the connection.
class Exchange {
 public:
  Exchange(Url url, std::chrono::steady_clock::time_point deadline)
      : url_(std::move(url)), deadline_(deadline), tls_ctx_(ssl::context::tls_client), stream_(ioc_, tls_ctx_) {}

  // Returns at the first stage that fails. An Exchange serves one call: timed_out_ and cancelled_
  // are never reset, so after either one a later Await would fail as well.
  Result<HttpResponse> Run(const std::string& body, std::stop_token stop) {
    // The callback may run on the thread that requests the stop, so it only sets the atomic flag
    // and posts; the socket is closed by the thread that runs the I/O context. With a stop already
    // requested it runs right here, and the first Await reports the cancel.
    std::stop_callback on_stop(stop, [this] {
      cancelled_ = true;
      asio::post(ioc_, [this] { Cancel(); });
    });

    beast::error_code ec;
    tcp::resolver::results_type endpoints;
    bool done = false;
    resolver_.async_resolve(url_.host, url_.port, [&](beast::error_code e, tcp::resolver::results_type r) {
      ec = e;
      endpoints = std::move(r);
      done = true;
    });
    if (auto r = Await(done, ec); !r.has_value()) return Fail(r.error());

    // Each address in turn, on a socket of our own making: close-on-exec, so
    // that no program kelmarc starts inherits the connection.
    Result<void> connected = Fail(Err("no address"));
    for (const auto& entry : endpoints) {
      const tcp::endpoint ep = entry.endpoint();
      auto& sock = beast::get_lowest_layer(stream_).socket();
      beast::error_code ignored;
      // Drops what a failed attempt left behind; assign refuses a socket that is still open.
      sock.close(ignored);
      corelib::Fd fd(::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
      if (!fd) {
        connected = Fail(corelib::ErrnoError(errno));
        continue;
      }
      // If this fails, fd keeps the descriptor and closes it at the end of the iteration, which is
      // why the release waits for success.
      sock.assign(ep.protocol(), fd.get(), ec);
      if (!ec) (void)fd.release();  // the socket object owns it now
      if (ec) {
        connected = Fail(Err(ec.message()));
        continue;
      }
      // The flag is still true from the step before; without the reset Await would return before
      // the connect has finished.
      done = false;
      beast::get_lowest_layer(stream_).async_connect(ep, [&](beast::error_code e) {
        ec = e;
        done = true;
      });
      connected = Await(done, ec);
      // After a timeout or a cancel the next address would fail in Await too. Otherwise the loop
      // goes on, and the error of the last address is the one reported.
      if (connected.has_value() || timed_out_ || cancelled_) break;
    }
    if (!connected.has_value()) return Fail(connected.error());

    // ParseUrl lets through only http and https, so what remains below is plain HTTP, written
    // straight to the TCP layer under the TLS stream.
    if (url_.scheme == "https") {
      if (auto r = StartTls(); !r.has_value()) return Fail(r.error());
      return Transfer(stream_, body);
    }
    return Transfer(beast::get_lowest_layer(stream_), body);
  }

 private:
  // Makes pending operations complete with an error, so that their handlers run and Await can
  // finish. Must run on the thread that drives the I/O context.
  void Cancel() {
    resolver_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
  }

  // Runs the I/O context until the started operation has completed.
  Result<void> Await(bool& done, beast::error_code& ec) {
    // A context that has run out of work stays stopped, and its run calls return 0 at once until
    // it is restarted.
    ioc_.restart();
    while (!done) {
      // A result of 0 with the operation still open is taken as the deadline having passed. The
      // operation is then cancelled, but its handler must still run: it holds references to the
      // caller's local variables and would otherwise write to them after they are gone.
      if (ioc_.run_one_until(deadline_) == 0 && !done) {
        timed_out_ = true;
        Cancel();
        ioc_.restart();
        while (!done && ioc_.run_one() > 0) {
        }
        break;
      }
    }
    // These two come before ec, since closing the socket leaves only an "aborted" kind of error
    // there. A stop counts even when the operation itself succeeded.
    if (timed_out_) return Fail(Err("request timed out"));
    if (cancelled_) return Fail(Err("request cancelled"));
    if (ec) return Fail(Err(ec.message()));
    return {};
  }

  // The trusted CAs, the verify mode and the expected name must all be set before the handshake,
  // which is where the certificate is checked. Failures here are ErrNoAnswer, as no request has
  // been sent yet.
  Result<void> StartTls() {
    std::string bundle = SystemCABundle();
    if (bundle.empty()) return Fail(Tagged("no system CA bundle found", ErrNoAnswer));
    beast::error_code ec;
    // The SSL object looks up CAs in its context's store, so loading them after the stream was
    // made still takes effect.
    tls_ctx_.load_verify_file(bundle, ec);
    // On the stream: its SSL object was made before, and keeps the mode it had then.
    if (!ec) stream_.set_verify_mode(ssl::verify_peer, ec);
    if (ec) return Fail(Tagged(ec.message(), ErrNoAnswer));
    SSL* s = stream_.native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(s);
    // An address is compared with the certificate's IP entries and sends no server name, because
    // that TLS extension carries DNS names only.
    if (IsIPLiteral(url_.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, url_.host.c_str());
    } else {
      SSL_set_tlsext_host_name(s, url_.host.c_str());
      // Only the certificate's DNS names count, never its subject CN.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
      // Length 0 tells OpenSSL that the name ends at its NUL.
      X509_VERIFY_PARAM_set1_host(param, url_.host.c_str(), 0);
    }
    bool done = false;
    stream_.async_handshake(ssl::stream_base::client, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    if (auto r = Await(done, ec); !r.has_value()) return Fail(Tagged(r.error(), ErrNoAnswer));
    return {};
  }

  // Serves both the TLS and the plain stream. Header and body are read in two steps so that the
  // error kind can differ: ErrNoAnswer until the header is complete, ErrReadBody after it.
  template <typename Stream>
  Result<HttpResponse> Transfer(Stream& s, const std::string& body) {
    bhttp::request<bhttp::string_body> req{bhttp::verb::post, url_.target, 11};
    bool default_port = (url_.scheme == "https" && url_.port == "443") || (url_.scheme == "http" && url_.port == "80");
    // A colon in the host means IPv6, whose brackets ParseUrl removed. Host "::1" on port 8080
    // becomes "[::1]:8080"; with https on port 443 it is just "[::1]".
    std::string host = url_.host.find(':') != std::string::npos ? "[" + url_.host + "]" : url_.host;
    req.set(bhttp::field::host, default_port ? host : host + ":" + url_.port);
    req.set(bhttp::field::user_agent, "kelmarc");
    req.set(bhttp::field::content_type, "application/x-www-form-urlencoded");
    req.set(bhttp::field::connection, "close");
    req.body() = body;
    // Derives Content-Length from the body, so the body has to be set first.
    req.prepare_payload();

    beast::error_code ec;
    bool done = false;
    bhttp::async_write(s, req, [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    if (auto r = Await(done, ec); !r.has_value()) return Fail(Tagged(r.error(), ErrNoAnswer));

    // Shared by both reads: the header read may take in the first bytes of the body, and the
    // second read continues from them.
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(kMaxReplyBody);
    parser.header_limit(kMaxReplyHeader);
    done = false;
    bhttp::async_read_header(s, buf, parser, [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    if (auto r = Await(done, ec); !r.has_value()) return Fail(Tagged(r.error(), ErrNoAnswer));

    done = false;
    bhttp::async_read(s, buf, parser, [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    if (auto r = Await(done, ec); !r.has_value()) return Fail(Tagged(r.error(), ErrReadBody));

    HttpResponse out;
    // An error status such as 400 is still a successful exchange here; judging it is left to the
    // caller.
    out.status = static_cast<int>(parser.get().result_int());
    out.body = std::move(parser.get().body());
    Cancel();
    return out;
  }

  Url url_;
  std::chrono::steady_clock::time_point deadline_;
  // The resolver and the stream refer to ioc_ and tls_ctx_, so these must be declared first:
  // members are built in this order and destroyed in reverse.
  asio::io_context ioc_;
  ssl::context tls_ctx_;
  tcp::resolver resolver_{ioc_};
  beast::ssl_stream<beast::tcp_stream> stream_;
  // Atomic because a stop may come from another thread; timed_out_ is touched only by the thread
  // inside Run.
  std::atomic<bool> cancelled_ = false;
  bool timed_out_ = false;
};

// The default stands for numbers because ReadJsonObject deals with null before it asks for a name.
const char* JsonTypeName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    default: return "number";
  }
}

}  // namespace

// The loop variable is unsigned because bytes of UTF-8 text could be negative as plain char, which
// neither isalnum nor the table index can take. Byte 0xC3 gives hex[12] and hex[3], so "%C3".
std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A key without values adds nothing. With a = {1, 2} and b = {"x y"} the result is
// "a=1&a=2&b=x+y".
std::string EncodeForm(const Values& v) {
  std::string out;
  for (const auto& [key, values] : v) {
    for (const std::string& value : values) {
      if (!out.empty()) out += '&';
      out += QueryEscape(key);
      out += '=';
      out += QueryEscape(value);
    }
  }
  return out;
}

// Adds to `out` without clearing it, and the good pairs stay there even when an error is returned.
// "a=1&b=%zz&a=2" leaves a = {1, 2} and reports the escape in b.
Result<void> ParseQuery(std::string_view query, Values& out) {
  std::optional<Err> first;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Moves on before the pair is examined, so that the skips below cannot loop on the same pair.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = Err("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    // Without "=", eq is npos and the whole pair becomes the key, with an empty value.
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key.has_value()) {
      if (!first) first = key.error();
      continue;
    }
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!value.has_value()) {
      if (!first) first = value.error();
      continue;
    }
    out[*key].push_back(*value);
  }
  if (first) return Fail(*first);
  return {};
}

std::string Get(const Values& v, const std::string& key) {
  auto it = v.find(key);
  return it == v.end() || it->second.empty() ? "" : it->second.front();
}

Result<Url> ParseUrl(std::string_view text) {
  Url u;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return Fail(corelib::Errorf("unsupported URL {}", corelib::Quote(text)));
  u.scheme = std::string(text.substr(0, sep));
  for (char& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (u.scheme != "http" && u.scheme != "https") {
    return Fail(corelib::Errorf("unsupported protocol scheme {}", corelib::Quote(u.scheme)));
  }
  std::string_view rest = text.substr(sep + 3);
  size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string_view target = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  if (size_t hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  // Without this refusal "user@host" would be taken whole as the host name.
  if (authority.find('@') != std::string_view::npos) return Fail(Err("user information in a URL is not supported"));
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail(Err("missing ']' in host"));
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail(Err("invalid host"));
      port = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (u.host.empty()) return Fail(Err("no host in request URL"));
  // An empty port, as in "host:", passes and takes the scheme's default below.
  for (char c : port) {
    if (c < '0' || c > '9') return Fail(corelib::Errorf("invalid port {}", corelib::Quote(port)));
  }
  u.port = port.empty() ? (u.scheme == "https" ? "443" : "80") : std::string(port);
  u.target = target.empty() ? "/" : std::string(target);
  if (u.target.front() == '?') u.target = "/" + u.target;
  return u;
}

Result<HttpResponse> HttpClient::PostForm(const std::string& url, const Values& form, const Context* ctx) const {
  auto u = ParseUrl(url);
  if (!u.has_value()) return Fail(Tagged(u.error(), ErrBuildRequest));
  auto now = std::chrono::steady_clock::now();
  auto deadline = now + timeout_;
  std::stop_token stop;
  if (ctx != nullptr) {
    stop = ctx->stop;
    if (ctx->deadline != Clock::TimePoint::max()) {
      // The context's clock can be a replacement, so its deadline is turned into time left and
      // added to the steady clock that Exchange waits on. With a timeout of 30 s and 12 s left,
      // the request gets 12 s.
      auto left = ctx->deadline - ctx->clock->Now();
      if (now + left < deadline) deadline = now + left;
    }
  }
  Exchange ex(*u, deadline);
  return ex.Run(EncodeForm(form), stop);
}

std::string SystemCABundle() {
  for (const char* path : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                           "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"}) {
    struct stat st;
    // stat follows links, so a link to a bundle counts as a regular file; an empty file is passed
    // over.
    if (stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) return path;
  }
  return "";
}

// Fields are written in list order as they are checked, so after an error the ones before the bad
// field already hold new values. A missing key leaves its target as it was.
Result<void> ReadJsonObject(std::string_view body, std::initializer_list<JsonField> fields) {
  // The last argument turns exceptions off; malformed text yields a discarded value instead.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return Fail(Err("invalid character in JSON reply"));
  if (j.is_null()) return {};
  if (!j.is_object()) {
    return Fail(corelib::Errorf("json: cannot unmarshal {} into an object", JsonTypeName(j)));
  }
  for (const JsonField& f : fields) {
    auto it = j.find(f.key);
    if (it == j.end() || it->is_null()) continue;
    if (auto* s = std::get_if<std::string*>(&f.target)) {
      if (!it->is_string()) {
        return Fail(corelib::Errorf("json: cannot unmarshal {} into field {} of type string", JsonTypeName(*it), f.key));
      }
      **s = it->get<std::string>();
    } else {
      int64_t* n = std::get<int64_t*>(f.target);
      // Only integers pass: 1800 is taken, while 1800.0 and "1800" in quotes are errors.
      if (!it->is_number_integer()) {
        return Fail(corelib::Errorf("json: cannot unmarshal {} into field {} of type int", JsonTypeName(*it), f.key));
      }
      *n = it->get<int64_t>();
    }
  }
  return {};
}

}  // namespace client::cli::oauth
