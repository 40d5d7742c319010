// The unary call path every Handler method shares (private to the handler).
#pragma once

#include "client/cli/handler/handler.h"

namespace client::cli::handler {

// Without bounded the context gets no deadline, so the call may wait as long as the service takes.
template <typename Req, typename Res>
Result<Res> Handler::call(Method<Req, Res> m, const Req& req, bool bounded) {
  stub::CLI::Stub& rpc = grpcClient();
  auto ctx = bounded ? unaryCtx() : std::make_unique<corelib::rpc::ClientContext>();
  Res res;
  corelib::rpc::Status st = (rpc.*m)(ctx.get(), req, &res);
  return conclude(m, req, bounded, *ctx, std::move(st), std::move(res));
}

// Common ending of blocking and asynchronous calls. Only UNAVAILABLE leads to a retry, and to one
// at most; when reconnect yields false, the first status goes on to interceptError.
template <typename Req, typename Res>
Result<Res> Handler::conclude(Method<Req, Res> m, const Req& req, bool bounded, const corelib::rpc::ClientContext& ctx,
                              corelib::rpc::Status st, Res res) {
  if (st.error_code() == corelib::rpc::StatusCode::UNAVAILABLE) {
    auto again = reconnect();
    if (!again.has_value()) return corelib::Fail(again.error());
    if (*again) {
      // The same deadline: the wait for the daemon counts against it.
      auto retry = std::make_unique<corelib::rpc::ClientContext>();
      // Deadlines are points in time: with 10 s allowed and 4 s spent so far, the retry has 6 s
      // left.
      if (bounded) retry->set_deadline(ctx.deadline());
      res.Clear();
      // The stub is fetched again, since the one used before reconnect may no longer be current.
      st = (grpcClient().*m)(retry.get(), req, &res);
    }
  }
  if (!st.ok()) return corelib::Fail(interceptError(st));
  return res;
}

// p must stay alive until the callback has set its status, so await it before freeing it.
template <typename Req, typename Res>
void Handler::start(AsyncMethod<Req, Res> m, const Req& req, Pending<Res>* p) {
  p->ctx = unaryCtx();
  (grpcClient().*m)(p->ctx.get(), req, &p->res, [this, p](corelib::rpc::Status st) {
    std::lock_guard lock(pendingMu_);
    p->status = std::move(st);
    answered_.notify_all();
  });
}

template <typename Res>
void Handler::await(Pending<Res>* p) {
  std::unique_lock lock(pendingMu_);
  // The predicate covers an answer that came before the wait began.
  answered_.wait(lock, [p] { return p->status.has_value(); });
}

template <typename Req, typename Res>
Result<Res> Handler::settle(Method<Req, Res> m, const Req& req, Pending<Res>* p) {
  await(p);
  // Bounded is true because start used unaryCtx. The status and reply are moved out, so settle a
  // Pending once.
  return conclude(m, req, true, *p->ctx, std::move(*p->status), std::move(p->res));
}

template <typename Req>
Result<std::unique_ptr<FeedbackStream>> Handler::openFeedback(StreamMethod<Req> m, const Req& req) {
  stub::CLI::Stub& rpc = grpcClient();
  std::unique_ptr<FeedbackStream> s(
      new FeedbackStream(std::make_unique<corelib::rpc::ClientContext>(), options_.feedbackIdleTimeout));
  // The stream owns the context, which must outlive the call.
  s->start((rpc.*m)(s->ctx_.get(), req));
  return s;
}

}  // namespace client::cli::handler
