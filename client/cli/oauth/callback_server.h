// The loopback HTTP server that receives the provider's redirect for the
// browser flow, and the hand-over between its handler and the flow.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "client/cli/oauth/oauth.h"
#include "corelib/base/err.h"

namespace client::cli::oauth {

struct CallbackCode {
  std::string code;
  std::string state;
  std::string id_token;  // only when the redirect carried one (Apple)
};

// What the flow's wait ends with.
struct CallbackCancelled {};  // the user pressed Enter (or input ended)
struct CallbackTimeout {};    // the context ended
using CallbackOutcome = std::variant<CallbackCode, corelib::Err, CallbackCancelled, CallbackTimeout>;

// Hand-over from the request handler (and the input watcher) to the flow.
// The first code or error is kept and later ones are dropped without
// waiting, so a second request (a browser's icon request, a repeated
// redirect) never turns a received code into a failure.
class CallbackSlots {
 public:
  void OfferCode(CallbackCode c);
  void OfferError(corelib::Err e);
  void Cancel();
  // Waits for the first of: a code or error, the cancel, the context's end.
  CallbackOutcome Wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<std::variant<CallbackCode, corelib::Err>> result_;
  bool cancelled_ = false;
};

struct CallbackAnswer {
  int status = 200;
  std::string page;
};

// One request to the callback: what it hands over and the page it gets.
// `target` is the request's path with its query.
CallbackAnswer HandleCallback(const std::string& method, const std::string& target, const std::string& content_type,
                              const std::string& body, CallbackSlots& slots);

// Listens on 127.0.0.1 only, on a port the system picks; every path reaches
// HandleCallback. Serving runs on a thread of its own.
class CallbackServer {
 public:
  static corelib::Result<std::unique_ptr<CallbackServer>> Start(CallbackSlots& slots);
  ~CallbackServer();
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  int Port() const;
  // Stops accepting and closes idle connections; answers being written are
  // finished (within a bound) before it returns. Called again, does nothing.
  void Shutdown();

  struct Impl;

 private:
  explicit CallbackServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace client::cli::oauth
