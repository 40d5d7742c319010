#include "client/cli/handler/handler.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>

#include <fmt/format.h>

#include "client/buildinfo/buildinfo.h"
#include "client/cli/handler/call.h"
#include "client/cli/handler/probe.h"
#include "client/utils/errors.h"

namespace client::cli::handler {

using corelib::Err;
using corelib::Fail;

namespace {

// The largest answer the daemon sends is ListFeedbacks, every feedback
// with its replies: megabytes, far below this. Past it an answer cannot be
// the daemon's, and kelmarc does not grow to hold it.
constexpr size_t kMaxMessageBytes = 64 << 20;

corelib::rpc::ChannelOptions ChannelOptions() {
  corelib::rpc::ChannelOptions o;
  // A ping after 5 s without traffic, which the channel raises to its
  // floor of 10 s; the connection dropped when none is answered within 5 s,
  // also while no call is open.
  o.keepaliveTime = std::chrono::milliseconds(5'000);
  o.keepaliveTimeout = std::chrono::milliseconds(5'000);
  o.keepaliveWithoutCalls = true;
  o.maxReceiveMessageBytes = kMaxMessageBytes;
  // The whole of the largest answer is held before it is read, beside the
  // session's own allocations.
  o.memoryBudget = kMaxMessageBytes + (16 << 20);
  o.userAgent = std::string("kelmarc/") + client::buildinfo::Version;
  return o;
}

std::string Target(const std::string& socketPath) { return "unix:" + socketPath; }

}  // namespace

Err processGrpcError(const corelib::rpc::Status& status) {
  switch (status.error_code()) {
    case corelib::rpc::StatusCode::UNAVAILABLE: return Err(kTextNotRunning);
    case corelib::rpc::StatusCode::CANCELLED:
    case corelib::rpc::StatusCode::DEADLINE_EXCEEDED: return Err(kTextNoResponse);
    default: break;
  }
  if (status.error_message() == client::utils::ErrNetworkUnreachable.Message()) {
    return Err(kTextManagerUnreachable);
  }
  return Err(status.error_message());
}

Err interceptError(const corelib::rpc::Status& status) {
  Err mapped = processGrpcError(status);
  if (mapped.Message() == client::utils::ErrMfaNeeded.Message()) return Err(kTextMfaLogout);
  return mapped;
}

// ---- Handler

Handler::Handler(Options options) : options_(std::move(options)) {}

Handler::~Handler() { Destroy(); }

Result<std::unique_ptr<Handler>> Handler::Init(Options options) {
  if (options.socketPath.empty()) {
    return Fail(corelib::Errorf("failed to init gRPC client to the daemon: {}", "empty socket path"));
  }
  return std::unique_ptr<Handler>(new Handler(std::move(options)));
}

void Handler::Destroy() {
  grpcClient_.reset();
  conn_.reset();
}

stub::CLI::Stub& Handler::grpcClient() {
  if (!grpcClient_) {
    conn_ = corelib::rpc::Channel::Create(Target(options_.socketPath), ChannelOptions());
    grpcClient_ = stub::CLI::NewStub(conn_);
  }
  return *grpcClient_;
}

Result<bool> Handler::reconnect() {
  // A failed connect leaves no connection; a connection lost under an open
  // call does not count as one, and that call may have run. A daemon that
  // refused the connection (its GOAWAY's text is the call's message) is
  // asked again by the probe, which reads the bound it names.
  const bool unsent = conn_ != nullptr && conn_->ConnectFailed();
  Probe p = ProbeDaemon(options_.socketPath, options_.busyWait);
  switch (p.kind) {
    case Probe::kAbsent: return Fail(Err(kTextNotRunning));
    case Probe::kRefused: return Fail(Err(p.refusal));
    case Probe::kServed: break;
  }
  if (!unsent) return false;  // the probe's connection closes with it
  // The channel's own connect does not wait for room in the backlog: the
  // probe's connection serves instead.
  grpcClient_.reset();
  conn_ = corelib::rpc::Channel::Adopt(p.fd.release(), Target(options_.socketPath), ChannelOptions(), std::move(p.received));
  grpcClient_ = stub::CLI::NewStub(conn_);
  return true;
}

std::unique_ptr<corelib::rpc::ClientContext> Handler::unaryCtx() const {
  auto ctx = std::make_unique<corelib::rpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + options_.unaryTimeout);
  return ctx;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kFullTearDown = true;
#else
constexpr bool kFullTearDown = false;
#endif

void Exit(std::unique_ptr<Handler> handler, int status) {
  std::cout.flush();
  std::fflush(nullptr);
  if (kFullTearDown) {
    handler.reset();
    std::exit(status);
  }
  std::_Exit(status);
}

// ---- Feedback progress streams

FeedbackStream::FeedbackStream(std::unique_ptr<corelib::rpc::ClientContext> ctx, std::chrono::milliseconds idle)
    : ctx_(std::move(ctx)), idle_(idle) {}

void FeedbackStream::start(std::unique_ptr<Reader> reader) {
  reader_ = std::move(reader);
  deadline_ = std::chrono::steady_clock::now() + idle_;
  tasks_.Spawn([this](std::stop_token) { watchdog(); }, "kelmarc-idle");
  tasks_.Spawn([this](std::stop_token) { readLoop(); }, "kelmarc-read");
}

FeedbackStream::~FeedbackStream() {
  {
    std::lock_guard lk(mu_);
    abandoned_ = true;
  }
  cv_.notify_all();
  ctx_->TryCancel();
  tasks_.JoinAll();
}

void FeedbackStream::watchdog() {
  std::unique_lock lk(mu_);
  while (!readerDone_) {
    if (std::chrono::steady_clock::now() >= deadline_) {
      // The flag is set before the cancel so the reader reports the silence,
      // not a cancelled call.
      timedOut_ = true;
      lk.unlock();
      ctx_->TryCancel();
      return;
    }
    cv_.wait_until(lk, deadline_);
  }
}

bool FeedbackStream::handOver(Feedback::Progress msg) {
  std::unique_lock lk(mu_);
  slot_ = std::move(msg);
  cv_.notify_all();
  cv_.wait(lk, [this] { return !slot_ || abandoned_; });
  return !abandoned_;
}

void FeedbackStream::readLoop() {
  Feedback::Progress msg;
  bool received = false;
  bool consumerGone = false;
  while (reader_->Read(&msg)) {
    received = true;
    {
      std::lock_guard lk(mu_);
      deadline_ = std::chrono::steady_clock::now() + idle_;
    }
    cv_.notify_all();
    if (!handOver(std::move(msg))) {
      consumerGone = true;
      break;
    }
    msg.Clear();
  }
  if (consumerGone) ctx_->TryCancel();
  corelib::rpc::Status st = reader_->Finish();
  Result<void> outcome;
  if (!st.ok()) {
    if (timedOut_) {
      outcome = Fail(Err(kTextStoppedResponding));
    } else {
      // A failure before the first message is the stream's opening failing.
      outcome = Fail(received ? processGrpcError(st) : interceptError(st));
    }
  }
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    readerDone_ = true;
    outcome_ = std::move(outcome);
  }
  cv_.notify_all();
  ctx_->TryCancel();
}

std::optional<Feedback::Progress> FeedbackStream::Next() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return slot_.has_value() || closed_; });
  if (!slot_) return std::nullopt;
  std::optional<Feedback::Progress> msg = std::move(slot_);
  slot_.reset();
  cv_.notify_all();
  return msg;
}

Result<void> FeedbackStream::Outcome() {
  std::unique_lock lk(mu_);
  // Progress not taken yet is dropped, so the reader can reach the end.
  for (;;) {
    if (outcome_) return *outcome_;
    if (slot_) {
      slot_.reset();
      cv_.notify_all();
    }
    cv_.wait(lk, [this] { return outcome_.has_value() || slot_.has_value(); });
  }
}

// ---- Paths

namespace {

// Lexical clean-up: one slash between elements, no "." elements, ".." taking
// out the element before it.
std::string clean(const std::string& path) {
  bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string e = path.substr(i, j - i);
    if (e.empty() || e == ".") {
    } else if (e == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
    } else {
      parts.push_back(e);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
  return out.empty() ? "." : out;
}

}  // namespace

Result<std::string> Abs(const std::string& path) {
  if (!path.empty() && path[0] == '/') return clean(path);
  std::vector<char> buf(PATH_MAX);
  if (!getcwd(buf.data(), buf.size())) return Fail(corelib::OsError("getwd", "", errno));
  return clean(std::string(buf.data()) + "/" + path);
}

}  // namespace client::cli::handler
