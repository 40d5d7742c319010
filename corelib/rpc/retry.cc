#include "corelib/rpc/retry.h"

#include <pthread.h>

#include <algorithm>

#include "corelib/rpc/call_state.h"

namespace corelib::rpc::client_detail {

size_t KeepForReplay(CallState& c, std::string&& message) {
  if (!c.committed && c.sentBytes + message.size() <= kReplayBytes) {
    const size_t n = message.size();
    c.sentBytes += n;
    c.sent.push_back(std::move(message));
    return n;
  }
  Shared::Commit(c);
  return 0;
}

void RewindForRetry(CallState& c) {
  c.open = false;
  c.stream = 0;
  c.headersSent = false;
  c.deferred = false;
  if (c.budget != nullptr) c.budget->Release(c.queued + c.sentBytes);
  Shared::ReleaseReady(c);
  c.reader.reset();
  for (auto it = c.sent.rbegin(); it != c.sent.rend(); ++it) c.out.PushFront(std::move(*it));
  c.sent.clear();
  c.sentBytes = 0;
  c.out.Rewind();
  c.queued = 0;
  for (const auto& m : c.out.Messages()) c.queued += m.size();
  c.committed = true;
  c.headerBytes = 0;
  c.responded = false;
  c.httpStatus = 0;
  c.contentType.clear();
  c.grpcStatus.reset();
  c.grpcMessage.clear();
  c.meta.clear();
  c.budget.reset();
  c.owner = nullptr;
  c.conn.reset();
  c.added = false;
}

void Retrier::PushLocked(std::shared_ptr<CallState> c) {
  calls_.push_back(std::move(c));
  cv_.notify_all();
}

void Retrier::Start(std::shared_ptr<void> owner, std::chrono::milliseconds connectTimeout, Connect connect) {
  std::lock_guard t(threadMu_);
  if (thread_.joinable()) return;
  connectTimeout_ = connectTimeout;
  thread_ = std::thread([this, owner = std::move(owner), connect = std::move(connect)] { run(connect); });
}

void Retrier::Stop() {
  std::vector<std::function<void()>> later;
  std::thread thread;
  {
    std::lock_guard t(threadMu_);
    thread = std::move(thread_);
  }
  {
    std::lock_guard l(callsMu_);
    closing_ = true;
    cv_.notify_all();
    // Without a thread, nothing else would end them.
    if (!thread.joinable()) endAllLocked(later);
  }
  for (auto& fn : later) fn();
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

void Retrier::settleLocked(std::vector<std::function<void()>>& later) {
  const auto now = SteadyClock::now();
  std::erase_if(calls_, [&](const std::shared_ptr<CallState>& c) {
    if (c->cancelRequested) {
      Shared::End(c, Status(StatusCode::CANCELLED, "Cancelled"), false, later);
    } else if (now >= c->deadline) {
      Shared::End(c, Status(StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"), false, later);
    }
    return c->ended;
  });
}

void Retrier::endAllLocked(std::vector<std::function<void()>>& later) {
  settleLocked(later);
  for (const auto& c : calls_) Shared::End(c, Status(StatusCode::CANCELLED, "the channel was closed"), false, later);
  calls_.clear();
}

void Retrier::run(const Connect& connect) {
  pthread_setname_np(pthread_self(), "kelm-h2-retry");
  std::unique_lock l(callsMu_);
  for (;;) {
    cv_.wait(l, [&] { return closing_ || !calls_.empty(); });
    if (closing_) break;
    // One connect for the calls that wait, within the latest of their
    // deadlines (the channel's connect bound when one has none).
    auto until = SteadyClock::time_point::min();
    bool callDeadline = true;
    for (const auto& c : calls_) {
      if (c->deadline == SteadyClock::time_point::max()) callDeadline = false;
      until = std::max(until, c->deadline);
    }
    if (!callDeadline) until = SteadyClock::now() + connectTimeout_;
    l.unlock();
    // Asked while it connects: the calls whose deadline or cancel came end
    // at once; none left, the connect is given up.
    bool none = false;
    auto settled = [&] {
      std::vector<std::function<void()>> later;
      {
        std::lock_guard g(callsMu_);
        settleLocked(later);
      }
      // A `done` may close the channel here.
      for (auto& fn : later) fn();
      std::lock_guard g(callsMu_);
      none = calls_.empty();
      return closing_ || none;
    };
    Status failed;
    std::shared_ptr<CallHost> host = connect(until, callDeadline, settled, &failed);
    std::vector<std::function<void()>> later;
    std::vector<std::shared_ptr<CallState>> calls;
    l.lock();
    settleLocked(later);
    if (!closing_) {
      if (host != nullptr) {
        calls.swap(calls_);
      } else if (!none && failed.error_code() != StatusCode::DEADLINE_EXCEEDED) {
        for (const auto& c : calls_) Shared::End(c, failed, false, later);
        calls_.clear();
      }
      // Else the bound that passed was the deadline of calls that ended, or
      // no call waited when the connect was given up: those that came since
      // wait for a connect of their own.
    }
    l.unlock();
    for (auto& fn : later) fn();
    // The connection takes a cancel or a passed deadline as for any call.
    for (const auto& c : calls) host->Add(c);
    calls.clear();
    host.reset();
    l.lock();
  }
  std::vector<std::function<void()>> later;
  endAllLocked(later);
  l.unlock();
  for (auto& fn : later) fn();
}

}  // namespace corelib::rpc::client_detail
