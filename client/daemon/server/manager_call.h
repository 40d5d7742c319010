// The manager call wrapper's types: one prepared call, a server stream
// opened through the wrapper, and the helpers both wrappers share (the
// request of a retry, status to error, the check of metadata values). The
// wrapper itself is Server::callManager and Server::openServerStream.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "corelib/base/err.h"
#include "corelib/rpc/client.h"
#include "corelib/rpc/status.h"
#include "corelib/rpc/stub.h"
#include "proto/manager/client/api.rpc.pb.h"

namespace client::daemon::server {

namespace mgr = ::manager::v25::client;
using ManagerStub = mgr::stub::KelmClient::Stub;

// gRPC's UNAVAILABLE: the manager could not be reached.
inline constexpr int kUnavailable = 14;

// One manager call as a prepare operation hands it out: the client, the
// "authorization" value, the deadline (fixed at preparation, shared by the
// retry), whether the caller holds mu_, and an optional stop that cancels
// the call (by default the stop of the control call under way). Use it for
// the calls of one step, then drop it.
struct ManagerCall {
  std::shared_ptr<ManagerStub> client;
  // Absent: no "authorization" metadata at all (connection pings).
  std::optional<std::string> accessToken;
  // Absent: no deadline (streams end by cancellation).
  std::optional<std::chrono::system_clock::time_point> deadline;
  bool callerHoldsMu = true;
  std::stop_token stop;
};

// A server stream opened through the wrapper. The first message is read
// while opening (so a refused open can be refreshed and retried); `first`
// is absent when the stream ended at once without an error.
template <typename Resp>
struct ManagerStream {
  // Shared: a stop that cancels the opening holds it while it cancels.
  std::shared_ptr<corelib::rpc::ClientContext> ctx;
  std::unique_ptr<corelib::rpc::ClientReader<Resp>> reader;
  std::optional<Resp> first;
  // The first message came but could not be read (it does not parse); the
  // stream was ended here and `first` is absent.
  bool unreadable = false;
  // Ends the stream; safe from any thread, any number of times.
  void Cancel() { ctx->TryCancel(); }
};

// What a control stream ends with when a message of the manager could not
// be read.
inline const corelib::Err errUnreadableControlMessage(
    "the manager sent a control message that could not be read (it does not parse); the stream was ended");

// What a download ends with when a frame of the manager could not be read.
inline const corelib::Err errUnreadableFileFrame(
    "the manager sent a file frame that could not be read (it does not parse); the download was ended");

// Cancels a stream that will not be kept and collects its end, so the call
// is finished before the stream object goes. Without a first message the
// opening already collected the end, which may be done only once.
template <typename Resp>
void AbandonStream(const std::shared_ptr<ManagerStream<Resp>>& s) {
  if (!s || !s->first.has_value()) return;
  s->Cancel();
  Resp drop;
  while (s->reader->Read(&drop)) {
  }
  (void)s->reader->Finish();
}

// Requests that carry the access token in their body as well as in the
// "authorization" metadata.
template <typename Req>
concept BodyCarriesToken = requires(Req r, const std::string& t) {
  { r.access_token() } -> std::convertible_to<const std::string&>;
  r.set_access_token(t);
};

// The request an attempt sends: `req` itself, or a copy in `again` whose
// body token is `token` when the body carried the call's first token and a
// retry after a refresh sends another one in the metadata.
template <typename Req>
const Req& requestForAttempt(const Req& req, const std::optional<std::string>& first,
                             const std::optional<std::string>& token, std::optional<Req>& again) {
  if constexpr (BodyCarriesToken<Req>) {
    if (token.has_value() && token != first && req.access_token() == first.value_or("")) {
      again.emplace(req);
      again->set_access_token(*token);
      return *again;
    }
  }
  return req;
}

template <typename Req, typename Resp>
using UnaryMethod = corelib::rpc::Status (ManagerStub::*)(corelib::rpc::ClientContext*, const Req&, Resp*);
template <typename Req, typename Resp>
using ServerStreamMethod =
    std::unique_ptr<corelib::rpc::ClientReader<Resp>> (ManagerStub::*)(corelib::rpc::ClientContext*, const Req&);

// What a failed TLS connect to the manager was, found in an error with
// corelib::Is: an answer that was no TLS at all, and a handshake that failed
// (a certificate that does not verify, no HTTP/2). The texts are the
// statuses' own.
inline const corelib::Err ErrManagerNotTls("the manager's answer was not TLS");
inline const corelib::Err ErrManagerTlsRefused("the TLS handshake with the manager failed");

// A gRPC status as an error value: the status message as its text, the code
// attached (corelib::StatusCode finds it), and ErrManagerNotTls or
// ErrManagerTlsRefused for a failed TLS connect. OK gives no error.
std::optional<corelib::Err> StatusToErr(const corelib::rpc::Status& status);

// The longest token the daemon sends as call metadata.
inline constexpr size_t kMaxMetadataTokenBytes = 8192;

// A text that goes into call metadata must be visible ASCII of bounded
// length: a value that is no legal header value cannot go on the wire.
// The refusal names `what` ("the access token from the manager") and the
// fault; nullopt when the text fits. Empty is allowed (no session).
std::optional<corelib::Err> BadMetadataValue(std::string_view what, std::string_view value);

// The keepalive settings of the manager connection.
struct KeepAliveParams {
  std::chrono::seconds time;
  std::chrono::seconds timeout;
  bool permitWithoutStream = true;
};

}  // namespace client::daemon::server
