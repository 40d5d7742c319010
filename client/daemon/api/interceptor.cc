/*
 * Logs the start and the outcome of calls to the gRPC service CLI. The factory collects the
 * service's method paths once, from its descriptor, and gives each call on a known path an
 * interceptor of its own. When the call's headers arrive, that interceptor settles whether the
 * call is logged at all; when the status is sent, it writes the outcome, with failures worded by
 * ErrorText. The peer table and the budget are held as plain pointers, so both must outlive the
 * factory and its calls.
 */
#include "client/daemon/api/interceptor.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include <array>
#include <string_view>
#include <utility>

#include "client/proto/cli.grpc.pb.h"
#include "corelib/base/quote.h"
#include "corelib/log/log.h"

namespace client::daemon::api {

namespace {

using grpc::experimental::InterceptionHookPoints;
using corelib::log::A;

// The array is indexed by the numeric code, so its order must stay that of gRPC: 0 is OK, 5 is
// NotFound, 16 is Unauthenticated. Any other number, a negative one included, gives an empty name,
// which ErrorText handles.
std::string_view CodeName(grpc::StatusCode code) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",          "Unknown", "InvalidArgument", "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
      "OutOfRange", "Unimplemented", "Internal", "Unavailable", "DataLoss", "Unauthenticated"};
  const auto i = static_cast<size_t>(code);
  return i < kNames.size() ? kNames[i] : std::string_view();
}

class ApiLogInterceptor final : public grpc::experimental::Interceptor {
 public:
  ApiLogInterceptor(std::string method, bool stream, grpc::ServerContextBase* ctx, const PeerTable* peers,
                    LogBudget* budget)
      : method_(std::move(method)), stream_(stream), ctx_(ctx), peers_(peers), budget_(budget) {}

  // gRPC calls this for each batch of operations, and one batch can hold several hook points, so
  // they are tested one by one and not as alternatives. Every path must end in Proceed, or the
  // call would hang.
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
      // Decided once per call and kept in write_, so that the start line and the outcome line are
      // written or left out together.
      write_ = takeBudget();
    }
    if (!write_) {
      methods->Proceed();
      return;
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
      if (stream_) {
        A.Infof("Stream RPC: {} started", method_);
      } else {
        A.Infof("Unary RPC: {} started", method_);
      }
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      const grpc::Status status = methods->GetSendStatus();
      if (status.ok()) {
        if (stream_) {
          A.Infof("Stream RPC: {} completed successfully", method_);
        } else {
          A.Infof("Unary RPC: {} completed successfully", method_);
        }
      } else if (stream_) {
        // The error often carries the caller's own text (a path, a name):
        // one escaped line of bounded length, never a forged one.
        A.Errorf("Stream RPC: {} returns error: {}", method_, corelib::LogText(ErrorText(status)));
      } else {
        A.Errorf("Unary RPC: {} returns error: {}", method_, corelib::LogText(ErrorText(status)));
      }
    }
    methods->Proceed();
  }

 private:
  // Whether this call's two lines are written; first the lines other users'
  // seconds left out are reported.
  bool takeBudget() {
    LogBudget::User user;
    if (ctx_ != nullptr && peers_ != nullptr) user = peers_->FindUser(ctx_->peer());
    LogBudget::Verdict v = budget_->Take(user, 2);
    for (const auto& [who, n] : v.leftOut) {
      A.Warnf("left out {} API log line(s) of the calls of uid {} (at most {} a second for one user)", n,
              who.has_value() ? std::to_string(*who) : std::string("unknown"), budget_->PerSecond());
    }
    return v.write;
  }

  std::string method_;
  bool stream_;
  grpc::ServerContextBase* ctx_;
  const PeerTable* peers_;
  LogBudget* budget_;
  bool write_ = true;
};

}  // namespace

std::string ErrorText(const grpc::Status& status) {
  if (status.error_code() == grpc::StatusCode::UNKNOWN) return status.error_message();
  std::string_view name = CodeName(status.error_code());
  if (name.empty()) {
    // A code without a name is shown by its number: 42 gives "code = Code(42)".
    return fmt::format("rpc error: code = Code({}) desc = {}", static_cast<int>(status.error_code()),
                       status.error_message());
  }
  return fmt::format("rpc error: code = {} desc = {}", name, status.error_message());
}

ApiLogInterceptorFactory::ApiLogInterceptorFactory(const PeerTable* peers, LogBudget* budget)
    : peers_(peers), budget_(budget) {
  // Any message of the proto file leads to its file descriptor, and from there to the service by
  // its short name.
  const auto* service = cli::Empty::descriptor()->file()->FindServiceByName("CLI");
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* m = service->method(i);
    // This is the form in which gRPC reports a call's method, so the lookup below can compare
    // whole strings.
    std::string path = fmt::format("/{}/{}", service->full_name(), m->name());
    (m->server_streaming() || m->client_streaming() ? stream_ : unary_).insert(std::move(path));
  }
}

// gRPC takes ownership of the returned object; null means that the call runs without an
// interceptor from this factory.
grpc::experimental::Interceptor* ApiLogInterceptorFactory::CreateServerInterceptor(
    grpc::experimental::ServerRpcInfo* info) {
  const std::string method = info->method();
  if (unary_.contains(method)) return new ApiLogInterceptor(method, false, info->server_context(), peers_, budget_);
  if (stream_.contains(method)) return new ApiLogInterceptor(method, true, info->server_context(), peers_, budget_);
  return nullptr;
}

}  // namespace client::daemon::api
